#pragma once
// LayerList: the layer tree of a document window, top layer first as editors show it: a
// thumbnail, a check box for visibility and the name in the first column, the opacity in the
// second. Double-click the name to rename, the opacity to change it, drag a layer to move
// it (onto a group to put it inside). The list never changes the document itself: it says
// what the user asked for, and shows the document again once the change is made.

#include <QTreeWidget>

#include <map>
#include <memory>

namespace lq::canvas {

class Document;
class Thumbnails;

class LayerList : public QTreeWidget
{
    Q_OBJECT

public:
    // Where the layer id of a row is kept (Qt::UserRole holds its kind).
    static constexpr int IdRole = Qt::UserRole + 1;
    enum Column { NameColumn = 0, OpacityColumn = 1 };

    explicit LayerList(QWidget *parent = nullptr);
    ~LayerList() override;

    // Shows the document's layers, keeping the selection and what the user folded. Put off
    // while a name or an opacity is being edited or a layer dragged.
    void showDocument(const Document &document);
    // The layer of the current row; 0 when none.
    int currentLayer() const;
    QTreeWidgetItem *itemOf(int layerId) const;
    // Asks to move the current row's layer above, below or (a group) into target, as a
    // drop there does; Bottom (no target): to the bottom of the stack.
    enum class Place { Above, Below, Into, Bottom };
    void moveCurrentTo(const QTreeWidgetItem *target, Place where);

Q_SIGNALS:
    void visibilityRequested(int layerId, bool visible);
    void opacityRequested(int layerId, int opacity); // 0..255
    void renameRequested(int layerId, const QString &name);
    // Into group parentId (0: the top level), at position among its members, bottom first.
    void moveRequested(int layerId, int parentId, int position);

protected:
    void dropEvent(QDropEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;

private:
    void rebuild();
    void itemEdited(QTreeWidgetItem *item, int column);
    void showThumbnails();

    std::unique_ptr<Document> m_document; // what the rows show
    std::unique_ptr<Document> m_waiting;  // shown once the edit or drag in progress ends
    std::map<int, bool> m_expanded;       // by layer id, as the user left each group
    Thumbnails *m_thumbnails = nullptr;
    bool m_building = false;
};

} // namespace lq::canvas
