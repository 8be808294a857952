#pragma once
// DocumentWindow: one document on screen: the composite scaled to fit, the layer list, Save
// As (layered PSD, PSB and OpenRaster, flattened PNG, JPEG, TIFF), a banner naming what the
// file it came from held and the document could not keep, a question before a save loses
// anything, and a question before unsaved changes are discarded. The preview is rebuilt on a
// worker thread at most a few times a second, so an automation run never waits for it; a
// save runs on a worker thread in turn with the document's other calls, so the window and
// the automation interface stay live while it writes.

#include <QMainWindow>

#include <functional>
#include <memory>

class QLabel;
class QTreeWidget;
class QTreeWidgetItem;
class QTimer;

namespace lq::canvas {

class Host;
class Preview;

class DocumentWindow : public QMainWindow
{
    Q_OBJECT

public:
    DocumentWindow(Host *host, int documentId, QWidget *parent = nullptr);
    ~DocumentWindow() override;

    int documentId() const { return m_id; }
    // Called on every change of the document; the refresh itself comes later.
    void scheduleRefresh();
    // True while a save the window started is waiting or writing.
    bool isSaving() const { return m_saving; }

protected:
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void createActions();
    void refresh();
    void updateTexts();
    // Asks for a name and saves there. False when the user cancelled; otherwise the save is
    // queued, and whenSaved runs once it has succeeded.
    bool saveAs(std::function<void()> whenSaved = {});
    // Queues the save on the document's line; shown: the losses the user agreed to.
    void save(const QString &path, const QStringList &shown, std::function<void()> whenSaved);
    // Closes the document without saving, after the calls queued before.
    void discard();
    // The name chosen in the dialog, with the suffix of the chosen type when it has none.
    static QString withSuffix(const QString &path, const QString &filter);
    // Asks before a save that would lose part of the document; true to go on.
    bool confirmLosses(const QString &path, const QStringList &lost);

    Host *m_host;
    int m_id;
    QLabel *m_banner = nullptr;
    QLabel *m_picture = nullptr;
    QTreeWidget *m_layers = nullptr;
    // What is kept but not drawn: no warning, just said.
    QLabel *m_differences = nullptr;
    QTimer *m_refreshTimer = nullptr;
    std::shared_ptr<Preview> m_preview;
    QAction *m_saveAction = nullptr;
    bool m_saving = false;
    bool m_rendering = false;
    bool m_dirty = false;
};

} // namespace lq::canvas
