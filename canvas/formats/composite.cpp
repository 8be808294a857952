#include "internal.h"

#include <QImage>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <mutex>
#include <vector>

namespace lq::formats {

namespace {

using BlendFn = float (*)(float backdrop, float source);

// Separable blend modes (W3C compositing formulas). Hue, saturation, colour and luminosity
// are not separable; the composite treats them as normal, the layer still keeps its key.
float blendMultiply(float b, float s)
{
    return b * s;
}
float blendScreen(float b, float s)
{
    return b + s - b * s;
}
float blendHardLight(float b, float s)
{
    return s <= 0.5f ? b * 2 * s : blendScreen(b, 2 * s - 1);
}
float blendOverlay(float b, float s)
{
    return blendHardLight(s, b);
}
float blendDarken(float b, float s)
{
    return std::min(b, s);
}
float blendLighten(float b, float s)
{
    return std::max(b, s);
}
float blendDifference(float b, float s)
{
    return std::fabs(b - s);
}
float blendExclusion(float b, float s)
{
    return b + s - 2 * b * s;
}
float blendDodge(float b, float s)
{
    return b <= 0 ? 0 : s >= 1 ? 1 : std::min(1.f, b / (1 - s));
}
float blendBurn(float b, float s)
{
    return b >= 1 ? 1 : s <= 0 ? 0 : 1 - std::min(1.f, (1 - b) / s);
}
float blendAdd(float b, float s)
{
    return std::min(1.f, b + s);
}
float blendLinearBurn(float b, float s)
{
    return std::max(0.f, b + s - 1);
}
float blendSoftLight(float b, float s)
{
    if (s <= 0.5f)
        return b - (1 - 2 * s) * b * (1 - b);
    const float d = b <= 0.25f ? ((16 * b - 12) * b + 4) * b : std::sqrt(b);
    return b + (2 * s - 1) * (d - b);
}

// nullptr: plain source-over.
BlendFn blendFunction(const QByteArray &key)
{
    static const struct
    {
        const char *key;
        BlendFn fn;
    } table[] = {
        {"mul ", blendMultiply},   {"scrn", blendScreen},     {"over", blendOverlay},
        {"hLit", blendHardLight},  {"sLit", blendSoftLight},  {"dark", blendDarken},
        {"lite", blendLighten},    {"diff", blendDifference}, {"smud", blendExclusion},
        {"div ", blendDodge},      {"idiv", blendBurn},       {"lddg", blendAdd},
        {"lbrn", blendLinearBurn},
    };
    for (const auto &entry : table)
        if (key == entry.key)
            return entry.fn;
    return nullptr;
}

// Canvas columns [x0, x1) of one row; empty when x0 >= x1.
struct Span
{
    int x0 = 0, x1 = 0;
    bool empty() const { return x0 >= x1; }
    Span operator&(Span o) const { return {std::max(x0, o.x0), std::min(x1, o.x1)}; }
    Span operator|(Span o) const
    {
        return empty() ? o : o.empty() ? *this : Span{std::min(x0, o.x0), std::max(x1, o.x1)};
    }
};

// 0..1: how much of a layer its masks let through at canvas pixel (x, y).
float maskFactor(const Layer &layer, int64_t x, int64_t y)
{
    float f = 1;
    if (layer.mask.present && !layer.mask.disabled())
        f *= layer.mask.valueAt(x, y) / 255.f;
    if (layer.realMask.present && !layer.realMask.disabled())
        f *= layer.realMask.valueAt(x, y) / 255.f;
    return f;
}

bool hasActiveMask(const Layer &layer)
{
    return (layer.mask.present && !layer.mask.disabled())
        || (layer.realMask.present && !layer.realMask.disabled());
}

// A layer's enabled masks with their density read once, for sampling pixel after pixel.
class MaskSampler
{
public:
    explicit MaskSampler(const Layer &layer)
    {
        for (const Mask *mask : {&layer.mask, &layer.realMask})
            if (mask->present && !mask->disabled()) {
                m_masks[m_count] = mask;
                m_density[m_count] = mask->density();
                ++m_count;
            }
    }
    bool active() const { return m_count > 0; }
    // 0..1: how much the masks let through at canvas pixel (x, y).
    float at(int64_t x, int64_t y) const
    {
        float f = 1;
        for (int i = 0; i < m_count; ++i) {
            const int hidden = 255 - m_masks[i]->coverageAt(x, y);
            f *= (255 - (hidden * m_density[i] + 127) / 255) / 255.f;
        }
        return f;
    }

private:
    const Mask *m_masks[2] = {};
    int m_density[2] = {};
    int m_count = 0;
};

// The alpha (0..1, with opacity and masks) a clipping base gives at canvas column x of row y.
float baseAlphaAt(const Layer &base, int x, int y)
{
    const int lx = x - base.left, ly = y - base.top;
    if (lx < 0 || ly < 0 || lx >= base.width || ly >= base.height || !base.data)
        return 0;
    const float a = base.channels == 4
        ? base.data[(size_t(ly) * size_t(base.width) + size_t(lx)) * 4 + 3] / 255.f
        : 1.f;
    return a * base.opacity / 255.f * base.fillOpacity / 255.f * maskFactor(base, x, y);
}

// Blends a source colour (straight, 0..1) of coverage `as` into the premultiplied pixel d.
inline void blendPixel(float *d, const float cs[3], float as, BlendFn blend)
{
    const float ab = d[3];
    for (int c = 0; c < 3; ++c) {
        float s = cs[c];
        if (blend && ab > 0) {
            const float cb = d[c] / ab;
            s = (1 - ab) * s + ab * blend(cb, s);
        }
        d[c] = as * s + (1 - as) * d[c];
    }
    d[3] = as + (1 - as) * ab;
}

// Blends one canvas row of a solid or painted fill into `row`: its colours over the whole
// canvas, shaped by its masks and clipping base.
void blendSolidRow(const Layer &layer, const detail::Adjustment &fill, const Layer *base, int y,
                   Span span, float *row)
{
    const BlendFn blend = blendFunction(layer.blendMode);
    const float opacity = layer.opacity / 255.f * (layer.fillOpacity / 255.f);
    const MaskSampler masks(layer);
    const bool painted = fill.type == detail::Adjustment::Type::Paint;
    for (int x = span.x0; x < span.x1; ++x) {
        float as = opacity;
        if (base)
            as *= baseAlphaAt(*base, x, y);
        if (masks.active())
            as *= masks.at(x, y);
        if (as <= 0)
            continue;
        if (painted) {
            float rgba[4];
            fill.paint(x, y, rgba);
            if (rgba[3] > 0)
                blendPixel(row + size_t(x) * 4, rgba, as * rgba[3], blend);
        } else {
            blendPixel(row + size_t(x) * 4, fill.colour, as, blend);
        }
    }
}

// Applies an adjustment layer to canvas row y of what lies beneath it: the adjusted colour
// blends with the original by the layer's blend mode, opacity and masks; coverage is kept.
// A clipped adjustment works only as far as its base shows.
void adjustRow(const Layer &layer, const detail::Adjustment &adjustment, const Layer *base, int y,
               Span span, float *row)
{
    const BlendFn blend = blendFunction(layer.blendMode);
    const float opacity = layer.opacity / 255.f * (layer.fillOpacity / 255.f);
    const MaskSampler masks(layer);
    if (adjustment.type == detail::Adjustment::Type::Tables && !blend && !masks.active() && !base) {
        // The commonest case, a table adjustment blended normally, in a loop of its own.
        const auto &table = adjustment.levels;
        for (int x = span.x0; x < span.x1; ++x) {
            float *d = row + size_t(x) * 4;
            const float ab = d[3];
            if (ab <= 0)
                continue;
            const float inverse = 1 / ab;
            for (int c = 0; c < 3; ++c) {
                const float cb = std::clamp(d[c] * inverse, 0.f, 1.f);
                d[c] += (table[c][int(cb * 255 + 0.5f)] * ab - d[c]) * opacity;
            }
        }
        return;
    }
    for (int x = span.x0; x < span.x1; ++x) {
        float *d = row + size_t(x) * 4;
        const float ab = d[3];
        if (ab <= 0)
            continue;
        float f = opacity;
        if (masks.active())
            f *= masks.at(x, y);
        if (base)
            f *= baseAlphaAt(*base, x, y);
        if (f <= 0)
            continue;
        const float cb[3] = {d[0] / ab, d[1] / ab, d[2] / ab};
        float cs[3];
        adjustment.apply(cb, cs);
        for (int c = 0; c < 3; ++c) {
            const float result = blend ? blend(cb[c], cs[c]) : cs[c];
            d[c] = (cb[c] + (result - cb[c]) * f) * ab;
        }
    }
}

// Blends one canvas row of `layer` into `row` (premultiplied RGBA floats), its colours
// through its overlays first.
void blendRow(const Layer &layer, const Layer *base, const detail::ColourOverlay *overlay,
              const detail::GradientOverlay *gradient, int y, Span span, float *row)
{
    const int ly = y - layer.top;
    if (ly < 0 || ly >= layer.height || !layer.data)
        return;
    const int x0 = int(std::max<qint64>(span.x0, layer.left));
    const int x1 = int(std::min<qint64>(span.x1, qint64(layer.left) + layer.width));
    if (x0 >= x1)
        return;
    const BlendFn blend = blendFunction(layer.blendMode);
    // Without effects drawn, the fill opacity dims the pixels just as the opacity does.
    const float opacity = layer.opacity / 255.f * (layer.fillOpacity / 255.f);
    const MaskSampler masks(layer);
    const BlendFn overlayBlend = overlay ? blendFunction(overlay->blendMode) : nullptr;
    const BlendFn gradientBlend = gradient ? blendFunction(gradient->blendMode) : nullptr;
    const int ch = layer.channels;
    const uint8_t *src
        = layer.data + (size_t(ly) * size_t(layer.width) + size_t(x0 - layer.left)) * size_t(ch);
    for (int x = x0; x < x1; ++x, src += ch) {
        float as = (ch == 4 ? src[3] / 255.f : 1.f) * opacity;
        if (base)
            as *= baseAlphaAt(*base, x, y);
        if (masks.active())
            as *= masks.at(x, y);
        if (as <= 0)
            continue;
        float cs[3] = {src[0] / 255.f, src[1] / 255.f, src[2] / 255.f};
        if (overlay)
            for (int c = 0; c < 3; ++c) {
                const float over
                    = overlayBlend ? overlayBlend(cs[c], overlay->colour[c]) : overlay->colour[c];
                cs[c] += (over - cs[c]) * overlay->opacity;
            }
        if (gradient) {
            float g[4];
            gradient->paint(x, y, g);
            for (int c = 0; c < 3; ++c) {
                const float over = gradientBlend ? gradientBlend(cs[c], g[c]) : g[c];
                cs[c] += (over - cs[c]) * gradient->opacity * g[3];
            }
        }
        blendPixel(row + size_t(x) * 4, cs, as, blend);
    }
}

// A shadow or stroke made for one layer: its coverage (0..255) over a canvas rectangle.
struct Plane
{
    detail::ShapeEffect effect;
    int left = 0, top = 0, width = 0, height = 0;
    std::vector<uint8_t> coverage;
    bool above = false; // drawn over the layer's pixels (strokes), else beneath (shadows)
};

// The layer's own alpha (0..1) at layer pixel (x, y); 0 outside it.
float alphaAt(const Layer &layer, int x, int y)
{
    if (x < 0 || y < 0 || x >= layer.width || y >= layer.height)
        return 0;
    return layer.channels == 4
        ? layer.data[(size_t(y) * size_t(layer.width) + size_t(x)) * 4 + 3] / 255.f
        : 1.f;
}

// The largest (or smallest) alpha within `radius` pixels of each pixel of a margin-padded
// rectangle around the layer, for its rows [y0, y1) only. The disc is taken row by row, each
// row's stretch by a sliding window (van Herk's), so the work grows with the radius, not
// its square.
std::vector<float> discFilter(const Layer &layer, int margin, int radius, bool largest, int y0,
                              int y1)
{
    const int w = layer.width + 2 * margin;
    std::vector<float> out(size_t(w) * size_t(std::max(0, y1 - y0)), largest ? 0.f : 1.f);
    auto pick = [largest](float a, float b) { return largest ? std::max(a, b) : std::min(a, b); };
    std::vector<float> source, before, after;
    for (int y = y0; y < y1; ++y) {
        float *o = out.data() + size_t(y - y0) * size_t(w);
        for (int dy = -radius; dy <= radius; ++dy) {
            const int sy = y - margin + dy;
            const int half = int(std::sqrt(double(radius * radius - dy * dy)));
            const int k = 2 * half + 1, n = w + 2 * half;
            if (sy < 0 || sy >= layer.height) {
                // Nothing of the layer there.
                for (int x = 0; x < w; ++x)
                    o[x] = pick(o[x], 0.f);
                continue;
            }
            source.resize(size_t(n));
            before.resize(size_t(n));
            after.resize(size_t(n));
            for (int i = 0; i < n; ++i)
                source[size_t(i)] = alphaAt(layer, i - half - margin, sy);
            for (int i = 0; i < n; ++i)
                before[size_t(i)] = i % k == 0 ? source[size_t(i)]
                                               : pick(before[size_t(i - 1)], source[size_t(i)]);
            for (int i = n; i-- > 0;)
                after[size_t(i)] = i % k == k - 1 || i == n - 1
                    ? source[size_t(i)]
                    : pick(after[size_t(i + 1)], source[size_t(i)]);
            for (int x = 0; x < w; ++x)
                o[x] = pick(o[x], pick(after[size_t(x)], before[size_t(x + k - 1)]));
        }
    }
    return out;
}

std::vector<float> gaussian(double sigma, int r)
{
    std::vector<float> kernel(size_t(2 * r + 1), 1.f);
    if (r > 0) {
        float sum = 0;
        for (int k = -r; k <= r; ++k)
            sum += kernel[size_t(k + r)] = std::exp(-float(k * k) / float(2 * sigma * sigma));
        for (float &k : kernel)
            k /= sum;
    }
    return kernel;
}

// An inner shadow or glow over the layer's own rectangle: what lies outside its shape
// (1 - alpha) blurred, moved by the shadow's offset, shown where the layer is.
Plane innerPlane(const Layer &layer, const detail::ShapeEffect &effect, int rowFrom, int rowTo)
{
    Plane plane;
    plane.effect = effect;
    plane.above = true;
    plane.left = layer.left;
    plane.width = layer.width;
    const int p0 = int(std::clamp<qint64>(qint64(rowFrom) - layer.top, 0, layer.height));
    const int p1 = int(std::clamp<qint64>(qint64(rowTo) - layer.top, p0, layer.height));
    plane.top = layer.top + p0;
    plane.height = p1 - p0;
    if (p1 <= p0)
        return plane;
    const int r = int(std::ceil(3 * effect.sigma));
    const std::vector<float> kernel = gaussian(effect.sigma, r);
    const int w = layer.width;
    // Source rows and columns of the blur, in layer pixels: the plane moved back by the
    // offset, widened by the kernel.
    const int sx0 = -effect.dx - r, sx1 = w - effect.dx + r;
    const int sy0 = p0 - effect.dy - r, sy1 = p1 - effect.dy + r;
    const int sw = sx1 - sx0;
    std::vector<float> across(size_t(sw) * size_t(sy1 - sy0));
    for (int y = sy0; y < sy1; ++y)
        for (int x = sx0 + r; x < sx1 - r; ++x) {
            float v = 0;
            for (int k = -r; k <= r; ++k)
                v += kernel[size_t(k + r)] * (1 - alphaAt(layer, x + k, y));
            across[size_t(y - sy0) * size_t(sw) + size_t(x - sx0)] = v;
        }
    plane.coverage.resize(size_t(w) * size_t(p1 - p0));
    for (int y = p0; y < p1; ++y)
        for (int x = 0; x < w; ++x) {
            const int ux = x - effect.dx, uy = y - effect.dy;
            float v = 0;
            for (int k = -r; k <= r; ++k)
                v += kernel[size_t(k + r)]
                    * across[size_t(uy + k - sy0) * size_t(sw) + size_t(ux - sx0)];
            plane.coverage[size_t(y - p0) * size_t(w) + size_t(x)]
                = uint8_t(std::clamp(v * alphaAt(layer, x, y), 0.f, 1.f) * 255 + 0.5f);
        }
    return plane;
}

// The effect's plane for canvas rows [rowFrom, rowTo) only: a composite of a band of rows
// works out no more of it than the band shows.
Plane makePlane(const Layer &layer, const detail::ShapeEffect &effect, int rowFrom, int rowTo)
{
    Plane plane;
    plane.effect = effect;
    if (!layer.data || layer.width <= 0 || layer.height <= 0)
        return plane;
    // The plane's full rectangle, and the part of its rows [p0, p1) the band needs.
    using Kind = detail::ShapeEffect::Kind;
    if (effect.kind == Kind::InnerShadow || effect.kind == Kind::InnerGlow)
        return innerPlane(layer, effect, rowFrom, rowTo);
    const bool shadow = effect.kind == Kind::Shadow || effect.kind == Kind::OuterGlow;
    using Position = detail::ShapeEffect::Position;
    const int outer = effect.position == Position::Outside ? effect.size
        : effect.position == Position::Centre              ? (effect.size + 1) / 2
                                                           : 0;
    const int inner = effect.position == Position::Inside ? effect.size
        : effect.position == Position::Centre             ? effect.size / 2
                                                          : 0;
    const int r = shadow ? int(std::ceil(3 * effect.sigma)) : outer;
    const int w = layer.width + 2 * r, h = layer.height + 2 * r;
    const qint64 fullTop = qint64(layer.top) - r + (shadow ? effect.dy : 0);
    const int p0 = int(std::clamp<qint64>(rowFrom - fullTop, 0, h));
    const int p1 = int(std::clamp<qint64>(qint64(rowTo) - fullTop, p0, h));
    plane.left = layer.left - r + (shadow ? effect.dx : 0);
    plane.top = int(fullTop + p0);
    plane.width = w;
    plane.height = p1 - p0;
    plane.above = !shadow;
    if (p1 <= p0)
        return plane;
    plane.coverage.resize(size_t(w) * size_t(p1 - p0));
    if (shadow) {
        // The layer's alpha blurred (separably) and moved. Plane row y blurs layer rows
        // y - 2r .. y.
        const std::vector<float> kernel = gaussian(effect.sigma, r);
        const int s0 = std::max(0, p0 - 2 * r), s1 = std::min(layer.height, p1);
        std::vector<float> across(size_t(w) * size_t(std::max(0, s1 - s0)));
        for (int y = s0; y < s1; ++y)
            for (int x = 0; x < w; ++x) {
                float v = 0;
                for (int k = -r; k <= r; ++k)
                    v += kernel[size_t(k + r)] * alphaAt(layer, x - r + k, y);
                across[size_t(y - s0) * size_t(w) + size_t(x)] = v;
            }
        for (int y = p0; y < p1; ++y)
            for (int x = 0; x < w; ++x) {
                float v = 0;
                for (int k = -r; k <= r; ++k) {
                    const int sy = y - r + k;
                    if (sy >= s0 && sy < s1)
                        v += kernel[size_t(k + r)]
                            * across[size_t(sy - s0) * size_t(w) + size_t(x)];
                }
                plane.coverage[size_t(y - p0) * size_t(w) + size_t(x)]
                    = uint8_t(std::clamp(v, 0.f, 1.f) * 255 + 0.5f);
            }
        return plane;
    }
    // A stroke: outside, what the grown shape adds; inside, what the shrunk shape loses;
    // centred, half of each.
    const std::vector<float> grown
        = outer > 0 ? discFilter(layer, r, outer, true, p0, p1) : std::vector<float>{};
    const std::vector<float> shrunk
        = inner > 0 ? discFilter(layer, r, inner, false, p0, p1) : std::vector<float>{};
    for (int y = p0; y < p1; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t i = size_t(y - p0) * size_t(w) + size_t(x);
            const float a = alphaAt(layer, x - r, y - r);
            const float g = outer > 0 ? grown[i] : a, s = inner > 0 ? shrunk[i] : a;
            plane.coverage[i] = uint8_t(std::clamp(g - s, 0.f, 1.f) * 255 + 0.5f);
        }
    return plane;
}

// Whole planes are kept between composites: a save composites a band of rows at a time and
// the preview a row, while a shadow's every row needs its neighbours'. Keyed on the layer's
// pixels and place, and on the effect; an entry goes once its layer's pixels are freed (it
// does not keep them alive).
class PlaneCache
{
public:
    static PlaneCache &instance()
    {
        static PlaneCache cache;
        return cache;
    }

