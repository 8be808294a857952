// libvips first: glib's headers use a name ("signals") that Qt's define as a keyword.
#include <vips/vips8>

#include "pngcodec.h"
#include "pixelstore.h"

#include "core/error.h"

#include <cstring>
#include <mutex>

namespace lq::formats::detail {

using vips::VImage;

namespace {
int freeBytes(void *data, void *)
{
    g_free(data);
    return 0;
}
} // namespace

void ensureVips()
{
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = vips_init("layerquill") == 0; });
    if (!ready)
        throw Error(ErrorNumber::CantCreateObject, QStringLiteral("The image library could not be started."));
}

QByteArray encodePng(const uint8_t *pixels, int width, int height, int channels)
{
    ensureVips();
    try {
        VImage image = VImage::new_from_memory(const_cast<uint8_t *>(pixels),
                                               size_t(width) * size_t(height) * size_t(channels), width, height,
                                               channels, VIPS_FORMAT_UCHAR)
                           .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        void *buffer = nullptr;
        size_t size = 0;
        // Light compression: layers are large and saving should not keep the user waiting.
        image.write_to_buffer(".png", &buffer, &size, VImage::option()->set("compression", 2));
        QByteArray png(static_cast<const char *>(buffer), qsizetype(size));
        g_free(buffer);
        return png;
    } catch (const vips::VError &e) {
        throw Error(ErrorNumber::PathFileAccess,
                    QStringLiteral("A layer could not be encoded as PNG: %1").arg(QString::fromUtf8(e.what()).trimmed()));
    }
}

DecodedPng decodePng(void *png, size_t size, Budget &budget)
{
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (size < 8 || std::memcmp(png, signature, 8) != 0) {
        g_free(png);
        throw Damaged{QStringLiteral("a layer is not a PNG picture")};
    }
    ensureVips();
    // The blob owns the bytes, so nothing libvips keeps (its operation cache) can outlive them.
    VipsBlob *blob = vips_blob_new(freeBytes, png, size);
    try {
        VImage image = VImage::pngload_buffer(blob, VImage::option()
                                                         ->set("access", VIPS_ACCESS_SEQUENTIAL)
                                                         ->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
        vips_area_unref(VIPS_AREA(blob));
        blob = nullptr;
        if (image.width() > MaxSide || image.height() > MaxSide)
            throw Refused{QStringLiteral("a layer of %1 x %2 pixels is larger than %3 x %3")
                              .arg(image.width()).arg(image.height()).arg(MaxSide)};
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
        throw Damaged{QStringLiteral("a layer picture cannot be decoded: %1").arg(QString::fromUtf8(e.what()).trimmed())};
    } catch (...) {
        if (blob)
            vips_area_unref(VIPS_AREA(blob));
        throw;
    }
}

} // namespace lq::formats::detail
