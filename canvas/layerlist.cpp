/*
 * Shows a document's layers as a two-column tree: the name with a visibility check box and a
 * thumbnail, and the opacity in percent. The user's edits and drags become request signals; the
 * list never changes the document itself. showDocument keeps its own copy and rebuilds the tree
 * from it. During an edit or drag it parks the copy and shows it once that ends. Thumbnails are
 * made in batches on a worker thread, cached by the address of each layer's pixel buffer, and put
 * into the rows when a batch finishes. The fold state of groups is remembered by layer id across
 * rebuilds.
 */
#include "canvas/layerlist.h"

// Qt
#include <QDropEvent>
#include <QFutureWatcher>
#include <QHeaderView>
#include <QPainter>
#include <QScrollBar>
#include <QSpinBox>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <vips/vips8>

#include <algorithm>
#include <climits>
#include <set>

// Local
#include "canvas/document.h"

namespace lq::canvas {

namespace {

constexpr int ThumbnailSide = 32;

int percentOf(int opacity)
{
    // Maps 0–255 to 0–100, rounding: 128 gives 50.2, shown as 50, and 255 gives 100.
    return qRound(opacity * 100 / 255.0);
}

// The opacity column: a percentage, edited with a spin box.
class OpacityDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QString displayText(const QVariant &value, const QLocale &locale) const override
    {
        return locale.toString(value.toInt()) + QStringLiteral(" %");
    }
    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &,
                          const QModelIndex &) const override
    {
        auto *box = new QSpinBox(parent);
        box->setRange(0, 100);
        box->setSuffix(QStringLiteral(" %"));
        box->setFrame(false);
        return box;
    }
};

// A layer's pixels fitted in the thumbnail square, over a checkerboard where they are clear.
QImage thumbnailOf(const Raster &pixels)
{
    QImage out(ThumbnailSide, ThumbnailSide, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    if (pixels.isEmpty())
        return out;
    QImage small;
    try {
        // The layer is fitted inside the square keeping its aspect, so a 504 x 360 layer comes out
        // 32 wide and about 23 high.
        vips::VImage image = pixels.toVips().thumbnail_image(
            ThumbnailSide, vips::VImage::option()->set("height", ThumbnailSide));
        // A three-band image gets an opaque alpha band of 255, and the result is cast to 8 bits
        // per band to match Format_RGBA8888.
        image = (image.bands() == 4 ? image : image.bandjoin_const({255})).cast(VIPS_FORMAT_UCHAR);
        size_t size = 0;
        void *buffer = image.write_to_memory(&size);
        // The QImage wraps the vips buffer without copying and frees it with g_free when the last
        // copy goes.
        small = QImage(
            static_cast<const uchar *>(buffer), image.width(), image.height(), image.width() * 4,
            QImage::Format_RGBA8888, [](void *p) { g_free(p); }, buffer);
    } catch (const vips::VError &) {
        // Clearing keeps this message from being reported with a later vips error; the thumbnail
        // stays transparent.
        vips_error_clear();
        return out;
    }
    QPainter painter(&out);
    const QRect at((ThumbnailSide - small.width()) / 2, (ThumbnailSide - small.height()) / 2,
                   small.width(), small.height());
    // A checkerboard of 4-pixel squares, clipped to the image's rectangle, with colours
    // alternating on the parity of (x + y) / 4.
    for (int y = at.top(); y <= at.bottom(); y += 4) {
        for (int x = at.left(); x <= at.right(); x += 4)
            painter.fillRect(QRect(x, y, 4, 4).intersected(at),
                             ((x + y) / 4) % 2 ? QColor(204, 204, 204) : Qt::white);
    }
    painter.drawImage(at, small);
    return out;
}

} // namespace

// The thumbnails of the layers, made on a worker thread, kept by pixel buffer.
class Thumbnails
{
public:
    explicit Thumbnails(std::function<void()> ready)
        : m_ready(std::move(ready))
    {
    }

