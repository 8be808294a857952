#include "canvas/documentwindow.h"

// Qt
#include <QAction>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFutureWatcher>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QMessageBox>
#include <QSplitter>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

// Local
#include "app/error.h"
#include "canvas/host.h"
#include "canvas/preview.h"

namespace lq::canvas {

namespace {
constexpr int RefreshIntervalMs = 300;
}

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
    m_layers = new QListWidget;
    auto *splitter = new QSplitter;
    splitter->addWidget(m_picture);
    splitter->addWidget(m_layers);
    splitter->setStretchFactor(0, 4);
    splitter->setStretchFactor(1, 1);
    setCentralWidget(splitter);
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
    QAction *save = file->addAction(tr("Save &As..."), this, &DocumentWindow::saveAs);
    save->setShortcut(QKeySequence::SaveAs);
    QAction *close = file->addAction(tr("&Close"), this, &QWidget::close);
    close->setShortcut(QKeySequence::Close);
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
    setWindowTitle(QStringLiteral("%1[*] (%2 x %3) - Layerquill Canvas").arg(document->name()).arg(document->width()).arg(document->height()));
    setWindowModified(document->isModified());
    // The layer list, top layer first as editors show it.
    m_layers->clear();
    const auto &layers = document->layers();
    for (auto it = layers.rbegin(); it != layers.rend(); ++it)
        m_layers->addItem(it->name);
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
    watcher->setFuture(QtConcurrent::run([preview, snapshot, box] { return preview->render(snapshot, box); }));
}

void DocumentWindow::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    scheduleRefresh();
}

bool DocumentWindow::saveAs()
{
    const Document *document = m_host->findDocument(m_id);
    if (!document)
        return false;
    const QString path = QFileDialog::getSaveFileName(this, tr("Save As"), document->path(),
                                                      tr("PNG picture (*.png);;JPEG picture (*.jpg *.jpeg);;TIFF picture (*.tif *.tiff)"),
                                                      nullptr, QFileDialog::DontUseNativeDialog);
    if (path.isEmpty())
        return false;
    try {
        m_host->document(m_id).saveAs(path);
        m_host->touch(m_id);
        return true;
    } catch (...) {
        QMessageBox::warning(this, tr("Save As"), currentError().description());
        return false;
    }
}

bool DocumentWindow::maybeSave()
{
    const Document *document = m_host->findDocument(m_id);
    if (!document || !document->isModified())
        return true;
    const auto answer = QMessageBox::question(this, tr("Unsaved changes"),
                                              tr("%1 has unsaved changes. Save them?").arg(document->name()),
                                              QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel);
    if (answer == QMessageBox::Save)
        return saveAs();
    return answer == QMessageBox::Discard;
}

void DocumentWindow::closeEvent(QCloseEvent *event)
{
    // The window goes when the document is closed (documentClosed), never on its own.
    event->ignore();
    if (!maybeSave())
        return;
    QTimer::singleShot(0, m_host, [host = m_host, id = m_id] {
        try {
            host->closeDocument(id, 2);
        } catch (...) {
        }
    });
}

} // namespace lq::canvas
