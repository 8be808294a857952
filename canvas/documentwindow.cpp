/*
 * Main window for one document of the host: a canvas view and a layer list side by side, under two
 * banners for losses and undrawn differences. Each edit from the layer list or the menus goes
 * through edit(), which runs the change as a job on the host's queue, with an undo step that is
 * dropped again if the change throws. Any documentChanged for this id calls scheduleRefresh. It
 * updates the texts at once and starts a timer, and refresh then renders a snapshot on a worker
 * through Preview, one render at a time. Save As runs its dialogs, then save() copies the document
 * in a job, writes the copy, and on success hands it back to the host. Closing the window never
 * closes it directly: closeEvent queues discard(), after a save when the user asks for one.
 */
#include "canvas/documentwindow.h"

// Qt
#include <QAction>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QSplitter>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

// Local
#include "canvas/canvasview.h"
#include "canvas/host.h"
#include "canvas/layerlist.h"
#include "canvas/preview.h"
#include "canvas/stackmenu.h"
#include "core/error.h"

namespace lq::canvas {

namespace {
// Document changes render at most about every 300 ms while they keep coming; zoom and scroll
// render 15 ms after they stop, since only the view timer is restarted on each change.
constexpr int RefreshIntervalMs = 300;
constexpr int ViewRefreshMs = 15;

// The Save As types, layered first; the first suffix of each is the one added to a bare name.
struct FileType
{
    // A translatable filter text and the suffix it adds. Both saveAs and withSuffix compare
    // filters after tr(), so the comparison works on whatever language the dialog shows.
    const char *filter;
    const char *suffix;
};
// Order matters: the first entry is the type offered for a new document or an unknown suffix.
const FileType SaveTypes[] = {
    {QT_TRANSLATE_NOOP("lq::canvas::DocumentWindow", "Photoshop document, layered (*.psd)"), "psd"},
    {QT_TRANSLATE_NOOP("lq::canvas::DocumentWindow", "Photoshop large document, layered (*.psb)"),
     "psb"},
    {QT_TRANSLATE_NOOP("lq::canvas::DocumentWindow", "OpenRaster image, layered (*.ora)"), "ora"},
    {QT_TRANSLATE_NOOP("lq::canvas::DocumentWindow", "PNG picture, flattened (*.png)"), "png"},
    {QT_TRANSLATE_NOOP("lq::canvas::DocumentWindow", "JPEG picture, flattened (*.jpg *.jpeg)"),
     "jpg"},
    {QT_TRANSLATE_NOOP("lq::canvas::DocumentWindow", "TIFF picture, flattened (*.tif *.tiff)"),
     "tif"},
};

// One bullet per line, joined by newlines; trimmed() drops the final newline, e.g. {"a", "b"}
// gives "• a\n• b". An empty list gives an empty string.
QString bulleted(const QStringList &lines)
{
    QString text;
    for (const QString &line : lines)
        text += QStringLiteral("\u2022 ") + line + QLatin1Char('\n');
    return text.trimmed();
}
} // namespace

DocumentWindow::DocumentWindow(Host *host, int documentId, QWidget *parent)
    : QMainWindow(parent)
    , m_host(host)
    , m_id(documentId)
    , m_preview(std::make_shared<Preview>())
{
    // The window is not deleted when it is closed; closeEvent ignores the close anyway and leaves
    // it to the host's closing of the document.
    setAttribute(Qt::WA_DeleteOnClose, false);
    m_view = new CanvasView;
    m_view->setObjectName(QStringLiteral("canvasView"));
    m_view->setMinimumSize(200, 150);
    m_layers = new LayerList;
    auto *splitter = new QSplitter;
    splitter->addWidget(m_view);
    splitter->addWidget(m_layers);
    splitter->setStretchFactor(0, 4);
    splitter->setStretchFactor(1, 1);
    // Room for a thumbnail, a name and the opacity side by side.
    m_layers->setMinimumWidth(240);
    // Shown only while the document has losses, above everything, so it cannot be missed.
    m_banner = new QLabel;
    m_banner->setObjectName(QStringLiteral("lossBanner"));
    m_banner->setWordWrap(true);
    m_banner->setTextFormat(Qt::PlainText);
    m_banner->setMargin(8);
    m_banner->setStyleSheet(QStringLiteral("QLabel#lossBanner { background: #fff3cd; color: "
                                           "#5c4400; border-bottom: 1px solid #e0c36a; }"));
    m_banner->hide();
    // Lists what the document keeps but the composite does not draw, so the user knows the view
    // differs from the file.
    m_differences = new QLabel;
    m_differences->setObjectName(QStringLiteral("differenceBanner"));
    m_differences->setWordWrap(true);
    m_differences->setTextFormat(Qt::PlainText);
    m_differences->setMargin(8);
    m_differences->setStyleSheet(
        QStringLiteral("QLabel#differenceBanner { background: #e8f0fb; color: #1d3a5f; "
                       "border-bottom: 1px solid #b6c9e3; }"));
    m_differences->hide();
    auto *central = new QWidget;
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_banner);
    layout->addWidget(m_differences);
    layout->addWidget(splitter, 1);
    setCentralWidget(central);
    // A permanent status bar widget, so the zoom stays visible while saving and error messages are
    // shown.
    m_zoomLabel = new QLabel;
    statusBar()->addPermanentWidget(m_zoomLabel);
    createActions();
    createEditActions();
    createViewActions();

