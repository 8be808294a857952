// The layered PSD writer alone, on the document a 40-photo run builds: a white background
// and 40 RGB photos of 4000 x 3000, decoded once before timing. Beside it, the same number
// of bytes written to a new file and synced: the floor this save is measured against.
//
// Usage: bench_psdwrite CORPUS_ROOT [WORK_FOLDER]   (BENCH_RUNS repeats, default 3)

#include "bench/corpus.h"
#include "bench/measure.h"

#include "canvas/formats/layered.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <vips/vips8>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Prints the reason after the program's name on standard error and ends the process with status 1,
// so every check below stops the benchmark at the point it fails.
[[noreturn]] void fail(const QString &why)
{
    std::fprintf(stderr, "bench_psdwrite: %s\n", qPrintable(why));
    std::exit(1);
}

// The layer's data points into pixels, and its owner keeps that buffer alive for as long as the
// layer or any copy of it exists; the white buffer below is passed the same way.
lq::formats::Layer rgbLayer(const QString &name, int left, int top, int width, int height,
                            std::shared_ptr<uint8_t[]> pixels)
{
    lq::formats::Layer layer;
    layer.name = name;
    layer.left = left;
    layer.top = top;
    layer.width = width;
    layer.height = height;
    layer.channels = 3;
    layer.data = pixels.get();
    layer.owner = std::move(pixels);
    return layer;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // libvips must be initialised before any image is opened; a failed initialisation and a
    // missing corpus argument both end with the usage line.
    if (VIPS_INIT(argv[0]) != 0 || argc < 2)
        fail(QStringLiteral("usage: bench_psdwrite CORPUS_ROOT [WORK_FOLDER]"));
    const bench::Corpus corpus = bench::listCorpus(QString::fromLocal8Bit(argv[1]));
    if (corpus.photos.isEmpty())
        fail(QStringLiteral("no corpus: run bench-corpus first"));
    QTemporaryDir temporary;
    const QString work = argc > 2 ? QString::fromLocal8Bit(argv[2]) : temporary.path();
    const QString psd = work + QStringLiteral("/bench-psdwrite.psd");
    const int runs = bench::runsFromEnvironment(3);

    lq::formats::LayeredImage image;
    std::vector<lq::formats::Layer> photos;
    // Every photo is decoded in full here, before timing, so the timed save below measures the
    // writer and not JPEG decoding.
    for (const QString &path : corpus.photos) {
        // Sequential access lets libvips decode each file top to bottom in one pass, which is all
        // write_to_memory needs.
        const vips::VImage picture = vips::VImage::new_from_file(
            QFile::encodeName(path).constData(),
            vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
        // Only three 8-bit bands are accepted, matching channels = 3 in rgbLayer; a grey or 16-bit
        // file would give a buffer of another size.
        if (picture.bands() != 3 || picture.format() != VIPS_FORMAT_UCHAR)
            fail(QStringLiteral("%1 is not 8-bit RGB").arg(path));
        size_t size = 0;
        // write_to_memory returns a block allocated by GLib holding width * height * 3 bytes, so
        // the shared pointer frees it with g_free rather than delete[].
        void *memory = picture.write_to_memory(&size);
        std::shared_ptr<uint8_t[]> pixels(static_cast<uint8_t *>(memory),
                                          [](uint8_t *p) { g_free(p); });
        photos.push_back(rgbLayer(QFileInfo(path).completeBaseName(), 0, 0, picture.width(),
                                  picture.height(), std::move(pixels)));
        // The canvas takes the largest width and the largest height seen, which may come from
        // different photos: 4000 x 3000 and 3000 x 4000 give 4000 x 4000.
        image.width = std::max(image.width, picture.width());
        image.height = std::max(image.height, picture.height());
    }
    const size_t canvas = size_t(image.width) * size_t(image.height) * 3;
    std::shared_ptr<uint8_t[]> white(new uint8_t[canvas]);
    std::memset(white.get(), 255, canvas);
    image.layers.push_back(
        rgbLayer(QStringLiteral("Background"), 0, 0, image.width, image.height, white));
    // The background goes in first, so it is the bottom layer, and the photos follow in corpus
    // order.
    for (lq::formats::Layer &photo : photos) {
        // Each photo is centred by integer division: a 3000 x 2000 photo on a 4000 x 3000 canvas
        // lands at left 500, top 500, and a photo the canvas's size lands at 0, 0.
        photo.left = (image.width - photo.width) / 2;
        photo.top = (image.height - photo.height) / 2;
        image.layers.push_back(std::move(photo));
    }

    // fileSize is set inside every timed run and keeps the last one's value; the floor below
    // writes exactly that many bytes.
    qint64 fileSize = 0;
    const bench::Summary save = bench::timeRuns(runs, [&] {
        lq::formats::writePsd(image, psd);
        fileSize = QFileInfo(psd).size();
    });
    // The work was done right: the file reads back with every layer and the canvas.
    {
        // The read-back runs after the clock, so it adds nothing to the save figure; it compares
        // layer count and canvas size, not pixels.
        const lq::formats::LayeredImage back = lq::formats::readPsd(psd);
        if (back.layers.size() != image.layers.size() || back.width != image.width
            || back.height != image.height)
            fail(QStringLiteral("the saved document does not read back as written"));
    }
    // The PSD is removed before the floor is written, so the two files never take disk space at
    // the same time.
    QFile::remove(psd);

    // The same number of bytes, written in large pieces to a new file and synced.
    const QByteArray target = QFile::encodeName(work + QStringLiteral("/bench-psdwrite.raw"));
    // One 8 MiB buffer (8,388,608 bytes) is reused for every write call.
    std::vector<uint8_t> chunk(size_t(8) << 20, 0x5a);
    const bench::Summary floor = bench::timeRuns(runs, [&] {
        const int fd = ::open(target.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            fail(QString::fromLocal8Bit(std::strerror(errno)));
        // write may accept fewer bytes than asked, so done advances by what it returned and the
        // last piece is clipped: 100,000,000 bytes take 11 full chunks and one of 7,725,312 bytes.
        for (size_t done = 0; done < size_t(fileSize);) {
            const ssize_t n
                = ::write(fd, chunk.data(), std::min(chunk.size(), size_t(fileSize) - done));
            if (n <= 0)
                fail(QString::fromLocal8Bit(std::strerror(errno)));
            done += size_t(n);
        }
        // The sync is inside the timed run, so the figure includes the bytes reaching the disk,
        // and each run unlinks the file so the next one writes a new file.
        if (::fsync(fd) != 0)
            fail(QString::fromLocal8Bit(std::strerror(errno)));
        ::close(fd);
        ::unlink(target.constData());
    });

    bench::report("psd_write_41_layers", save, "s");
    bench::report("psd_write_same_bytes_synced", floor, "s");
    // The ratio of the two medians: at 1.00 the writer is exactly as fast as a synced write of its
    // own file's bytes.
    bench::report("psd_write_ratio_to_floor", save.median / floor.median, "x", 2);
    // Reported in decimal megabytes, with one decimal place.
    bench::report("psd_file_size", fileSize / 1e6, "MB", 1);
    return 0;
}