    std::shared_ptr<const Plane> get(const Layer &layer, const detail::ShapeEffect &effect)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto it = m_entries.begin(); it != m_entries.end();) {
                if (it->owner.expired()) {
                    m_bytes -= it->plane->coverage.size();
                    it = m_entries.erase(it);
                } else if (it->matches(layer, effect)) {
                    return it->plane;
                } else {
                    ++it;
                }
            }
        }
        auto plane = std::make_shared<const Plane>(makePlane(
            layer, effect, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
        std::lock_guard<std::mutex> lock(m_mutex);
        const size_t bytes = plane->coverage.size();
        if (m_bytes + bytes > Budget) {
            m_entries.clear();
            m_bytes = 0;
        }
        m_entries.push_back({layer.owner, layer.data, layer.left, layer.top, layer.width,
                             layer.height, layer.channels, effect, plane});
        m_bytes += bytes;
        return plane;
    }

    // Planes larger than this are worked out band by band instead.
    static constexpr size_t Budget = size_t(256) << 20;

private:
    struct Entry
    {
        std::weak_ptr<const void> owner;
        const uint8_t *data;
        int left, top, width, height, channels;
        detail::ShapeEffect effect;
        std::shared_ptr<const Plane> plane;

        bool matches(const Layer &l, const detail::ShapeEffect &e) const
        {
            return l.data == data && !owner.owner_before(l.owner) && !l.owner.owner_before(owner)
                && l.left == left && l.top == top && l.width == width && l.height == height
                && l.channels == channels && e.kind == effect.kind
                && e.blendMode == effect.blendMode && e.opacity == effect.opacity
                && e.dx == effect.dx && e.dy == effect.dy && e.sigma == effect.sigma
                && e.size == effect.size && e.position == effect.position
                && std::equal(e.colour, e.colour + 3, effect.colour);
        }
    };
    std::mutex m_mutex;
    std::vector<Entry> m_entries;
    size_t m_bytes = 0;
};

// The effect's plane for canvas rows [rowFrom, rowTo): the whole of it from the cache, or for
// one too large to keep, just those rows.
std::shared_ptr<const Plane> planeFor(const Layer &layer, const detail::ShapeEffect &effect,
                                      int rowFrom, int rowTo)
{
    const int margin = int(std::ceil(3 * effect.sigma)) + effect.size + std::abs(effect.dx)
        + std::abs(effect.dy);
    const double bytes = (double(layer.width) + 2 * margin) * (double(layer.height) + 2 * margin);
    if (layer.owner && bytes <= double(PlaneCache::Budget) / 4)
        return PlaneCache::instance().get(layer, effect);
    return std::make_shared<const Plane>(makePlane(layer, effect, rowFrom, rowTo));
}

// Blends canvas row y of an effect plane of `layer` into `row`, with the layer's opacity,
// masks and clipping base.
void blendPlaneRow(const Layer &layer, const Plane &plane, const Layer *base, int y, Span span,
                   float *row)
{
    const int py = y - plane.top;
    if (py < 0 || py >= plane.height)
        return;
    const int x0 = std::max(span.x0, plane.left), x1 = std::min(span.x1, plane.left + plane.width);
    const BlendFn blend = blendFunction(plane.effect.blendMode);
    const float opacity = layer.opacity / 255.f * plane.effect.opacity;
    const MaskSampler masks(layer);
    const uint8_t *c = plane.coverage.data() + size_t(py) * size_t(plane.width);
    for (int x = x0; x < x1; ++x) {
        float as = c[x - plane.left] / 255.f * opacity;
        if (as <= 0)
            continue;
        if (base)
            as *= baseAlphaAt(*base, x, y);
        if (masks.active())
            as *= masks.at(x, y);
        if (as > 0)
            blendPixel(row + size_t(x) * 4, plane.effect.colour, as, blend);
    }
}

// The stacking tree: each group's members and the top level, bottom first, and the
// clipping base of every layer among its siblings (nullptr when unclipped).
struct Tree
{
    std::vector<std::vector<size_t>> members;
    std::vector<size_t> top;
    std::vector<const Layer *> bases;
    // What each drawn adjustment or fill layer does; nullptr for every other layer.
    std::vector<std::unique_ptr<detail::Adjustment>> adjustments;
    // The colour overlay each layer shows; nullptr for most.
    std::vector<std::unique_ptr<detail::ColourOverlay>> overlays;
    // The gradient overlay each layer shows; nullptr for most.
    std::vector<std::unique_ptr<detail::GradientOverlay>> gradients;
    // The shadows and strokes each layer shows, bottom first.
    std::vector<std::vector<std::shared_ptr<const Plane>>> planes;
    // Whether a layer draws anything beyond its own pixels.
    bool hasEffects(size_t i) const { return gradients[i] || !planes[i].empty(); }
    bool groups = false;