    // Both single-shot timers end in refresh. scheduleRefresh starts the slow one only when it is
    // idle, so a stream of changes renders once per interval rather than being put off until it
    // stops.
    m_refreshTimer = new QTimer(this);
    m_refreshTimer->setSingleShot(true);
    m_refreshTimer->setInterval(RefreshIntervalMs);
    connect(m_refreshTimer, &QTimer::timeout, this, &DocumentWindow::refresh);
    m_viewTimer = new QTimer(this);
    m_viewTimer->setSingleShot(true);
    m_viewTimer->setInterval(ViewRefreshMs);
    connect(m_viewTimer, &QTimer::timeout, this, &DocumentWindow::refresh);
    // One decimal only below 10 %: zoom 0.05 shows "5.0 %", zoom 1.5 shows "150 %".
    connect(m_view, &CanvasView::viewChanged, this, [this] {
        m_zoomLabel->setText(
            tr("%1 %").arg(m_view->zoom() * 100, 0, 'f', m_view->zoom() < 0.1 ? 1 : 0));
        m_viewDirty = true;
        // While a render runs, the finished handler restarts this timer from m_viewDirty instead.
        if (!m_rendering)
            m_viewTimer->start();
    });
    // Every change shows at once, whoever made it: this window, the automation interface.
    connect(host, &Host::documentChanged, this, [this](int id) {
        // The host signals every document's changes; only this window's id matters here.
        if (id == m_id)
            scheduleRefresh();
    });
    connectLayerList();
    resize(900, 640);
    updateTexts();
    scheduleRefresh();
}

DocumentWindow::~DocumentWindow() = default;

void DocumentWindow::connectLayerList()
{
    // Each request becomes a named, undoable edit. The Document method decides whether the value
    // is already so (nothing changes) or the request is refused (the status bar shows why).
    connect(m_layers, &LayerList::visibilityRequested, this, [this](int layer, bool visible) {
        edit(visible ? tr("Show Layer") : tr("Hide Layer"),
             [layer, visible](Document &doc) { doc.setLayerVisible(layer, visible); });
    });
    connect(m_layers, &LayerList::opacityRequested, this, [this](int layer, int opacity) {
        edit(tr("Layer Opacity"),
             [layer, opacity](Document &doc) { doc.setLayerOpacity(layer, opacity); });
    });
    connect(m_layers, &LayerList::renameRequested, this, [this](int layer, const QString &name) {
        edit(tr("Rename Layer"), [layer, name](Document &doc) { doc.renameLayer(layer, name); });
    });
    connect(m_layers, &LayerList::moveRequested, this, [this](int layer, int parent, int position) {
        edit(tr("Move Layer"),
             [layer, parent, position](Document &doc) { doc.moveLayer(layer, parent, position); });
    });
    // Rename and Delete depend on the selected row; the document may already be gone, so it is
    // looked up each time.
    connect(m_layers, &QTreeWidget::currentItemChanged, this, [this] {
        if (const Document *document = m_host->findDocument(m_id))
            updateActions(*document);
    });
}

