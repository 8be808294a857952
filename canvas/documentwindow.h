#pragma once
// DocumentWindow: one document on screen: the composite, zoomed and panned, the layer list
// (visibility, opacity, name, order, removal), Undo and Redo, Save As (layered PSD, PSB and
// OpenRaster, flattened PNG, JPEG, TIFF), a banner naming what the file it came from held and
// the document could not keep, a question before a save loses anything, and a question
// before unsaved changes are discarded. The part of the canvas in view is rendered on a
// worker thread at most a few times a second while the document changes, so an automation
// run never waits for it; every edit and save goes in turn with the document's other calls
// (the automation interface's too), so the two never touch the document at once.

#include <QMainWindow>

#include <functional>
#include <memory>

class QLabel;
class QTimer;

namespace lq::canvas {

class CanvasView;
class Document;
class Host;
class LayerList;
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

private:
    void createActions();
    void createEditActions();
    void createViewActions();
    // What the user asks of the layer list becomes an edit of the document.
    void connectLayerList();
    // Renders the part of the canvas in view, on a worker; once more after it when the
    // document or the view changed meanwhile.
    void refresh();
    // Makes a change to the document in turn with its other calls; what names it in the
    // undo history (none for undo and redo themselves).
    void edit(const QString &what, std::function<void(Document &)> change);
    void removeCurrentLayer();
    void updateActions(const Document &document);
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
    CanvasView *m_view = nullptr;
    LayerList *m_layers = nullptr;
    QLabel *m_zoomLabel = nullptr;
    // What is kept but not drawn: no warning, just said.
    QLabel *m_differences = nullptr;
    QTimer *m_refreshTimer = nullptr;
    QTimer *m_viewTimer = nullptr; // a zoom or scroll renders sooner than a document change
    std::shared_ptr<Preview> m_preview;
    QAction *m_saveAction = nullptr;
    QAction *m_undoAction = nullptr;
    QAction *m_redoAction = nullptr;
    QAction *m_renameAction = nullptr;
    QAction *m_removeAction = nullptr;
    bool m_saving = false;
    bool m_rendering = false;
    bool m_dirty = false;     // the document changed since the last render began
    bool m_viewDirty = false; // the zoom, scroll or size did
};

} // namespace lq::canvas
