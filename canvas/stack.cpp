#include "canvas/stack.h"

#include "canvas/picture.h"
#include "core/error.h"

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
    VImage image = layer.pixels.toVips();
    const bool opaque = !image.has_alpha() && layer.opacity == 255;
    if (image.bands() == 3)
        image = image.bandjoin_const({255});
    image = image.embed(layer.left, layer.top, width, height,
                        VImage::option()
                            ->set("extend", VIPS_EXTEND_BACKGROUND)
                            ->set("background", std::vector<double>{0, 0, 0, 0}));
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

// The value ranked `index` (0: the smallest) of the covering layers at each pixel, when the
// layers that do not cover it are stood in for by `below` zeros and the rest by 255s: with
// `below` chosen per pixel, one fixed index picks the same rank among the covering layers
// whatever their number.
VImage rankOfCovering(const std::vector<Input> &inputs, const std::vector<VImage> &uncoveredBefore,
                      const VImage &below, int index)
{
    std::vector<VImage> values;
    values.reserve(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        if (inputs[i].full) {
            values.push_back(inputs[i].rgb);
            continue;
        }
        const VImage standIn = (uncoveredBefore[i] < below)
                                   .ifthenelse(std::vector<double>{0}, std::vector<double>{255});
        values.push_back(
            (inputs[i].weight > 0).ifthenelse(inputs[i].rgb, standIn.cast(VIPS_FORMAT_UCHAR)));
    }
    if (values.size() == 1)
        return values.front();
    return VImage::bandrank(values, VImage::option()->set("index", index));
}

VImage sumOf(const std::vector<VImage> &images)
{
    return images.size() == 1 ? images.front() : VImage::sum(images);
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
        std::vector<Input> inputs;
        inputs.reserve(layers.size());
        for (const Layer *layer : layers)
            inputs.push_back(inputFor(*layer, m_width, m_height));

        std::vector<VImage> alphas;
        bool anyFull = false;
        for (const Input &in : inputs) {
            alphas.push_back(in.alpha);
            anyFull = anyFull || in.full;
        }
        // One layer opaque over the whole canvas makes all of the result opaque.
        const VImage alpha = anyFull
            ? (VImage::black(m_width, m_height) + 255).cast(VIPS_FORMAT_UCHAR)
            : count == 1 ? alphas.front()
                         : VImage::bandrank(alphas, VImage::option()->set("index", count - 1));

        VImage value;
        if (mode == StackMode::Mean || mode == StackMode::Sum
            || mode == StackMode::StandardDeviation) {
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
        } else {
            // How many layers below each one leave the pixel uncovered, and how many in all.
            std::vector<VImage> uncoveredBefore;
            VImage running = VImage::black(m_width, m_height).cast(VIPS_FORMAT_FLOAT);
            for (const Input &in : inputs) {
                uncoveredBefore.push_back(running);
                if (!in.full)
                    running = running + (in.weight <= 0) / 255.0;
            }
            const VImage covering = double(count) - running;
            auto constant = [&](double v) {
                return VImage::black(m_width, m_height).cast(VIPS_FORMAT_FLOAT) + v;
            };
            if (mode == StackMode::Minimum || mode == StackMode::Maximum
                || mode == StackMode::Range) {
                // Uncovered pixels stand in as 255 for the minimum, as 0 for the maximum.
                const VImage lowest = rankOfCovering(inputs, uncoveredBefore, constant(0), 0);
                const VImage highest
                    = rankOfCovering(inputs, uncoveredBefore, constant(count), count - 1);
                value = mode == StackMode::Minimum ? lowest
                    : mode == StackMode::Maximum   ? highest
                                                   : (highest - lowest).cast(VIPS_FORMAT_UCHAR);
            } else {
                // The lower and the upper middle of the n covering values, averaged: with
                // floor((N-1)/2) - floor((n-1)/2) stand-ins below, the lower middle is ranked
                // floor((N-1)/2) of all N, and with floor(N/2) - floor(n/2) below, the upper
                // is ranked floor(N/2).
                const int lowIndex = (count - 1) / 2, highIndex = count / 2;
                const VImage lowBelow = double(lowIndex) - ((covering - 1) / 2).floor();
                const VImage highBelow = double(highIndex) - (covering / 2).floor();
                const VImage low = rankOfCovering(inputs, uncoveredBefore, lowBelow, lowIndex);
                const VImage high = rankOfCovering(inputs, uncoveredBefore, highBelow, highIndex);
                value = toLevels((low.cast(VIPS_FORMAT_FLOAT) + high) / 2.0);
            }
        }
        value = (alpha > 0).ifthenelse(value, std::vector<double>{0});
        pixels = Raster::fromVips(value.cast(VIPS_FORMAT_UCHAR).bandjoin(alpha));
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
    m_layers.push_back(std::move(layer));
    m_modified = true;
    return m_layers.back();
}

} // namespace lq::canvas
