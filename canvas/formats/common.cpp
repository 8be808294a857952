/*
 * Shared helpers for the file formats: pixel buffers come from the process-wide pixel store, and a
 * Budget counts bytes against a limit. Rows are packed and unpacked with the signed-header
 * run-length scheme; the packer's scanner compares eight positions at a time. Before a save,
 * checkWritable validates the document. readFile hands a whole file to a format's parser.
 * rethrowAsError, called from a catch block, turns the parsers' internal exceptions into
 * user-facing Error values.
 */
#include "internal.h"

#include "core/error.h"
#include "fileio.h"
#include "pixelstore.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <bit>
#include <new>

#include <unistd.h>

namespace lq::formats::detail {

std::shared_ptr<uint8_t[]> allocatePixels(size_t bytes)
{
    return PixelStore::instance().allocate(bytes);
}

size_t defaultMemoryBudget()
{
    // The store's capacity is a 64-bit count; clamping it to SIZE_MAX keeps the cast from wrapping
    // where size_t is 32 bits.
    return size_t(std::min<uint64_t>(PixelStore::instance().capacity(), SIZE_MAX));
}

void Budget::take(uint64_t bytes)
{
    // The comparison is made in 64 bits before the size_t cast, so the cast below cannot truncate;
    // the thrown figure is the total the reader would have needed.
    if (bytes > m_left)
        throw NoMemory{m_taken + bytes};
    m_left -= size_t(bytes);
    m_taken += bytes;
}

namespace {

uint64_t load64(const uint8_t *p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Where in [from, end) the first three equal bytes start (end when nowhere); reads up to
// two bytes past end, which the caller guarantees exist. Photo rows are nearly all
// literals, so this scan is most of the encoder's time: eight positions a step.
size_t findTriple(const uint8_t *row, size_t from, size_t end)
{
    size_t i = from;
    // A little-endian load puts row[i] in the lowest byte, so the lowest zero byte found below
    // maps straight to the first matching position.
    if constexpr (std::endian::native == std::endian::little) {
        constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
        for (; i + 8 <= end; i += 8) {
            const uint64_t a = load64(row + i);
            // Byte j of `differ` is zero exactly when row[i+j], row[i+j+1] and row[i+j+2] are
            // equal; the last load reads up to row[i+9], at most end+1.
            const uint64_t differ = (a ^ load64(row + i + 1)) | (a ^ load64(row + i + 2));
            // The lowest zero byte of `differ` is found exactly (borrows only spoil higher ones).
            const uint64_t zero = (differ - ones) & ~differ & highs;
            if (zero)
                return i + size_t(std::countr_zero(zero) / 8);
        }
    }
    for (; i < end; ++i)
        if (row[i] == row[i + 1] && row[i] == row[i + 2])
            return i;
    return end;
}

// How many bytes from row[i] on equal it, at most `most`.
size_t runLength(const uint8_t *row, size_t i, size_t most)
{
    const uint8_t v = row[i];
    size_t run = 1;
    if (most >= 8) {
        // Multiplying by 0x01…01 copies v into all eight bytes, so one 64-bit compare checks eight
        // following bytes; run + 8 <= most keeps those reads inside the row.
        const uint64_t pattern = 0x0101010101010101ull * v;
        while (run + 8 <= most && load64(row + i + run) == pattern)
            run += 8;
    }
    while (run < most && row[i + run] == v)
        ++run;
    return run;
}

} // namespace

size_t packBitsEncode(const uint8_t *row, size_t n, uint8_t *out)
{
    uint8_t *o = out;
    size_t i = 0;
    while (i < n) {
        // A repeat header holds 2 to 128 copies, so runs are capped at 128: run 128 writes 129
        // (-127 signed), run 3 writes 254 (-2), and the decoder's 1 - header gives back 128 and 3.
        const size_t run = runLength(row, i, std::min<size_t>(128, n - i));
        if (run >= 3) {
            *o++ = uint8_t(257 - run); // -(run - 1) as a signed byte
            *o++ = row[i];
            i += run;
            continue;
        }
        // A literal stretch, ended by the start of a run of three or by 128 bytes.
        const size_t limit = std::min(n, i + 128);
        // Stopping the scan at n - 2 keeps findTriple's reads of row[i+1] and row[i+2] inside the
        // row; rows shorter than two bytes skip the scan.
        const size_t end = n >= 2 ? std::min(limit, n - 2) : 0;
        // The search starts at i + 1 because the run at i was already found to be shorter than
        // three.
        const size_t stop = i + 1 < end ? findTriple(row, i + 1, end) : end;
        // With no triple before `end`, the literal runs to `limit`, taking the row's last two
        // bytes too. Example: n = 1 gives end = 0 and stop = 0, so one literal byte with header 0
        // is written.
        const size_t literalEnd = stop < end ? stop : limit;
        const size_t count = literalEnd - i;
        *o++ = uint8_t(count - 1);
        std::memcpy(o, row + i, count);
        o += count;
        i = literalEnd;
    }
    return size_t(o - out);
}

void packBitsEncode(std::span<const uint8_t> row, std::vector<uint8_t> &out)
{
    const size_t at = out.size();
    // Grows the vector to the worst case first, then shrinks it to what was written; bytes already
    // in `out` are kept before the new row.
    out.resize(at + packBitsBound(row.size()));
    out.resize(at + packBitsEncode(row.data(), row.size(), out.data() + at));
}

void packBitsDecode(std::span<const uint8_t> in, std::span<uint8_t> out)
{
    size_t i = 0, o = 0;
    // Decoding ends when the output row is full; any input left over is not read.
    while (o < out.size()) {
        if (i >= in.size())
            throw Damaged{QStringLiteral("a compressed row is too short")};
        // The header byte is signed: 0 to 127 copy n + 1 bytes, -127 to -1 repeat one.
        const int header = in[i] < 128 ? int(in[i]) : int(in[i]) - 256;
        // For a header of -128, nothing is written, and decoding moves on to the next byte.
        ++i;
        if (header >= 0) {
            const size_t count = size_t(header) + 1;
            if (i + count > in.size() || o + count > out.size())
                throw Damaged{QStringLiteral("a compressed row does not fit its size")};
            std::memcpy(out.data() + o, in.data() + i, count);
            i += count;
            o += count;
        } else if (header != -128) {
            // Example: header -2 gives count 3, one input byte written three times.
            const size_t count = size_t(1 - header);
            if (i >= in.size() || o + count > out.size())
                throw Damaged{QStringLiteral("a compressed row does not fit its size")};
            std::memset(out.data() + o, in[i++], count);
            o += count;
        }
    }
}

void checkWritable(const LayeredImage &image)
{
    auto refuse = [](const QString &why) {
        throw Error(ErrorNumber::InvalidCall,
                    QStringLiteral("Cannot save the document: %1.").arg(why));
    };
    if (image.width < 1 || image.height < 1 || image.width > MaxSide || image.height > MaxSide)
        refuse(QStringLiteral("its size of %1 x %2 pixels is outside 1 to %3")
                   .arg(image.width)
                   .arg(image.height)
                   .arg(MaxSide));
    if (image.layers.size() > size_t(MaxLayers))
        refuse(QStringLiteral("it has %1 layers, and a layered file holds at most %2")
                   .arg(image.layers.size())
                   .arg(MaxLayers));
    for (const Layer &layer : image.layers) {
        if (layer.width < 0 || layer.height < 0 || layer.width > MaxSide || layer.height > MaxSide)
            refuse(QStringLiteral("the layer \u201c%1\u201d has a size of %2 x %3 pixels")
                       .arg(layer.name)
                       .arg(layer.width)
                       .arg(layer.height));
        if (layer.channels != 3 && layer.channels != 4)
            refuse(QStringLiteral("the layer \u201c%1\u201d has %2 channels")
                       .arg(layer.name)
                       .arg(layer.channels));
        // A layer of zero width or height may have null data; only a layer with pixels must have
        // them.
        if (layer.width > 0 && layer.height > 0 && !layer.data)
            refuse(QStringLiteral("the layer \u201c%1\u201d has no pixels").arg(layer.name));
        if (layer.blendMode.size() != 4)
            refuse(QStringLiteral("the layer \u201c%1\u201d has an unknown blend mode")
                       .arg(layer.name));
        // Positions must leave the layer's edges representable as 32-bit numbers.
        if (qAbs(qint64(layer.left)) > (qint64(1) << 30)
            || qAbs(qint64(layer.top)) > (qint64(1) << 30))
            refuse(QStringLiteral("the layer \u201c%1\u201d lies too far off the canvas")
                       .arg(layer.name));
    }
}

QString displayName(const QString &path)
{
    return QFileInfo(path).fileName();
}

LayeredImage readFile(const QString &path,
                      LayeredImage (*readData)(const uint8_t *, size_t, const QString &, size_t))
{
    const InputFile file(path);
    const std::shared_ptr<uint8_t[]> bytes = file.readAll();
    // The parser's memory limit is the whole capacity of the pixel store, as defaultMemoryBudget
    // reports it.
    return readData(bytes.get(), size_t(file.size()), file.name(), defaultMemoryBudget());
}

void rethrowAsError(const QString &name, const QString &kind)
{
    try {
        // The bare throw rethrows the exception being handled, so this must run inside a catch
        // block; exceptions of any type not matched below leave unchanged.
        throw;
    } catch (const Damaged &d) {
        throw Error(BadFileFormat,
                    QStringLiteral("\u201c%1\u201d cannot be opened: the %2 is damaged (%3).")
                        .arg(name, kind, d.why));
    } catch (const Refused &r) {
        throw Error(BadFileFormat,
                    QStringLiteral("\u201c%1\u201d cannot be opened: %2.").arg(name, r.why));
    } catch (const NoMemory &m) {
        throw Error(ErrorNumber::OutOfMemory,
                    QStringLiteral("Not enough memory to open \u201c%1\u201d (it needs %2 MB).")
                        .arg(name)
                        .arg(double(m.bytes) / (1 << 20), 0, 'f', 0));
    } catch (const std::bad_alloc &) {
        throw Error(ErrorNumber::OutOfMemory,
                    QStringLiteral("Not enough memory to open \u201c%1\u201d.").arg(name));
    } catch (const Error &e) {
        // The pixel store's refusal, which does not know the file.
        if (e.number() != ErrorNumber::OutOfMemory)
            throw;
        throw Error(ErrorNumber::OutOfMemory,
                    QStringLiteral("Not enough memory to open \u201c%1\u201d: %2")
                        .arg(name, e.description()));
    }
}

} // namespace lq::formats::detail

namespace lq::formats {

Layer makeLayer(const QString &name, int left, int top, int width, int height, int channels,
                const uint8_t *pixels)
{
    Layer layer;
    layer.name = name;
    layer.left = left;
    layer.top = top;
    layer.width = width;
    layer.height = height;
    layer.channels = channels;
    const size_t bytes = size_t(width) * size_t(height) * size_t(channels);
    auto buffer = detail::allocatePixels(bytes);
    // With null pixels or zero size no copy is made, and the buffer keeps whatever the allocator
    // gave it.
    if (bytes && pixels)
        std::memcpy(buffer.get(), pixels, bytes);
    // `data` points into the buffer that `owner` keeps alive, so a layer's pixels live as long as
    // any copy of its owner.
    layer.data = buffer.get();
    layer.owner = std::move(buffer);
    return layer;
}

} // namespace lq::formats
