/*
 * Builds the Layer menu's Align Layers… and New Stack Layer entries and runs each as a job on the
 * document's queue. A job is two callables submitted together. The first reads the host's document
 * into a shared copy and returns the work, which changes only that copy. The second swaps the copy
 * into the host with replaceDocument and reports any failure. The window is held through QPointer,
 * so a closed window is never touched, though the document is still replaced.
 */
#include "canvas/stackmenu.h"

#include "canvas/document.h"
#include "canvas/host.h"
#include "canvas/stack.h"
#include "core/error.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QStatusBar>

#include <memory>

namespace lq::canvas {

namespace {

// A message that does not hold up the job that posts it.
void tell(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text)
{
    // open() returns at once where exec() would block, and WA_DeleteOnClose frees the box when it
    // is dismissed, so nothing has to own it.
    auto *box = new QMessageBox(icon, title, text, QMessageBox::Ok, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("stackMessage"));
    box->open();
}

QString failureText(const std::exception_ptr &failure)
{
    // The exception is rethrown only so that currentError(), called inside the catch, can describe
    // it; the catch-all turns an exception of any type into text.
    try {
        std::rethrow_exception(failure);
    } catch (...) {
        return currentError().description();
    }
}

void addStack(QMainWindow *window, Host *host, int id, StackMode mode)
{
    // The finishing callback can run after the window has closed; the QPointer then reads null
    // instead of dangling.
    const QPointer<QMainWindow> guard(window);
    // The stack is built on a copy, so the host's document changes in one step when the copy is
    // swapped in; it is shared because both callables of the job use it.
    auto copy = std::make_shared<Document>();
    window->statusBar()->showMessage(
        QObject::tr("Making the %1 layer...").arg(stackModeTitle(mode).toLower()));
    host->jobs().submit(id,
                        {[host, id, copy, mode]() -> JobQueue::Work {
                             *copy = host->document(id);
                             // The returned work captures only the copy and the mode, not the
                             // host, so it reads and changes nothing but the copy.
                             return [copy, mode] { copy->addStackLayer(mode); };
                         },
                         [guard, host, id, copy](std::exception_ptr failure) {
                             if (!failure) {
                                 try {
                                     // Replacing can itself throw; its exception joins the failure
                                     // path and is reported like a failure of the work.
                                     host->replaceDocument(id, std::move(*copy));
                                 } catch (...) {
                                     failure = std::current_exception();
                                 }
                             }
                             // From here on only the window is touched: if it is gone, the
                             // document has still been replaced but nothing is shown.
                             if (!guard)
                                 return;
                             guard->statusBar()->clearMessage();
                             if (failure)
                                 tell(guard, QMessageBox::Warning, QObject::tr("New Stack Layer"),
                                      failureText(failure));
                         }});
}

// Shows a window-modal bar from 0 to 100 at once (minimum duration 0) and aligns a copy; names of
// layers alignLayers could not match come back in unmatched and are reported as information, not
// as a failure.
void align(QMainWindow *window, Host *host, int id, AlignModel model)
{
    const QPointer<QMainWindow> guard(window);
    auto *progress
        = new QProgressDialog(QObject::tr("Aligning the layers..."), QString(), 0, 100, window);
    progress->setObjectName(QStringLiteral("alignProgress"));
    progress->setCancelButton(nullptr); // a half-aligned stack is no use: it runs to the end
    progress->setWindowModality(Qt::WindowModal);
    progress->setMinimumDuration(0);
    progress->setValue(0);
    // The progress callback and the finisher both check this pointer, since the dialog is a child
    // of the window and can be destroyed with it before the work ends.
    const QPointer<QProgressDialog> bar(progress);
    auto copy = std::make_shared<Document>();
    auto unmatched = std::make_shared<QStringList>();
    host->jobs().submit(
        id,
        {[host, id, copy, unmatched, model, bar]() -> JobQueue::Work {
             *copy = host->document(id);
             return [copy, unmatched, model, bar] {
                 *unmatched = copy->alignLayers(model, [bar](double done) {
                     // done is a fraction, so 0.5 shows as 50; the update is queued to the
                     // dialog's event loop instead of being made inside the callback.
                     QMetaObject::invokeMethod(
                         bar,
                         [bar, done] {
                             if (bar)
                                 bar->setValue(int(done * 100));
                         },
                         Qt::QueuedConnection);
                 });
             };
         },
         [guard, bar, host, id, copy, unmatched](std::exception_ptr failure) {
             if (!failure) {
                 try {
                     host->replaceDocument(id, std::move(*copy));
                 } catch (...) {
                     failure = std::current_exception();
                 }
             }
             // The bar is removed on success and on failure alike, before the window check, so it
             // does not outlive the job.
             if (bar)
                 bar->deleteLater();
             if (!guard)
                 return;
             // A failure takes precedence: the unmatched layers are listed only when the whole job
             // succeeded.
             if (failure)
                 tell(guard, QMessageBox::Warning, QObject::tr("Align Layers"),
                      failureText(failure));
             else if (!unmatched->isEmpty())
                 tell(guard, QMessageBox::Information, QObject::tr("Align Layers"),
                      QObject::tr("These layers could not be matched and were left as they "
                                  "were: %1.")
                          .arg(unmatched->join(QStringLiteral(", "))));
         }});
}

void askAndAlign(QMainWindow *window, Host *host, int id)
{
    // A non-modal dialog: each model item carries its AlignModel as int data, which the accepted
    // handler casts back, and index 1 preselects Shift and turn.
    auto *dialog = new QDialog(window);
    dialog->setObjectName(QStringLiteral("alignDialog"));
    dialog->setWindowTitle(QObject::tr("Align Layers"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto *model = new QComboBox(dialog);
    model->setObjectName(QStringLiteral("alignModel"));
    model->addItem(QObject::tr("Shift only"), int(AlignModel::Translation));
    model->addItem(QObject::tr("Shift and turn"), int(AlignModel::Euclidean));
    model->addItem(QObject::tr("Perspective"), int(AlignModel::Perspective));
    model->setCurrentIndex(1);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    buttons->button(QDialogButtonBox::Ok)->setText(QObject::tr("Align"));
    auto *form = new QFormLayout(dialog);
    form->addRow(QObject::tr("Move each layer by:"), model);
    form->addRow(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    const QPointer<QMainWindow> guard(window);
    // The window is the connection's context, so the handler goes with the window; align runs only
    // on Align, never on Cancel.
    QObject::connect(dialog, &QDialog::accepted, window, [guard, host, id, model] {
        if (guard)
            align(guard, host, id, AlignModel(model->currentData().toInt()));
    });
    dialog->open();
}

} // namespace

void addStackMenu(QMenu *layer, QMainWindow *window, Host *host, int documentId)
{
    QAction *alignAction = layer->addAction(QObject::tr("&Align Layers..."));
    alignAction->setObjectName(QStringLiteral("alignLayers"));
    QObject::connect(alignAction, &QAction::triggered, window,
                     [window, host, documentId] { askAndAlign(window, host, documentId); });
    QMenu *stack = layer->addMenu(QObject::tr("New &Stack Layer"));
    // Modes come from the same names the automation interface accepts, so the menu offers exactly
    // those; each action is named stack-<name> and captures its mode, resolved once here.
    for (const QString &name : stackModeNames()) {
        const StackMode mode = stackModeFromName(name);
        QAction *action = stack->addAction(stackModeTitle(mode));
        action->setObjectName(QStringLiteral("stack-") + name);
        QObject::connect(action, &QAction::triggered, window, [window, host, documentId, mode] {
            addStack(window, host, documentId, mode);
        });
    }
}

} // namespace lq::canvas
