/*
 * Keeps a canvas size, a colour profile and an ordered list of layers, with the bottom layer first
 * and the top layer last; each layer has an id and may point to a parent group by that id.
 * Documents are built by blank, fromPicture or fromLayered, and toLayered turns them back into the
 * formats layer list, turning parent ids into list indices, for compositing, checks and writing.
 * Edits (flatten, resizeCanvas, resizeLayer, paste) build the new layers first, swap them in and
 * then call changed(). copy hands out a Clip that carries its profile, and paste converts it into
 * this document's profile. saveAs first checks wouldLose, then writes according to the target
 * kind, then records the new path and the clean undo depth.
 */
#include "canvas/document.h"

#include "canvas/colour.h"
#include "canvas/formats/layered.h"
#include "canvas/formats/pixelstore.h"
#include "canvas/layeredfile.h"
#include "canvas/picture.h"
#include "core/error.h"

#include <QFile>
#include <QFileInfo>

#include <vips/vips8>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <unordered_map>

#include <sys/stat.h>

namespace lq::canvas {

namespace {

// The name given to the background layer made by blank, fromPicture and flatten; fromLayered keeps
// the names found in the file.
const QString BackgroundName = QStringLiteral("Background");

// floor(d / 2) for negative d too: a picture one pixel wider than the canvas sits at -1.
int floorHalf(int d)
{
    // Plain d / 2 truncates toward zero, which would put a picture one pixel too wide at 0. With
    // this formula, d = -1 gives -((1 + 1) / 2) = -1, d = -3 gives -2, and d = 5 gives 2.
    return d >= 0 ? d / 2 : -((-d + 1) / 2);
}

// How far content moves when a side changes by `difference`, for an anchor fraction of 0, 0.5 or
// 1. A fraction of 0 (left or top) gives no move, 1 gives the whole difference, and any other
// value gives half rounded down. For example, a canvas widened by 5 with a centred anchor moves
// layers by 2.
int shiftFor(int difference, double fraction)
{
    if (fraction == 0)
        return 0;
    return fraction == 1 ? difference : floorHalf(difference);
}

// Runs body, turning vips failures and exhausted memory into lq::Error.
template<typename Body> auto guarded(const QString &what, Body body)
{
    // Returns whatever body returns. Only the first line of the vips message is kept. The vips
    // error buffer is cleared so that old text is not added to the message of a later failure.
    try {
        return body();
    } catch (const vips::VError &e) {
        QString text = QString::fromUtf8(e.what()).trimmed();
        vips_error_clear();
        throw Error(
            ErrorNumber::InvalidCall,
            QStringLiteral("%1 failed: %2").arg(what, text.section(QLatin1Char('\n'), 0, 0)));
    } catch (const std::bad_alloc &) {
        vips_error_clear();
        throw Error(ErrorNumber::OutOfMemory,
                    QStringLiteral("Not enough memory: %1 failed.").arg(what));
    }
}

// Gives each composite input four bands: a four-band image is used as it is, and any other image
// gets a constant 255 band appended as fully opaque alpha.
vips::VImage withAlpha(const vips::VImage &image)
{
    return image.bands() == 4 ? image : image.bandjoin_const({255});
}

// A size in pixels for a message, however large: rounding into an integer type would wrap.
QString wholePixels(double pixels)
{
    // With 'g' and 15 significant digits, a width of 30000000000 prints in full rather than in
    // exponent form.
    return QString::number(std::round(pixels), 'g', 15);
}

// The same file on disk: one inode when both exist, so links and other spellings of the
// path count; otherwise the same absolute path.
bool sameFile(const QString &a, const QString &b)
{
    // An empty path never matches. Once m_lossySource has been cleared, no save reports the source
    // losses again.
    if (a.isEmpty() || b.isEmpty())
        return false;
    struct stat sa
    {
    }, sb{};
    // If either stat fails, for example because the target does not exist yet, the check falls
    // back to comparing absolute paths.
    if (::stat(QFile::encodeName(a).constData(), &sa) == 0
        && ::stat(QFile::encodeName(b).constData(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return QFileInfo(a).absoluteFilePath() == QFileInfo(b).absoluteFilePath();
}

// The bottom layer of a layered file counts as the background when it could have been
// one: opaque RGB, exactly filling the canvas, shown plainly.
bool couldBeBackground(const Layer &layer, int width, int height)
{
    // Three channels means no alpha. The layer must also have no masks, no parent, normal
    // blending, full opacity, no clipping, be visible and sit at 0,0 with the canvas size.
    // Anything less has to stay an ordinary layer.
    return layer.kind == formats::LayerKind::Pixel && layer.parentId == 0 && !layer.mask.present
        && !layer.realMask.present && layer.pixels.channels() == 3 && layer.left == 0
        && layer.top == 0 && layer.pixels.width() == width && layer.pixels.height() == height
        && layer.visible && layer.opacity == 255 && !layer.clipping && layer.blendMode == "norm";
}

} // namespace

// Anchors are numbered row by row, from 1 (top left) to 9 (bottom right). For anchor 6, fx = (5 %
// 3) / 2 = 1 and fy = (5 / 3) / 2 = 0.5, which is the right edge of the middle row.
void anchorFractions(int anchor, double &fx, double &fy)
{
    if (anchor < 1 || anchor > 9)
        throw Error(
            ErrorNumber::InvalidCall,
            QStringLiteral("Anchor %1 is not a position: use 1 (top left) to 9 (bottom right).")
                .arg(anchor));
    fx = ((anchor - 1) % 3) / 2.0;
    fy = ((anchor - 1) / 3) / 2.0;
}

// The size is checked before anything is allocated. The single layer is an opaque white RGB
// background with the first id the document hands out.
Document Document::blank(int width, int height)
{
    checkSize(width, height, 3, QStringLiteral("The document"));
    Document document;
    document.m_width = width;
    document.m_height = height;
    Layer background;
    background.id = document.nextLayerId();
    background.name = BackgroundName;
    background.pixels = guarded(QStringLiteral("Creating the document"),
                                [&] { return Raster::solid(width, height, 255, 255, 255); });
    background.background = true;
    document.m_layers.push_back(std::move(background));
    return document;
}

// The losses are tied to the file's absolute path. wouldLose and saveAs then report them, and
// later clear them, only when a save goes back over that same file.
Document Document::fromPicture(const Raster &pixels, const QString &path, const QStringList &losses,
                               const QByteArray &profile)
{
    Document document;
    document.m_profile = profile;
    document.m_width = pixels.width();
    document.m_height = pixels.height();
    document.m_path = path;
    document.m_name = QFileInfo(path).fileName();
    document.m_losses = losses;
    if (!losses.isEmpty())
        document.m_lossySource = QFileInfo(path).absoluteFilePath();
    Layer layer;
    layer.id = document.nextLayerId();
    // An opaque picture opens as a background, one with transparency as a plain layer.
    layer.background = !pixels.hasAlpha();
    layer.name = layer.background ? BackgroundName : QStringLiteral("Layer 0");
    layer.pixels = pixels;
    document.m_layers.push_back(std::move(layer));
    return document;
}

// The canvas sides are checked against the file name before any layer is built. Damage to the
// embedded profile adds to the losses taken from the file, so the loss source is set after the
// profile has been read.
Document Document::fromLayered(const formats::LayeredImage &image, const QString &path)
{
    const QFileInfo info(path);
    checkSides(image.width, image.height, info.fileName());
    Document document;
    document.m_width = image.width;
    document.m_height = image.height;
    document.m_path = path;
    document.m_name = info.fileName();
    document.m_resolution = image.resolution;
    document.m_losses = image.losses;
    document.m_profile
        = workingProfile(psdProfile(image.resources), info.fileName(), document.m_losses);
    if (!document.m_losses.isEmpty())
        document.m_lossySource = info.absoluteFilePath();
    document.m_resources = image.resources;
    document.m_resolutionResource = image.resolutionResource;
    document.m_globalMask = image.globalMask;
    document.m_globalBlocks = image.globalBlocks;
    document.m_layers.reserve(image.layers.size());
    // Ids go up the list, and a group lies above its members: its id is known from its index.
    const int firstId = document.m_lastLayerId + 1;
    for (const formats::Layer &in : image.layers) {
        Layer layer;
        layer.id = document.nextLayerId();
        layer.kind = in.kind;
        // A parent index is accepted only when it lies above the current layer, inside the list,
        // and names a group. Parent chains therefore always lead upward and cannot loop. Any other
        // index leaves the layer at the top level, with parentId 0.
        const bool sound = in.parent > int(document.m_layers.size())
            && size_t(in.parent) < image.layers.size()
            && image.layers[size_t(in.parent)].kind == formats::LayerKind::Group;
        layer.parentId = sound ? firstId + in.parent : 0;
        layer.open = in.open;
        layer.fillOpacity = in.fillOpacity;
        layer.mask = in.mask;
        layer.realMask = in.realMask;
        layer.carried = in.carried;
        layer.name = in.name;
        layer.left = in.left;
        layer.top = in.top;
        layer.pixels = Raster::wrap(in.width, in.height, in.channels, in.data, in.owner);
        layer.opacity = in.opacity;
        layer.visible = in.visible;
        layer.clipping = in.clipping;
        layer.blendMode = in.blendMode;
        document.m_layers.push_back(std::move(layer));
    }
    // Only the bottom layer can become the background, and only when couldBeBackground holds; no
    // other layer is flagged.
    if (!document.m_layers.empty()
        && couldBeBackground(document.m_layers.front(), image.width, image.height))
        document.m_layers.front().background = true;
    return document;
}

// The reverse of fromLayered. Parent ids become list indices through indexOf, and a parentId of 0
// or one that names no layer becomes -1. Each layer's pixel pointer is passed along together with
// its owner.
formats::LayeredImage Document::toLayered() const
{
    formats::LayeredImage image;
    image.width = m_width;
    image.height = m_height;
    image.resolution = m_resolution;
    image.resources = m_resources;
    image.resolutionResource = m_resolutionResource;
    image.globalMask = m_globalMask;
    image.globalBlocks = m_globalBlocks;
    image.layers.reserve(m_layers.size());
    std::unordered_map<int, int> indexOf;
    for (size_t i = 0; i < m_layers.size(); ++i)
        indexOf[m_layers[i].id] = int(i);
    for (const Layer &layer : m_layers) {
        formats::Layer out;
        out.kind = layer.kind;
        const auto parent = indexOf.find(layer.parentId);
        out.parent = layer.parentId && parent != indexOf.end() ? parent->second : -1;
        out.open = layer.open;
        out.fillOpacity = layer.fillOpacity;
        out.mask = layer.mask;
        out.realMask = layer.realMask;
        out.carried = layer.carried;
        out.name = layer.name;
        out.left = layer.left;
        out.top = layer.top;
        out.width = layer.pixels.width();
        out.height = layer.pixels.height();
        out.channels = layer.pixels.channels();
        out.data = layer.pixels.data();
        out.owner = layer.pixels.owner();
        out.opacity = layer.opacity;
        out.visible = layer.visible;
        out.clipping = layer.clipping;
        out.blendMode = layer.blendMode;
        image.layers.push_back(std::move(out));
    }
    return image;
}

// Returns direct members only, in list order, not members of nested groups. children(0) returns
// the top-level layers.
std::vector<int> Document::children(int id) const
{
    std::vector<int> out;
    for (const Layer &layer : m_layers)
        if (layer.parentId == id)
            out.push_back(layer.id);
    return out;
}

QStringList Document::differences() const
{
    return formats::differences(toLayered());
}

// A linear search that returns null when no layer has the id. The pointer points into m_layers, so
// any change to the list invalidates it.
const Layer *Document::layer(int id) const
{
    for (const Layer &layer : m_layers) {
        if (layer.id == id)
            return &layer;
    }
    return nullptr;
}

// True when the single layer already looks exactly like flatten's result: opaque, visible, with no
// alpha, at 0,0 and the size of the canvas. The background flag and the name are not required,
// because flatten sets them itself.
bool Document::flattenIsFree() const
{
    if (m_layers.size() != 1)
        return false;
    const Layer &only = m_layers.front();
    return only.visible && only.opacity == 255 && !only.pixels.hasAlpha() && only.left == 0
        && only.top == 0 && only.pixels.width() == m_width && only.pixels.height() == m_height;
}

// True when everything is selected and the top layer is non-empty and lies wholly on the canvas.
// The sums are done in 64 bits so that layers placed far out cannot overflow.
bool Document::copyIsFree() const
{
    if (!m_selectAll || m_layers.empty())
        return false;
    const Layer &top = m_layers.back();
    return top.left >= 0 && top.top >= 0 && !top.pixels.isEmpty()
        && qint64(top.left) + top.pixels.width() <= m_width
        && qint64(top.top) + top.pixels.height() <= m_height;
}

void Document::flatten()
{
    if (flattenIsFree()) {
        // Already one opaque layer filling the canvas: nothing to merge, nothing to copy.
        Layer &only = m_layers.front();
        only.background = true;
        only.name = BackgroundName;
        changed();
        return;
    }
    // The composite is laid over white and its alpha removed, then cast back to 8 bits, so the
    // merged layer is opaque three-band RGB.
    Raster merged = guarded(QStringLiteral("Flatten"), [&] {
        return Raster::fromVips(composite()
                                    .flatten(vips::VImage::option()->set(
                                        "background", std::vector<double>{255, 255, 255}))
                                    .cast(VIPS_FORMAT_UCHAR));
    });
    Layer background;
    background.id = nextLayerId();
    background.name = BackgroundName;
    background.pixels = std::move(merged);
    background.background = true;
    // The old layers are dropped only after the merge has succeeded. A failure in guarded
    // therefore leaves the document as it was.
    m_layers.clear();
    m_layers.push_back(std::move(background));
    changed();
}

Clip Document::copy() const
{
    if (!m_selectAll)
        throw Error(ErrorNumber::InvalidCall,
                    QStringLiteral("Copy needs a selection: nothing is selected."));
    if (m_layers.empty())
        throw Error(ErrorNumber::InvalidCall, QStringLiteral("The document has no layer to copy."));
    const Layer &top = m_layers.back();
    if (top.kind == formats::LayerKind::Group)
        return copyGroup(top);
    // The top layer is cut to the canvas. For example, a layer at left -10 that is 50 wide on a
    // 30-wide canvas gives x0 0 and x1 30, and the area is taken from x 10 of the layer with a
    // width of 30.
    const int x0 = std::max(top.left, 0);
    const int y0 = std::max(top.top, 0);
    const int x1 = std::min(top.left + top.pixels.width(), m_width);
    const int y1 = std::min(top.top + top.pixels.height(), m_height);
    if (x1 <= x0 || y1 <= y0)
        throw Error(ErrorNumber::InvalidCall, QStringLiteral("The selected area is empty."));
    Clip clip;
    // A document with a path uses the file name without its extension, and an unsaved one uses its
    // own name. paste uses this name for the new layer.
    clip.sourceName = m_path.isEmpty() ? m_name : QFileInfo(m_path).completeBaseName();
    clip.profile = m_profile;
    if (x0 == top.left && y0 == top.top && x1 - x0 == top.pixels.width()
        && y1 - y0 == top.pixels.height()) {
        clip.pixels = top.pixels; // shared, not copied
    } else {
        clip.pixels = guarded(QStringLiteral("Copy"), [&] {
            return Raster::fromVips(
                top.pixels.toVips().extract_area(x0 - top.left, y0 - top.top, x1 - x0, y1 - y0));
        });
    }
    return clip;
}

// Follows parentId links upward, so members of nested groups count at any depth. The step count
// stops a looping chain after as many steps as there are layers.
bool Document::inGroup(const Layer &layer, int groupId) const
{
    // A chain longer than the list would be a loop.
    size_t steps = 0;
    for (int parent = layer.parentId; parent != 0 && steps++ < m_layers.size();) {
        if (parent == groupId)
            return true;
        const Layer *up = this->layer(parent);
        if (!up)
            return false;
        parent = up->parentId;
    }
    return false;
}

// A group's copy is its members composited on their own, as the group shows them, cut to
// where they show on the canvas. Like a layer's copy, it leaves out the group's own opacity
// and mask, which the pasted layer does not have.
Clip Document::copyGroup(const Layer &group) const
{
    // toLayered keeps list order, so image.layers[i] corresponds to m_layers[i] throughout the
    // loop.
    formats::LayeredImage image = toLayered();
    for (size_t i = 0; i < m_layers.size(); ++i) {
        formats::Layer &out = image.layers[i];
        if (m_layers[i].id == group.id) {
            out.visible = true;
            out.opacity = 255;
            out.blendMode = "norm";
            out.clipping = false;
            out.mask = out.realMask = formats::Mask{};
        } else if (!inGroup(m_layers[i], group.id)) {
            out.visible = false;
        }
    }
    checkSize(m_width, m_height, 4, QStringLiteral("The copy"));
    // The buffer holds RGBA rows for the whole canvas, and is composited over a transparent
    // backdrop so that empty areas keep alpha 0.
    auto buffer = formats::PixelStore::instance().allocate(size_t(m_width) * size_t(m_height) * 4);
    formats::compositeRows(image, 0, m_height, buffer.get(), formats::Backdrop::Transparent);
    // Where anything shows.
    int x0 = m_width, y0 = m_height, x1 = 0, y1 = 0;
    const uint8_t *p = buffer.get();
    for (int y = 0; y < m_height; ++y)
        for (int x = 0; x < m_width; ++x, p += 4)
            if (p[3]) {
                x0 = std::min(x0, x);
                x1 = std::max(x1, x + 1);
                y0 = std::min(y0, y);
                y1 = std::max(y1, y + 1);
            }
    if (x1 <= x0 || y1 <= y0)
        throw Error(ErrorNumber::InvalidCall, QStringLiteral("The selected area is empty."));
    Clip clip;
    clip.sourceName = m_path.isEmpty() ? m_name : QFileInfo(m_path).completeBaseName();
    // The pointer is read before the call because the order in which arguments are evaluated is
    // unspecified. Reading buffer.get() in the same call could happen after buffer had been moved
    // from.
    const uint8_t *data = buffer.get();
    const Raster whole = Raster::wrap(m_width, m_height, 4, data, std::move(buffer));
    clip.pixels = guarded(QStringLiteral("Copy"), [&] {
        return Raster::fromVips(whole.toVips().extract_area(x0, y0, x1 - x0, y1 - y0));
    });
    return clip;
}

// The anchor is checked first, then the size. An unchanged size returns without calling changed().
// For example, widening from 100 to 120 with a centred anchor gives dx = 10.
void Document::resizeCanvas(int width, int height, int anchor)
{
    double fx = 0, fy = 0;
    anchorFractions(anchor, fx, fy);
    checkSize(width, height, 3, QStringLiteral("The canvas"));
    if (width == m_width && height == m_height)
        return;
    const int dx = shiftFor(width - m_width, fx);
    const int dy = shiftFor(height - m_height, fy);

    // Build the new background first, so a failure leaves the document untouched.
    std::vector<Layer> layers = m_layers;
    for (Layer &layer : layers) {
        layer.left += dx;
        layer.top += dy;
        // Both masks move with their layer, so they stay over the same pixels.
        for (formats::Mask *mask : {&layer.mask, &layer.realMask}) {
            mask->left += dx;
            mask->top += dy;
        }
        // Only background layers are repainted. Other layers just move and may now hang off the
        // canvas or leave gaps.
        if (!layer.background)
            continue;
        layer.pixels = guarded(QStringLiteral("Resize Canvas"), [&] {
            // Both images are cast to 8 bits so that insert joins images of a single format. The
            // background's alpha, if any, is first flattened over white so the result stays
            // three-band and opaque.
            const vips::VImage white
                = vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3)) + 255;
            vips::VImage old = layer.pixels.toVips();
            if (old.bands() == 4)
                old = old.flatten(
                    vips::VImage::option()->set("background", std::vector<double>{255, 255, 255}));
            // The old background is placed at its shifted position. Parts beyond the new canvas
            // are cut off, and newly uncovered area is white. The layer then goes back to 0,0 at
            // the full canvas size.
            return Raster::fromVips(
                white.cast(VIPS_FORMAT_UCHAR)
                    .insert(old.cast(VIPS_FORMAT_UCHAR), layer.left, layer.top));
        });
        layer.left = 0;
        layer.top = 0;
    }
    m_layers = std::move(layers);
    m_width = width;
    m_height = height;
    changed();
}

const Layer &Document::paste(const Clip &clip)
{
    // A null raster means nothing has been copied. An empty but non-null raster is not rejected
    // here.
    if (clip.pixels.isNull())
        throw Error(ErrorNumber::InvalidCall,
                    QStringLiteral("Nothing to paste: nothing has been copied."));
    Layer layer;
    layer.id = nextLayerId();
    layer.name
        = clip.sourceName.isEmpty() ? QStringLiteral("Layer %1").arg(layer.id) : clip.sourceName;
    // Pixels from a document in another colour space are converted into this one's (the
    // same pixels, shared, when the spaces agree).
    layer.pixels = guarded(QStringLiteral("Paste"),
                           [&] { return convertProfile(clip.pixels, clip.profile, m_profile); });
    // The clip is centred on the canvas, with odd differences rounded down through floorHalf. For
    // example, a 101-wide clip on a 100-wide canvas lands at -1.
    layer.left = floorHalf(m_width - clip.pixels.width());
    layer.top = floorHalf(m_height - clip.pixels.height());
    m_layers.push_back(std::move(layer));
    changed();
    return m_layers.back();
}

namespace {

// The mask scaled by sx, sy, placed so that canvas x `from` goes to `to` (and likewise y).
formats::Mask scaledMask(const formats::Mask &in, double sx, double sy, int fromX, int toX,
                         int fromY, int toY)
{
    // A mask that is not present comes back unchanged. A side of 0 stays 0, and any other side is
    // rounded and kept at least 1 pixel long.
    formats::Mask mask = in;
    if (!mask.present)
        return mask;
    const int width = mask.width > 0 ? std::max(1, int(std::lround(mask.width * sx))) : 0;
    const int height = mask.height > 0 ? std::max(1, int(std::lround(mask.height * sy))) : 0;
    if (mask.data && width > 0 && height > 0) {
        auto buffer = formats::PixelStore::instance().allocate(size_t(width) * size_t(height));
        guarded(QStringLiteral("Resize"), [&] {
            // The mask bytes are wrapped, not modified; the resampled result is copied into a
            // fresh buffer that the mask then owns.
            vips::VImage image = vips::VImage::new_from_memory(
                const_cast<uint8_t *>(mask.data), size_t(mask.width) * size_t(mask.height),
                mask.width, mask.height, 1, VIPS_FORMAT_UCHAR);
            vips::VImage out
                = image.resize(double(width) / mask.width,
                               vips::VImage::option()->set("vscale", double(height) / mask.height));
            // If rounding inside resize comes up a pixel short, the edge pixels are repeated to
            // reach the exact size.
            if (out.width() != width || out.height() != height)
                out = out.embed(0, 0, width, height,
                                vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
            size_t size = 0;
            // The copy never exceeds the new buffer. g_free releases the memory that
            // write_to_memory returned.
            void *memory = out.cast(VIPS_FORMAT_UCHAR).write_to_memory(&size);
            std::memcpy(buffer.get(), memory, std::min(size, size_t(width) * size_t(height)));
            g_free(memory);
        });
        mask.data = buffer.get();
        mask.owner = std::move(buffer);
    }
    // The offset from the reference point is scaled, then placed relative to the new point. For
    // example, left 20, fromX 10, sx 2 and toX 4 give 4 + (20 - 10) × 2 = 24.
    mask.left = toX + int(std::lround((qint64(mask.left) - fromX) * sx));
    mask.top = toY + int(std::lround((qint64(mask.top) - fromY) * sy));
    mask.width = width;
    mask.height = height;
    return mask;
}

// The layer's pixels scaled to width x height at (left, top); its masks keep their place on it.
Layer scaledLayer(const Layer &in, int left, int top, int width, int height)
{
    Layer out = in;
    if (!in.pixels.isEmpty()) {
        out.pixels = guarded(QStringLiteral("Resize"), [&] {
            // thumbnail_image picks shrink and Lanczos reduce for downsizing, bicubic for
            // enlarging, and premultiplies alpha so transparent edges do not darken.
            vips::VImage image = in.pixels.toVips().thumbnail_image(
                width, vips::VImage::option()->set("height", height)->set("size", VIPS_SIZE_FORCE));
            if (image.width() != width || image.height() != height)
                image = image.embed(0, 0, width, height,
                                    vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
            return Raster::fromVips(image.cast(VIPS_FORMAT_UCHAR));
        });
        const double sx = double(width) / in.pixels.width(),
                     sy = double(height) / in.pixels.height();
        out.mask = scaledMask(in.mask, sx, sy, in.left, left, in.top, top);
        out.realMask = scaledMask(in.realMask, sx, sy, in.left, left, in.top, top);
    }
    out.left = left;
    out.top = top;
    // Scaled, it no longer fills the canvas: from now on it is a layer like any other.
    out.background = false;
    return out;
}

// A side's new length in whole pixels, at least one.
int scaledSide(int side, double percent)
{
    // For example, 3 pixels at 50% give lround(1.5) = 2, and 1 pixel at 10% gives 0, which is
    // raised to 1.
    return std::max(1, int(std::lround(side * percent / 100.0)));
}

} // namespace

void Document::resizeLayer(int id, double horizontalPercent, double verticalPercent, int anchor)
{
    double fx = 0, fy = 0;
    anchorFractions(anchor, fx, fy);
    // Checks run in order: anchor, then whether the layer exists, then the percentages. Nothing
    // changes until all of them pass.
    auto it = std::find_if(m_layers.begin(), m_layers.end(),
                           [id](const Layer &l) { return l.id == id; });
    if (it == m_layers.end())
        throw Error(ErrorNumber::ObjectRequired, QStringLiteral("The layer no longer exists."));
    for (double percent : {horizontalPercent, verticalPercent}) {
        if (!std::isfinite(percent) || percent <= 0)
            throw Error(
                ErrorNumber::InvalidCall,
                QStringLiteral("Resize needs percentages greater than 0, not %1.").arg(percent));
    }
    // Unrounded sizes beyond MaxSide are rejected first; the half pixel lets a side that rounds
    // down to MaxSide through. Then the rounded sides are checked with checkSize for the layer's
    // channel count.
    auto checkScaled = [&](const Layer &layer) {
        const double w = layer.pixels.width() * horizontalPercent / 100.0;
        const double h = layer.pixels.height() * verticalPercent / 100.0;
        if (w > MaxSide + 0.5 || h > MaxSide + 0.5)
            throw Error(ErrorNumber::InvalidCall,
                        QStringLiteral("Resize to %1 x %2 pixels is too large; the largest width "
                                       "or height is %3.")
                            .arg(wholePixels(w), wholePixels(h))
                            .arg(MaxSide));
        checkSize(scaledSide(layer.pixels.width(), horizontalPercent),
                  scaledSide(layer.pixels.height(), verticalPercent), layer.pixels.channels(),
                  QStringLiteral("The resized layer"));
    };
    if (it->kind == formats::LayerKind::Group) {
        // Every member scales about the anchor point of the box they fill together, each
        // keeping its place in that box; members' and the group's masks scale with them.
        int x0 = INT_MAX, y0 = INT_MAX, x1 = INT_MIN, y1 = INT_MIN;
        std::vector<size_t> members;
        for (size_t i = 0; i < m_layers.size(); ++i) {
            const Layer &layer = m_layers[i];
            if (!inGroup(layer, id))
                continue;
            members.push_back(i);
            if (layer.pixels.isEmpty())
                continue;
            checkScaled(layer);
            x0 = std::min(x0, layer.left);
            y0 = std::min(y0, layer.top);
            x1 = std::max(x1, layer.left + layer.pixels.width());
            y1 = std::max(y1, layer.top + layer.pixels.height());
        }
        if (x1 <= x0 || y1 <= y0)
            return; // nothing in it to scale
        const double sx = horizontalPercent / 100.0, sy = verticalPercent / 100.0;
        // ax is the anchor point inside the box, and toX is where the box's left edge lands. With
        // a box from 0 to 100, fx = 1 and sx = 0.5, ax = 100 and toX = lround(100 - 50) = 50, so
        // the right edge stays at 100.
        const double ax = x0 + fx * (x1 - x0), ay = y0 + fy * (y1 - y0);
        const int toX = int(std::lround(ax + (x0 - ax) * sx));
        const int toY = int(std::lround(ay + (y0 - ay) * sy));
        // Every member is checked before this copy is taken, and the copy is swapped in only at
        // the end. A failure partway through leaves the document unchanged.
        std::vector<Layer> layers = m_layers;
        // The group's own entry is added last, so its masks scale with its members; a group with
        // no pixels takes the masks-only branch.
        members.push_back(size_t(it - m_layers.begin()));
        for (size_t i : members) {
            const Layer &in = m_layers[i];
            if (in.pixels.isEmpty()) {
                layers[i].mask = scaledMask(in.mask, sx, sy, x0, toX, y0, toY);
                layers[i].realMask = scaledMask(in.realMask, sx, sy, x0, toX, y0, toY);
                continue;
            }
            layers[i] = scaledLayer(in, toX + int(std::lround((in.left - x0) * sx)),
                                    toY + int(std::lround((in.top - y0) * sy)),
                                    scaledSide(in.pixels.width(), horizontalPercent),
                                    scaledSide(in.pixels.height(), verticalPercent));
        }
        m_layers = std::move(layers);
        changed();
        return;
    }
    // An empty layer, or sizes that round to the same values, return without calling changed().
    if (it->pixels.isEmpty())
        return; // an empty layer scales to itself
    checkScaled(*it);
    const int oldWidth = it->pixels.width();
    const int oldHeight = it->pixels.height();
    const int newWidth = scaledSide(oldWidth, horizontalPercent);
    const int newHeight = scaledSide(oldHeight, verticalPercent);
    if (newWidth == oldWidth && newHeight == oldHeight)
        return;
    *it = scaledLayer(*it, it->left + shiftFor(oldWidth - newWidth, fx),
                      it->top + shiftFor(oldHeight - newHeight, fy), newWidth, newHeight);
    changed();
}

// Returns an RGBA image of the canvas size that is transparent wherever no layer shows. With
// needsBlending it is filled by compositeRows; otherwise each drawing layer is stacked bottom to
// top with vips OVER.
vips::VImage Document::composite() const
{
    if (needsBlending()) {
        checkSize(m_width, m_height, 4, QStringLiteral("The composite"));
        auto buffer
            = formats::PixelStore::instance().allocate(size_t(m_width) * size_t(m_height) * 4);
        formats::compositeRows(toLayered(), 0, m_height, buffer.get(),
                               formats::Backdrop::Transparent);
        const uint8_t *data = buffer.get();
        return Raster::wrap(m_width, m_height, 4, data, std::move(buffer)).toVips();
    }
    vips::VImage base
        = vips::VImage::black(m_width, m_height, vips::VImage::option()->set("bands", 4))
              .cast(VIPS_FORMAT_UCHAR)
              .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    std::vector<vips::VImage> inputs{base};
    for (const Layer &layer : m_layers) {
        if (!layer.visible || layer.opacity == 0 || !overlapsCanvas(layer))
            continue;
        vips::VImage image = withAlpha(layer.pixels.toVips());
        if (layer.opacity < 255) {
            // Layer opacity is multiplied into alpha. For example, opacity 128 on alpha 255 gives
            // 255 × 128 / 255 = 128.
            vips::VImage alpha
                = (image.extract_band(3) * (layer.opacity / 255.0)).cast(VIPS_FORMAT_UCHAR);
            image = image.extract_band(0, vips::VImage::option()->set("n", 3)).bandjoin(alpha);
        }
        // embed places the layer at its position in a canvas-sized frame padded with zeros, so the
        // surrounding area has alpha 0.
        inputs.push_back(image.embed(layer.left, layer.top, m_width, m_height));
    }
    // When no layer draws anything, the result is the fully transparent base.
    if (inputs.size() == 1)
        return base;
    std::vector<int> modes(inputs.size() - 1, VIPS_BLEND_MODE_OVER);
    return vips::VImage::composite(inputs, modes).cast(VIPS_FORMAT_UCHAR);
}

void Document::compositePixel(int x, int y, uint8_t rgba[4]) const
{
    // Only row y is composited, but toLayered still goes over every layer on each call.
    if (needsBlending()) {
        std::vector<uint8_t> row(size_t(m_width) * 4);
        formats::compositeRows(toLayered(), y, 1, row.data(), formats::Backdrop::Transparent);
        std::memcpy(rgba, row.data() + size_t(x) * 4, 4);
        return;
    }
    // The whole vips composite is built, and just the one pixel is read from it.
    const std::vector<double> v = guarded(QStringLiteral("Pixel"), [&] {
        return composite().extract_area(x, y, 1, 1).getpoint(0, 0);
    });
    for (size_t i = 0; i < 4; ++i)
        rgba[i] = uint8_t(v.at(i));
}

// A layer with no pixels never overlaps the canvas, whatever its position.
bool Document::overlapsCanvas(const Layer &layer) const
{
    // In 64 bits: a layered file may place a layer near the ends of the int range.
    return !layer.pixels.isEmpty() && layer.left < m_width && layer.top < m_height
        && qint64(layer.left) + layer.pixels.width() > 0
        && qint64(layer.top) + layer.pixels.height() > 0;
}

bool Document::needsBlending() const
{
    // Groups, masks, layers that draw nothing of their own, fills drawn from their settings and
    // layers with effects need the layered compositing.
    return std::any_of(m_layers.begin(), m_layers.end(), [](const Layer &l) {
        // Groups, adjustment and fill layers, and the carried blocks checked here trigger layered
        // compositing even when hidden. Clipping, blend mode, fill opacity and masks count only on
        // visible layers.
        return l.kind == formats::LayerKind::Group || l.kind == formats::LayerKind::Adjustment
            || l.kind == formats::LayerKind::Fill
            || (l.carried && (l.carried->has("lfx2") || l.carried->has("lmfx")))
            || (l.visible
                && (l.clipping || l.blendMode != "norm" || l.fillOpacity != 255 || l.mask.present
                    || l.realMask.present));
    });
}

// saveAs uses this to drop the alpha band. It relies on a background layer being opaque and the
// size of the canvas, as the code that creates background layers keeps it.
bool Document::isOpaque() const
{
    return std::any_of(m_layers.begin(), m_layers.end(), [](const Layer &l) {
        return l.background && l.visible && l.opacity == 255;
    });
}

// Losses from loading are reported only when saving over the same file. An OpenRaster target adds
// what it cannot keep once the group tree is flattened, plus the notes from that flattening.
QStringList Document::wouldLose(const QString &path) const
{
    QStringList lost;
    if (!m_losses.isEmpty() && sameFile(m_lossySource, path))
        lost += m_losses;
    if (layeredKindForSaving(path) == LayeredKind::Ora) {
        QStringList flattened;
        lost += formats::oraCannotKeep(formats::withoutTree(toLayered(), &flattened));
        lost += flattened;
    }
    return lost;
}

// With Losses::Refuse, any expected loss throws before anything is written. If the write fails,
// the exception leaves the path, the modified flag and the clean depth as they were.
void Document::saveAs(const QString &path, Losses losses)
{
    const QStringList lost = wouldLose(path);
    if (!lost.isEmpty() && losses == Losses::Refuse)
        throw Error(LossRefused,
                    QStringLiteral("Saving to %1 would lose: %2 Nothing was saved.")
                        .arg(QFileInfo(path).fileName(), lost.join(QLatin1Char(' '))));
    // Decided before writing: once replaced, the file is no longer the one the losses came from.
    const bool overSource = sameFile(m_lossySource, path);
    const LayeredKind kind = layeredKindForSaving(path);
    if (kind != LayeredKind::None)
        checkSaveTarget(path);
    guarded(QStringLiteral("Save"), [&] {
        switch (kind) {
        case LayeredKind::Psd:
        case LayeredKind::Psb: {
            // The document's profile goes with it (a file's own one is carried as it was).
            formats::LayeredImage image = toLayered();
            // An empty profile is written as the sRGB bytes, so a Photoshop file always carries a
            // profile resource.
            image.resources
                = withPsdProfile(image.resources, m_profile.isEmpty() ? srgbProfile() : m_profile);
            formats::writePsd(image, path,
                              kind == LayeredKind::Psd ? formats::PsdVersion::Classic
                                                       : formats::PsdVersion::Large);
            break;
        }
        case LayeredKind::Ora: {
            // OpenRaster has no colour profile: its pixels are sRGB.
            formats::LayeredImage image = formats::withoutTree(toLayered());
            // Each layer with pixels is converted from the document's profile to sRGB, which the
            // empty target stands for. Layers without data are left alone.
            if (!m_profile.isEmpty()) {
                for (formats::Layer &layer : image.layers) {
                    if (!layer.data || layer.width < 1 || layer.height < 1)
                        continue;
                    const Raster srgb
                        = convertProfile(Raster::wrap(layer.width, layer.height, layer.channels,
                                                      layer.data, layer.owner),
                                         m_profile, {});
                    layer.data = srgb.data();
                    layer.owner = srgb.owner();
                }
            }
            formats::writeOra(image, path);
            break;
        }
        case LayeredKind::None: {
            vips::VImage image = composite();
            // An opaque document is saved as three-band RGB. Otherwise the alpha band is kept.
            if (isOpaque())
                image = image.extract_band(0, vips::VImage::option()->set("n", 3));
            // A fresh image is made so that attaching the profile does not change the composite
            // image's metadata.
            image = image.copy();
            attachProfile(image, m_profile);
            savePicture(image, path);
            break;
        }
        }
    });
    if (overSource) {
        // The file now holds exactly this document: nothing is left to lose.
        m_losses.clear();
        m_lossySource.clear();
    }
    // The path is stored as absolute, so later sameFile checks and names do not depend on the
    // working directory.
    m_path = QFileInfo(path).absoluteFilePath();
    m_name = QFileInfo(path).fileName();
    m_modified = false;
    // The current undo depth now counts as clean, which is the reference point for this save.
    m_cleanDepth = int(m_undo.size());
}

} // namespace lq::canvas
