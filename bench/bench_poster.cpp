// Opening and saving a layered design against plain layers of the same sizes: a 100-layer
// poster (groups, layer masks, adjustment layers drawn in the merged image) and a document of
// its pixel layers alone, same canvas, same pixels, each written once, then read and written
// again under the clock. What the tree, the masks and the
// adjustments cost a user who inserts pictures into a real design.
//
// Usage: bench_poster [WORK_FOLDER]   (BENCH_RUNS repeats, default 3)

#include "bench/measure.h"

#include "canvas/formats/layered.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

using lq::formats::Carried;
using lq::formats::Layer;
using lq::formats::LayeredImage;
using lq::formats::LayerKind;

constexpr int Width = 2400, Height = 1600;
constexpr int Layers = 100;

[[noreturn]] void fail(const QString &why)
{
    std::fprintf(stderr, "bench_poster: %s\n", qPrintable(why));
    std::exit(1);
}

// Pixels that compress about as badly as a photograph's: a cheap hash of position and seed.
Layer pixelLayer(const QString &name, int left, int top, int width, int height, int seed)
{
    const size_t bytes = size_t(width) * size_t(height) * 4;
    std::shared_ptr<uint8_t[]> pixels(new uint8_t[bytes]);
    uint32_t h = uint32_t(seed) * 2654435761u;
    for (size_t i = 0; i < bytes; ++i) {
        h ^= h << 13;
        h ^= h >> 17;
        h ^= h << 5;
        pixels[i] = (i & 3) == 3 ? 255 : uint8_t((i / 4 % size_t(width)) / 4 + (h & 15));
    }
    Layer layer;
    layer.name = name;
    layer.left = left;
    layer.top = top;
    layer.width = width;
    layer.height = height;
    layer.channels = 4;
    layer.data = pixels.get();
    layer.owner = std::move(pixels);
    return layer;
}

// A soft-edged mask over the layer's own rectangle.
void addMask(Layer &layer)
{
    const size_t bytes = size_t(layer.width) * size_t(layer.height);
    std::shared_ptr<uint8_t[]> coverage(new uint8_t[bytes]);
    for (int y = 0; y < layer.height; ++y)
        for (int x = 0; x < layer.width; ++x)
            coverage[size_t(y) * size_t(layer.width) + size_t(x)]
                = uint8_t(std::min(255, std::min(x, y)));
    layer.mask.present = true;
    layer.mask.left = layer.left;
    layer.mask.top = layer.top;
    layer.mask.width = layer.width;
    layer.mask.height = layer.height;
    layer.mask.data = coverage.get();
    layer.mask.owner = std::move(coverage);
}

void putU16(QByteArray &out, int v)
{
    out.append(char(uint16_t(v) >> 8)).append(char(v & 0xff));
}

// An adjustment layer as a file holds one: no pixels, its settings in a tagged block.
Layer adjustmentLayer(const QString &name, int which)
{
    QByteArray settings;
    const char *key = "nvrt";
    if (which % 3 == 1) {
        key = "levl";
        putU16(settings, 2);
        static const int master[5] = {12, 235, 5, 250, 110}, unchanged[5] = {0, 255, 0, 255, 100};
        for (int record = 0; record < 29; ++record)
            for (int v : record == 0 ? master : unchanged)
                putU16(settings, v);
    } else if (which % 3 == 2) {
        key = "curv";
        settings.append('\0');
        putU16(settings, 1);
        putU16(settings, 0);
        putU16(settings, 1); // the composite curve only
        putU16(settings, 3);
        for (int v : {0, 0, 150, 128, 255, 255}) // output, input pairs
            putU16(settings, v);
    }
    auto carried = std::make_shared<Carried>();
    carried->blocks.push_back({"8BIM", key, settings});
    Layer layer;
    layer.name = name;
    layer.kind = LayerKind::Adjustment;
    layer.opacity = 200;
    layer.carried = std::move(carried);
    return layer;
}

