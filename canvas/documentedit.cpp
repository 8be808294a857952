// Document: the layer edits of the document window and the undo history.

#include "canvas/document.h"

#include "core/error.h"

#include <algorithm>

namespace lq::canvas {

namespace {

// Enough steps for an afternoon's edits; each keeps alive only the pixels of layers that
// were removed or replaced since.
constexpr size_t MaxUndoSteps = 100;

bool sameMask(const formats::Mask &a, const formats::Mask &b)
{
    return a.present == b.present && a.left == b.left && a.top == b.top && a.data == b.data
        && a.flags == b.flags;
}

bool sameLayer(const Layer &a, const Layer &b)
{
    return a.id == b.id && a.parentId == b.parentId && a.open == b.open && a.name == b.name
        && a.left == b.left && a.top == b.top && a.pixels.data() == b.pixels.data()
        && a.pixels.width() == b.pixels.width() && a.pixels.height() == b.pixels.height()
        && a.opacity == b.opacity && a.visible == b.visible && a.clipping == b.clipping
        && a.blendMode == b.blendMode && a.background == b.background
        && a.fillOpacity == b.fillOpacity && sameMask(a.mask, b.mask)
        && sameMask(a.realMask, b.realMask) && a.carried == b.carried;
}

} // namespace

void Document::changed()
{
    m_modified = true;
    if (m_undoArmed) {
        m_undoArmed = false;
        return;
    }
    m_undo.clear();
    m_redo.clear();
    m_cleanDepth = -1;
}

Layer &Document::layerRef(int id)
{
    const auto it = std::find_if(m_layers.begin(), m_layers.end(),
                                 [id](const Layer &l) { return l.id == id; });
    if (it == m_layers.end())
        throw Error(ErrorNumber::ObjectRequired,
                    QStringLiteral("Layer %1 no longer exists.").arg(id));
    return *it;
}

void Document::setLayerVisible(int id, bool visible)
{
    Layer &layer = layerRef(id);
    if (layer.visible == visible)
        return;
    layer.visible = visible;
    changed();
}

void Document::setLayerOpacity(int id, int opacity)
{
    if (opacity < 0 || opacity > 255)
        throw Error(ErrorNumber::InvalidCall,
                    QStringLiteral("An opacity runs from 0 to 255, not %1.").arg(opacity));
    Layer &layer = layerRef(id);
    if (layer.opacity == opacity)
        return;
    layer.opacity = uint8_t(opacity);
    changed();
}

void Document::renameLayer(int id, const QString &name)
{
    if (name.trimmed().isEmpty())
        throw Error(ErrorNumber::InvalidCall, QStringLiteral("A layer needs a name."));
    Layer &layer = layerRef(id);
    if (layer.name == name)
        return;
    layer.name = name;
    changed();
}

// A layer's block in the list: the layer and, right below it, the members of a group
// (nested ones included), which always lie together.
static std::pair<size_t, size_t> blockOf(const std::vector<Layer> &layers, int id)
{
    size_t top = 0;
    while (top < layers.size() && layers[top].id != id)
        ++top;
    auto inside = [&](const Layer &layer) {
        for (int parent = layer.parentId; parent;) {
            if (parent == id)
                return true;
            const auto it = std::find_if(layers.begin(), layers.end(),
                                         [parent](const Layer &l) { return l.id == parent; });
            parent = it == layers.end() ? 0 : it->parentId;
        }
        return false;
    };
    size_t bottom = top;
    while (bottom > 0 && inside(layers[bottom - 1]))
        --bottom;
    return {bottom, top + 1};
}

void Document::moveLayer(int id, int parentId, int position)
{
    const Layer &moving = layerRef(id);
    if (parentId) {
        if (layerRef(parentId).kind != formats::LayerKind::Group)
            throw Error(ErrorNumber::InvalidCall,
                        QStringLiteral("Layer %1 is not a group.").arg(parentId));
        for (int p = parentId; p; p = layerRef(p).parentId) {
            if (p == id)
                throw Error(ErrorNumber::InvalidCall,
                            QStringLiteral("A group cannot go into itself."));
        }
    }
    const bool sameParent = moving.parentId == parentId;
    // Where it is now, counted as position is.
    std::vector<int> siblings = children(parentId);
    siblings.erase(std::remove(siblings.begin(), siblings.end(), id), siblings.end());
    position = std::clamp(position, 0, int(siblings.size()));
    if (sameParent) {
        const std::vector<int> now = children(parentId);
        if (int(std::find(now.begin(), now.end(), id) - now.begin()) == position)
            return;
    }

    const auto [begin, end] = blockOf(m_layers, id);
    std::vector<Layer> block(m_layers.begin() + long(begin), m_layers.begin() + long(end));
    std::vector<Layer> rest;
    rest.reserve(m_layers.size());
    rest.insert(rest.end(), m_layers.begin(), m_layers.begin() + long(begin));
    rest.insert(rest.end(), m_layers.begin() + long(end), m_layers.end());
    block.back().parentId = parentId;

    // Into the place below the block of the sibling it goes under, or, on top of the
    // members, right below the group itself (the end of the list at the top level).
    size_t at = rest.size();
    if (position < int(siblings.size())) {
        at = blockOf(rest, siblings[size_t(position)]).first;
    } else if (parentId) {
        at = size_t(std::find_if(rest.begin(), rest.end(),
                                 [parentId](const Layer &l) { return l.id == parentId; })
                    - rest.begin());
    }
    rest.insert(rest.begin() + long(at), block.begin(), block.end());
    // A background is the bottom layer; moved from there, or covered from below, it is a
    // layer like any other.
    for (size_t i = 1; i < rest.size(); ++i)
        rest[i].background = false;
    m_layers = std::move(rest);
    changed();
}

void Document::removeLayer(int id)
{
    layerRef(id);
    const auto [begin, end] = blockOf(m_layers, id);
    if (end - begin >= m_layers.size())
        throw Error(ErrorNumber::InvalidCall,
                    QStringLiteral("A document keeps at least one layer."));
    m_layers.erase(m_layers.begin() + long(begin), m_layers.begin() + long(end));
    changed();
}

Document::State Document::state(const QString &what) const
{
    return State{what, m_width, m_height, m_layers};
}

bool Document::isState(const State &state) const
{
    return state.width == m_width && state.height == m_height
        && std::equal(state.layers.begin(), state.layers.end(), m_layers.begin(), m_layers.end(),
                      sameLayer);
}

void Document::restore(const State &state)
{
    m_width = state.width;
    m_height = state.height;
    m_layers = state.layers;
    m_undoArmed = false;
}

void Document::recordUndo(const QString &what)
{
    // A step whose change never came (it failed, or changed nothing) is replaced.
    if (!m_undo.empty() && isState(*m_undo.back()))
        m_undo.pop_back();
    if (m_cleanDepth > int(m_undo.size()))
        m_cleanDepth = -1; // the saved state was on the redo side, which goes now
    m_redo.clear();
    m_undo.push_back(std::make_shared<const State>(state(what)));
    if (m_undo.size() > MaxUndoSteps) {
        m_undo.erase(m_undo.begin());
        m_cleanDepth = m_cleanDepth > 0 ? m_cleanDepth - 1 : -1;
    }
    m_undoArmed = true;
}

void Document::abandonUndo()
{
    if (!m_undoArmed)
        return;
    m_undoArmed = false;
    m_undo.pop_back();
}

bool Document::canUndo() const
{
    return std::any_of(m_undo.begin(), m_undo.end(),
                       [this](const auto &step) { return !isState(*step); });
}

QString Document::undoText() const
{
    for (auto it = m_undo.rbegin(); it != m_undo.rend(); ++it) {
        if (!isState(**it))
            return (*it)->what;
    }
    return {};
}

QString Document::redoText() const
{
    return m_redo.empty() ? QString() : m_redo.back()->what;
}

void Document::undo()
{
    // Steps that changed nothing are passed over: an undo always shows.
    while (!m_undo.empty() && isState(*m_undo.back()))
        m_undo.pop_back();
    if (m_undo.empty())
        throw Error(ErrorNumber::InvalidCall, QStringLiteral("There is nothing to undo."));
    const std::shared_ptr<const State> step = m_undo.back();
    m_undo.pop_back();
    m_redo.push_back(std::make_shared<const State>(state(step->what)));
    restore(*step);
    updateModified();
}

void Document::redo()
{
    if (m_redo.empty())
        throw Error(ErrorNumber::InvalidCall, QStringLiteral("There is nothing to redo."));
    const std::shared_ptr<const State> step = m_redo.back();
    m_redo.pop_back();
    m_undo.push_back(std::make_shared<const State>(state(step->what)));
    restore(*step);
    updateModified();
}

} // namespace lq::canvas
