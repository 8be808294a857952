/*
 * Keeps one DocumentWindow for each open document of the host. documentAdded shows a window after
 * a delay, documentClosed hides and deletes it, and askToDiscard answers the host's question
 * before it quits with unsaved work. m_windows maps a document id to its window and is the only
 * record of which windows exist.
 */
#include "canvas/windowmanager.h"

#include "canvas/documentwindow.h"
#include "canvas/host.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

namespace lq::canvas {

namespace {
// A picture a run opens and closes again within this time never gets a window, so a long
// run does not flash a window per picture.
constexpr int ShowDelayMs = 500;
} // namespace

WindowManager::WindowManager(Host *host, QObject *parent)
    : QObject(parent)
    , m_host(host)
{
    connect(host, &Host::documentAdded, this, &WindowManager::documentAdded);
    connect(host, &Host::documentClosed, this, &WindowManager::documentClosed);
    host->setDiscardQuestion([this](const QStringList &unsaved) { return askToDiscard(unsaved); });
    // Quitting is left to the host: closing the last window does not end the application.
    QApplication::setQuitOnLastWindowClosed(false);
}

WindowManager::~WindowManager()
{
    // Cleared first, so the host cannot call back into a destroyed manager.
    m_host->setDiscardQuestion({});
    for (auto &[id, window] : m_windows)
        delete window;
}

void WindowManager::documentAdded(int id)
{
    QTimer::singleShot(ShowDelayMs, this, [this, id] {
        // A document closed during the delay, or one that already has a window, gets no window.
        if (!m_host->findDocument(id) || m_windows.count(id))
            return;
        auto *window = new DocumentWindow(m_host, id);
        m_windows[id] = window;
        window->show();
    });
}

void WindowManager::documentClosed(int id)
{
    const auto it = m_windows.find(id);
    if (it == m_windows.end())
        return;
    it->second->hide();
    it->second->deleteLater();
    m_windows.erase(it);
}

bool WindowManager::askToDiscard(const QStringList &unsaved)
{
    QMessageBox box(QMessageBox::Question, QStringLiteral("Layerquill Canvas"),
                    tr("Some documents have unsaved changes. Quit and discard them?"),
                    QMessageBox::Discard | QMessageBox::Cancel);
    box.setInformativeText(unsaved.join(QLatin1Char('\n')));
    box.setDefaultButton(QMessageBox::Cancel);
    return box.exec() == QMessageBox::Discard;
}

} // namespace lq::canvas