    // Effects are worked out for canvas rows [firstRow, endRow) only.
    Tree(const LayeredImage &image, int firstRow, int endRow)
        : members(image.layers.size())
        , bases(image.layers.size(), nullptr)
        , adjustments(image.layers.size())
        , overlays(image.layers.size())
        , gradients(image.layers.size())
        , planes(image.layers.size())
    {
        const size_t count = image.layers.size();
        for (size_t i = 0; i < count; ++i) {
            adjustments[i] = detail::adjustmentOf(image.layers[i], image);
            if (image.layers[i].carried && image.layers[i].kind != LayerKind::Group) {
                const detail::LayerEffects effects = detail::effectsOf(image.layers[i], image);
                if (effects.drawn && effects.hasOverlay)
                    overlays[i] = std::make_unique<detail::ColourOverlay>(effects.overlay);
                if (effects.drawn && effects.hasGradient)
                    gradients[i] = std::make_unique<detail::GradientOverlay>(effects.gradient);
                if (effects.drawn)
                    for (const detail::ShapeEffect &shape : effects.shapes)
                        planes[i].push_back(planeFor(image.layers[i], shape, firstRow, endRow));
            }
            const int parent = image.layers[i].parent;
            // A parent must be a group above its member; anything else counts as the top level.
            if (parent > int(i) && size_t(parent) < count
                && image.layers[size_t(parent)].kind == LayerKind::Group) {
                members[size_t(parent)].push_back(i);
                groups = true;
            } else {
                top.push_back(i);
            }
            if (image.layers[i].kind == LayerKind::Group)
                groups = true;
        }
        auto findBases = [&](const std::vector<size_t> &list) {
            const Layer *current = nullptr;
            for (size_t i : list) {
                const Layer &layer = image.layers[i];
                if (layer.clipping && current)
                    bases[i] = current;
                else
                    // Clipping to a group or an adjustment is drawn unclipped.
                    current = layer.kind == LayerKind::Group || layer.kind == LayerKind::Adjustment
                        ? nullptr
                        : &layer;
            }
        };
        findBases(top);
        for (const auto &list : members)
            findBases(list);
    }
};

// Whether `layer` alone decides every pixel of canvas row y beneath anything above it:
// shown, unclipped, unmasked, normal, fully opaque and spanning the whole row.
bool coversRow(const Layer &layer, const Layer *base, const detail::Adjustment *adjustment,
               const detail::ColourOverlay *overlay, bool effects, int y, int canvasWidth)
{
    if (!layer.visible || base || adjustment || overlay || effects || layer.opacity != 255
        || layer.fillOpacity != 255 || !layer.data || blendFunction(layer.blendMode)
        || hasActiveMask(layer) || layer.kind == LayerKind::Group
        || layer.kind == LayerKind::Adjustment)
        return false;
    const int ly = y - layer.top;
    if (ly < 0 || ly >= layer.height || layer.left > 0
        || qint64(layer.left) + layer.width < canvasWidth)
        return false;
    if (layer.channels == 3)
        return true;
    const uint8_t *src = layer.data + (size_t(ly) * size_t(layer.width) + size_t(-layer.left)) * 4;
    for (int x = 0; x < canvasWidth; ++x)
        if (src[size_t(x) * 4 + 3] != 255)
            return false;
    return true;
}

// Whether `layer` may change anything in canvas row y (a shown group, adjustment or
// drawn fill always may).
bool touchesRow(const Layer &layer, const Layer *base, const detail::Adjustment *adjustment,
                bool effects, int y, int canvasWidth)
{
    if (!layer.visible || (base && !base->visible))
        return false;
    if (layer.kind == LayerKind::Group || adjustment || effects)
        return true;
    if (layer.kind == LayerKind::Adjustment)
        return false;
    return layer.data && y >= layer.top && y - layer.top < layer.height && layer.left < canvasWidth
        && qint64(layer.left) + layer.width > 0;
}

class RowCompositor
{
public:
    RowCompositor(const LayeredImage &image, const Tree &tree)
        : m_image(image)
        , m_tree(tree)
        , m_cover(image.layers.size())
        , m_reach(image.layers.size())
    {
    }