void DocumentWindow::createActions()
{
    QMenu *file = menuBar()->addMenu(tr("&File"));
    // The returned bool is not needed here, and no follow-up runs after saving.
    m_saveAction = file->addAction(tr("Save &As..."), this, [this] { saveAs(); });
    m_saveAction->setShortcut(QKeySequence::SaveAs);
    QAction *close = file->addAction(tr("&Close"), this, &QWidget::close);
    close->setShortcut(QKeySequence::Close);
}

void DocumentWindow::createEditActions()
{
    QMenu *menu = menuBar()->addMenu(tr("&Edit"));
    // Undo and redo pass an empty name, so edit records no step: recordUndo would clear the redo
    // list and push a step before undo takes one back.
    m_undoAction = menu->addAction(tr("&Undo"), this,
                                   [this] { edit({}, [](Document &doc) { doc.undo(); }); });
    m_undoAction->setObjectName(QStringLiteral("undo"));
    m_undoAction->setShortcut(QKeySequence::Undo);
    m_redoAction = menu->addAction(tr("&Redo"), this,
                                   [this] { edit({}, [](Document &doc) { doc.redo(); }); });
    m_redoAction->setObjectName(QStringLiteral("redo"));
    // Both common redo keys are set explicitly.
    m_redoAction->setShortcuts(
        {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), QKeySequence(Qt::CTRL | Qt::Key_Y)});
    QMenu *layer = menuBar()->addMenu(tr("&Layer"));
    m_renameAction = layer->addAction(tr("&Rename Layer"), this, [this] {
        if (QTreeWidgetItem *item = m_layers->currentItem())
            m_layers->editItem(item, LayerList::NameColumn);
    });
    // Added to the list widget too, which with ActionsContextMenu makes Rename and Delete its
    // context menu.
    m_layers->addAction(m_renameAction);
    m_removeAction
        = layer->addAction(tr("&Delete Layer"), this, &DocumentWindow::removeCurrentLayer);
    // Delete in the list only: in a name being edited it deletes text.
    m_removeAction->setShortcut(QKeySequence::Delete);
    m_removeAction->setShortcutContext(Qt::WidgetShortcut);
    m_layers->addAction(m_removeAction);
    m_layers->setContextMenuPolicy(Qt::ActionsContextMenu);
    layer->addSeparator();
    addStackMenu(layer, this, m_host, m_id);
}

void DocumentWindow::createViewActions()
{
    QMenu *menu = menuBar()->addMenu(tr("&View"));
    // The view is the context object, so these actions stop calling into it once it is destroyed.
    QAction *in = menu->addAction(tr("Zoom &In"), m_view, [this] { m_view->zoomIn(); });
    in->setShortcuts({QKeySequence::ZoomIn, QKeySequence(Qt::CTRL | Qt::Key_Equal)});
    QAction *out = menu->addAction(tr("Zoom &Out"), m_view, [this] { m_view->zoomOut(); });
    out->setShortcut(QKeySequence::ZoomOut);
    menu->addSeparator();
    QAction *fit = menu->addAction(tr("&Fit in Window"), m_view, &CanvasView::fitToWindow);
    fit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_0));
    QAction *actual = menu->addAction(tr("&Actual Size (100 %)"), m_view, &CanvasView::actualSize);
    actual->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_1));
}

