// Finishing a stack in the host: 40 photo-like 12-megapixel pictures of one scene, each a
// shifted and slightly turned crop of it, inserted into one document by the real
// layerquill-canvas over D-Bus; then the median layer (its time, and the host's peak memory
// against the layers' own bytes), and the alignment of all 40 (shift and turn). Beside it,
// ImageMagick's -evaluate-sequence median on the same files.
//
// Usage: bench_stack BIN_FOLDER WORK_FOLDER   (BENCH_RUNS repeats, default 1: each run
// holds about 1.5 GB of layers)

#include "bench/measure.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <vips/vips8>

#include <cmath>
#include <cstdio>

namespace {

using vips::VImage;

// These fix the generated set; the report's layer bytes follow from them: 40 * 4000 * 3000 * 3 =
// 1,440,000,000 bytes.
constexpr int Photos = 40;
constexpr int Width = 4000, Height = 3000;
// Written beside the photos once they are made; ensurePhotos reuses the folder only when that file
// holds exactly this text, so changing the text makes it generate the photos again.
constexpr char Recipe[] = "stack recipe 3\n";
const QString Service = QStringLiteral("org.layerquill.Canvas");
const QString Root = QStringLiteral("/org/layerquill/Canvas");

[[noreturn]] void fail(const QString &why)
{
    std::fprintf(stderr, "bench_stack: %s\n", qPrintable(why));
    std::exit(1);
}

// A fixed seed gives the same noise every time, so the scene, and with it each photo, can be made
// again.
VImage perlin(int w, int h, int cell, int seed)
{
    return VImage::perlin(w, h, VImage::option()->set("cell_size", cell)->set("seed", seed));
}

// One scene, a little larger than the pictures: light, structure at several scales, and
// sharp-edged detail (as buildings and leaves give) for features to hold on to.
VImage scene(int w, int h)
{
    // Band 1 of xyz is the row number; scaled by 1/h it runs from 0 at the top to nearly 1 at the
    // bottom.
    const VImage y = VImage::xyz(w, h).extract_band(1) * (1.0 / h);
    // The weights 0.5, 0.25, 0.15 and 0.1 add up to 1, running from coarse cells to 9-pixel ones.
    const VImage structure = perlin(w, h, w / 6, 1) * 0.5 + perlin(w, h, w / 24, 2) * 0.25
        + perlin(w, h, w / 90, 3) * 0.15 + perlin(w, h, 9, 4) * 0.1;
    // Thresholded noise gives hard steps of +30 and -35 levels instead of smooth gradients.
    const VImage edges = (perlin(w, h, 40, 5) > 0.2).ifthenelse(30.0, 0.0)
        + (perlin(w, h, 150, 6) > 0.1).ifthenelse(-35.0, 0.0);
    std::vector<VImage> bands;
    for (int b = 0; b < 3; ++b)
        bands.push_back(y * (40.0 - 20 * b) + 95 + structure * 60 + edges
                        + perlin(w, h, w / 10, 10 + b) * 20);
    // Levels as a photograph's: about 115 on average, most within 0..255.
    const VImage raw = bands[0].bandjoin(bands[1]).bandjoin(bands[2]).copy_memory();
    // Moves the mean to 115 and scales the deviation to 45: a pixel one deviation above the mean
    // ends at 160. The floor of 1 keeps a flat image from dividing by zero.
    const double mean = raw.avg(), spread = std::max(1.0, raw.deviate());
    return ((raw - mean) * (45.0 / spread) + 115).cast(VIPS_FORMAT_UCHAR).copy_memory();
}

// The photos, made once under folder: crops of the scene shifted by up to 40 pixels and
// turned by up to 1.5 degrees, with their own grain, JPEG quality 90.
QStringList ensurePhotos(const QString &folder)
{
    QDir().mkpath(folder);
    QStringList photos;
    // frame-01.jpg to frame-40.jpg, with the index padded to two digits; the list is built before
    // the recipe check, so both returns give the same names.
    for (int i = 0; i < Photos; ++i)
        photos << folder + QStringLiteral("/frame-%1.jpg").arg(i + 1, 2, 10, QLatin1Char('0'));
    QFile recipe(folder + QStringLiteral("/recipe"));
    // A matching recipe is taken to mean every photo exists; the files themselves are not checked.
    if (recipe.open(QIODevice::ReadOnly) && recipe.readAll() == Recipe)
        return photos;
    // With 150 pixels on each side, the scene measures 4300 x 3300.
    const int margin = 150;
    const VImage world = scene(Width + 2 * margin, Height + 2 * margin);
    for (int i = 0; i < Photos; ++i) {
        // Derived from the index, so each run gets the same frames: angles stay within ±1.5
        // degrees and shifts within ±40 pixels. Frame 0 has angle 0, dx 0, dy 40.
        const double angle = 1.5 * std::sin(i * 1.7);
        const double dx = 40 * std::sin(i * 2.3), dy = 40 * std::cos(i * 1.1);
        VImage turned = world.similarity(
            VImage::option()
                ->set("angle", angle)
                ->set("odx", dx)
                ->set("ody", dy)
                ->set("interpolate", vips::VInterpolate::new_from_name("bilinear")));
        // similarity grows the image to hold the turned scene: crop about its centre.
        const int left = (turned.width() - Width) / 2, top = (turned.height() - Height) / 2;
        // Gaussian grain with sigma 3 and its own seed per frame; the sum is no longer 8-bit, so
        // it is cast back before saving.
        VImage photo
            = turned.extract_area(left, top, Width, Height)
            + VImage::gaussnoise(
                  Width, Height,
                  VImage::option()->set("sigma", 3.0)->set("mean", 0.0)->set("seed", 100 + i));
        photo.cast(VIPS_FORMAT_UCHAR)
            .jpegsave(photos[i].toUtf8().constData(),
                      VImage::option()->set("Q", 90)->set("strip", true));
    }
    // The recipe is written only after every frame is saved, so a run that stops midway leaves no
    // recipe, and the next run makes the photos again.
    recipe.close();
    if (!recipe.open(QIODevice::WriteOnly | QIODevice::Truncate) || recipe.write(Recipe) < 0)
        fail(QStringLiteral("cannot write %1").arg(recipe.fileName()));
    return photos;
}

// Blocks for up to 3,600,000 ms, one hour, because AddStackLayer and AlignLayers on 40 layers
// reply only once they are done. Any reply that is not a normal return stops the benchmark with
// the member, the path and the error.
QDBusMessage call(const QString &path, const QString &interface, const QString &member,
                  const QVariantList &args = {})
{
    QDBusMessage message = QDBusMessage::createMethodCall(
        Service, path, QStringLiteral("org.layerquill.Canvas.") + interface, member);
    message.setArguments(args);
    const QDBusMessage reply = QDBusConnection::sessionBus().call(message, QDBus::Block, 3600000);
    if (reply.type() != QDBusMessage::ReplyMessage)
        fail(QStringLiteral("%1 on %2: %3").arg(member, path, reply.errorMessage()));
    return reply;
}

// Reads the first reply argument as an object path; it is empty if the reply carries none.
QString pathOf(const QDBusMessage &reply)
{
    return qvariant_cast<QDBusObjectPath>(reply.arguments().value(0)).path();
}

// Times in seconds for each phase, and the host's peak resident memory in bytes.
struct Run
{
    double load = 0, median = 0, align = 0, peakBytes = 0;
};

// Each run starts its own host, so the peak memory it reads belongs to that run alone.
Run runOnce(const QString &host, const QStringList &photos)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The host is started without a display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(env);
    process.start(host, {});
    if (!process.waitForStarted())
        fail(QStringLiteral("cannot start %1").arg(host));
    // Waits up to 200 * 50 ms = 10 s for the host to take its name on the bus; if it never does,
    // the first call below fails.
    for (int i = 0; i < 200
         && !QDBusConnection::sessionBus().interface()->isServiceRegistered(Service).value();
         ++i)
        QThread::msleep(50);