    // Finds, for canvas row y, the columns each layer can change: where drawn on nothing
    // (its cover) and where drawn over a backdrop (its reach: an adjustment reaches every
    // column, a pass-through group whatever its members reach). Groups then work only there.
    void measure(int y)
    {
        const Span all{0, m_image.width};
        for (size_t i = 0; i < m_image.layers.size(); ++i) {
            const Layer &layer = m_image.layers[i];
            const Layer *base = m_tree.bases[i];
            Span cover, reach;
            if (!layer.visible || (base && !base->visible)) {
            } else if (layer.kind == LayerKind::Group) {
                for (size_t m : m_tree.members[i]) {
                    cover = cover | m_cover[m];
                    reach = reach | m_reach[m];
                }
                if (layer.blendMode != "pass")
                    reach = cover;
            } else if (layer.kind == LayerKind::Adjustment) {
                if (m_tree.adjustments[i])
                    reach = all;
            } else if (m_tree.adjustments[i]) {
                cover = reach = all;
            } else if (layer.data && y >= layer.top && y - layer.top < layer.height) {
                cover = reach
                    = Span{int(std::max<qint64>(0, layer.left)),
                           int(std::min<qint64>(m_image.width, qint64(layer.left) + layer.width))};
            }
            if (layer.visible && !(base && !base->visible))
                for (const auto &plane : m_tree.planes[i])
                    if (y >= plane->top && y - plane->top < plane->height) {
                        const Span extent{std::max(0, plane->left),
                                          std::min(m_image.width, plane->left + plane->width)};
                        cover = cover | extent;
                        reach = reach | extent;
                    }
            m_cover[i] = cover;
            m_reach[i] = reach;
        }
    }

