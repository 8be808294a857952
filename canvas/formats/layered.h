#pragma once
// Layered picture files of our own making: Photoshop documents (.psd), their large-document
// variant (.psb) and OpenRaster (.ora), read into and written from one plain model,
// LayeredImage.
//
// Reading never crashes and never allocates without bound: every length and size in a file
// is checked against the file itself before memory is taken for it. Whatever a file holds
// that the model cannot keep is either named in LayeredImage::losses or, where keeping the
// rest would misrepresent the picture (CMYK, Lab, 32-bit data), the file is refused.
// Writing is atomic: the target is replaced only once the new file is complete, and every
// length, offset and count a file keeps in a field of fixed width is checked to fit before
// the first byte is written; a document the format cannot hold is refused, never truncated.
// Every failure throws lq::Error with a description fit to show the user.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <vector>

class QImage;

namespace lq::formats {

// The largest width or height a document may have (what the large-document Photoshop
// format can hold); memory and disk set the practical limit long before.
constexpr int MaxSide = 300000;
// The largest width or height a classic Photoshop document can hold.
constexpr int PsdMaxSide = 30000;
// The most layers one document may hold (a Photoshop layer count is 16-bit signed).
constexpr int MaxLayers = 32767;
// lq::Error number for a file that is not of the expected kind, is damaged, or holds what we
// refuse to open.
constexpr int BadFileFormat = 321;

// What a layer is. Only pixel layers and groups are edited; the others keep their stored
// pixels for display and everything else of their record as the file had it.
enum class LayerKind { Pixel, Group, Text, Fill, Adjustment, SmartObject, Shape };
// The name D-Bus clients see: "pixel", "group", "text", "fill", "adjustment", "smart-object",
// "shape".
QString kindName(LayerKind kind);

// A raster layer mask: 8-bit coverage over a rectangle of the canvas, the default colour
// everywhere else.
struct Mask
{
    bool present = false;
    int left = 0, top = 0, width = 0, height = 0;
    uint8_t defaultColour = 0;
    // As Photoshop stores them: 0x01 position relative to the layer, 0x02 disabled,
    // 0x08 rendered from vector data, 0x10 parameters follow.
    uint8_t flags = 0;
    // The density and feather parameters as stored (their flag byte first); empty when none.
    QByteArray parameters;
    const uint8_t *data = nullptr; // width * height bytes; nullptr when the mask has no pixels
    std::shared_ptr<const void> owner;

