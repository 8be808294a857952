#include "canvas/stack.h"

#include "canvas/formats/pixelstore.h"
#include "canvas/picture.h"
#include "core/error.h"

#include <QtConcurrent/QtConcurrentMap>

#include <vips/vips8>

#include <algorithm>
#include <new>

namespace lq::canvas {

namespace {

using vips::VImage;

struct ModeName
{
    StackMode mode;
    const char *name;
    const char *title;
};

const ModeName Modes[] = {
    {StackMode::Mean, "mean", "Mean"},
    {StackMode::Median, "median", "Median"},
    {StackMode::Minimum, "minimum", "Minimum"},
    {StackMode::Maximum, "maximum", "Maximum"},
    {StackMode::Sum, "sum", "Sum"},
    {StackMode::Range, "range", "Range"},
    {StackMode::StandardDeviation, "standard-deviation", "Standard deviation"},
};

const char *const Models[] = {"translation", "euclidean", "perspective"};

// One picture layer on the canvas: its colour, and its weight (alpha times opacity, 0..1).
struct Input
{
    VImage rgb;        // 3 bands, uchar
    VImage weight;     // 1 band, float
    VImage alpha;      // 1 band, uchar: the weight in levels
    bool full = false; // opaque over the whole canvas
};

Input inputFor(const Layer &layer, int width, int height)
{
    const bool opaque = !layer.pixels.hasAlpha() && layer.opacity == 255;
    const VImage image = onCanvas(layer, width, height);
    Input in;
    in.rgb = image.extract_band(0, VImage::option()->set("n", 3));
    VImage alpha = image.extract_band(3);
    if (layer.opacity < 255)
        alpha = (alpha * (layer.opacity / 255.0) + 0.5).cast(VIPS_FORMAT_UCHAR);
    in.alpha = alpha;
    in.weight = alpha.cast(VIPS_FORMAT_FLOAT) / 255.0;
    in.full = opaque && layer.left <= 0 && layer.top <= 0
        && qint64(layer.left) + layer.pixels.width() >= width
        && qint64(layer.top) + layer.pixels.height() >= height;
    return in;
}

VImage toLevels(const VImage &value)
{
    return (value + 0.5).cast(VIPS_FORMAT_UCHAR);
}

// The order statistics (median, minimum, maximum, range) of the layers covering each
// pixel, band by band, straight from the layers' pixels a band of rows at a time on every
// core: vips' band ranking pulls every layer through its pipeline for each value and took
// minutes on 40 photos of 12 megapixels; this takes seconds, in no more memory than the
// result.
Raster rankStack(const std::vector<const Layer *> &layers, int width, int height, StackMode mode)
{
    auto &store = formats::PixelStore::instance();
    for (const Layer *layer : layers)
        store.touch(layer->pixels.data());
    auto buffer = store.allocate(size_t(width) * size_t(height) * 4);
    uint8_t *out = buffer.get();
    const int count = int(layers.size());
    constexpr int RowsAtOnce = 16;
    std::vector<int> firstRows;
    for (int y = 0; y < height; y += RowsAtOnce)
        firstRows.push_back(y);
    QtConcurrent::blockingMap(firstRows, [&](int firstRow) {
        std::vector<uint8_t> values[3];
        for (auto &v : values)
            v.resize(size_t(count));
        for (int y = firstRow; y < std::min(height, firstRow + RowsAtOnce); ++y) {
            // The layers covering some of this row, and the part of the row each covers.
            struct Span
            {
                const uint8_t *row;
                int channels, from, to, left, opacity;
            };
            std::vector<Span> spans;
            for (const Layer *layer : layers) {
                const int ly = y - layer->top;
                if (ly < 0 || ly >= layer->pixels.height())
                    continue;
                const int from = std::max(0, layer->left);
                const int to
                    = int(std::min<qint64>(width, qint64(layer->left) + layer->pixels.width()));
                if (from >= to)
                    continue;
                const int channels = layer->pixels.channels();
                spans.push_back(
                    {layer->pixels.data()
                         + size_t(ly) * size_t(layer->pixels.width()) * size_t(channels),
                     channels, from, to, layer->left, layer->opacity});
            }
            uint8_t *o = out + size_t(y) * size_t(width) * 4;
            for (int x = 0; x < width; ++x, o += 4) {
                int n = 0, alpha = 0;
                for (const Span &s : spans) {
                    if (x < s.from || x >= s.to)
                        continue;
                    const uint8_t *p = s.row + size_t(x - s.left) * size_t(s.channels);
                    int a = s.channels == 4 ? p[3] : 255;
                    if (s.opacity < 255)
                        a = (a * s.opacity + 127) / 255;
                    if (a == 0)
                        continue;
                    alpha = std::max(alpha, a);
                    values[0][size_t(n)] = p[0];
                    values[1][size_t(n)] = p[1];
                    values[2][size_t(n)] = p[2];
                    ++n;
                }
                o[3] = uint8_t(alpha);
                for (int c = 0; c < 3; ++c) {
                    if (n == 0) {
                        o[c] = 0;
                        continue;
                    }
                    uint8_t *v = values[c].data();
                    switch (mode) {
                    case StackMode::Minimum:
                        o[c] = *std::min_element(v, v + n);
                        break;
                    case StackMode::Maximum:
                        o[c] = *std::max_element(v, v + n);
                        break;
                    case StackMode::Range: {
                        const auto [lo, hi] = std::minmax_element(v, v + n);
                        o[c] = uint8_t(*hi - *lo);
                        break;
                    }
                    default: {
                        // The mean of the two middle values when n is even.
                        std::nth_element(v, v + n / 2, v + n);
                        const int high = v[n / 2];
                        const int low = n % 2 ? high : *std::max_element(v, v + n / 2);
                        o[c] = uint8_t((low + high + 1) / 2);
                        break;
                    }
                    }
                }
            }
        }
    });
    const uint8_t *data = buffer.get();
    return Raster::wrap(width, height, 4, data, std::move(buffer));
}

VImage sumOf(const std::vector<VImage> &images)
{
    return images.size() == 1 ? images.front() : VImage::sum(images);
}

// Mean, sum and standard deviation as a vips pipeline: summed over the layers and
// evaluated tile by tile straight into the result.
Raster weightedStack(const std::vector<const Layer *> &layers, int width, int height,
                     StackMode mode)
{
    const int count = int(layers.size());
    std::vector<Input> inputs;
    inputs.reserve(layers.size());
    for (const Layer *layer : layers)
        inputs.push_back(inputFor(*layer, width, height));

    std::vector<VImage> alphas;
    bool anyFull = false;
    for (const Input &in : inputs) {
        alphas.push_back(in.alpha);
        anyFull = anyFull || in.full;
    }
    // One layer opaque over the whole canvas makes all of the result opaque.
    const VImage alpha = anyFull ? (VImage::black(width, height) + 255).cast(VIPS_FORMAT_UCHAR)
        : count == 1             ? alphas.front()
                     : VImage::bandrank(alphas, VImage::option()->set("index", count - 1));

    VImage value;
    std::vector<VImage> weighted, weights, squares;
    for (const Input &in : inputs) {
        const VImage v = in.rgb.cast(VIPS_FORMAT_FLOAT);
        weighted.push_back(in.full ? v : v * in.weight);
        weights.push_back(in.weight);
        if (mode == StackMode::StandardDeviation)
            squares.push_back(in.full ? v * v : v * v * in.weight);
    }
    const VImage total = sumOf(weighted);
    if (mode == StackMode::Sum) {
        value = toLevels(total);
    } else {
        // vips answers 0 for a division by 0: uncovered pixels come out black.
        const VImage weight = sumOf(weights);
        const VImage mean = total / weight;
        if (mode == StackMode::Mean) {
            value = toLevels(mean);
        } else {
            const VImage variance = sumOf(squares) / weight - mean * mean;
            value = toLevels((variance > 0).ifthenelse(variance, 0.0).pow(0.5));
        }
    }
    value = (alpha > 0).ifthenelse(value, std::vector<double>{0});
    return Raster::fromVips(value.cast(VIPS_FORMAT_UCHAR).bandjoin(alpha));
}

} // namespace

QStringList stackModeNames()
{
    QStringList names;
    for (const ModeName &m : Modes)
        names.append(QString::fromLatin1(m.name));
    return names;
}

StackMode stackModeFromName(const QString &name)
{
    for (const ModeName &m : Modes)
        if (name.compare(QLatin1String(m.name), Qt::CaseInsensitive) == 0)
            return m.mode;
    throw Error(ErrorNumber::InvalidCall,
                QStringLiteral("\"%1\" is not a stack mode; the modes are %2.")
                    .arg(name, stackModeNames().join(QStringLiteral(", "))));
}

QString stackModeTitle(StackMode mode)
{
    for (const ModeName &m : Modes)
        if (m.mode == mode)
            return QString::fromLatin1(m.title);
    return {};
}

QStringList alignModelNames()
{
    QStringList names;
    for (const char *m : Models)
        names.append(QString::fromLatin1(m));
    return names;
}

AlignModel alignModelFromName(const QString &name)
{
    for (int i = 0; i < 3; ++i)
        if (name.compare(QLatin1String(Models[i]), Qt::CaseInsensitive) == 0)
            return AlignModel(i);
    throw Error(ErrorNumber::InvalidCall,
                QStringLiteral("\"%1\" is not an alignment model; the models are %2.")
                    .arg(name, alignModelNames().join(QStringLiteral(", "))));
}

std::vector<const Layer *> Document::pictureLayers() const
{
    auto shown = [this](const Layer &layer) {
        for (const Layer *l = &layer; l; l = l->parentId ? this->layer(l->parentId) : nullptr)
            if (!l->visible)
                return false;
        return true;
    };
    std::vector<const Layer *> out;
    for (const Layer &layer : m_layers)
        if (layer.kind == formats::LayerKind::Pixel && !layer.background && !layer.pixels.isEmpty()
            && shown(layer))
            out.push_back(&layer);
    return out;
}

// A layer counts at a pixel where its alpha (times its opacity) is above 0. Mean, sum and
// standard deviation weigh each counting pixel by that alpha; median, minimum, maximum and
// range take counting pixels whole. The result's alpha is the largest alpha that counts
// there: opaque where any opaque layer covers, transparent where no layer does.
const Layer &Document::addStackLayer(StackMode mode)
{
    const std::vector<const Layer *> layers = pictureLayers();
    if (layers.empty())
        throw Error(ErrorNumber::InvalidCall,
                    QStringLiteral("There are no visible picture layers to stack."));
    checkSize(m_width, m_height, 4, QStringLiteral("The stack layer"));
    const int count = int(layers.size());
    const QString title = stackModeTitle(mode);

    Raster pixels;
    try {
        if (mode == StackMode::Median || mode == StackMode::Minimum || mode == StackMode::Maximum
            || mode == StackMode::Range) {
            pixels = rankStack(layers, m_width, m_height, mode);
        } else {
            pixels = weightedStack(layers, m_width, m_height, mode);
        }
    } catch (const vips::VError &e) {
        const QString text = QString::fromUtf8(e.what()).trimmed();
        vips_error_clear();
        throw Error(ErrorNumber::InvalidCall,
                    QStringLiteral("%1 of %2 failed: %3")
                        .arg(title)
                        .arg(count)
                        .arg(text.section(QLatin1Char('\n'), 0, 0)));
    } catch (const std::bad_alloc &) {
        vips_error_clear();
        throw Error(ErrorNumber::OutOfMemory,
                    QStringLiteral("Not enough memory for the %1 of %2 layers.")
                        .arg(title.toLower())
                        .arg(count));
    }

    Layer layer;
    layer.id = nextLayerId();
    layer.name = QStringLiteral("%1 of %2").arg(title).arg(count);
    layer.pixels = std::move(pixels);
    // Undoable wherever it was asked for: a stack layer is a step the user takes on purpose.
    recordUndo(QStringLiteral("New Stack Layer"));
    m_layers.push_back(std::move(layer));
    changed();
    return m_layers.back();
}

VImage onCanvas(const Layer &layer, int width, int height)
{
    VImage image = layer.pixels.toVips();
    if (image.bands() == 3)
        image = image.bandjoin_const({255});
    return image.embed(layer.left, layer.top, width, height,
                       VImage::option()
                           ->set("extend", VIPS_EXTEND_BACKGROUND)
                           ->set("background", std::vector<double>{0, 0, 0, 0}));
}

} // namespace lq::canvas