    // Draws the listed layers, from `first` on, into columns `span` of row y (premultiplied
    // RGBA floats). measure(y) comes first.
    void draw(const std::vector<size_t> &list, size_t first, int y, Span span, float *row,
              size_t depth)
    {
        for (size_t k = first; k < list.size(); ++k) {
            const size_t i = list[k];
            const Layer &layer = m_image.layers[i];
            const Layer *base = m_tree.bases[i];
            if (!layer.visible || (base && !base->visible))
                continue;
            const detail::Adjustment *adjustment = m_tree.adjustments[i].get();
            if (layer.kind == LayerKind::Group)
                drawGroup(i, base, y, span, row, depth);
            else if (layer.kind == LayerKind::Adjustment) {
                if (adjustment)
                    adjustRow(layer, *adjustment, base, y, span, row);
            } else if (adjustment)
                blendSolidRow(layer, *adjustment, base, y, span, row);
            else {
                const auto &planes = m_tree.planes[i];
                for (const auto &plane : planes)
                    if (!plane->above)
                        blendPlaneRow(layer, *plane, base, y, span, row);
                blendRow(layer, base, m_tree.overlays[i].get(), m_tree.gradients[i].get(), y, span,
                         row);
                for (const auto &plane : planes)
                    if (plane->above)
                        blendPlaneRow(layer, *plane, base, y, span, row);
            }
        }
    }

private:
    void drawGroup(size_t index, const Layer *base, int y, Span span, float *row, size_t depth)
    {
        const Layer &group = m_image.layers[index];
        const bool passThrough = group.blendMode == "pass";
        span = span & (passThrough ? m_reach[index] : m_cover[index]);
        if (span.empty())
            return;
        if (m_scratch.size() <= depth)
            m_scratch.resize(depth + 1);
        std::vector<float> &own = m_scratch[depth];
        own.resize(size_t(m_image.width) * 4);
        const size_t from = size_t(span.x0) * 4, to = size_t(span.x1) * 4;
        const float opacity = group.opacity / 255.f;
        const MaskSampler masks(group);
        if (passThrough && group.opacity == 255 && !masks.active() && !base) {
            // Nothing of the group's own to apply: its members blend straight onto the backdrop.
            draw(m_tree.members[index], 0, y, span, row, depth + 1);
            return;
        }
        if (passThrough) {
            // Its members blend with what lies beneath; the group's opacity and mask then
            // decide how much of that result replaces the backdrop.
            std::copy(row + from, row + to, own.begin() + qsizetype(from));
            draw(m_tree.members[index], 0, y, span, own.data(), depth + 1);
            for (int x = span.x0; x < span.x1; ++x) {
                float f = opacity;
                if (masks.active())
                    f *= masks.at(x, y);
                if (base)
                    f *= baseAlphaAt(*base, x, y);
                float *d = row + size_t(x) * 4;
                const float *s = own.data() + size_t(x) * 4;
                for (int c = 0; c < 4; ++c)
                    d[c] += (s[c] - d[c]) * f;
            }
            return;
        }
        // Isolated: the members composite on their own, and the result blends as one layer.
        std::fill(own.begin() + qsizetype(from), own.begin() + qsizetype(to), 0.f);
        draw(m_tree.members[index], 0, y, span, own.data(), depth + 1);
        const BlendFn blend = blendFunction(group.blendMode);
        for (int x = span.x0; x < span.x1; ++x) {
            const float *s = own.data() + size_t(x) * 4;
            if (s[3] <= 0)
                continue;
            float as = s[3] * opacity;
            if (masks.active())
                as *= masks.at(x, y);
            if (base)
                as *= baseAlphaAt(*base, x, y);
            if (as <= 0)
                continue;
            const float cs[3] = {s[0] / s[3], s[1] / s[3], s[2] / s[3]};
            blendPixel(row + size_t(x) * 4, cs, as, blend);
        }
    }

