#include "filelist/listview.h"

// Local
#include "app/platform.h"
#include "app/pointer.h"
#include "core/error.h"
#include "core/programfolder.h"

// Qt
#include <QCursor>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPixmap>
#include <QScrollBar>

// Std
#include <optional>

namespace lq::filelist {

namespace {

constexpr int TwipsPerPixel = 15;
constexpr int ColumnWidthTwips = 6500;

// While rows are dragged the list scrolls one row when the pointer is this high or low on
// the screen (not on the list): above the band the row above comes into view, below it the
// row below.
constexpr int ScrollUpAboveScreenY = 305;
constexpr int ScrollDownBelowScreenY = 364;

const char *const HeaderText = "Images: JPG, PSD, PNG, GIF, etc.";
const char *const ToolTipText = "Drag and drop files here. Double-click item to remove it. Move "
                                "| line to right and out of window to reveal full names.";

QTreeWidgetItem *newRow(const QString &text)
{
    auto *item = new QTreeWidgetItem(QStringList(text));
    // Rows are never edited in place, dragged by Qt or given children; saying so also
    // spares the view a children check per row when it lays out long lists.
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemNeverHasChildren);
    return item;
}

// The drag pointer, read afresh on every row click so a replaced file shows at once.
// Only a regular file is read: a folder or a pipe of that name must not hang the click.
std::optional<QCursor> dragCursor()
{
    const QString path = lq::programFolder() + QLatin1String("/drag.ico");
    if (!QFileInfo(path).isFile())
        return std::nullopt;
    QPixmap picture;
    if (!picture.load(path))
        return std::nullopt;
    return QCursor(picture);
}

// Files offered from a file manager come as copy, move or link. Taking a move would let
// the source delete the originals once they are in the list, so a drop is always a copy
// (or a link when that is all the source allows).
bool chooseSafeAction(QDropEvent *event)
{
    const Qt::DropActions offered = event->possibleActions();
    if (offered & Qt::CopyAction)
        event->setDropAction(Qt::CopyAction);
    else if (offered & Qt::LinkAction)
        event->setDropAction(Qt::LinkAction);
    else
        return false;
    return true;
}

} // namespace

ListView1::ListView1(lq::WindowPointer &windowPointer, QWidget *parent)
    : QTreeWidget(parent)
    , m_windowPointer(windowPointer)
{
    setColumnCount(1);
    // The column's text comes with AddColumn at start-up; until then the header is blank.
    setHeaderLabels(QStringList(QString()));
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setExpandsOnDoubleClick(false);
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    // Dragging the divider past the right edge widens the column, and the list then
    // scrolls sideways to show long paths in full.
    header()->setStretchLastSection(false);
    header()->setSectionsMovable(false);
    header()->setSectionsClickable(false);

    // Drops from outside only: rows are reordered by our own mouse handling.
    setDragDropMode(QAbstractItemView::NoDragDrop);
    setDragEnabled(false);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);

    // Pointer moves without a button reset the window's pointer too.
    setMouseTracking(true);
    viewport()->setMouseTracking(true);

    setToolTip(QString::fromLatin1(ToolTipText));
}

ListView1::~ListView1() = default;

void ListView1::AddColumn()
{
    setHeaderLabels(QStringList(QString::fromLatin1(HeaderText)));
    setColumnWidth(0, ColumnWidthTwips / TwipsPerPixel);
}

void ListView1::checkIndex(int n, int last) const
{
    if (n < 1 || n > last)
        throw lq::Error(IndexOutOfBounds);
}

QTreeWidgetItem *ListView1::row(int n) const
{
    checkIndex(n, count());
    return topLevelItem(n - 1);
}

void ListView1::append(const QString &text)
{
    addTopLevelItem(newRow(text));
}

void ListView1::append(const QStringList &texts)
{
    if (texts.isEmpty())
        return;
    QList<QTreeWidgetItem *> rows;
    rows.reserve(texts.size());
    for (const QString &text : texts)
        rows.append(newRow(text));
    addTopLevelItems(rows);
}

void ListView1::insertAt(int n, const QString &text)
{
    checkIndex(n, count() + 1);
    insertTopLevelItem(n - 1, newRow(text));
}

void ListView1::removeAt(int n)
{
    checkIndex(n, count());
    delete takeTopLevelItem(n - 1);
}

void ListView1::clearAll()
{
    clear();
}

int ListView1::count() const
{
    return topLevelItemCount();
}

QString ListView1::text(int n) const
{
    return row(n)->text(0);
}

void ListView1::setText(int n, const QString &text)
{
    row(n)->setText(0, text);
}

int ListView1::selectedIndex() const
{
    const QModelIndexList rows = selectionModel()->selectedRows();
    return rows.isEmpty() ? 0 : rows.first().row() + 1;
}

