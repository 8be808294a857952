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
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <unordered_map>

// Local
#include "canvas/host.h"
#include "canvas/preview.h"
#include "canvas/stackmenu.h"
#include "core/error.h"

namespace lq::canvas {

namespace {
constexpr int RefreshIntervalMs = 300;

// The Save As types, layered first; the first suffix of each is the one added to a bare name.
struct FileType
{
    const char *filter;
    const char *suffix;
};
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
    setAttribute(Qt::WA_DeleteOnClose, false);
    m_picture = new QLabel;
    m_picture->setAlignment(Qt::AlignCenter);
    m_picture->setMinimumSize(200, 150);
    m_layers = new QTreeWidget;
    m_layers->setObjectName(QStringLiteral("layerTree"));
    m_layers->setHeaderHidden(true);
    m_layers->setColumnCount(1);
    auto *splitter = new QSplitter;
    splitter->addWidget(m_picture);
    splitter->addWidget(m_layers);
    splitter->setStretchFactor(0, 4);
    splitter->setStretchFactor(1, 1);
    // Shown only while the document has losses, above everything, so it cannot be missed.
    m_banner = new QLabel;
    m_banner->setObjectName(QStringLiteral("lossBanner"));
    m_banner->setWordWrap(true);
    m_banner->setTextFormat(Qt::PlainText);
    m_banner->setMargin(8);
    m_banner->setStyleSheet(QStringLiteral("QLabel#lossBanner { background: #fff3cd; color: "
                                           "#5c4400; border-bottom: 1px solid #e0c36a; }"));
    m_banner->hide();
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
    createActions();

    m_refreshTimer = new QTimer(this);
    m_refreshTimer->setSingleShot(true);
    m_refreshTimer->setInterval(RefreshIntervalMs);
    connect(m_refreshTimer, &QTimer::timeout, this, &DocumentWindow::refresh);
    resize(800, 600);
    updateTexts();
    scheduleRefresh();
}

DocumentWindow::~DocumentWindow() = default;

void DocumentWindow::createActions()
{
    QMenu *file = menuBar()->addMenu(tr("&File"));
    m_saveAction = file->addAction(tr("Save &As..."), this, [this] { saveAs(); });
    m_saveAction->setShortcut(QKeySequence::SaveAs);
    QAction *close = file->addAction(tr("&Close"), this, &QWidget::close);
    close->setShortcut(QKeySequence::Close);
    addStackMenu(this, m_host, m_id);
}

void DocumentWindow::scheduleRefresh()
{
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
    setWindowTitle(QStringLiteral("%1[*] (%2 x %3) - Layerquill Canvas")
                       .arg(document->name())
                       .arg(document->width())
                       .arg(document->height()));
    setWindowModified(document->isModified());
    if (document->losses().isEmpty()) {
        m_banner->hide();
    } else {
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
    // The layer tree, top layer first as editors show it, groups unfolded as the file had them.
    m_layers->clear();
    const auto &layers = document->layers();
    std::unordered_map<int, QTreeWidgetItem *> groups;
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
        const auto parent = groups.find(it->parentId);
        auto *item = parent != groups.end() ? new QTreeWidgetItem(parent->second)
                                            : new QTreeWidgetItem(m_layers);
        item->setText(0, it->name);
        const QString kind = formats::kindName(it->kind);
        item->setData(0, Qt::UserRole, kind);
        if (it->kind == formats::LayerKind::Group)
            groups[it->id] = item;
        if (!it->visible)
            item->setForeground(0, palette().color(QPalette::Disabled, QPalette::Text));
        item->setToolTip(0,
                         tr("%1 (%6)\nOpacity %2%, blend %3%4%5")
                             .arg(it->name)
                             .arg(qRound(it->opacity * 100 / 255.0))
                             .arg(QString::fromLatin1(it->blendMode).trimmed(),
                                  it->clipping ? tr(", clipped") : QString(),
                                  it->visible ? QString() : tr(", hidden"), kind));
    }
    for (const auto &layer : layers)
        if (const auto group = groups.find(layer.id); group != groups.end())
            group->second->setExpanded(layer.open);
}

void DocumentWindow::refresh()
{
    const Document *document = m_host->findDocument(m_id);
    if (!document)
        return;
    m_dirty = false;
    m_rendering = true;
    // A snapshot shares the layers' pixels, which never change, so the worker can read
    // them while the host goes on changing the document.
    const Document snapshot = *document;
    const QSize box = m_picture->size();
    auto *watcher = new QFutureWatcher<QImage>(this);
    connect(watcher, &QFutureWatcher<QImage>::finished, this, [this, watcher] {
        m_picture->setPixmap(QPixmap::fromImage(watcher->result()));
        watcher->deleteLater();
        m_rendering = false;
        if (m_dirty)
            m_refreshTimer->start();
    });
    std::shared_ptr<Preview> preview = m_preview;
    watcher->setFuture(
        QtConcurrent::run([preview, snapshot, box] { return preview->render(snapshot, box); }));
}

void DocumentWindow::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    scheduleRefresh();
}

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
    for (const FileType &type : SaveTypes) {
        if (tr(type.filter).contains(QStringLiteral("*.") + current) && !current.isEmpty())
            selected = tr(type.filter);
    }
    QString path = QFileDialog::getSaveFileName(this, tr("Save As"), document->path(),
                                                filters.join(QStringLiteral(";;")), &selected,
                                                QFileDialog::DontUseNativeDialog);
    if (path.isEmpty())
        return false;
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
    const QStringList lost = document->wouldLose(path);
    if (!lost.isEmpty() && !confirmLosses(path, lost))
        return false;
    save(path, lost, std::move(whenSaved));
    return true;
}

void DocumentWindow::save(const QString &path, const QStringList &shown,
                          std::function<void()> whenSaved)
{
    m_saving = true;
    m_saveAction->setEnabled(false);
    statusBar()->showMessage(tr("Saving %1...").arg(QFileInfo(path).fileName()));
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
    box.setDefaultButton(QMessageBox::Cancel);
    return box.exec() == QMessageBox::Save;
}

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
    if (answer == QMessageBox::Discard)
        discard();
    else if (answer == QMessageBox::Save)
        saveAs([window = QPointer<DocumentWindow>(this)] {
            if (window)
                window->discard();
        });
}

} // namespace lq::canvas
