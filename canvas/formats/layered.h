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

struct Layer
{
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
};

// The two Photoshop formats: the classic document (.psd: sides up to PsdMaxSide, 32-bit
// section lengths, so at most 4 GB of layer data) and the large document (.psb: sides up to
// MaxSide, 64-bit lengths). Both count layers in 16 bits.
enum class PsdVersion { Classic = 1, Large = 2 };

// Reads either version; the file's header says which.
LayeredImage readPsd(const QString &path);
// Refuses, before touching the disk, a document the version cannot hold, naming the formats
// that can.
void writePsd(const LayeredImage &image, const QString &path, PsdVersion version = PsdVersion::Classic);

LayeredImage readOra(const QString &path);
void writeOra(const LayeredImage &image, const QString &path);

// What writeOra cannot store of this image (OpenRaster has no clipping, and knows fewer
// blend modes); empty when nothing would be lost. Ask before saving when it is not empty.
QStringList oraCannotKeep(const LayeredImage &image);

// A layer of its own pixels: a copy of `rgba`/`rgb` data with the given geometry.
Layer makeLayer(const QString &name, int left, int top, int width, int height, int channels,
                const uint8_t *pixels);

enum class Backdrop { Transparent, White };

// The visible picture: every visible layer blended in order with its opacity, blend mode
// and clipping, over a transparent or a white canvas. Straight RGBA, rows of width * 4.
// Fills `rowCount` canvas rows from `firstRow` into `out`.
void compositeRows(const LayeredImage &image, int firstRow, int rowCount, uint8_t *out,
                   Backdrop backdrop);
// The whole canvas as a QImage (Format_RGBA8888, straight alpha).
QImage composite(const LayeredImage &image, Backdrop backdrop);

} // namespace lq::formats
