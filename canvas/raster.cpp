#include "canvas/raster.h"

#include "canvas/formats/pixelstore.h"

#include <vips/vips8>

#include <new>

namespace lq::canvas {

Raster Raster::fromVips(const vips::VImage &image)
{
    if (image.format() != VIPS_FORMAT_UCHAR || (image.bands() != 3 && image.bands() != 4))
        throw vips::VError("raster: expected an 8-bit RGB or RGBA image");
    std::shared_ptr<uint8_t[]> buffer = formats::writeToStore(image.get_image());
    const uint8_t *data = buffer.get();
    return wrap(image.width(), image.height(), image.bands(), data, std::move(buffer));
}

Raster Raster::solid(int width, int height, uint8_t r, uint8_t g, uint8_t b)
{
    const vips::VImage black
        = vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3));
    return fromVips(
        (black + std::vector<double>{double(r), double(g), double(b)}).cast(VIPS_FORMAT_UCHAR));
}

Raster Raster::wrap(int width, int height, int channels, const uint8_t *data,
                    std::shared_ptr<const void> owner)
{
    Raster raster;
    raster.m_width = width;
    raster.m_height = height;
    raster.m_channels = channels;
    raster.m_data = std::shared_ptr<const uint8_t>(std::move(owner), data);
    // Complete from here on: the store may move it to disk when newer pixels need memory.
    formats::PixelStore::instance().seal(data);
    return raster;
}

vips::VImage Raster::toVips() const
{
    formats::PixelStore::instance().touch(data());
    vips::VImage image
        = vips::VImage::new_from_memory(const_cast<uint8_t *>(data()), byteCount(), m_width,
                                        m_height, m_channels, VIPS_FORMAT_UCHAR);
    // The image may outlive this Raster (a preview thread, a lazy pipeline): let it hold a
    // reference to the buffer until vips drops it.
    auto *keep = new std::shared_ptr<const uint8_t>(m_data);
    g_object_set_data_full(G_OBJECT(image.get_image()), "lq-raster", keep, [](gpointer p) {
        delete static_cast<std::shared_ptr<const uint8_t> *>(p);
    });
    image.get_image()->Type = VIPS_INTERPRETATION_sRGB;
    return image;
}

void Raster::pixel(int x, int y, uint8_t rgba[4]) const
{
    const uint8_t *p = data() + (size_t(y) * size_t(m_width) + size_t(x)) * size_t(m_channels);
    rgba[0] = p[0];
    rgba[1] = p[1];
    rgba[2] = p[2];
    rgba[3] = m_channels == 4 ? p[3] : 255;
}

} // namespace lq::canvas