// The change runs later, as a job on the host's queue for this document, against
// host->document(id) as it is then. Host and id are captured by value and the window only by
// QPointer, since the window may be gone by the time the job finishes.
void DocumentWindow::edit(const QString &what, std::function<void(Document &)> change)
{
    Host *host = m_host;
    const int id = m_id;
    const QPointer<DocumentWindow> window(this);
    host->jobs().submit(id,
                        {[host, id, what, change = std::move(change)]() -> JobQueue::Work {
                             Document &document = host->document(id);
                             // An empty name means no undo step: undo and redo manage the history
                             // themselves.
                             if (!what.isEmpty())
                                 document.recordUndo(what);
                             try {
                                 change(document);
                             } catch (...) {
                                 // The step recorded above is dropped before rethrowing, so a
                                 // refused edit leaves neither a step nor a cleared history
                                 // behind.
                                 document.abandonUndo();
                                 throw;
                             }
                             host->touch(id);
                             return {};
                         },
                         [window](const std::exception_ptr &failure) {
                             // Nothing to show when the window has been destroyed or the change
                             // succeeded; success shows through documentChanged instead.
                             if (!window)
                                 return;
                             if (!failure)
                                 return;
                             try {
                                 // Rethrown and caught, so the message is taken from inside a
                                 // handler for the failure; it stays in the status bar for 5 s.
                                 std::rethrow_exception(failure);
                             } catch (...) {
                                 window->statusBar()->showMessage(currentError().description(),
                                                                  5000);
                             }
                             // The list shows the document again, not what was typed.
                             window->scheduleRefresh();
                         }});
}

void DocumentWindow::removeCurrentLayer()
{
    // 0 means no layer is selected, as in updateActions.
    const int layer = m_layers->currentLayer();
    if (layer)
        edit(tr("Delete Layer"), [layer](Document &doc) { doc.removeLayer(layer); });
}

void DocumentWindow::updateActions(const Document &document)
{
    // undoText skips steps that changed nothing, so the menu names the step an undo really takes
    // back, e.g. "Undo Rename Layer"; an empty text disables the action.
    const QString undo = document.undoText();
    m_undoAction->setEnabled(!undo.isEmpty());
    m_undoAction->setText(undo.isEmpty() ? tr("&Undo") : tr("&Undo %1").arg(undo));
    const QString redo = document.redoText();
    m_redoAction->setEnabled(!redo.isEmpty());
    m_redoAction->setText(redo.isEmpty() ? tr("&Redo") : tr("&Redo %1").arg(redo));
    // Delete is disabled with a single layer, since removeLayer refuses to remove the last one.
    m_removeAction->setEnabled(m_layers->currentLayer() != 0 && document.layers().size() > 1);
    m_renameAction->setEnabled(m_layers->currentLayer() != 0);
}

void DocumentWindow::scheduleRefresh()
{
    // Texts, banners and the layer list follow at once; only the pixels wait for the timer.
    m_dirty = true;
    updateTexts();
    if (!m_refreshTimer->isActive() && !m_rendering)
        m_refreshTimer->start();
}

void DocumentWindow::updateTexts()
{
    const Document *document = m_host->findDocument(m_id);
    if (!document)
        return;
    // Qt replaces "[*]" with the modified marker that setWindowModified controls.
    setWindowTitle(QStringLiteral("%1[*] (%2 x %3) - Layerquill Canvas")
                       .arg(document->name())
                       .arg(document->width())
                       .arg(document->height()));
    setWindowModified(document->isModified());
    if (document->losses().isEmpty()) {
        m_banner->hide();
    } else {
        // The banner names only the file name of the lost source, not its folder.
        m_banner->setText(
            tr("%1 held what this document cannot keep. Saving over that file loses it for "
               "good:\n%2")
                .arg(QFileInfo(document->lossySource()).fileName(), bulleted(document->losses())));
        m_banner->show();
    }
    const QStringList differences = document->differences();
    if (differences.isEmpty()) {
        m_differences->hide();
    } else {
        m_differences->setText(
            tr("Shown without its effect; kept in the file:\n%1").arg(bulleted(differences)));
        m_differences->show();
    }
    m_layers->showDocument(*document);
    m_view->setCanvasSize(QSize(document->width(), document->height()));
    updateActions(*document);
}

