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
        // Scaled first, the alpha added after: a quarter less to shrink for a photo.
        vips::VImage small
            = layer.pixels.toVips()
                  .resize(scale, vips::VImage::option()->set("kernel", VIPS_KERNEL_LINEAR))
                  .cast(VIPS_FORMAT_UCHAR);
        small = small.bands() == 4 ? small : small.bandjoin_const({255});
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

namespace {

// Shrunk copies of whole layers are kept while they take at most this much memory; past
// it (large zooms, many layers) only the part in view is read and scaled.
constexpr double CacheBudgetBytes = 256.0 * 1024 * 1024;

bool worthCaching(const Document &snapshot, double scale)
{
    if (scale >= 1)
        return false;
    double bytes = 0;
    for (const Layer &layer : snapshot.layers()) {
        if (layer.visible)
            bytes += double(layer.pixels.width()) * layer.pixels.height() * scale * scale * 4;
    }
    return bytes <= CacheBudgetBytes;
}

QImage toImage(vips::VImage image)
{
    image = (image.bands() == 4 ? image : image.bandjoin_const({255})).cast(VIPS_FORMAT_UCHAR);
    size_t size = 0;
    void *buffer = image.write_to_memory(&size);
    return QImage(
        static_cast<const uchar *>(buffer), image.width(), image.height(), image.width() * 4,
        QImage::Format_RGBA8888, [](void *p) { g_free(p); }, buffer);
}

} // namespace

Preview::Piece Preview::piece(const Layer &layer, double scale, const QRect &area, bool cached)
{
    const QRectF whole(layer.left * scale - area.x(), layer.top * scale - area.y(),
                       layer.pixels.width() * scale, layer.pixels.height() * scale);
    if (cached)
        return {shrink(layer, scale), whole};
    // The canvas pixels under area, on this layer.
    const QRect under
        = QRect(QPoint(int(std::floor(area.left() / scale)), int(std::floor(area.top() / scale))),
                QPoint(int(std::ceil((area.right() + 1) / scale)),
                       int(std::ceil((area.bottom() + 1) / scale))))
              .intersected(
                  QRect(layer.left, layer.top, layer.pixels.width(), layer.pixels.height()));
    if (under.isEmpty())
        return {};
    try {
        vips::VImage part = layer.pixels.toVips().extract_area(
            under.x() - layer.left, under.y() - layer.top, under.width(), under.height());
        if (scale != 1)
            // Enlarged, each canvas pixel shows as a square, as editors show them; reduced,
            // a linear kernel, several times faster than Lanczos and as good on screen.
            part = part.resize(scale,
                               vips::VImage::option()->set(
                                   "kernel", scale > 1 ? VIPS_KERNEL_NEAREST : VIPS_KERNEL_LINEAR));
        return {toImage(part),
                QRectF(under.x() * scale - area.x(), under.y() * scale - area.y(),
                       under.width() * scale, under.height() * scale)};
    } catch (const vips::VError &) {
        vips_error_clear();
        return {};
    }
}

QImage Preview::blend(const Document &snapshot, double scale, const QRect &area, bool cached,
                      std::set<const void *> &alive)
{
    formats::LayeredImage small;
    small.width = area.width();
    small.height = area.height();
    for (const Layer &layer : snapshot.layers()) {
        alive.insert(layer.pixels.data());
        formats::Layer out;
        out.opacity = layer.opacity;
        out.visible = layer.visible;
        out.clipping = layer.clipping;
        out.blendMode = layer.blendMode;
        // A hidden layer needs no pixels: what is clipped to it is hidden too.
        const Piece part = layer.visible && !layer.pixels.isEmpty()
            ? piece(layer, scale, area, cached)
            : Piece{};
        if (!part.image.isNull()) {
            auto keep = std::make_shared<const QImage>(part.image);
            out.left = int(std::lround(part.target.x()));
            out.top = int(std::lround(part.target.y()));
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
    return render(snapshot, scale, QRect(QPoint(0, 0), size));
}

QImage Preview::render(const Document &snapshot, double scale, const QRect &area)
{
    if (area.isEmpty() || !(scale > 0) || snapshot.width() < 1 || snapshot.height() < 1)
        return {};
    QImage out(area.size(), QImage::Format_ARGB32_Premultiplied);
    // A checkerboard where nothing covers the canvas, as editors show transparency; fixed to
    // the canvas, so it does not move under the picture while scrolling.
    QPainter painter(&out);
    const int x0 = area.x() - area.x() % 8, y0 = area.y() - area.y() % 8;
    for (int y = y0; y <= area.bottom(); y += 8) {
        for (int x = x0; x <= area.right(); x += 8)
            painter.fillRect(x - area.x(), y - area.y(), 8, 8,
                             ((x + y) / 8) % 2 ? QColor(204, 204, 204) : QColor(255, 255, 255));
    }
    const bool cached = worthCaching(snapshot, scale);
    std::set<const void *> alive;
    if (snapshot.needsBlending()) {
        // Blend modes and clipping: the layered formats' compositing over the scaled layers,
        // so the window shows what a saved file will.
        painter.drawImage(0, 0, blend(snapshot, scale, area, cached, alive));
    } else {
        // What lies under an opaque layer covering the whole area is not seen: a stack of
        // photos of one size draws only its top one.
        const auto &layers = snapshot.layers();
        const QRect canvasArea(
            QPoint(int(std::floor(area.left() / scale)), int(std::floor(area.top() / scale))),
            QPoint(int(std::ceil((area.right() + 1) / scale)) - 1,
                   int(std::ceil((area.bottom() + 1) / scale)) - 1));
        size_t first = 0;
        for (size_t i = layers.size(); i-- > 0;) {
            const Layer &layer = layers[i];
            if (layer.visible && layer.opacity == 255 && !layer.pixels.hasAlpha()
                && QRect(layer.left, layer.top, layer.pixels.width(), layer.pixels.height())
                       .contains(canvasArea.intersected(
                           QRect(0, 0, snapshot.width(), snapshot.height())))) {
                first = i;
                break;
            }
        }
        for (size_t i = 0; i < layers.size(); ++i) {
            const Layer &layer = layers[i];
            alive.insert(layer.pixels.data());
            if (i < first || !layer.visible || layer.pixels.isEmpty())
                continue;
            const Piece part = piece(layer, scale, area, cached);
            if (part.image.isNull())
                continue;
            painter.setOpacity(layer.opacity / 255.0);
            painter.drawImage(part.target, part.image);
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
