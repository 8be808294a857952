// The document window's canvas on the document a 40-photo run builds (40 photos of
// 4000 x 3000 over a white background), for a view of 1280 x 800: the whole canvas fitted,
// the first time (every layer shrunk) and again after a layer was hidden, and the part in
// view at 100 % and at 50 %; then the same with every photo half transparent, so that each
// one shows. The window renders on a worker thread; these are the waits before a change or
// a zoom shows in full.
//
// Usage: bench_preview CORPUS_ROOT   (BENCH_RUNS repeats, default 3)

#include "bench/corpus.h"
#include "bench/measure.h"

#include "canvas/host.h"
#include "canvas/preview.h"

#include <QGuiApplication>

#include <vips/vips8>

#include <cstdio>
#include <memory>
#include <vector>

using lq::canvas::Document;
using lq::canvas::Host;
using lq::canvas::Preview;

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (VIPS_INIT(argv[0]) != 0 || argc < 2) {
        std::fprintf(stderr, "usage: bench_preview CORPUS_ROOT\n");
        return 1;
    }
    const bench::Corpus corpus = bench::listCorpus(QString::fromLocal8Bit(argv[1]));
    if (corpus.photos.isEmpty()) {
        std::fprintf(stderr, "bench_preview: no corpus: run bench-corpus first\n");
        return 1;
    }
    // As a run builds it: each photo copied whole and pasted on top, sharing its pixels.
    Document document = Document::blank(4000, 3000);
    for (const QString &photo : corpus.photos) {
        Document picture = Host::readDocument(photo);
        picture.selectAll();
        document.paste(picture.copy());
    }
    const int runs = bench::runsFromEnvironment(3);
    const QSize view(1280, 800);

    bench::report("preview_fit_first_seconds",
                  bench::timeRuns(runs,
                                  [&] {
                                      Preview fresh;
                                      fresh.render(document, view);
                                  }),
                  "s");
    Preview preview;
    preview.render(document, view);
    bool hidden = false;
    bench::report("preview_fit_after_edit_seconds",
                  bench::timeRuns(runs,
                                  [&] {
                                      hidden = !hidden;
                                      document.setLayerVisible(document.layers()[20].id, !hidden);
                                      preview.render(document, view);
                                  }),
                  "s");
    bench::report(
        "preview_100_percent_seconds",
        bench::timeRuns(runs,
                        [&] { preview.render(document, 1.0, QRect(QPoint(1360, 1100), view)); }),
        "s");
    bench::report("preview_50_percent_seconds",
                  bench::timeRuns(
                      runs, [&] { preview.render(document, 0.5, QRect(QPoint(360, 350), view)); }),
                  "s");
    // The worst case: every photo half transparent, so each one shows.
    for (const auto &layer : std::vector<lq::canvas::Layer>(document.layers()))
        document.setLayerOpacity(layer.id, 128);
    bench::report("preview_translucent_fit_first_seconds",
                  bench::timeRuns(runs,
                                  [&] {
                                      Preview fresh;
                                      fresh.render(document, view);
                                  }),
                  "s");
    bench::report(
        "preview_translucent_100_percent_seconds",
        bench::timeRuns(runs,
                        [&] { preview.render(document, 1.0, QRect(QPoint(1360, 1100), view)); }),
        "s");
    bench::report("preview_translucent_50_percent_seconds",
                  bench::timeRuns(
                      runs, [&] { preview.render(document, 0.5, QRect(QPoint(360, 350), view)); }),
                  "s");
    return 0;
}