// Only one render runs at a time. Both dirty flags are cleared before it starts, so changes
// arriving during the render set them again and the finished handler starts the matching timer.
void DocumentWindow::refresh()
{
    const Document *document = m_host->findDocument(m_id);
    if (!document || m_rendering)
        return;
    m_dirty = false;
    m_viewDirty = false;
    m_rendering = true;
    // A snapshot shares the layers' pixels, which never change, so the worker can read
    // them while the host goes on changing the document.
    const Document snapshot = *document;
    const double scale = m_view->zoom();
    const QRect area = m_view->visibleArea();
    auto *watcher = new QFutureWatcher<QImage>(this);
    // The image is applied with the scale and area it was rendered for, since the view may have
    // moved since.
    connect(watcher, &QFutureWatcher<QImage>::finished, this, [this, watcher, scale, area] {
        m_view->setRendered(watcher->result(), scale, area);
        watcher->deleteLater();
        m_rendering = false;
        // A zoom or scroll shows soon; a document that keeps changing, a few times a second.
        if (m_viewDirty)
            m_viewTimer->start();
        else if (m_dirty)
            m_refreshTimer->start();
    });
    // The worker holds its own reference to the Preview and its own snapshot, so it does not
    // depend on the window.
    std::shared_ptr<Preview> preview = m_preview;
    watcher->setFuture(QtConcurrent::run(
        [preview, snapshot, scale, area] { return preview->render(snapshot, scale, area); }));
}

