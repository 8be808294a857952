#pragma once
// Raster: the pixels of one layer or of the clipboard. 8-bit, rows packed without padding,
// 3 channels (RGB) or 4 (RGBA, straight alpha). A raster never changes once made, so the
// clipboard, a pasted layer and a preview thread can share one buffer without copying it.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vips {
class VImage;
}

namespace lq::canvas {

class Raster
{
public:
    Raster() = default;

    // Runs the vips pipeline into one fresh buffer of the pixel store; image must be 8-bit
    // with 3 or 4 bands.
    static Raster fromVips(const vips::VImage &image);
    // An opaque RGB raster of one colour.
    static Raster solid(int width, int height, uint8_t r, uint8_t g, uint8_t b);

    // A vips image reading these pixels in place; it keeps the buffer alive.
    vips::VImage toVips() const;

    bool isNull() const { return !m_data; }
    // No pixels at all: a layered file may hold empty layers.
    bool isEmpty() const { return m_width < 1 || m_height < 1; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    int channels() const { return m_channels; }
    bool hasAlpha() const { return m_channels == 4; }
    const uint8_t *data() const { return m_data.get(); }
    size_t byteCount() const { return size_t(m_width) * size_t(m_height) * size_t(m_channels); }
    // Whoever holds this keeps data() valid (for the layered file formats).
    std::shared_ptr<const void> owner() const { return m_data; }
    // Wraps finished pixels someone else owns; owner keeps data alive.
    static Raster wrap(int width, int height, int channels, const uint8_t *data,
                       std::shared_ptr<const void> owner);

    // The pixel at (x, y) as RGBA; (x, y) must lie inside.
    void pixel(int x, int y, uint8_t rgba[4]) const;

private:
    int m_width = 0;
    int m_height = 0;
    int m_channels = 0;
    std::shared_ptr<const uint8_t> m_data;
};

} // namespace lq::canvas
