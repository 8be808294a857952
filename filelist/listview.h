#pragma once
// ListView1: the file list. Each row is the full path of one picture; the rows, top to
// bottom, are the order of the insertion run. The control itself is the only store of the
// list: other folders read and change it through the 1-based vocabulary below and nothing
// else.
//
//     list.append(path);                 // adders
//     for (int n = 1; n <= list.count(); ++n) open(list.text(n));   // the run
//
// An index out of range throws lq::Error 35600 "Index out of bounds", so a caller's trap
// reports it like any other failing step.
//
// The list edits itself from the Delete key and a double-click (both refused while the
// main window shows the hourglass) and reorders rows by dragging them with any mouse
// button. It never starts a drag of its own rows; files dragged from outside go to the
// dragOver/drop hooks.

#include "core/error.h"
#include "core/frontend.h"

// Qt
#include <QPersistentModelIndex>
#include <QTreeWidget>

// Std
#include <functional>

class QMimeData;

namespace lq {
class WindowPointer;
}

namespace lq::filelist {

// Raised by the list for an index outside 1..count (or 1..count + 1 for an insert).
inline constexpr int IndexOutOfBounds = lq::ErrorNumber::IndexOutOfBounds;

class ListView1
    : public QTreeWidget
    , public lq::PathList
{
    Q_OBJECT

public:
    // windowPointer: the main window's pointer, read for the busy rule and reset on every
    // pointer move; it must outlive the list.
    explicit ListView1(lq::WindowPointer &windowPointer, QWidget *parent = nullptr);
    ~ListView1() override;

    // The one column and its header text, 6500 twips wide. Until then the header is blank.
    void AddColumn();

    // The vocabulary. Rows are numbered from 1.
    void append(const QString &text) override;
    // Appends every text in order, as many append calls would, but as one insertion: the
    // view lays out once instead of once per row.
    void append(const QStringList &texts) override;
    // n from 1 to count() + 1; count() + 1 appends.
    void insertAt(int n, const QString &text);
    void removeAt(int n);
    void clearAll();
    int count() const override;
    QString text(int n) const override;
    void setText(int n, const QString &text);
    // The selected row, 0 when none is selected.
    int selectedIndex() const;
    // Makes row n the one selected (and current) row without scrolling.
    void select(int n);
    void ensureVisible(int n);
    // The row at a point in the list's own coordinates; 0 when the point is on no row
    // (blank space, the header, the scroll bars).
    int hitTest(const QPoint &listPos) const;
    void focusList();

    // Row dragging state, readable for whoever needs to know whether a drag is under way.
    bool isButtonHeld() const { return ButtonHeld; }
    // The row holding the entry being dragged; 0 when none, or when that row is gone.
    int draggedIndex() const;

    // Files dragged in from outside. dragOver answers whether the data would be taken
    // (asked on enter and on every move); drop takes it. Unset hooks refuse every drop.
    // Neither should throw: the list refuses the drag, or shows the failure, if one does.
    std::function<bool(const QMimeData *)> dragOver;
    std::function<void(const QMimeData *)> drop;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    void checkIndex(int n, int last) const;
    QTreeWidgetItem *row(int n) const;
    // Delete and double-click: the selected row goes, unless the window is busy.
    void removeSelectedRow();
    // The press found a row: the drag pointer shows and the entry is recorded.
    void rowClicked();
    // The held entry trades places with the row under viewportPos, if any.
    void exchangeWithRowAt(const QPoint &viewportPos);
    void scrollNearScreenEdge(int n);
    bool acceptsDrag(const QMimeData *data) const;

    lq::WindowPointer &m_windowPointer;

    // A button went down over the list and has not come up yet.
    bool ButtonHeld = false;
    // Persistent indexes, so a row removed since (Delete, Clear List, a move) leaves them
    // invalid instead of dangling.
    QPersistentModelIndex DraggedItem;
    QPersistentModelIndex ItemUnderPointer;
};

} // namespace lq::filelist