// A background, nine groups (every other one isolated) each of eight pixel layers (every
// other masked) and an adjustment, eight loose layers and an adjustment on top: 100 layers.
LayeredImage poster()
{
    LayeredImage image;
    image.width = Width;
    image.height = Height;
    image.layers.push_back(pixelLayer(QStringLiteral("Background"), 0, 0, Width, Height, 1));
    for (int g = 0; g < 9; ++g) {
        const int group = int(image.layers.size()) + 9;
        for (int k = 0; k < 8; ++k) {
            Layer layer = pixelLayer(QStringLiteral("art %1.%2").arg(g).arg(k),
                                     (g * 211 + k * 97) % (Width - 700),
                                     (g * 131 + k * 71) % (Height - 500), 700, 500, g * 8 + k + 2);
            if (k % 2)
                addMask(layer);
            layer.parent = group;
            image.layers.push_back(std::move(layer));
        }
        Layer adjust = adjustmentLayer(QStringLiteral("adjust %1").arg(g), g);
        adjust.parent = group;
        image.layers.push_back(std::move(adjust));
        Layer folder;
        folder.kind = LayerKind::Group;
        folder.name = QStringLiteral("group %1").arg(g);
        folder.blendMode = g % 2 ? "pass" : "norm";
        folder.opacity = 230;
        image.layers.push_back(std::move(folder));
    }
    for (int k = 0; k < 8; ++k)
        image.layers.push_back(pixelLayer(QStringLiteral("loose %1").arg(k), 150 + k * 200,
                                          100 + k * 120, 700, 500, 90 + k));
    image.layers.push_back(adjustmentLayer(QStringLiteral("finish"), 1));
    if (image.layers.size() != size_t(Layers))
        fail(QStringLiteral("the poster has %1 layers").arg(image.layers.size()));
    return image;
}

// The same canvas and the same pixel layers, without groups, masks or adjustments: what is
// left of the cost is what the structure adds.
LayeredImage plainOf(const LayeredImage &poster)
{
    LayeredImage plain;
    plain.width = poster.width;
    plain.height = poster.height;
    for (const Layer &layer : poster.layers)
        if (layer.kind == LayerKind::Pixel) {
            Layer copy = layer;
            copy.parent = -1;
            copy.mask = {};
            plain.layers.push_back(std::move(copy));
        }
    return plain;
}

struct Timing
{
    bench::Summary open, save;
};

Timing measure(const LayeredImage &image, const QString &first, const QString &second, int runs)
{
    lq::formats::writePsd(image, first);
    Timing t;
    LayeredImage read;
    t.open = bench::timeRuns(runs, [&] { read = lq::formats::readPsd(first); });
    if (read.layers.size() != image.layers.size() || read.width != image.width)
        fail(QStringLiteral("%1 does not read back as written").arg(first));
    t.save = bench::timeRuns(runs, [&] { lq::formats::writePsd(read, second); });
    if (lq::formats::readPsd(second).layers.size() != image.layers.size())
        fail(QStringLiteral("%1 does not read back as written").arg(second));
    QFile::remove(first);
    QFile::remove(second);
    return t;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir temporary;
    const QString work = argc > 1 ? QString::fromLocal8Bit(argv[1]) : temporary.path();
    const int runs = bench::runsFromEnvironment(3);

    const LayeredImage design = poster();
    if (!lq::formats::differences(design).isEmpty())
        fail(QStringLiteral("the poster is not drawn whole: %1")
                 .arg(lq::formats::differences(design).join(' ')));
    const Timing p = measure(design, work + "/poster.psd", work + "/poster saved.psd", runs);
    const Timing q = measure(plainOf(design), work + "/plain.psd", work + "/plain saved.psd", runs);

    bench::report("poster_open_seconds", p.open, "s");
    bench::report("poster_save_seconds", p.save, "s");
    bench::report("plain_open_seconds", q.open, "s");
    bench::report("plain_save_seconds", q.save, "s");
    return 0;
}
