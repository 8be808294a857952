#pragma once
// DocumentWindow: one document on screen: the composite scaled to fit, the layer list, Save
// As (layered PSD, PSB and OpenRaster, flattened PNG, JPEG, TIFF), a banner naming what the
// file it came from held and the document could not keep, a question before a save loses
// anything, and a question before unsaved changes are discarded. The preview is rebuilt on a
// worker thread at most a few times a second, so an automation run never waits for it.

#include <QMainWindow>

#include <memory>

class QLabel;
class QListWidget;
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
    // Asks the user what to do with unsaved changes; true when the document may go.
    bool maybeSave();

protected:
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void createActions();
    void refresh();
    void updateTexts();
    bool saveAs();
    // The name chosen in the dialog, with the suffix of the chosen type when it has none.
    static QString withSuffix(const QString &path, const QString &filter);
    // Asks before a save that would lose part of the document; true to go on.
    bool confirmLosses(const QString &path, const QStringList &lost);

    Host *m_host;
    int m_id;
    QLabel *m_banner = nullptr;
    QLabel *m_picture = nullptr;
    QListWidget *m_layers = nullptr;
    QTimer *m_refreshTimer = nullptr;
    std::shared_ptr<Preview> m_preview;
    bool m_rendering = false;
    bool m_dirty = false;
};

} // namespace lq::canvas
