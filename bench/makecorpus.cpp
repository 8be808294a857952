// bench-corpus ROOT: makes the benchmark pictures under ROOT (once) and lists them.

#include "bench/corpus.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <vips/vips8>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // VIPS_INIT runs first, because ensureCorpus needs vips initialised. A failed init or a
    // missing ROOT exits with status 2.
    if (VIPS_INIT(argv[0]) != 0 || argc < 2) {
        std::fprintf(stderr, "usage: bench-corpus ROOT\n");
        return 2;
    }
    const bench::Corpus corpus = bench::ensureCorpus(QString::fromLocal8Bit(argv[1]));
    qint64 bytes = 0;
    // Adds up the sizes of every listed file. The total is printed in MB of 10^6 bytes.
    for (const QStringList *list : {&corpus.photos, &corpus.overlays, &corpus.odd}) {
        for (const QString &path : *list)
            bytes += QFileInfo(path).size();
    }
    std::printf(
        "corpus_files: %lld files\ncorpus_bytes: %.1f MB\n",
        static_cast<long long>(corpus.photos.size() + corpus.overlays.size() + corpus.odd.size()),
        bytes / 1e6);
    return 0;
}
