#pragma once
// Pieces shared by the readers and writers of this folder; not for use outside it.

#include "layered.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace lq::formats::detail {

// Thrown while parsing when a file contradicts itself; the reader's entry point turns it
// into an lq::Error naming the file.
struct Damaged
{
    QString why;
};

// Thrown while parsing for a file that is sound but holds what we will not open.
struct Refused
{
    QString why;
};

// A bounds-checked big-endian reader over bytes in memory. Every read past the end throws
// Damaged, so a lying length can never reach memory it does not own.
class Cursor
{
public:
    Cursor(const uint8_t *begin, size_t size)
        : m_begin(begin)
        , m_pos(begin)
        , m_end(begin + size)
    {
    }

    size_t remaining() const { return size_t(m_end - m_pos); }
    size_t offset() const { return size_t(m_pos - m_begin); }
    bool atEnd() const { return m_pos == m_end; }

    void need(size_t n) const
    {
        if (n > remaining())
            throw Damaged{QStringLiteral("it ends too early")};
    }
    const uint8_t *take(size_t n)
    {
        need(n);
        const uint8_t *p = m_pos;
        m_pos += n;
        return p;
    }
    void skip(size_t n) { take(n); }
    // The next n bytes as a cursor of their own; this one moves past them.
    Cursor sub(size_t n) { return Cursor(take(n), n); }
    const uint8_t *here() const { return m_pos; }

    uint8_t u8() { return *take(1); }
    uint16_t u16()
    {
        const uint8_t *p = take(2);
        return uint16_t(p[0] << 8 | p[1]);
    }
    int16_t i16() { return int16_t(u16()); }
    uint32_t u32()
    {
        const uint8_t *p = take(4);
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }
    int32_t i32() { return int32_t(u32()); }
    uint64_t u64()
    {
        const uint64_t high = u32();
        return high << 32 | u32();
    }
    QByteArray bytes(size_t n)
    {
        const uint8_t *p = take(n);
        return QByteArray(reinterpret_cast<const char *>(p), qsizetype(n));
    }

private:
    const uint8_t *m_begin;
    const uint8_t *m_pos;
    const uint8_t *m_end;
};

// Whether a tagged block with this key has an 8-byte length in a large document (the
// blocks that can hold pixels or files).
bool psbWideBlock(uint32_t key);
inline bool psbWideBlock(const QByteArray &key)
{
    return key.size() == 4
        && psbWideBlock(uint32_t(uint8_t(key[0])) << 24 | uint32_t(uint8_t(key[1])) << 16
                        | uint32_t(uint8_t(key[2])) << 8 | uint8_t(key[3]));
}

// Pixel memory for one layer, from the pixel store; throws lq::Error (out of memory) instead
// of std::bad_alloc.
std::shared_ptr<uint8_t[]> allocatePixels(size_t bytes);

// The most pixel memory one read may take, all layers together: a document that would
// need more is refused with a clear message instead of exhausting the machine. What the
// pixel store can still hold: the rest of its memory budget and the spill folder's free space.
size_t defaultMemoryBudget();

// Thrown while parsing when what the file declares is more than memory can hold; `bytes` is
// what the read would need in all.
struct NoMemory
{
    uint64_t bytes;
};

class Budget
{
public:
    explicit Budget(size_t bytes)
        : m_left(bytes)
    {
    }
    // Throws NoMemory when `bytes` more would go past the budget.
    void take(uint64_t bytes);

private:
    size_t m_left;
    uint64_t m_taken = 0;
};

// PackBits, as Photoshop uses it: each row compressed on its own.
// Appends the compressed form of `row` to `out`.
void packBitsEncode(std::span<const uint8_t> row, std::vector<uint8_t> &out);
// The most bytes n bytes can take compressed: a header for every 128 literals.
constexpr size_t packBitsBound(size_t n)
{
    return n + (n + 127) / 128;
}
// Compresses n bytes of row into out, which has room for packBitsBound(n); returns the size.
size_t packBitsEncode(const uint8_t *row, size_t n, uint8_t *out);
// Unpacks `in` into exactly out.size() bytes; throws Damaged when `in` is short or too long.
void packBitsDecode(std::span<const uint8_t> in, std::span<uint8_t> out);

// compositeRows without its shortcut for rows a layer covers: every visible layer is blended
// in turn. The reference the shortcut must agree with byte for byte.
void compositeEveryLayer(const LayeredImage &image, int firstRow, int rowCount, uint8_t *out,
                         Backdrop backdrop);

