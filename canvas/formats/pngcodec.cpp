// libvips first: glib's headers use a name ("signals") that Qt's define as a keyword.
#include <vips/vips8>

#include "fileio.h"
#include "pixelstore.h"
#include "pngcodec.h"

#include "core/error.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <memory>
#include <mutex>

namespace lq::formats::detail {

using vips::VImage;

namespace {
// vips calls this with the blob's data and the blob itself, whose client holds the bytes.
int releaseBytes(void *, void *area)
{
    delete static_cast<std::shared_ptr<uint8_t[]> *>(VIPS_AREA(area)->client);
    return 0;
}
} // namespace

void ensureVips()
{
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        ready = vips_init("layerquill") == 0;
        lq::formats::restrictVipsLoaders();
    });
    if (!ready)
        throw Error(ErrorNumber::CantCreateObject,
                    QStringLiteral("The image library could not be started."));
}

namespace {

void putChunk(QByteArray &png, const char type[4], const uint8_t *data, size_t size)
{
    const uint8_t length[4]
        = {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)};
    png.append(reinterpret_cast<const char *>(length), 4);
    png.append(type, 4);
    png.append(reinterpret_cast<const char *>(data), qsizetype(size));
    uint32_t crc = crc32_gzip_refl(0, reinterpret_cast<const unsigned char *>(type), 4);
    if (size > 0)
        crc = crc32_gzip_refl(crc, data, size);
    const uint8_t sum[4]
        = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
    png.append(reinterpret_cast<const char *>(sum), 4);
}

} // namespace

QByteArray encodePng(const uint8_t *pixels, int width, int height, int channels)
{
    // Every row with the Sub filter, deflated by ISA-L at level 2: on photos about four times
    // as fast as zlib's fastest run-length setting and a third smaller (level 1 is no faster
    // and larger). Rows are filtered a batch at a time, so memory holds only the compressed
    // picture and one batch.
    auto stream = std::make_unique<isal_zstream>();
    isal_deflate_init(stream.get());
    std::vector<uint8_t> levelBuffer(ISAL_DEF_LVL2_DEFAULT);
    stream->level = 2;
    stream->level_buf = levelBuffer.data();
    stream->level_buf_size = uint32_t(levelBuffer.size());
    stream->gzip_flag = IGZIP_ZLIB;
    stream->flush = NO_FLUSH;

    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    const uint8_t header[13] = {uint8_t(width >> 24),
                                uint8_t(width >> 16),
                                uint8_t(width >> 8),
                                uint8_t(width),
                                uint8_t(height >> 24),
                                uint8_t(height >> 16),
                                uint8_t(height >> 8),
                                uint8_t(height),
                                8,
                                uint8_t(channels == 4 ? 6 : 2),
                                0,
                                0,
                                0};
    putChunk(png, "IHDR", header, sizeof header);

    // ISA-L is fastest given large inputs: a batch is the rows that fill about a megabyte.
    const size_t rowBytes = size_t(width) * size_t(channels);
    const size_t batchRows = std::max<size_t>(1, (size_t(1) << 20) / (rowBytes + 1));
    std::vector<uint8_t> batch((rowBytes + 1) * std::min<size_t>(batchRows, size_t(height)));
    std::vector<uint8_t> out(size_t(1) << 20);
    auto fail = [] {
        throw Error(ErrorNumber::PathFileAccess,
                    QStringLiteral("A layer could not be encoded as PNG."));
    };
    auto compress = [&](uint8_t *in, size_t size, bool last) {
        stream->next_in = in;
        stream->avail_in = uint32_t(size);
        stream->end_of_stream = last ? 1 : 0;
        for (;;) {
            const uint32_t before = stream->avail_in;
            const auto state = stream->internal_state.state;
            stream->next_out = out.data();
            stream->avail_out = uint32_t(out.size());
            if (isal_deflate(stream.get()) != COMP_OK)
                fail();
            const size_t made = out.size() - stream->avail_out;
            if (made > 0)
                putChunk(png, "IDAT", out.data(), made);
            if (last ? stream->internal_state.state == ZSTATE_END
                     : stream->avail_in == 0 && stream->avail_out > 0)
                return;
            if (made == 0 && stream->avail_in == before && stream->internal_state.state == state)
                fail(); // no progress: never spin
        }
    };
    for (int y = 0; y < height;) {
        const int rows = int(std::min<size_t>(batchRows, size_t(height - y)));
        uint8_t *row = batch.data();
        for (int r = 0; r < rows; ++r, ++y, row += rowBytes + 1) {
            const uint8_t *in = pixels + rowBytes * size_t(y);
            row[0] = 1; // Sub: each byte less the same channel of the pixel to its left
            std::memcpy(row + 1, in, size_t(channels));
            for (size_t i = size_t(channels); i < rowBytes; ++i)
                row[i + 1] = uint8_t(in[i] - in[i - size_t(channels)]);
        }
        compress(batch.data(), size_t(row - batch.data()), y == height);
    }
    if (height == 0)
        compress(batch.data(), 0, true);
    putChunk(png, "IEND", nullptr, 0);
    return png;
}