    bool disabled() const { return flags & 0x02; }
    // 0..255: how much of the mask applies (255 when the file gives no density).
    uint8_t density() const;
    // The feather radius in pixels (0 when none).
    double feather() const;
    // 0..255 at canvas pixel (x, y), density included; 255 when absent or disabled.
    uint8_t valueAt(int64_t x, int64_t y) const;
    // The stored value at canvas pixel (x, y), the default colour outside the mask's pixels.
    uint8_t coverageAt(int64_t x, int64_t y) const
    {
        const int64_t mx = x - left, my = y - top;
        return data && mx >= 0 && my >= 0 && mx < width && my < height
            ? data[size_t(my) * size_t(width) + size_t(mx)]
            : defaultColour;
    }
};

// A tagged block of a layer record or of the layer section, kept as the file had it.
struct TaggedBlock
{
    QByteArray signature; // "8BIM", or "8B64" in a large document
    QByteArray key;
    QByteArray data;
};

// What a layer record holds that we do not interpret, written back unchanged.
struct Carried
{
    uint8_t flags = 0; // the record's flags byte
    // A group's blend key as its record had it; the group's own is in its section block.
    QByteArray recordBlendMode;
    QByteArray blendingRanges;
    std::vector<TaggedBlock> blocks;
    bool has(const char *key) const;
};

struct Layer
{
    LayerKind kind = LayerKind::Pixel;
    // The index in LayeredImage::layers of the group holding this layer; -1 at the top.
    // A group comes after (above) all of its members, so the list stays in stacking order.
    int parent = -1;
    // A group shown unfolded.
    bool open = false;
    QString name;
    // Position and size in canvas pixels; a layer may lie partly or wholly off the canvas.
    int left = 0, top = 0, width = 0, height = 0;
    // 3: RGB, 4: RGBA with straight (not premultiplied) alpha; 8 bits a sample,
    // rows of width * channels bytes with no padding.
    int channels = 4;
    const uint8_t *data = nullptr;
    // Keeps data alive; whoever holds a copy of the Layer shares the pixels.
    std::shared_ptr<const void> owner;
    uint8_t opacity = 255;
    bool visible = true;
    // Clipped to the nearest unclipped layer below it.
    bool clipping = false;
    // Photoshop's four-letter blend key: "norm", "mul ", "scrn", ...
    QByteArray blendMode = "norm";
    // Opacity of the layer's own pixels apart from its effects.
    uint8_t fillOpacity = 255;
    // The user mask, and where a layer has a vector mask too, the mask drawn from its
    // vector data in `mask` and the user mask in `realMask`.
    Mask mask;
    Mask realMask;
    std::shared_ptr<const Carried> carried; // nullptr for a layer of our own
};

struct LayeredImage
{
    int width = 0, height = 0;
    // Pixels per inch.
    double resolution = 72;
    // Bottom first.
    std::vector<Layer> layers;
    // Human-readable sentences, one per thing the file held that could not be kept.
    QStringList losses;
    // Kept from a Photoshop document and written back: its image resources (guides,
    // slices, ICC profile, XMP, ...; whole blocks, the resolution's apart), the
    // resolution's own block, the global layer mask and the global tagged blocks.
    QByteArray resources;
    QByteArray resolutionResource;
    QByteArray globalMask;
    std::vector<TaggedBlock> globalBlocks;
};

// What the document holds but the composite does not draw (adjustments, effects, ...),
// one sentence each: kept in the file, only shown without its effect.
QStringList differences(const LayeredImage &image);

// The image as a format without groups, masks or tagged blocks sees it: groups gone, their
// visibility and opacity given to their members, masks applied to the pixels, layers that
// draw nothing left out. `lost` gets what that loses, one sentence each.
LayeredImage withoutTree(const LayeredImage &image, QStringList *lost = nullptr);

// The two Photoshop formats: the classic document (.psd: sides up to PsdMaxSide, 32-bit
// section lengths, so at most 4 GB of layer data) and the large document (.psb: sides up to
// MaxSide, 64-bit lengths). Both count layers in 16 bits.
enum class PsdVersion { Classic = 1, Large = 2 };

// Reads either version; the file's header says which.
LayeredImage readPsd(const QString &path);
// Refuses, before touching the disk, a document the version cannot hold, naming the formats
// that can.
void writePsd(const LayeredImage &image, const QString &path,
              PsdVersion version = PsdVersion::Classic);

LayeredImage readOra(const QString &path);
void writeOra(const LayeredImage &image, const QString &path);

// What writeOra cannot store of this image (OpenRaster has no clipping, and knows fewer
// blend modes); empty when nothing would be lost. Ask before saving when it is not empty.
QStringList oraCannotKeep(const LayeredImage &image);

// A layer of its own pixels: a copy of `rgba`/`rgb` data with the given geometry.
Layer makeLayer(const QString &name, int left, int top, int width, int height, int channels,
                const uint8_t *pixels);

enum class Backdrop { Transparent, White };

// The visible picture: every visible layer blended in order with its opacity, blend mode,
// masks and clipping, groups composited as their kind asks, adjustment and solid fill layers
// and colour overlays drawn from their settings (what is not drawn, differences() names),
// over a transparent or a white canvas. Straight RGBA, rows of width * 4.
// Fills `rowCount` canvas rows from `firstRow` into `out`.
void compositeRows(const LayeredImage &image, int firstRow, int rowCount, uint8_t *out,
                   Backdrop backdrop);
// The whole canvas as a QImage (Format_RGBA8888, straight alpha).
QImage composite(const LayeredImage &image, Backdrop backdrop);

} // namespace lq::formats
