// The parts of the model beyond plain pixel layers: kinds, masks, carried blocks, what the
// composite does not draw, and the plain list of layers for formats without a tree.

#include "internal.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

namespace lq::formats {

namespace {

// Wraps a layer name in curly quotes; every sentence built by differences and withoutTree names
// its layers through it.
QString quoted(const QString &name)
{
    return QStringLiteral("\u201c%1\u201d").arg(name);
}

// The mask parameters as stored: a flag byte, then user density (1 byte), user feather
// (8-byte double), vector density, vector feather, each present when its flag is set.
struct MaskParameters
{
    // -1 marks a density the flag byte does not announce; Mask::density turns that into 255, full
    // strength.
    int userDensity = -1, vectorDensity = -1;
    double userFeather = 0, vectorFeather = 0;
};

// The flag byte's bits say which fields follow, in this order: 1 user density, 2 user feather, 4
// vector density, 8 vector feather. With flag 0x03 the user density is at offset 1 and the user
// feather at offsets 2 to 9, so ten bytes hold both.
MaskParameters parseParameters(const QByteArray &bytes)
{
    MaskParameters p;
    if (bytes.isEmpty())
        return p;
    const uint8_t which = uint8_t(bytes[0]);
    qsizetype at = 1;
    auto density = [&](int &out) {
        // The offset advances even when the byte is missing. A later field therefore never reads
        // from a position the flags did not give it, and a short buffer leaves that field at its
        // default.
        if (at + 1 <= bytes.size())
            out = uint8_t(bytes[at]);
        at += 1;
    };
    auto feather = [&](double &out) {
        if (at + 8 <= bytes.size()) {
            // The eight big-endian bytes are taken as the bit pattern of a double. A NaN, infinite
            // or negative feather becomes 0, so the feather() > 0 test in differences sees only
            // usable radii.
            const quint64 bits = qFromBigEndian<quint64>(bytes.constData() + at);
            std::memcpy(&out, &bits, 8);
            if (!std::isfinite(out) || out < 0)
                out = 0;
        }
        at += 8;
    };
    if (which & 1)
        density(p.userDensity);
    if (which & 2)
        feather(p.userFeather);
    if (which & 4)
        density(p.vectorDensity);
    if (which & 8)
        feather(p.vectorFeather);
    return p;
}

// Blend keys the composite draws; any other is drawn as normal.
bool drawnBlendMode(const QByteArray &key)
{
    // Keys are compared as exact four-byte strings, trailing spaces included ("mul ", "div "); the
    // set is built on the first call only.
    static const std::set<QByteArray> drawn
        = {"norm", "pass", "mul ", "scrn", "over", "hLit", "sLit", "dark",
           "lite", "diff", "smud", "div ", "idiv", "lddg", "lbrn"};
    return drawn.count(key) > 0;
}

bool hasEffects(const Layer &layer)
{
    // Effects are recognised only by the presence of one of these three tagged block keys. A layer
    // without carried blocks, such as one made by makeLayer, never has effects.
    return layer.carried
        && (layer.carried->has("lfx2") || layer.carried->has("lrFX") || layer.carried->has("lmfx"));
}

bool hasVectorMask(const Layer &layer)
{
    return layer.carried && (layer.carried->has("vmsk") || layer.carried->has("vsms"));
}

QString kindPhrase(LayerKind kind)
{
    switch (kind) {
    case LayerKind::Text:
        return QStringLiteral("text layer");
    case LayerKind::Fill:
        return QStringLiteral("fill layer");
    case LayerKind::Shape:
        return QStringLiteral("shape layer");
    case LayerKind::SmartObject:
        return QStringLiteral("smart object");
    case LayerKind::Adjustment:
        return QStringLiteral("adjustment layer");
    case LayerKind::Group:
        return QStringLiteral("group");
    case LayerKind::Pixel:
        break;
    }
    return QStringLiteral("layer");
}

} // namespace

namespace detail {

// Packs each four-letter key big-endian into 32 bits, the same packing the QByteArray overload
// uses, so that overload's "LMsk" matches the entry here.
bool psbWideBlock(uint32_t key)
{
    auto cc = [](const char(&s)[5]) {
        return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16
            | uint32_t(uint8_t(s[2])) << 8 | uint8_t(s[3]);
    };
    static const std::set<uint32_t> wide
        = {cc("LMsk"), cc("Lr16"), cc("Lr32"), cc("Layr"), cc("Mt16"), cc("Mt32"), cc("Mtrn"),
           cc("Alph"), cc("FMsk"), cc("lnk2"), cc("FEid"), cc("FXid"), cc("PxSD"), cc("cinf")};
    return wide.count(key) > 0;
}

} // namespace detail

QString kindName(LayerKind kind)
{
    switch (kind) {
    case LayerKind::Pixel:
        return QStringLiteral("pixel");
    case LayerKind::Group:
        return QStringLiteral("group");
    case LayerKind::Text:
        return QStringLiteral("text");
    case LayerKind::Fill:
        return QStringLiteral("fill");
    case LayerKind::Adjustment:
        return QStringLiteral("adjustment");
    case LayerKind::SmartObject:
        return QStringLiteral("smart-object");
    case LayerKind::Shape:
        return QStringLiteral("shape");
    }
    // Reached only for a value outside the enumeration.
    return QStringLiteral("pixel");
}

uint8_t Mask::density() const
{
    const MaskParameters p = parseParameters(parameters);
    // Flag 0x08 (mask rendered from vector data) selects the vector density, otherwise the user
    // density applies; one the parameters do not give means 255.
    const int d = (flags & 0x08) ? p.vectorDensity : p.userDensity;
    return d < 0 ? 255 : uint8_t(d);
}

double Mask::feather() const
{
    const MaskParameters p = parseParameters(parameters);
    // The same choice of vector or user feather as density(); parseParameters has already turned a
    // bad value into 0.
    return (flags & 0x08) ? p.vectorFeather : p.userFeather;
}

uint8_t Mask::valueAt(int64_t x, int64_t y) const
{
    // 255 is the neutral value: multiplied into alpha in withoutTree it changes nothing.
    if (!present || disabled())
        return 255;
    const uint8_t v = coverageAt(x, y);
    if (parameters.isEmpty())
        return v;
    // Density scales how much the mask hides: at 0 it hides nothing.
    return uint8_t(255 - ((255 - v) * density() + 127) / 255);
}

bool Carried::has(const char *key) const
{
    return std::any_of(blocks.begin(), blocks.end(),
                       [key](const TaggedBlock &b) { return b.key == key; });
}

QStringList differences(const LayeredImage &image)
{
    QStringList out;
    auto add = [&](const QString &sentence) {
        if (!out.contains(sentence))
            out.append(sentence);
    };
    for (const Layer &layer : image.layers) {
        const QString name = quoted(layer.name);
        // True whenever adjustmentOf builds something, so fill layers with readable settings also
        // count as drawn.
        const bool drawn = detail::adjustmentOf(layer, image) != nullptr;
        // Adjustments not drawn get their own sentence. Other non-pixel, non-group layers are
        // reported only when they are also undrawn and have no stored pixels, since stored pixels
        // are still shown.
        if (layer.kind == LayerKind::Adjustment && !drawn)
            add(QStringLiteral(
                    "The adjustment layer %1 is shown without its effect; it is kept in the file.")
                    .arg(name));
        else if (layer.kind != LayerKind::Pixel && layer.kind != LayerKind::Group
                 && layer.kind != LayerKind::Adjustment && !drawn
                 && (layer.width <= 0 || layer.height <= 0))
            add(QStringLiteral(
                    "The %1 %2 has no stored pixels and is shown empty; it is kept in the file.")
                    .arg(kindPhrase(layer.kind), name));
        // Reported only when effectsOf says at least one effect the layer shows is not drawn.
        if (hasEffects(layer) && !detail::effectsOf(layer, image).drawn)
            add(QStringLiteral("The layer effects of %1 (shadows, strokes, glows) are shown "
                               "without their effect; they are kept in the file.")
                    .arg(name));
        // The model keeps a drawn vector mask in mask, so a vector mask block with no mask present
        // means nothing of it is drawn.
        if (hasVectorMask(layer) && !layer.mask.present)
            add(QStringLiteral(
                    "The vector mask of %1 is shown without its effect; it is kept in the file.")
                    .arg(name));
        // The break gives at most one feather sentence per layer, even when both masks are
        // feathered.
        for (const Mask *mask : {&layer.mask, &layer.realMask})
            if (mask->present && !mask->disabled() && mask->feather() > 0) {
                add(QStringLiteral("The feathered edge of the mask of %1 is shown sharp; it is "
                                   "kept in the file.")
                        .arg(name));
                break;
            }
        if (layer.clipping) {
            // The base is the nearest unclipped layer below among the same group's members.
            const size_t i = size_t(&layer - image.layers.data());
            // Walks from i - 1 down to 0 without unsigned wrap; at i = 0 the loop does not run.
            for (size_t j = i; j-- > 0;) {
                const Layer &below = image.layers[j];
                // Only unclipped members of the same group can be the base. The first one found
                // ends the search, whether or not a sentence was added.
                if (below.parent != layer.parent || below.clipping)
                    continue;
                if (below.kind == LayerKind::Group)
                    add(QStringLiteral("%1 is clipped to the group %2 and shown unclipped; it is "
                                       "kept in the file.")
                            .arg(name, quoted(below.name)));
                // An adjustment layer covers the whole canvas unless a mask shapes it: only
                // then does drawing the layer unclipped show more than the file means.
                else if (below.kind == LayerKind::Adjustment
                         && (below.mask.present || below.realMask.present || hasVectorMask(below)))
                    add(QStringLiteral("%1 is clipped to the masked adjustment layer %2 and "
                                       "shown unclipped; it is kept in the file.")
                            .arg(name, quoted(below.name)));
                break;
            }
        }
        // trimmed() drops the padding of keys such as "mul " from the message.
        if (layer.kind != LayerKind::Adjustment && !drawnBlendMode(layer.blendMode))
            add(QStringLiteral("The blend mode \u201c%1\u201d of %2 is shown as normal; it is kept "
                               "in the file.")
                    .arg(QString::fromLatin1(layer.blendMode).trimmed(), name));
    }
    return out;
}

LayeredImage withoutTree(const LayeredImage &image, QStringList *lost)
{
    // Canvas, resolution and earlier losses are copied; resources, the global mask and global
    // blocks are not carried into flat.
    LayeredImage flat;
    flat.width = image.width;
    flat.height = image.height;
    flat.resolution = image.resolution;
    flat.losses = image.losses;
    QStringList said;
    auto say = [&](const QString &sentence) {
        if (!said.contains(sentence))
            said.append(sentence);
    };
    const size_t count = image.layers.size();
    for (size_t i = 0; i < count; ++i) {
        const Layer &in = image.layers[i];
        const QString name = quoted(in.name);
        // A group yields no layer of its own; its visibility, opacity and masks reach its members
        // through the parent walk below.
        if (in.kind == LayerKind::Group) {
            say(QStringLiteral(
                "Layer groups are flattened: their layers are kept in order, without the groups."));
            if (in.blendMode != "pass" && in.blendMode != "norm")
                say(QStringLiteral("The blend mode of the group %1 is left out.").arg(name));
            if (in.mask.present || in.realMask.present)
                say(QStringLiteral("The mask of the group %1 is applied to its layers' pixels.")
                        .arg(name));
            continue;
        }
        if (in.kind == LayerKind::Adjustment) {
            say(QStringLiteral("The adjustment layer %1 is left out.").arg(name));
            continue;
        }
        if (in.kind != LayerKind::Pixel)
            say(QStringLiteral("The %1 %2 is kept as pixels only.").arg(kindPhrase(in.kind), name));
        if (hasEffects(in))
            say(QStringLiteral("The layer effects of %1 are left out.").arg(name));
        if (hasVectorMask(in))
            say(QStringLiteral("The vector mask of %1 is left out.").arg(name));
        // The copy shares the pixels through owner until masks force a new buffer.
        Layer out = in;
        out.kind = LayerKind::Pixel;
        out.parent = -1;
        out.carried.reset();
        out.mask = out.realMask = Mask{};
        out.fillOpacity = 255;
        // Fill opacity is folded into opacity because it is reset to 255 above: 200 and 128 give
        // (25600 + 127) / 255 = 100.
        int opacity = (in.opacity * in.fillOpacity + 127) / 255;
        std::vector<const Mask *> masks;
        for (const Mask *m : {&in.mask, &in.realMask})
            if (m->present && !m->disabled())
                masks.push_back(m);
        if (!masks.empty())
            say(QStringLiteral("The layer mask of %1 is applied to its pixels.").arg(name));
        // Climbs through every enclosing group. Visibility is ANDed, opacities multiply with the
        // same rounding, and enabled group masks are added. An index outside the list ends the
        // climb.
        for (int p = in.parent; p >= 0 && size_t(p) < count; p = image.layers[size_t(p)].parent) {
            const Layer &group = image.layers[size_t(p)];
            out.visible = out.visible && group.visible;
            opacity = (opacity * group.opacity + 127) / 255;
            for (const Mask *m : {&group.mask, &group.realMask})
                if (m->present && !m->disabled())
                    masks.push_back(m);
        }
        out.opacity = uint8_t(opacity);
        // Masks are baked into alpha, so an RGB layer comes out RGBA. A layer without pixels
        // simply loses its masks.
        if (!masks.empty() && in.data && in.width > 0 && in.height > 0) {
            const size_t pixels = size_t(in.width) * size_t(in.height);
            auto buffer = detail::allocatePixels(pixels * 4);
            uint8_t *o = buffer.get();
            for (int y = 0; y < in.height; ++y)
                for (int x = 0; x < in.width; ++x, o += 4) {
                    const uint8_t *s = in.data
                        + (size_t(y) * size_t(in.width) + size_t(x)) * size_t(in.channels);
                    o[0] = s[0];
                    o[1] = s[1];
                    o[2] = s[2];
                    // RGB pixels start fully opaque before the masks are applied.
                    unsigned a = in.channels == 4 ? s[3] : 255;
                    for (const Mask *m : masks)
                        a = (a * m->valueAt(int64_t(in.left) + x, int64_t(in.top) + y) + 127) / 255;
                    o[3] = uint8_t(a);
                }
            out.channels = 4;
            out.data = buffer.get();
            // data is taken before the move; owner then keeps that same buffer alive.
            out.owner = std::move(buffer);
        }
        flat.layers.push_back(std::move(out));
    }
    // Sentences go to lost only when the caller asks; image.losses already travel in flat.losses.
    if (lost)
        *lost = said;
    return flat;
}

} // namespace lq::formats