DecodedPng decodePng(std::shared_ptr<uint8_t[]> png, size_t size, Budget &budget)
{
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (size < 8 || std::memcmp(png.get(), signature, 8) != 0)
        throw Damaged{QStringLiteral("a layer is not a PNG picture")};
    ensureVips();
    // The blob owns the bytes, so nothing libvips keeps (its operation cache) can outlive them.
    void *bytes = png.get();
    VipsBlob *blob = vips_blob_new(releaseBytes, bytes, size);
    VIPS_AREA(blob)->client = new std::shared_ptr<uint8_t[]>(std::move(png));
    try {
        VImage image = VImage::pngload_buffer(blob,
                                              VImage::option()
                                                  ->set("access", VIPS_ACCESS_SEQUENTIAL)
                                                  ->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
        vips_area_unref(VIPS_AREA(blob));
        blob = nullptr;
        if (image.width() > MaxSide || image.height() > MaxSide)
            throw Refused{QStringLiteral("a layer of %1 x %2 pixels is larger than %3 x %3")
                              .arg(image.width())
                              .arg(image.height())
                              .arg(MaxSide)};
        DecodedPng out;
        out.deeper = image.format() != VIPS_FORMAT_UCHAR;
        if (out.deeper || (image.interpretation() != VIPS_INTERPRETATION_sRGB && image.bands() < 3))
            image = image.colourspace(VIPS_INTERPRETATION_sRGB);
        if (image.format() != VIPS_FORMAT_UCHAR)
            image = image.cast(VIPS_FORMAT_UCHAR);
        if (image.bands() > 4)
            image = image.extract_band(0, VImage::option()->set("n", 4));
        if (image.bands() < 3)
            throw Damaged{QStringLiteral("a layer has %1 colour channels").arg(image.bands())};
        out.width = image.width();
        out.height = image.height();
        out.channels = image.bands();
        budget.take(uint64_t(out.width) * uint64_t(out.height) * uint64_t(out.channels));
        std::shared_ptr<uint8_t[]> pixels = writeToStore(image.get_image());
        out.data = pixels.get();
        out.owner = std::move(pixels);
        return out;
    } catch (const vips::VError &e) {
        if (blob)
            vips_area_unref(VIPS_AREA(blob));
        vips_error_clear();
        throw Damaged{QStringLiteral("a layer picture cannot be decoded: %1")
                          .arg(QString::fromUtf8(e.what()).trimmed())};
    } catch (...) {
        if (blob)
            vips_area_unref(VIPS_AREA(blob));
        throw;
    }
}

} // namespace lq::formats::detail

namespace lq::formats {

void restrictVipsLoaders()
{
    // Files from outside reach only the loaders we name, and of those only ones vips trusts
    // with hostile input; loaders of non-pictures (text as a matrix, raw bytes) never run.
    vips_block_untrusted_set(TRUE);
    for (const char *name : {"VipsForeignLoadCsv", "VipsForeignLoadMatrix", "VipsForeignLoadRaw",
                             "VipsForeignLoadVips"})
        vips_operation_block_set(name, TRUE);
}

} // namespace lq::formats