    // The layer's thumbnail, or a blank one while it is being made.
    QIcon icon(const Layer &layer)
    {
        // A freed buffer's address can be reused by a new layer. So an entry counts only while its
        // owner still lives, otherwise a new layer would show an old thumbnail.
        const void *key = layer.pixels.data();
        const auto it = m_done.find(key);
        if (it != m_done.end() && !it->second.owner.expired())
            return it->second.icon;
        // m_queued keeps a buffer from being queued twice while it waits or is being made. Empty
        // layers are never queued and keep the blank icon.
        if (!layer.pixels.isEmpty() && m_queued.insert(key).second)
            m_waiting.push_back(layer.pixels);
        // This does nothing while a batch runs; what waits goes in the next batch.
        start();
        return m_blank;
    }
    // Forgets the thumbnails of layers that are gone.
    void keepOnly(const std::set<const void *> &keys)
    {
        for (auto it = m_done.begin(); it != m_done.end();)
            it = keys.count(it->first) ? std::next(it) : m_done.erase(it);
    }

private:
    using Made = std::vector<std::pair<Raster, QImage>>;

    void start()
    {
        if (m_watcher || m_waiting.empty())
            return;
        m_watcher = std::make_unique<QFutureWatcher<Made>>();
        QObject::connect(m_watcher.get(), &QFutureWatcher<Made>::finished, [this] {
            for (const auto &[pixels, image] : m_watcher->result()) {
                // The owner is stored so a later lookup can tell when the buffer has been freed.
                m_done[pixels.data()] = {pixels.owner(), QIcon(QPixmap::fromImage(image))};
                m_queued.erase(pixels.data());
            }
            // Deleted later: this runs inside the watcher's own signal.
            m_watcher.release()->deleteLater();
            // m_ready refreshes the rows, which may queue more layers; start then launches the
            // next batch.
            m_ready();
            start();
        });
        std::vector<Raster> batch;
        // The swap empties m_waiting, so icons asked for during the run form the next batch.
        batch.swap(m_waiting);
        // The batch holds Raster copies, keeping the buffers alive while the worker reads them.
        m_watcher->setFuture(QtConcurrent::run([batch = std::move(batch)] {
            Made made;
            for (const Raster &pixels : batch)
                made.emplace_back(pixels, thumbnailOf(pixels));
            return made;
        }));
    }

    struct Entry
    {
        std::weak_ptr<const void> owner; // expired: the buffer was freed and may be reused
        QIcon icon;
    };
    std::function<void()> m_ready;
    std::map<const void *, Entry> m_done;
    std::set<const void *> m_queued;
    std::vector<Raster> m_waiting;
    // Null when no batch runs; start uses that to allow one batch at a time.
    std::unique_ptr<QFutureWatcher<Made>> m_watcher;
    QIcon m_blank = QIcon(QPixmap::fromImage([] {
        QImage blank(ThumbnailSide, ThumbnailSide, QImage::Format_ARGB32_Premultiplied);
        blank.fill(Qt::transparent);
        return blank;
    }()));
};

LayerList::LayerList(QWidget *parent)
    : QTreeWidget(parent)
    , m_document(std::make_unique<Document>())
{
    setObjectName(QStringLiteral("layerTree"));
    setHeaderHidden(true);
    setColumnCount(2);
    header()->setStretchLastSection(false);
    header()->setSectionResizeMode(NameColumn, QHeaderView::Stretch);
    header()->setSectionResizeMode(OpacityColumn, QHeaderView::ResizeToContents);
    setItemDelegateForColumn(OpacityColumn, new OpacityDelegate(this));
    setIconSize(QSize(ThumbnailSide, ThumbnailSide));
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
    setDragDropMode(QAbstractItemView::InternalMove);
    setDefaultDropAction(Qt::MoveAction);
    m_thumbnails = new Thumbnails([this] { showThumbnails(); });
    connect(this, &QTreeWidget::itemChanged, this, &LayerList::itemEdited);
    connect(this, &QTreeWidget::itemExpanded, this,
            [this](QTreeWidgetItem *item) { m_expanded[item->data(0, IdRole).toInt()] = true; });
    connect(this, &QTreeWidget::itemCollapsed, this,
            [this](QTreeWidgetItem *item) { m_expanded[item->data(0, IdRole).toInt()] = false; });
    // What came while a name was edited shows once the editor is gone.
    connect(itemDelegate(), &QAbstractItemDelegate::closeEditor, this, [this] {
        // The show waits one turn of the event loop, so state() has left EditingState. The
        // document is moved out first because showDocument resets m_waiting and would otherwise
        // free what it reads.
        QTimer::singleShot(0, this, [this] {
            if (m_waiting && state() != EditingState)
                showDocument(*std::unique_ptr<Document>(std::move(m_waiting)));
        });
    });
}

LayerList::~LayerList()
{
    delete m_thumbnails;
}