    const LayeredImage &m_image;
    const Tree &m_tree;
    std::vector<Span> m_cover, m_reach;
    std::deque<std::vector<float>>
        m_scratch; // one row per depth; growing it keeps the rows in place
};

void compositeImpl(const LayeredImage &image, int firstRow, int rowCount, uint8_t *out,
                   Backdrop backdrop, bool skipCovered)
{
    const int width = image.width;
    std::vector<float> row(size_t(std::max(width, 0)) * 4);
    const Tree tree(image, firstRow, firstRow + rowCount);
    RowCompositor compositor(image, tree);
    const std::vector<size_t> &top = tree.top;
    const size_t count = top.size();
    for (int r = 0; r < rowCount; ++r) {
        const int y = firstRow + r;
        uint8_t *o = out + size_t(r) * size_t(width) * 4;
        // Beneath the topmost layer covering this row nothing shows: start from it. Layers
        // clipped above it have their base at or above it, so none of them is lost.
        size_t first = 0;
        bool covered = false;
        if (skipCovered)
            for (size_t k = count; k-- > 0 && !covered;)
                if (coversRow(image.layers[top[k]], tree.bases[top[k]],
                              tree.adjustments[top[k]].get(), tree.overlays[top[k]].get(),
                              tree.hasEffects(top[k]), y, width)) {
                    first = k;
                    covered = true;
                }
        if (covered) {
            bool alone = true;
            for (size_t k = first + 1; k < count && alone; ++k)
                alone = !touchesRow(image.layers[top[k]], tree.bases[top[k]],
                                    tree.adjustments[top[k]].get(), tree.hasEffects(top[k]), y,
                                    width);
            if (alone) {
                // Its pixels are the result as they are (the float path gives back each byte).
                const Layer &layer = image.layers[top[first]];
                const int ch = layer.channels;
                const uint8_t *src = layer.data
                    + (size_t(y - layer.top) * size_t(layer.width) + size_t(-layer.left))
                        * size_t(ch);
                for (int x = 0; x < width; ++x, src += ch, o += 4) {
                    o[0] = src[0];
                    o[1] = src[1];
                    o[2] = src[2];
                    o[3] = 255;
                }
                continue;
            }
        }
        if (backdrop == Backdrop::White)
            std::fill(row.begin(), row.end(), 1.f);
        else
            std::fill(row.begin(), row.end(), 0.f);
        compositor.measure(y);
        compositor.draw(top, first, y, Span{0, width}, row.data(), 0);
        for (int x = 0; x < width; ++x) {
            const float *p = row.data() + size_t(x) * 4;
            const float a = p[3];
            if (a <= 0) {
                // Transparent pixels are white, so readers that ignore alpha show white.
                o[0] = o[1] = o[2] = 255;
                o[3] = 0;
            } else {
                for (int c = 0; c < 3; ++c)
                    o[c] = uint8_t(std::clamp(p[c] / a, 0.f, 1.f) * 255.f + 0.5f);
                o[3] = uint8_t(std::clamp(a, 0.f, 1.f) * 255.f + 0.5f);
            }
            o += 4;
        }
    }
}

} // namespace

void compositeRows(const LayeredImage &image, int firstRow, int rowCount, uint8_t *out,
                   Backdrop backdrop)
{
    compositeImpl(image, firstRow, rowCount, out, backdrop, true);
}

void detail::compositeEveryLayer(const LayeredImage &image, int firstRow, int rowCount,
                                 uint8_t *out, Backdrop backdrop)
{
    compositeImpl(image, firstRow, rowCount, out, backdrop, false);
}

QImage composite(const LayeredImage &image, Backdrop backdrop)
{
    QImage result(image.width, image.height, QImage::Format_RGBA8888);
    if (result.isNull())
        return result;
    // Rows of width * 4 bytes are always 4-aligned, so the lines are contiguous.
    compositeRows(image, 0, image.height, result.bits(), backdrop);
    return result;
}

} // namespace lq::formats