    // A new document holding the photos as layers, as a run inserts them.
    auto stackOfPhotos = [&] {
        const QString document = pathOf(call(Root + QStringLiteral("/Documents"),
                                             QStringLiteral("Documents"), QStringLiteral("add")));
        call(document, QStringLiteral("Document"), QStringLiteral("ResizeCanvas"),
             {double(Width), double(Height), QVariant::fromValue(qint16(1))});
        // Each photo is opened as its own document, selected whole and copied, then pasted into
        // the target; the copy happens before the photo's document is closed.
        for (const QString &photo : photos) {
            const QString opened = pathOf(
                call(Root, QStringLiteral("Application"), QStringLiteral("Open"), {photo}));
            call(opened + QStringLiteral("/Selection"), QStringLiteral("Selection"),
                 QStringLiteral("SelectAll"));
            call(opened + QStringLiteral("/Selection"), QStringLiteral("Selection"),
                 QStringLiteral("Copy"));
            call(document, QStringLiteral("Document"), QStringLiteral("Paste"));
            call(opened, QStringLiteral("Document"), QStringLiteral("Close"),
                 {QVariant::fromValue(qint16(2))});
        }
        return document;
    };

    Run run;
    QElapsedTimer timer;
    // The load time covers creating the document and all 40 inserts.
    timer.start();
    const QString target = stackOfPhotos();
    run.load = timer.nsecsElapsed() / 1e9;