void LayerList::showDocument(const Document &document)
{
    // Rebuilding now would clear the item under the editor or the drag. Only the latest document
    // waits.
    if (state() == EditingState || state() == DraggingState) {
        m_waiting = std::make_unique<Document>(document);
        return;
    }
    m_waiting.reset();
    *m_document = document;
    rebuild();
}

int LayerList::currentLayer() const
{
    const QTreeWidgetItem *item = currentItem();
    return item ? item->data(0, IdRole).toInt() : 0;
}

QTreeWidgetItem *LayerList::itemOf(int layerId) const
{
    // Searches every item, nested ones included. const_cast is needed because the iterator takes a
    // non-const tree.
    for (QTreeWidgetItemIterator it(const_cast<LayerList *>(this)); *it; ++it) {
        if ((*it)->data(0, IdRole).toInt() == layerId)
            return *it;
    }
    return nullptr;
}

void LayerList::rebuild()
{
    // Setting text and check states emits itemChanged; m_building makes itemEdited ignore those.
    m_building = true;
    // The current layer and scroll position are taken before clear, so the same layer, found by
    // id, stays selected.
    const int current = currentLayer();
    const int scrolled = verticalScrollBar()->value();
    clear();
    // The layer tree, top layer first as editors show it, groups unfolded as the file had
    // them or as the user left them.
    const auto &layers = m_document->layers();
    std::map<int, QTreeWidgetItem *> groups;
    // Walking from the end, a group is met before its members, which lie below it in the stack. A
    // layer whose parent has not been met goes to the top level.
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
        const auto parent = groups.find(it->parentId);
        auto *item = parent != groups.end() ? new QTreeWidgetItem(parent->second)
                                            : new QTreeWidgetItem(this);
        const bool group = it->kind == formats::LayerKind::Group;
        Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable
            | Qt::ItemIsUserCheckable | Qt::ItemIsDragEnabled;
        if (group)
            flags |= Qt::ItemIsDropEnabled;
        item->setFlags(flags);
        item->setText(NameColumn, it->name);
        item->setCheckState(NameColumn, it->visible ? Qt::Checked : Qt::Unchecked);
        const QString kind = formats::kindName(it->kind);
        item->setData(NameColumn, Qt::UserRole, kind);
        item->setData(NameColumn, IdRole, it->id);
        item->setData(OpacityColumn, Qt::EditRole, percentOf(it->opacity));
        item->setTextAlignment(OpacityColumn, Qt::AlignRight | Qt::AlignVCenter);
        item->setIcon(NameColumn,
                      group ? style()->standardIcon(QStyle::SP_DirIcon) : m_thumbnails->icon(*it));
        if (group)
            groups[it->id] = item;
        if (!it->visible)
            item->setForeground(NameColumn, palette().color(QPalette::Disabled, QPalette::Text));
        // Placeholders fill in order: name %1, percent %2, then blend %3, clipped %4, hidden %5
        // and kind %6.
        item->setToolTip(NameColumn,
                         tr("%1 (%6)\nOpacity %2%, blend %3%4%5")
                             .arg(it->name)
                             .arg(percentOf(it->opacity))
                             .arg(QString::fromLatin1(it->blendMode).trimmed(),
                                  it->clipping ? tr(", clipped") : QString(),
                                  it->visible ? QString() : tr(", hidden"), kind));
    }
    for (const auto &layer : layers) {
        if (const auto group = groups.find(layer.id); group != groups.end()) {
            const auto kept = m_expanded.find(layer.id);
            // The user's own folding wins over the open flag from the file.
            group->second->setExpanded(kept != m_expanded.end() ? kept->second : layer.open);
        }
    }
    if (QTreeWidgetItem *item = itemOf(current))
        setCurrentItem(item);
    verticalScrollBar()->setValue(scrolled);
    std::set<const void *> alive;
    for (const auto &layer : layers)
        alive.insert(layer.pixels.data());
    // Thumbnails of buffers no layer uses any more are dropped.
    m_thumbnails->keepOnly(alive);
    m_building = false;
}

void LayerList::showThumbnails()
{
    m_building = true;
    for (QTreeWidgetItemIterator it(this); *it; ++it) {
        // A row whose layer is no longer in the copy keeps its icon.
        const Layer *layer = m_document->layer((*it)->data(0, IdRole).toInt());
        if (layer && layer->kind != formats::LayerKind::Group)
            (*it)->setIcon(NameColumn, m_thumbnails->icon(*layer));
    }
    m_building = false;
}

