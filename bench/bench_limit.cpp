// The floor a run is measured against, on the same files in the same run: libjpeg-turbo
// (TurboJPEG) decoding the pictures in one thread, and writing the layers' bytes to disk.
//
// Usage: bench_limit CORPUS_ROOT [WORK_FOLDER]   (BENCH_RUNS repeats, default 3)

#include "bench/corpus.h"
#include "bench/measure.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <turbojpeg.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void fail(const char *what, const char *why)
{
    std::fprintf(stderr, "bench_limit: %s: %s\n", what, why);
    std::exit(1);
}

struct Decoder
{
    tjhandle handle = tjInitDecompress();
    ~Decoder() { tjDestroy(handle); }

    // Decodes one JPEG as packed RGB into out (resized to fit); returns width * height.
    size_t decode(const QByteArray &jpeg, std::vector<uint8_t> &out, bool fresh)
    {
        int width = 0, height = 0, subsampling = 0, colourspace = 0;
        const auto *bytes = reinterpret_cast<const unsigned char *>(jpeg.constData());
        if (tjDecompressHeader3(handle, bytes, jpeg.size(), &width, &height, &subsampling,
                                &colourspace)
            != 0)
            fail("header", tjGetErrorStr2(handle));
        const size_t size = size_t(width) * size_t(height) * 3;
        if (fresh)
            out = std::vector<uint8_t>(); // give the pages back: the next picture takes fresh ones
        if (out.size() < size)
            out.resize(size);
        if (tjDecompress2(handle, bytes, jpeg.size(), out.data(), width, 0, height, TJPF_RGB, 0)
            != 0)
            fail("decode", tjGetErrorStr2(handle));
        return size_t(width) * size_t(height);
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        fail("usage", "bench_limit CORPUS_ROOT [WORK_FOLDER]");
    const bench::Corpus corpus = bench::listCorpus(QString::fromLocal8Bit(argv[1]));
    if (corpus.photos.isEmpty())
        fail("corpus", "missing: run bench-corpus first");
    QTemporaryDir temporary;
    const QString work = argc > 2 ? QString::fromLocal8Bit(argv[2]) : temporary.path();
    const int runs = bench::runsFromEnvironment(3);

    std::vector<QByteArray> files;
    for (const QString &path : corpus.photos) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            fail("read", qPrintable(path));
        files.push_back(file.readAll());
    }

    // Decoding alone: the files in memory, one buffer reused, one thread.
    Decoder decoder;
    size_t pixels = 0;
    std::vector<uint8_t> buffer;
    const bench::Summary decode = bench::timeRuns(runs, [&] {
        pixels = 0;
        for (const QByteArray &jpeg : files)
            pixels += decoder.decode(jpeg, buffer, false);
    });
    // Reading each file and keeping every picture, as a host must: fresh memory each time.
    const bench::Summary decodeKeep = bench::timeRuns(runs, [&] {
        std::vector<std::vector<uint8_t>> kept(corpus.photos.size());
        for (qsizetype i = 0; i < corpus.photos.size(); ++i) {
            QFile file(corpus.photos.at(i));
            if (!file.open(QIODevice::ReadOnly))
                fail("read", qPrintable(corpus.photos.at(i)));
            decoder.decode(file.readAll(), kept[size_t(i)], true);
        }
    });

    // The layers' bytes as RGBA (every picture plus a canvas-sized background) written to
    // a new file and synced, as a save that keeps its promise must.
    size_t canvas = 0;
    {
        int w = 0, h = 0, s = 0, c = 0;
        for (const QByteArray &jpeg : files) {
            tjDecompressHeader3(decoder.handle,
                                reinterpret_cast<const unsigned char *>(jpeg.constData()),
                                jpeg.size(), &w, &h, &s, &c);
            canvas = std::max(canvas, size_t(w) * size_t(h));
        }
    }
    const size_t bytes = (pixels + canvas) * 4;
    std::vector<uint8_t> chunk(size_t(8) << 20, 0x5a);
    const QByteArray target = QFile::encodeName(work + QStringLiteral("/bench-write-limit.raw"));
    auto writeAll = [&](bool sync) {
        const int fd = ::open(target.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            fail("open", std::strerror(errno));
        for (size_t done = 0; done < bytes;) {
            const ssize_t n = ::write(fd, chunk.data(), std::min(chunk.size(), bytes - done));
            if (n <= 0)
                fail("write", std::strerror(errno));
            done += size_t(n);
        }
        if (sync && ::fsync(fd) != 0)
            fail("fsync", std::strerror(errno));
        ::close(fd);
        ::unlink(target.constData());
    };
    const bench::Summary write = bench::timeRuns(runs, [&] { writeAll(false); });
    const bench::Summary writeSynced = bench::timeRuns(runs, [&] { writeAll(true); });

    bench::report("limit_decode_40_photos", decode, "s");
    bench::report("limit_read_decode_keep_40_photos", decodeKeep, "s");
    bench::report("limit_write_layers", write, "s");
    bench::report("limit_write_layers_synced", writeSynced, "s");
    bench::report("limit_layer_bytes", bytes / 1e6, "MB", 1);
    // The decoding limit on every core is the one-thread figure divided by this.
    bench::report("limit_cores", double(std::max(1u, std::thread::hardware_concurrency())), "cores",
                  0);
    return 0;
}
