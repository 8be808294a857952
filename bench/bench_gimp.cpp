// How long a run through GIMP takes and where the time goes: 10 photo-like 4000 x 3000 JPEGs
// inserted into a new document, once as they are and once scaled to 50 %, by a GIMP this
// program starts headless on a free loopback port. Prints the total, the time per picture and
// the median and total time of each member of the object model.

// vips first: GLib's headers use "signals", which Qt defines as a keyword.
#include <vips/vips8>

#include "insert/gimpclient.h"
#include "insert/scriptfu.h"

// Qt
#include <QElapsedTimer>
#include <QMap>
#include <QTemporaryDir>

// System
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

using namespace std::chrono_literals;
using lq::automation::Document;

namespace {

constexpr int Pictures = 10;

// Binding to port 0 on loopback lets the kernel choose an unused port, which getsockname reads
// back before the socket is closed; if bind or getsockname fails, the result stays 0.
quint16 freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    quint16 port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), size) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// Smooth colour fields with grain, so JPEG and GIMP work as hard as on a photograph.
QStringList makePictures(const QString &folder)
{
    QStringList files;
    for (int k = 0; k < Pictures; ++k) {
        std::vector<vips::VImage> bands;
        for (int b = 0; b < 3; ++b)
            bands.push_back(vips::VImage::perlin(
                4000, 3000,
                vips::VImage::option()->set("cell_size", 300 + 40 * b)->set("seed", k * 3 + b)));
        // The noise is scaled by 110 around 128, which leaves headroom for the grain added next.
        vips::VImage image = vips::VImage::bandjoin(bands) * 110 + 128;
        image = image
            + vips::VImage::gaussnoise(4000, 3000,
                                       vips::VImage::option()->set("sigma", 6)->set("seed", k));
        const QString file = folder + QStringLiteral("/photo%1.jpg").arg(k);
        // The image is cast to 8-bit before the JPEG save, because jpegsave writes 8-bit samples;
        // quality is 90.
        image.cast(VIPS_FORMAT_UCHAR)
            .jpegsave(file.toUtf8().constData(), vips::VImage::option()->set("Q", 90));
        files << file;
    }
    return files;
}

struct Timings
{
    // Milliseconds per call, keyed by the object-model member name.
    QMap<QString, QList<double>> calls;

    // Times one call and records it under name; the if constexpr lets void bodies be timed too,
    // while other bodies pass their result through to the caller.
    template<typename Body> auto time(const QString &name, Body body)
    {
        QElapsedTimer t;
        t.start();
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            calls[name].append(t.nsecsElapsed() / 1e6);
        } else {
            auto result = body();
            calls[name].append(t.nsecsElapsed() / 1e6);
            return result;
        }
    }

    // Sorts a copy of each list, so the median is the element at size / 2, which is the upper
    // middle for even counts: with 10 calls it is the sixth smallest. QMap prints the names in key
    // order.
    void print(const char *run) const
    {
        for (auto it = calls.begin(); it != calls.end(); ++it) {
            QList<double> v = it.value();
            std::sort(v.begin(), v.end());
            double total = 0;
            for (double x : v)
                total += x;
            std::printf("gimp %s %s median: %.2f ms\n", run, qPrintable(it.key()),
                        v.at(v.size() / 2));
            std::printf("gimp %s %s total: %.0f ms\n", run, qPrintable(it.key()), total);
        }
    }
};

void run(lq::automation::Application &app, const QStringList &files, bool halve, const char *name)
{
    Timings t;
    QElapsedTimer whole;
    whole.start();
    // One target document is made per run, and every picture is pasted into it.
    auto target = t.time(QStringLiteral("Documents.add"), [&] { return app.Documents()->add(); });
    double trackedWidth = 0, trackedHeight = 0;
    for (qsizetype i = 0; i < files.size(); ++i) {
        auto picture = t.time(QStringLiteral("Open"), [&] { return app.Open(files[i]); });
        t.time(QStringLiteral("flatten"), [&] { picture->flatten(); });
        t.time(QStringLiteral("Selection.SelectAll"), [&] { picture->Selection()->SelectAll(); });
        t.time(QStringLiteral("Selection.Copy"), [&] { picture->Selection()->Copy(); });
        // Makes the target active again before Paste, since Open has switched to the newly opened
        // picture.
        t.time(QStringLiteral("ActiveDocument"), [&] { app.setActiveDocument(target); });
        const double w = t.time(QStringLiteral("Width"), [&] { return picture->Width(); });
        const double h = t.time(QStringLiteral("Height"), [&] { return picture->Height(); });
        // The canvas is resized for the first picture and afterwards only when a picture is wider
        // or taller than the tracked size; with all pictures 4000 x 3000, only i == 0 resizes.
        if (i == 0 || w > trackedWidth || h > trackedHeight) {
            trackedWidth = w;
            trackedHeight = h;
            t.time(QStringLiteral("ResizeCanvas"), [&] { target->ResizeCanvas(w, h, 1); });
        }
        auto layer = t.time(QStringLiteral("Paste"), [&] { return target->Paste(); });
        // The source picture is closed only after its copy has been pasted.
        t.time(QStringLiteral("Close"), [&] { picture->Close(2); });
        if (halve)
            t.time(QStringLiteral("Layer.Resize"), [&] { layer->Resize(50, 50, 1); });
    }
    // The wall time also covers Documents.add, so it can exceed the sum of the per-picture calls.
    const double seconds = whole.nsecsElapsed() / 1e9;
    std::printf("gimp %s total: %.1f s\n", name, seconds);
    std::printf("gimp %s per picture: %.2f s\n", name, seconds / files.size());
    t.print(name);
    // The target is closed after printing, so its Close is not in the report.
    target->Close(2);
}

} // namespace

int main(int argc, char **argv)
{
    if (VIPS_INIT(argv[0]))
        return 1;
    (void)argc;
    // The temporary folder and the generated JPEGs are removed when main returns.
    QTemporaryDir folder;
    const QStringList files = makePictures(folder.path());

    lq::GimpOptions options;
    options.display = false;
    std::shared_ptr<lq::automation::Application> app;
    try {
        // If GIMP cannot be started, the program prints the reason and exits with 0, so a machine
        // without GIMP does not fail the benchmark.
        app = lq::createGimpApplication(QStringLiteral("127.0.0.1"), freePort(), true, options);
    } catch (const lq::Error &e) {
        std::printf("gimp: not run (%s)\n", qPrintable(e.description()));
        return 0;
    }
    try {
        // Both runs use the same files in the same GIMP; the second scales each layer to 50 %.
        run(*app, files, false, "10 photos");
        run(*app, files, true, "10 photos at 50%");
    } catch (const lq::Error &e) {
        std::printf("gimp: failed (%s)\n", qPrintable(e.description()));
    }
    // quit is reached even after a failed run, because the error is caught and printed above.
    app->quit();
    return 0;
}
