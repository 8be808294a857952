#include "canvas/preview.h"

#include "canvas/formats/layered.h"

#include <QPainter>

#include <vips/vips8>

#include <algorithm>
#include <cmath>
#include <set>

namespace lq::canvas {

QImage Preview::shrink(const Layer &layer, double scale)
{
    const void *key = layer.pixels.data();
    {
        QMutexLocker lock(&m_mutex);
        const auto it = m_cache.find(key);
        if (it != m_cache.end() && it->second.scale == scale && !it->second.owner.expired())
            return it->second.image;
    }
    QImage image;
    try {
        vips::VImage small = layer.pixels.toVips();
        small = small.bands() == 4 ? small : small.bandjoin_const({255});
        small = small.resize(scale).cast(VIPS_FORMAT_UCHAR);
        size_t size = 0;
        void *buffer = small.write_to_memory(&size);
        image = QImage(
            static_cast<const uchar *>(buffer), small.width(), small.height(), small.width() * 4,
            QImage::Format_RGBA8888, [](void *p) { g_free(p); }, buffer);
    } catch (const vips::VError &) {
        vips_error_clear();
        return {};
    }
    QMutexLocker lock(&m_mutex);
    m_cache[key] = Shrunk{scale, image, std::weak_ptr<const void>(layer.pixels.owner())};
    return image;
}

QImage Preview::blend(const Document &snapshot, double scale, const QSize &size,
                      std::set<const void *> &alive)
{
    formats::LayeredImage small;
    small.width = size.width();
    small.height = size.height();
    for (const Layer &layer : snapshot.layers()) {
        alive.insert(layer.pixels.data());
        formats::Layer out;
        out.opacity = layer.opacity;
        out.visible = layer.visible;
        out.clipping = layer.clipping;
        out.blendMode = layer.blendMode;
        // A hidden layer needs no pixels: what is clipped to it is hidden too.
        const QImage image
            = layer.visible && !layer.pixels.isEmpty() ? shrink(layer, scale) : QImage();
        if (!image.isNull()) {
            auto keep = std::make_shared<const QImage>(image);
            out.left = int(std::lround(layer.left * scale));
            out.top = int(std::lround(layer.top * scale));
            out.width = keep->width();
            out.height = keep->height();
            out.channels = 4;
            out.data = keep->constBits();
            out.owner = std::move(keep);
        }
        small.layers.push_back(std::move(out));
    }
    return formats::composite(small, formats::Backdrop::Transparent);
}

QImage Preview::render(const Document &snapshot, const QSize &box)
{
    if (box.isEmpty() || snapshot.width() < 1 || snapshot.height() < 1)
        return {};
    const double scale = std::min(
        {1.0, double(box.width()) / snapshot.width(), double(box.height()) / snapshot.height()});
    const QSize size(std::max(1, int(snapshot.width() * scale)),
                     std::max(1, int(snapshot.height() * scale)));
    QImage out(size, QImage::Format_ARGB32_Premultiplied);
    // A checkerboard where nothing covers the canvas, as editors show transparency.
    QPainter painter(&out);
    for (int y = 0; y < size.height(); y += 8) {
        for (int x = 0; x < size.width(); x += 8)
            painter.fillRect(x, y, 8, 8,
                             ((x + y) / 8) % 2 ? QColor(204, 204, 204) : QColor(255, 255, 255));
    }
    std::set<const void *> alive;
    if (snapshot.needsBlending()) {
        // Blend modes and clipping: the layered formats' compositing over the shrunk layers,
        // so the window shows what a saved file will.
        painter.drawImage(0, 0, blend(snapshot, scale, size, alive));
    } else {
        for (const Layer &layer : snapshot.layers()) {
            alive.insert(layer.pixels.data());
            if (!layer.visible || layer.pixels.isEmpty())
                continue;
            const QImage image = shrink(layer, scale);
            painter.setOpacity(layer.opacity / 255.0);
            painter.drawImage(QRectF(layer.left * scale, layer.top * scale,
                                     layer.pixels.width() * scale, layer.pixels.height() * scale),
                              image);
        }
    }
    painter.end();
    // Forget layers that are gone, so the cache never holds on to their pixels.
    QMutexLocker lock(&m_mutex);
    for (auto it = m_cache.begin(); it != m_cache.end();)
        it = alive.count(it->first) ? std::next(it) : m_cache.erase(it);
    return out;
}

} // namespace lq::canvas