    timer.restart();
    call(target, QStringLiteral("Document"), QStringLiteral("AddStackLayer"),
         {QStringLiteral("median")});
    run.median = timer.nsecsElapsed() / 1e9;
    // Read right after the median returns, as the host's peak resident memory; it is reported
    // beside the layers' own bytes.
    run.peakBytes = double(bench::peakResidentBytes(process.processId()));
    // The median layer would be aligned with the rest: out of the way.
    call(target, QStringLiteral("Document"), QStringLiteral("Close"),
         {QVariant::fromValue(qint16(2))});
    // A second stack of the same photos is built, outside any timing, so alignment runs on the 40
    // photos with no median layer among them.
    const QString again = stackOfPhotos();
    timer.restart();
    // The reply lists the layers alignment could not match, and any entry ends the benchmark.
    const QStringList unmatched = call(again, QStringLiteral("Document"),
                                       QStringLiteral("AlignLayers"), {QStringLiteral("euclidean")})
                                      .arguments()
                                      .value(0)
                                      .toStringList();
    run.align = timer.nsecsElapsed() / 1e9;
    if (!unmatched.isEmpty())
        fail(QStringLiteral("alignment left out %1").arg(unmatched.join(QStringLiteral(", "))));
    call(again, QStringLiteral("Document"), QStringLiteral("Close"),
         {QVariant::fromValue(qint16(2))});
    // The host is asked to quit, then given 60 s to exit before it is killed.
    call(Root, QStringLiteral("Application"), QStringLiteral("quit"));
    if (!process.waitForFinished(60000))
        process.kill();
    return run;
}