// What an adjustment or fill layer does to the colours beneath it, read from its settings.
struct Adjustment
{
    enum class Type { Tables, Threshold, Mixer, Colour, Solid, Paint } type = Type::Tables;
    uint8_t tables[3][256]; // Tables: each channel through its own table
    float levels[3][256];   // Tables: the same as 0..1, for the compositor
    int level = 128;        // Threshold: white from this luma on, black below
    float mix[3][4] = {};   // Mixer: each output from red, green, blue and a constant
    float colour[3] = {};   // Solid: the fill's colour
    // Colour: what the channels do together (hue/saturation, colour balance, ...).
    std::function<void(const float in[3], float out[3])> map;
    // Paint: a fill's straight colour and coverage (0..1) at the centre of canvas pixel (x, y).
    std::function<void(int x, int y, float rgba[4])> paint;
    // Straight colours, 0..1.
    void apply(const float in[3], float out[3]) const;
};
// The adjustment a layer draws; nullptr for other layers and for the kinds of adjustment,
// fill or settings not drawn (differences() names those). Fills span image's canvas; patterns
// come from its pattern blocks.
std::unique_ptr<Adjustment> adjustmentOf(const Layer &layer, const LayeredImage &image);

// A colour overlay effect: the layer's own colours blended toward one colour, its shape kept.
struct ColourOverlay
{
    float colour[3] = {};
    QByteArray blendMode = "norm"; // our four-letter key
    float opacity = 1;
};

// A gradient overlay effect: the layer's own colours blended toward a gradient, its shape
// kept.
struct GradientOverlay
{
    // Straight colour and opacity (0..1) at the centre of canvas pixel (x, y).
    std::function<void(int x, int y, float rgba[4])> paint;
    QByteArray blendMode = "norm"; // our four-letter key
    float opacity = 1;
};

// A shadow, glow or stroke: one colour laid through a coverage made from the layer's alpha.
// In the order they stack: beneath the layer, then over it.
struct ShapeEffect
{
    enum class Kind { Shadow, OuterGlow, InnerShadow, InnerGlow, Stroke } kind = Kind::Shadow;
    float colour[3] = {};
    QByteArray blendMode = "norm"; // our four-letter key
    float opacity = 1;
    int dx = 0, dy = 0; // shadows: where they fall from the layer
    double sigma = 0;   // shadows and glows: the Gaussian blur of their edge
    int size = 0;       // Stroke: its width in pixels
    enum class Position { Outside, Inside, Centre } position = Position::Outside; // Stroke
};

// How a layer's effects are drawn. `drawn` when every effect the layer shows is drawn;
// `overlay` and `gradient` hold its overlays when it has them, `shapes` its shadows, glows
// and strokes.
struct LayerEffects
{
    bool drawn = true;
    bool hasOverlay = false;
    ColourOverlay overlay;
    bool hasGradient = false;
    GradientOverlay gradient;
    std::vector<ShapeEffect> shapes;
};
// The document's global light angle (its image resource) serves effects that use it.
LayerEffects effectsOf(const Layer &layer, const LayeredImage &image);

// Checks the model before a writer touches the disk: a canvas and layers of at most MaxSide
// a side, at most MaxLayers layers, pixels and a blend key for each; throws lq::Error
// (invalid call). A format with tighter limits checks those on its own.
void checkWritable(const LayeredImage &image);

// The most bytes the layer and mask section of a Photoshop document of this version can
// take, its own length field left out: every record exactly, every channel at PackBits'
// worst case. What the writer compares with the section's length field before writing.
uint64_t psdLayerSectionBound(const LayeredImage &image, PsdVersion version,
                              const QString &path = {});

// Entry points over bytes already in memory (the fuzz targets use them). `name` is only
// used in error texts.
LayeredImage readPsdData(const uint8_t *data, size_t size, const QString &name,
                         size_t budget = defaultMemoryBudget());
LayeredImage readOraData(const uint8_t *data, size_t size, const QString &name,
                         size_t budget = defaultMemoryBudget());

// Turns Damaged, Refused, NoMemory and std::bad_alloc from a reader into lq::Error naming the
// file; call in a catch.
[[noreturn]] void rethrowAsError(const QString &name, const QString &kind);

QString displayName(const QString &path);

// Reads the file at path into a buffer of our own (never mapped: a file truncated meanwhile
// must fail this read, not fault) and hands its bytes to readData; missing, unreadable, empty
// and non-regular files are refused first.
LayeredImage readFile(const QString &path,
                      LayeredImage (*readData)(const uint8_t *, size_t, const QString &, size_t));

} // namespace lq::formats::detail