void ListView1::select(int n)
{
    checkIndex(n, count());
    // Selecting never scrolls by itself; callers scroll with ensureVisible where they mean
    // to. The row also becomes current, so the arrow keys go on from it.
    const bool autoScrolls = hasAutoScroll();
    setAutoScroll(false);
    selectionModel()->setCurrentIndex(
        model()->index(n - 1, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    setAutoScroll(autoScrolls);
}

void ListView1::ensureVisible(int n)
{
    checkIndex(n, count());
    // Vertical only: a user who scrolled sideways to read a long path keeps the place.
    QScrollBar *sideways = horizontalScrollBar();
    const int x = sideways->value();
    scrollTo(model()->index(n - 1, 0), QAbstractItemView::EnsureVisible);
    sideways->setValue(x);
}

int ListView1::hitTest(const QPoint &listPos) const
{
    const QPoint at = viewport()->mapFrom(this, listPos);
    if (!viewport()->rect().contains(at))
        return 0;
    const QModelIndex index = indexAt(at);
    return index.isValid() ? index.row() + 1 : 0;
}

void ListView1::focusList()
{
    setFocus(Qt::OtherFocusReason);
}

int ListView1::draggedIndex() const
{
    return DraggedItem.isValid() ? DraggedItem.row() + 1 : 0;
}

void ListView1::removeSelectedRow()
{
    if (m_windowPointer.isBusy())
        return;
    if (count() == 0)
        return;
    // Rows but none selected: nothing was pointed at, so nothing goes.
    const int n = selectedIndex();
    if (n != 0)
        removeAt(n);
}

void ListView1::keyPressEvent(QKeyEvent *event)
{
    // Shift and Ctrl make no difference.
    if (event->key() == Qt::Key_Delete) {
        removeSelectedRow();
        event->accept();
        return;
    }
    QTreeWidget::keyPressEvent(event);
}

// The view's own press and move handling would start rubber bands and drags and move the
// selection by itself; the list's mouse behaviour is all here instead.
void ListView1::mousePressEvent(QMouseEvent *event)
{
    ButtonHeld = true;
    event->accept();
    const int n = hitTest(viewport()->mapTo(this, event->position().toPoint()));
    if (n == 0)
        return; // blank space: no row click, the recorded entry stays
    select(n);
    rowClicked();
}

void ListView1::rowClicked()
{
    lq::applyPointer(this, lq::PointerCustom, dragCursor());
    const int n = selectedIndex();
    DraggedItem = n ? QPersistentModelIndex(model()->index(n - 1, 0)) : QPersistentModelIndex();
}

void ListView1::mouseMoveEvent(QMouseEvent *event)
{
    event->accept();
    if (!m_windowPointer.isBusy())
        m_windowPointer.set(lq::PointerDefault);
    if (!ButtonHeld)
        return;
    exchangeWithRowAt(event->position().toPoint());
}

void ListView1::exchangeWithRowAt(const QPoint &viewportPos)
{
    const int under = hitTest(viewport()->mapTo(this, viewportPos));
    ItemUnderPointer
        = under ? QPersistentModelIndex(model()->index(under - 1, 0)) : QPersistentModelIndex();
    // An invalid DraggedItem is a row removed since it was recorded: nothing to move.
    if (ItemUnderPointer.isValid() && DraggedItem.isValid()) {
        const int from = DraggedItem.row() + 1;
        const int to = ItemUnderPointer.row() + 1;
        const QString moving = text(from);
        const QString other = text(to);
        // Equal texts cover both the pointer still on the dragged row and a duplicate path.
        if (moving != other) {
            setText(from, other);
            setText(to, moving);
            select(to);
            DraggedItem = ItemUnderPointer;
            scrollNearScreenEdge(to);
        }
    }
    ItemUnderPointer = QPersistentModelIndex();
}

void ListView1::scrollNearScreenEdge(int n)
{
    const int y = QCursor::pos().y();
    if (y < ScrollUpAboveScreenY) {
        if (n >= 2)
            ensureVisible(n - 1);
    } else if (y > ScrollDownBelowScreenY) {
        if (n + 1 <= count())
            ensureVisible(n + 1);
    }
}

void ListView1::mouseReleaseEvent(QMouseEvent *event)
{
    event->accept();
    ButtonHeld = false;
    lq::applyPointer(this, lq::PointerArrow, std::nullopt);
}

void ListView1::mouseDoubleClickEvent(QMouseEvent *event)
{
    // Only the left button removes; a double press of another button is two presses.
    if (event->button() != Qt::LeftButton) {
        mousePressEvent(event);
        return;
    }
    event->accept();
    // A double-click has no position: the selected row goes. On a row that is the row just
    // clicked (its first click selected it); on blank space it is the row still selected.
    removeSelectedRow();
}

bool ListView1::acceptsDrag(const QMimeData *data) const
{
    if (!dragOver)
        return false;
    try {
        return dragOver(data);
    } catch (...) {
        return false;
    }
}

void ListView1::dragEnterEvent(QDragEnterEvent *event)
{
    if (acceptsDrag(event->mimeData()) && chooseSafeAction(event))
        event->accept();
    else
        event->ignore();
}

void ListView1::dragMoveEvent(QDragMoveEvent *event)
{
    if (acceptsDrag(event->mimeData()) && chooseSafeAction(event))
        event->accept();
    else
        event->ignore();
}

void ListView1::dropEvent(QDropEvent *event)
{
    if (!drop || !chooseSafeAction(event)) {
        event->ignore();
        return;
    }
    event->accept();
    // The drop handler has no trap of its own; a failure must still not leave the event
    // loop, so it is shown and the list keeps what it has.
    try {
        drop(event->mimeData());
    } catch (...) {
        lq::message(this, lq::currentError().description());
    }
}

} // namespace lq::filelist
