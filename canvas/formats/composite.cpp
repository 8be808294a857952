#include "internal.h"

#include <QImage>

#include <algorithm>
#include <cmath>
#include <vector>

namespace lq::formats {

namespace {

using BlendFn = float (*)(float backdrop, float source);

// Separable blend modes (W3C compositing formulas). Hue, saturation, colour and luminosity
// are not separable; the composite treats them as normal, the layer still keeps its key.
float blendMultiply(float b, float s) { return b * s; }
float blendScreen(float b, float s) { return b + s - b * s; }
float blendHardLight(float b, float s)
{
    return s <= 0.5f ? b * 2 * s : blendScreen(b, 2 * s - 1);
}
float blendOverlay(float b, float s) { return blendHardLight(s, b); }
float blendDarken(float b, float s) { return std::min(b, s); }
float blendLighten(float b, float s) { return std::max(b, s); }
float blendDifference(float b, float s) { return std::fabs(b - s); }
float blendExclusion(float b, float s) { return b + s - 2 * b * s; }
float blendDodge(float b, float s) { return b <= 0 ? 0 : s >= 1 ? 1 : std::min(1.f, b / (1 - s)); }
float blendBurn(float b, float s) { return b >= 1 ? 1 : s <= 0 ? 0 : 1 - std::min(1.f, (1 - b) / s); }
float blendAdd(float b, float s) { return std::min(1.f, b + s); }
float blendLinearBurn(float b, float s) { return std::max(0.f, b + s - 1); }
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
    static const struct { const char *key; BlendFn fn; } table[] = {
        {"mul ", blendMultiply}, {"scrn", blendScreen},    {"over", blendOverlay},
        {"hLit", blendHardLight}, {"sLit", blendSoftLight}, {"dark", blendDarken},
        {"lite", blendLighten},  {"diff", blendDifference}, {"smud", blendExclusion},
        {"div ", blendDodge},    {"idiv", blendBurn},       {"lddg", blendAdd},
        {"lbrn", blendLinearBurn},
    };
    for (const auto &entry : table)
        if (key == entry.key)
            return entry.fn;
    return nullptr;
}

// The alpha (0..1, with opacity) a clipping base gives at canvas column x of row y.
float baseAlphaAt(const Layer &base, int x, int y)
{
    const int lx = x - base.left, ly = y - base.top;
    if (lx < 0 || ly < 0 || lx >= base.width || ly >= base.height)
        return 0;
    const float a = base.channels == 4
        ? base.data[(size_t(ly) * size_t(base.width) + size_t(lx)) * 4 + 3] / 255.f
        : 1.f;
    return a * base.opacity / 255.f;
}

// Blends one canvas row of `layer` into `row` (premultiplied RGBA floats).
void blendRow(const Layer &layer, const Layer *base, int y, int canvasWidth, float *row)
{
    const int ly = y - layer.top;
    if (ly < 0 || ly >= layer.height || !layer.data)
        return;
    const int x0 = std::max(0, layer.left);
    const int x1 = std::min(canvasWidth, layer.left + layer.width);
    if (x0 >= x1)
        return;
    const BlendFn blend = blendFunction(layer.blendMode);
    const float opacity = layer.opacity / 255.f;
    const int ch = layer.channels;
    const uint8_t *src = layer.data + (size_t(ly) * size_t(layer.width) + size_t(x0 - layer.left)) * size_t(ch);
    for (int x = x0; x < x1; ++x, src += ch) {
        float as = (ch == 4 ? src[3] / 255.f : 1.f) * opacity;
        if (base)
            as *= baseAlphaAt(*base, x, y);
        if (as <= 0)
            continue;
        float *d = row + size_t(x) * 4;
        const float ab = d[3];
        for (int c = 0; c < 3; ++c) {
            float cs = src[c] / 255.f;
            if (blend && ab > 0) {
                const float cb = d[c] / ab;
                cs = (1 - ab) * cs + ab * blend(cb, cs);
            }
            d[c] = as * cs + (1 - as) * d[c];
        }
        d[3] = as + (1 - as) * ab;
    }
}

// Whether `layer` alone decides every pixel of canvas row y beneath anything above it:
// shown, unclipped, normal, fully opaque and spanning the whole row.
bool coversRow(const Layer &layer, const Layer *base, int y, int canvasWidth)
{
    if (!layer.visible || base || layer.opacity != 255 || !layer.data || blendFunction(layer.blendMode))
        return false;
    const int ly = y - layer.top;
    if (ly < 0 || ly >= layer.height || layer.left > 0 || qint64(layer.left) + layer.width < canvasWidth)
        return false;
    if (layer.channels == 3)
        return true;
    const uint8_t *src = layer.data + (size_t(ly) * size_t(layer.width) + size_t(-layer.left)) * 4;
    for (int x = 0; x < canvasWidth; ++x)
        if (src[size_t(x) * 4 + 3] != 255)
            return false;
    return true;
}

// Whether `layer` adds anything to canvas row y.
bool touchesRow(const Layer &layer, const Layer *base, int y, int canvasWidth)
{
    return layer.visible && (!base || base->visible) && layer.data && y >= layer.top
           && y - layer.top < layer.height && layer.left < canvasWidth && qint64(layer.left) + layer.width > 0;
}

void compositeImpl(const LayeredImage &image, int firstRow, int rowCount, uint8_t *out, Backdrop backdrop,
                   bool skipCovered)
{
    const int width = image.width;
    std::vector<float> row(size_t(std::max(width, 0)) * 4);
    // The clipping base of every layer (nullptr when unclipped); a hidden base hides
    // the layers clipped to it.
    std::vector<const Layer *> bases(image.layers.size(), nullptr);
    const Layer *currentBase = nullptr;
    for (size_t i = 0; i < image.layers.size(); ++i) {
        const Layer &layer = image.layers[i];
        if (layer.clipping && currentBase)
            bases[i] = currentBase;
        else
            currentBase = &layer;
    }
    const size_t count = image.layers.size();
    for (int r = 0; r < rowCount; ++r) {
        const int y = firstRow + r;
        uint8_t *o = out + size_t(r) * size_t(width) * 4;
        // Beneath the topmost layer covering this row nothing shows: start from it. Layers
        // clipped above it have their base at or above it, so none of them is lost.
        size_t first = 0;
        bool covered = false;
        if (skipCovered)
            for (size_t i = count; i-- > 0 && !covered;)
                if (coversRow(image.layers[i], bases[i], y, width)) {
                    first = i;
                    covered = true;
                }
        if (covered) {
            bool alone = true;
            for (size_t i = first + 1; i < count && alone; ++i)
                alone = !touchesRow(image.layers[i], bases[i], y, width);
            if (alone) {
                // Its pixels are the result as they are (the float path gives back each byte).
                const Layer &top = image.layers[first];
                const int ch = top.channels;
                const uint8_t *src = top.data + (size_t(y - top.top) * size_t(top.width) + size_t(-top.left)) * size_t(ch);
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
        for (size_t i = first; i < count; ++i) {
            const Layer &layer = image.layers[i];
            if (!layer.visible || (bases[i] && !bases[i]->visible))
                continue;
            blendRow(layer, bases[i], y, width, row.data());
        }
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

void compositeRows(const LayeredImage &image, int firstRow, int rowCount, uint8_t *out, Backdrop backdrop)
{
    compositeImpl(image, firstRow, rowCount, out, backdrop, true);
}

void detail::compositeEveryLayer(const LayeredImage &image, int firstRow, int rowCount, uint8_t *out, Backdrop backdrop)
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