// Answers true only when a save was started. It answers false when the document is gone, a save is
// already running, or the user cancels a dialog or refuses a replace or a loss. whenSaved runs
// only after a successful write.
bool DocumentWindow::saveAs(std::function<void()> whenSaved)
{
    const Document *document = m_host->findDocument(m_id);
    if (!document || m_saving)
        return false;
    QStringList filters;
    for (const FileType &type : SaveTypes)
        filters << tr(type.filter);
    // Offer the type the document came from; a new document, layered.
    QString selected = filters.first();
    const QString current = QFileInfo(document->path()).suffix().toLower();
    // The last filter whose pattern holds the suffix wins, e.g. "scan.TIFF" gives "tiff", which
    // matches the TIFF filter.
    for (const FileType &type : SaveTypes) {
        if (tr(type.filter).contains(QStringLiteral("*.") + current) && !current.isEmpty())
            selected = tr(type.filter);
    }
    QString path = QFileDialog::getSaveFileName(this, tr("Save As"), document->path(),
                                                filters.join(QStringLiteral(";;")), &selected,
                                                QFileDialog::DontUseNativeDialog);
    if (path.isEmpty())
        return false;
    // Adds the suffix only to a bare name: "scan" with the PNG filter becomes "scan.png", while
    // "scan.v2" is kept as typed.
    const QString named = withSuffix(path, selected);
    // The dialog asked about replacing the name as typed; a suffix added here names another file.
    if (named != path && QFileInfo::exists(named)
        && QMessageBox::question(
               this, tr("Save As"),
               tr("%1 already exists. Replace it?").arg(QFileInfo(named).fileName()),
               QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
            != QMessageBox::Yes)
        return false;
    path = named;
    // The dialogs ran the event loop: an automation call may have changed or closed the
    // document meanwhile, so look it up again after each.
    document = m_host->findDocument(m_id);
    if (!document)
        return false;
    // The losses shown are passed on, so the write accepts exactly those and no others.
    const QStringList lost = document->wouldLose(path);
    if (!lost.isEmpty() && !confirmLosses(path, lost))
        return false;
    save(path, lost, std::move(whenSaved));
    return true;
}

void DocumentWindow::save(const QString &path, const QStringList &shown,
                          std::function<void()> whenSaved)
{
    // m_saving and the disabled action keep a second save from starting before this one ends.
    m_saving = true;
    m_saveAction->setEnabled(false);
    statusBar()->showMessage(tr("Saving %1...").arg(QFileInfo(path).fileName()));
    // Shared by both steps of the job and by its completion: the first step fills it from the
    // host, the returned step writes it.
    auto copy = std::make_shared<Document>();
    const QPointer<DocumentWindow> window(this);
    Host *host = m_host;
    const int id = m_id;
    host->jobs().submit(
        id,
        {[host, id, copy, path, shown]() -> JobQueue::Work {
             *copy = host->document(id);
             return [copy, path, shown] {
                 // Accept only what the user was shown: calls queued before may have changed it.
                 const bool accept = !shown.isEmpty() && copy->wouldLose(path) == shown;
                 copy->saveAs(path, accept ? Document::Losses::Accept : Document::Losses::Refuse);
             };
         },
         [window, host, id, copy, whenSaved = std::move(whenSaved)](std::exception_ptr failure) {
             QString error;
             // Only a written copy replaces the host's document (saveAs has made path its file); a
             // throw from replacing counts as a failed save.
             if (!failure) {
                 try {
                     host->replaceDocument(id, std::move(*copy));
                 } catch (...) {
                     failure = std::current_exception();
                 }
             }
             if (failure) {
                 try {
                     std::rethrow_exception(failure);
                 } catch (...) {
                     error = currentError().description();
                 }
             }
             // The host is already updated at this point, so a closed window misses only the
             // message.
             if (!window)
                 return;
             window->m_saving = false;
             window->m_saveAction->setEnabled(true);
             window->statusBar()->clearMessage();
             // The message box waits for the user: after the job, never inside it.
             QTimer::singleShot(0, window, [window, error, whenSaved] {
                 if (!error.isEmpty())
                     QMessageBox::warning(window, tr("Save As"), error);
                 else if (whenSaved)
                     whenSaved();
             });
         }});
}

// The close goes through the job queue like every other change to the document; failures are
// ignored.
void DocumentWindow::discard()
{
    Host *host = m_host;
    const int id = m_id;
    host->jobs().submit(id,
                        {[host, id]() -> JobQueue::Work {
                             host->closeDocument(id, CloseDiscardChanges);
                             return {};
                         },
                         [](const std::exception_ptr &) {}});
}

// Matches the chosen filter by its translated text, as getSaveFileName returns it.
QString DocumentWindow::withSuffix(const QString &path, const QString &filter)
{
    if (!QFileInfo(path).suffix().isEmpty())
        return path;
    for (const FileType &type : SaveTypes) {
        if (tr(type.filter) == filter)
            return path + QLatin1Char('.') + QLatin1String(type.suffix);
    }
    return path;
}

bool DocumentWindow::confirmLosses(const QString &path, const QStringList &lost)
{
    QMessageBox box(QMessageBox::Warning, tr("Save As"),
                    tr("Saving to %1 loses part of the document:").arg(QFileInfo(path).fileName()),
                    QMessageBox::Save | QMessageBox::Cancel, this);
    box.setInformativeText(bulleted(lost) + QStringLiteral("\n\n") + tr("Save anyway?"));
    // Cancel is the default, so pressing Enter does not throw the losses away.
    box.setDefaultButton(QMessageBox::Cancel);
    return box.exec() == QMessageBox::Save;
}

// For an unmodified or already missing document, the close is queued at once, without asking.
void DocumentWindow::closeEvent(QCloseEvent *event)
{
    // The window goes when the document is closed (documentClosed), never on its own.
    event->ignore();
    const Document *document = m_host->findDocument(m_id);
    if (!document || !document->isModified()) {
        discard();
        return;
    }
    const auto answer = QMessageBox::question(
        this, tr("Unsaved changes"), tr("%1 has unsaved changes. Save them?").arg(document->name()),
        QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel);
    // Cancel, or closing the question box, leaves the document open. So does a save that is
    // cancelled or fails, since whenSaved then never runs.
    if (answer == QMessageBox::Discard)
        discard();
    else if (answer == QMessageBox::Save)
        saveAs([window = QPointer<DocumentWindow>(this)] {
            // The window may be destroyed before the save finishes, so it is held by QPointer.
            if (window)
                window->discard();
        });
}

} // namespace lq::canvas