// ImageMagick's median of the same files, under a policy that lets it hold them all.
double imagemagickMedian(const QStringList &photos, const QString &work)
{
    // MAGICK_CONFIGURE_PATH points ImageMagick at this folder's policy.xml, which raises its
    // resource limits, and MAGICK_TMPDIR places any temporary files in the work folder.
    const QString policy = work + QStringLiteral("/imagemagick-stack");
    QDir().mkpath(policy);
    QFile xml(policy + QStringLiteral("/policy.xml"));
    xml.open(QIODevice::WriteOnly | QIODevice::Truncate);
    xml.write("<policymap>\n"
              "  <policy domain=\"resource\" name=\"memory\" value=\"16GiB\"/>\n"
              "  <policy domain=\"resource\" name=\"map\" value=\"32GiB\"/>\n"
              "  <policy domain=\"resource\" name=\"area\" value=\"16GB\"/>\n"
              "  <policy domain=\"resource\" name=\"disk\" value=\"64GiB\"/>\n"
              "</policymap>\n");
    xml.close();
    QProcess convert;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MAGICK_CONFIGURE_PATH"), policy);
    env.insert(QStringLiteral("MAGICK_TMPDIR"), work);
    convert.setProcessEnvironment(env);
    convert.setProcessChannelMode(QProcess::ForwardedChannels);
    const QString out = work + QStringLiteral("/imagemagick-median.png");
    QElapsedTimer timer;
    // The clock covers the whole process: starting it, reading the 40 JPEGs and writing the PNG.
    timer.start();
    convert.start(QStringLiteral("convert-im6.q16"),
                  QStringList(photos)
                      << QStringLiteral("-evaluate-sequence") << QStringLiteral("median") << out);
    // Waits without a time limit; success needs a normal finish, exit code 0 and the output file
    // on disk.
    if (!convert.waitForFinished(-1) || convert.exitCode() != 0 || !QFile::exists(out))
        fail(QStringLiteral("ImageMagick's median failed"));
    const double seconds = timer.nsecsElapsed() / 1e9;
    QFile::remove(out);
    return seconds;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (VIPS_INIT(argv[0]) != 0 || argc < 3)
        fail(QStringLiteral("usage: bench_stack BIN_FOLDER WORK_FOLDER"));
    const QString bin = QString::fromLocal8Bit(argv[1]);
    const QString work = QString::fromLocal8Bit(argv[2]);
    if (!QDBusConnection::sessionBus().isConnected())
        fail(QStringLiteral("no session bus: run inside dbus-run-session"));
    // With another host already registered, every call would reach that process, and the peak
    // memory would be read from the wrong one.
    if (QDBusConnection::sessionBus().interface()->isServiceRegistered(Service).value())
        fail(QStringLiteral("a host is running on this bus already"));
    const QStringList photos = ensurePhotos(work + QStringLiteral("/stack-photos"));
    // The default is one run, since each run holds about 1.5 GB of layers.
    const int runs = bench::runsFromEnvironment(1);

    std::vector<double> load, median, align, peak, ours;
    for (int r = 0; r < runs; ++r) {
        const Run run = runOnce(bin + QStringLiteral("/layerquill-canvas"), photos);
        load.push_back(run.load);
        median.push_back(run.median);
        align.push_back(run.align);
        peak.push_back(run.peakBytes / 1e6);
        // Load plus median, for comparison with ImageMagick's figure, which also includes reading
        // the files.
        ours.push_back(run.load + run.median);
    }
    const double layerBytes = double(Photos) * Width * Height * 3;
    bench::report("stack_load_40_photos_seconds", bench::summarise(load), "s");
    bench::report("median_40_photos_seconds", bench::summarise(median), "s");
    bench::report("stack_load_and_median_40_photos_seconds", bench::summarise(ours), "s");
    bench::report("align_40_photos_seconds", bench::summarise(align), "s");
    bench::report("median_host_peak", bench::summarise(peak), "MB", 1);
    bench::report("median_layers_bytes", layerBytes / 1e6, "MB", 1);
    // With BENCH_QUICK set to 1, the ImageMagick comparison is skipped.
    if (qEnvironmentVariable("BENCH_QUICK") != QLatin1String("1")) {
        std::vector<double> magick;
        for (int r = 0; r < runs; ++r)
            magick.push_back(imagemagickMedian(photos, work));
        bench::report("peer_imagemagick_median_40_photos_seconds", bench::summarise(magick), "s");
    }
    return 0;
}