void LayerList::itemEdited(QTreeWidgetItem *item, int column)
{
    // Changes the list makes itself are not requests.
    if (m_building)
        return;
    const int id = item->data(0, IdRole).toInt();
    const Layer *layer = m_document->layer(id);
    if (!layer)
        return;
    // Said after the item's own signal has returned: the change may rebuild the list.
    auto later = [this](std::function<void()> say) { QTimer::singleShot(0, this, std::move(say)); };
    if (column == NameColumn) {
        // For the name column, itemChanged fires for both check box and text edits, so both are
        // compared with the document.
        const bool visible = item->checkState(NameColumn) == Qt::Checked;
        if (visible != layer->visible)
            later([this, id, visible] { Q_EMIT visibilityRequested(id, visible); });
        const QString name = item->text(NameColumn);
        if (name != layer->name)
            later([this, id, name] { Q_EMIT renameRequested(id, name); });
    } else if (column == OpacityColumn) {
        const int percent = item->data(OpacityColumn, Qt::EditRole).toInt();
        if (percent != percentOf(layer->opacity)) {
            // 50 % gives 127.5, rounded to 128, and percentOf(128) is 50 again, so the next
            // rebuild sees no change.
            const int opacity = qRound(std::clamp(percent, 0, 100) * 255 / 100.0);
            later([this, id, opacity] { Q_EMIT opacityRequested(id, opacity); });
        }
    }
}

void LayerList::dragMoveEvent(QDragMoveEvent *event)
{
    // Layers move within this list only.
    if (event->source() != this) {
        event->ignore();
        return;
    }
    QTreeWidget::dragMoveEvent(event);
}

void LayerList::dropEvent(QDropEvent *event)
{
    // The list is not rearranged here: the document moves the layer, and the list shows it.
    event->setDropAction(Qt::IgnoreAction);
    event->accept();
    stopAutoScroll();
    setState(NoState);
    viewport()->update();
    // A document parked during the drag is shown once this drop has returned.
    QTimer::singleShot(0, this, [this] {
        if (m_waiting)
            showDocument(*std::unique_ptr<Document>(std::move(m_waiting)));
    });

    const QPoint at = event->position().toPoint();
    QTreeWidgetItem *target = itemAt(at);
    if (!target) {
        moveCurrentTo(nullptr, Place::Bottom);
        return;
    }
    // The middle of a group's row puts the layer inside it; elsewhere the upper or lower
    // half of a row says above or below.
    const QRect row = visualItemRect(target);
    // A 24-pixel row gives a margin of 6. Only points more than 6 pixels inside its top and bottom
    // go into a group.
    const int margin = std::clamp(row.height() / 4, 2, 12);
    // The kind is compared through the name stored in UserRole at rebuild.
    if (target->data(0, Qt::UserRole).toString() == formats::kindName(formats::LayerKind::Group)
        && at.y() > row.top() + margin && at.y() < row.bottom() - margin)
        moveCurrentTo(target, Place::Into);
    else
        moveCurrentTo(target, at.y() < row.center().y() ? Place::Above : Place::Below);
}

void LayerList::moveCurrentTo(const QTreeWidgetItem *target, Place where)
{
    const QTreeWidgetItem *dragged = currentItem();
    if (!dragged)
        return;
    const int id = dragged->data(0, IdRole).toInt();
    if (!target || where == Place::Bottom) {
        // Below the last row: the bottom of the stack.
        Q_EMIT moveRequested(id, 0, 0);
        return;
    }
    const int targetId = target->data(0, IdRole).toInt();
    // Dropping a layer on its own row does nothing.
    if (targetId == id)
        return;
    const Layer *targetLayer = m_document->layer(targetId);
    if (where == Place::Into && targetLayer && targetLayer->kind == formats::LayerKind::Group) {
        Q_EMIT moveRequested(id, targetId, INT_MAX); // on top of its members
        return;
    }
    // Among the target's siblings, bottom first, the dragged one left out.
    const int parentId = target->parent() ? target->parent()->data(0, IdRole).toInt() : 0;
    std::vector<int> siblings = m_document->children(parentId);
    // Indices count as if the dragged layer were already removed. With siblings [4, 7, 9],
    // dragging 4 below 9 gives [7, 9] and index 1, between 7 and 9; above 9 gives 2, the top.
    siblings.erase(std::remove(siblings.begin(), siblings.end(), id), siblings.end());
    const int index = int(std::find(siblings.begin(), siblings.end(), targetId) - siblings.begin());
    Q_EMIT moveRequested(id, parentId, where == Place::Below ? index : index + 1);
}

} // namespace lq::canvas
