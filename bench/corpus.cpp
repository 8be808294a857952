/*
 * Makes a fixed set of synthetic test pictures with libvips and lists them. ensureCorpus first
 * asks listCorpus, which trusts the folders only when the recipe stamp matches byte for byte. When
 * the stamp is off or the photo or overlay counts differ, it wipes root and makes every file
 * again. Each file is written under a temporary name and then renamed, and the stamp is written
 * last, so an interrupted run leaves no stamp and is made again next time. scene supplies the
 * pixels for both the JPEG photos and the PNG overlays.
 */
#include "bench/corpus.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <vips/vips8>

#include <cstdio>
#include <functional>

namespace bench {

namespace {

using vips::VImage;

// Bump when a recipe changes: the corpus is then made again.
constexpr char Recipe[] = "corpus recipe 2\n";
// ensureCorpus compares the listed files against these counts, and any mismatch remakes the whole
// corpus.
constexpr int Photos = 40;
constexpr int Overlays = 8;

// The same seed gives the same noise, so the corpus bytes repeat from one run to the next.
VImage perlin(int w, int h, int cell, int seed)
{
    return VImage::perlin(w, h, VImage::option()->set("cell_size", cell)->set("seed", seed));
}

// Scene light and texture: a sky-to-ground gradient, structure at four scales, colour
// that drifts slowly, and grain. Floats around 0..255 per band.
VImage scene(int w, int h, int seed)
{
    // Band 0 of xyz holds each pixel's x and band 1 its y, scaled here to fractions 0..1 of the
    // size.
    const VImage xy = VImage::xyz(w, h);
    const VImage y = xy.extract_band(1) * (1.0 / h);
    const VImage x = xy.extract_band(0) * (1.0 / w);
    // The weights 0.55 + 0.25 + 0.13 + 0.07 add up to 1. For w = 4000 the cell sizes are 666, 166,
    // 44 and 7.
    const VImage structure = perlin(w, h, std::max(8, w / 6), seed) * 0.55
        + perlin(w, h, std::max(4, w / 24), seed + 1) * 0.25
        + perlin(w, h, std::max(2, w / 90), seed + 2) * 0.13 + perlin(w, h, 7, seed + 3) * 0.07;
    // Sensor grain: mostly in the light, a little in each colour.
    const VImage grain = VImage::gaussnoise(
        w, h, VImage::option()->set("sigma", 6.0)->set("mean", 0.0)->set("seed", seed + 4));
    std::vector<VImage> bands;
    for (int b = 0; b < 3; ++b) {
        // For example, with seed 101 and b = 0: 707 % 7 = 0 gives top 70, and 303 % 9 = 6 gives
        // bottom 154. top ranges over 70..208 and bottom over 40..192.
        const double top = 70 + 23 * ((seed * 7 + b * 5) % 7);
        const double bottom = 40 + 19 * ((seed * 3 + b * 11) % 9);
        // The light runs from top at y = 0 to bottom at y = 1, with a left-to-right tilt of -12, 0
        // or +12 for bands 0, 1 and 2.
        const VImage light = y * (bottom - top) + top + x * (12.0 * (b - 1));
        bands.push_back(
            light + structure * 95 + perlin(w, h, std::max(8, w / 10), seed + 10 + b) * 30 + grain
            + VImage::gaussnoise(
                w, h,
                VImage::option()->set("sigma", 2.5)->set("mean", 0.0)->set("seed", seed + 20 + b)));
    }
    return bands[0].bandjoin(bands[1]).bandjoin(bands[2]);
}

void writeAtomically(const QString &path, const std::function<void(const char *)> &save)
{
    // For example, photo01.jpg is first saved as photo01.jpg.part.jpg. sorted skips any name
    // containing ".part.", so a leftover partial file is never listed.
    const QByteArray partial
        = QFile::encodeName(path + QStringLiteral(".part.") + QFileInfo(path).suffix());
    save(partial.constData());
    // The final name only appears once the save has finished. A failed rename stops the program.
    if (std::rename(partial.constData(), QFile::encodeName(path).constData()) != 0)
        qFatal("cannot write %s", qPrintable(path));
}

void makePhoto(const QString &path, int w, int h, int seed, bool grey = false)
{
    VImage image = scene(w, h, seed);
    // Grey pictures are turned into one band before the 8-bit cast.
    if (grey)
        image = image.colourspace(VIPS_INTERPRETATION_B_W);
    image = image.cast(VIPS_FORMAT_UCHAR);
    writeAtomically(path, [&](const char *name) {
        // subsample_mode on forces chroma subsampling, and strip leaves out metadata.
        image.jpegsave(name,
                       VImage::option()
                           ->set("Q", 90)
                           ->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON)
                           ->set("strip", true));
    });
}

void makeOverlay(const QString &path, int w, int h, int seed)
{
    const VImage rgb = scene(w, h, seed).cast(VIPS_FORMAT_UCHAR);
    // Large clear and solid areas with soft edges between them.
    const VImage alpha
        = (perlin(w, h, std::max(4, w / 5), seed + 30) * 600 + 100).cast(VIPS_FORMAT_UCHAR);
    // The interpretation is tagged as sRGB, so the four 8-bit bands are saved as an RGBA PNG.
    const VImage image = rgb.bandjoin(alpha).copy(
        VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    writeAtomically(path, [&](const char *name) {
        image.pngsave(name, VImage::option()->set("compression", 6));
    });
}

// Gives full paths of the regular files, in name order, leaving out partial writes.
QStringList sorted(const QString &folder)
{
    QStringList paths;
    const QStringList names = QDir(folder).entryList(QDir::Files, QDir::Name);
    for (const QString &name : names) {
        if (!name.contains(QStringLiteral(".part.")))
            paths << folder + QLatin1Char('/') + name;
    }
    return paths;
}

} // namespace

Corpus listCorpus(const QString &root)
{
    QFile stamp(root + QStringLiteral("/recipe"));
    // A missing stamp, or one from another recipe, gives an empty Corpus. ensureCorpus then treats
    // it as incomplete.
    if (!stamp.open(QIODevice::ReadOnly) || stamp.readAll() != Recipe)
        return {};
    return {sorted(root + QStringLiteral("/photos")), sorted(root + QStringLiteral("/overlays")),
            sorted(root + QStringLiteral("/odd"))};
}

Corpus ensureCorpus(const QString &root)
{
    Corpus corpus = listCorpus(root);
    // Only the odd folder's emptiness is checked, not its count.
    if (corpus.photos.size() == Photos && corpus.overlays.size() == Overlays
        && !corpus.odd.isEmpty())
        return corpus;
    // Everything under root is deleted, including the old stamp, and not only the corpus files.
    QDir(root).removeRecursively();
    for (const char *folder : {"photos", "overlays", "odd"})
        QDir().mkpath(root + QLatin1Char('/') + QLatin1String(folder));
    std::fprintf(stderr, "making the benchmark pictures in %s (once)\n", qPrintable(root));
    // Photo numbers are padded to two digits, so name order matches number order (photo01 to
    // photo40).
    for (int i = 1; i <= Photos; ++i)
        makePhoto(root + QStringLiteral("/photos/photo%1.jpg").arg(i, 2, 10, QLatin1Char('0')),
                  4000, 3000, i * 101);
    for (int i = 1; i <= Overlays; ++i)
        makeOverlay(root + QStringLiteral("/overlays/overlay%1.png").arg(i), 1920, 1080,
                    7000 + i * 37);
    // The a_ to e_ prefixes fix the order in which sorted lists the odd files.
    const QString odd = root + QStringLiteral("/odd/");
    makePhoto(odd + QStringLiteral("a_wider_4001x2999.jpg"), 4001, 2999, 9001);
    makePhoto(odd + QStringLiteral("b_portrait_3000x4000.jpg"), 3000, 4000, 9002);
    makePhoto(odd + QStringLiteral("c_grey_640x480.jpg"), 640, 480, 9003, true);
    makeOverlay(odd + QStringLiteral("d_one_pixel_1x1.png"), 1, 1, 9004);
    makeOverlay(odd + QStringLiteral("e_strip_17x9001.png"), 17, 9001, 9005);
    // The stamp is written only after every picture exists.
    QFile stamp(root + QStringLiteral("/recipe"));
    if (!stamp.open(QIODevice::WriteOnly) || stamp.write(Recipe) < 0)
        qFatal("cannot write %s", qPrintable(stamp.fileName()));
    stamp.close();
    // The files are listed again from disk, so the result shows what was actually written.
    return listCorpus(root);
}

} // namespace bench
