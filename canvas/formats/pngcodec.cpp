// libvips first: glib's headers use a name ("signals") that Qt's define as a keyword.
#include <vips/vips8>

#include "fileio.h"
#include "pixelstore.h"
#include "pngcodec.h"

#include "core/error.h"

#include <cstring>
#include <vector>

#include <memory>
#include <mutex>
#include <zlib.h>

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
    uLong crc = crc32(0, reinterpret_cast<const Bytef *>(type), 4);
    // Chunks here are far below crc32's 4 GB; with no data it would start over.
    if (size > 0)
        crc = crc32(crc, data, uInt(size));
    const uint8_t sum[4]
        = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
    png.append(reinterpret_cast<const char *>(sum), 4);
}

} // namespace

QByteArray encodePng(const uint8_t *pixels, int width, int height, int channels)
{
    // Every row with the Sub filter and deflate's run-length strategy at its fastest level:
    // as fast as anything we measured on photos and smaller than the adaptive filters at
    // level 1, streamed row by row, so memory holds only the compressed picture.
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, 15, 8, Z_RLE) != Z_OK)
        throw Error(ErrorNumber::OutOfMemory,
                    QStringLiteral("A layer could not be encoded as PNG: not enough memory."));
    const std::unique_ptr<z_stream, int (*)(z_stream *)> stream(&z, deflateEnd);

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

    const size_t rowBytes = size_t(width) * size_t(channels);
    std::vector<uint8_t> row(rowBytes + 1);
    std::vector<uint8_t> out(1 << 18);
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    auto drain = [&](bool all) {
        if (z.avail_out == 0 || (all && z.avail_out < out.size())) {
            putChunk(png, "IDAT", out.data(), out.size() - z.avail_out);
            z.next_out = out.data();
            z.avail_out = uInt(out.size());
        }
    };
    for (int y = 0; y < height; ++y) {
        const uint8_t *in = pixels + rowBytes * size_t(y);
        row[0] = 1; // Sub: each byte less the same channel of the pixel to its left
        std::memcpy(row.data() + 1, in, size_t(channels));
        for (size_t i = size_t(channels); i < rowBytes; ++i)
            row[i + 1] = uint8_t(in[i] - in[i - size_t(channels)]);
        z.next_in = row.data();
        z.avail_in = uInt(row.size());
        while (z.avail_in > 0) {
            if (deflate(&z, Z_NO_FLUSH) == Z_STREAM_ERROR)
                throw Error(ErrorNumber::PathFileAccess,
                            QStringLiteral("A layer could not be encoded as PNG."));
            drain(false);
        }
    }
    for (int result = Z_OK; result != Z_STREAM_END;) {
        result = deflate(&z, Z_FINISH);
        if (result == Z_STREAM_ERROR)
            throw Error(ErrorNumber::PathFileAccess,
                        QStringLiteral("A layer could not be encoded as PNG."));
        drain(result == Z_STREAM_END);
    }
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
