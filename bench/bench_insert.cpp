// "Start Inserting" as the user runs it: the real main window's PushButton2 clicked on the
// offscreen platform, dialogs answered by a script, the real Canvas host over the session
// bus. Timed from the click to "Done.", then the layered PSD save; the host's peak resident
// size is read from /proc after each.
//
// Usage: bench_insert CORPUS_ROOT [WORK_FOLDER]   (BENCH_RUNS repeats, default 3)

#include "bench/corpus.h"
#include "bench/measure.h"

#include "app/form1.h"
#include "canvas/formats/layered.h"
#include "canvas/picture.h"
#include "core/error.h"
#include "filelist/listview.h"
#include "insert/canvasclient.h"
#include "tests/support/scriptedplatform.h"

// Qt
#include <QApplication>
#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDir>
#include <QElapsedTimer>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QThread>

#include <vips/vips8>

#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace {

const QString DocumentsPath = QStringLiteral("/org/layerquill/Canvas/Documents");

struct Sample
{
    double run = 0;                     // click to "Done."
    double save = 0;                    // SaveAs of the layered PSD
    double saveOra = 0;                 // SaveAs of the same document as OpenRaster
    qint64 oraBytes = 0;                // and the size of that file
    double writePsdBytes = 0;           // a synced write of as many bytes as the PSD holds
    double saveCpu = 0, saveOraCpu = 0; // the host's processor seconds for each save
    qint64 peakAfterRun = 0;
    qint64 peakAfterSave = 0;
    bool savedByHost = false;
};

[[noreturn]] void fail(const QString &why)
{
    std::fprintf(stderr, "bench_insert: %s\n", qPrintable(why));
    std::exit(1);
}

// A fresh host for each repetition, so its peak memory belongs to that run alone.
std::shared_ptr<lq::automation::CanvasApplication> freshHost()
{
    auto app = std::dynamic_pointer_cast<lq::automation::CanvasApplication>(
        lq::automation::createCanvasApplication());
    if (!app || !app->launchedHost())
        fail(QStringLiteral(
            "another Canvas host is running on this bus; run under dbus-run-session"));
    return app;
}

void endHost(const std::shared_ptr<lq::automation::CanvasApplication> &app)
{
    const qint64 pid = app->hostProcessId();
    try {
        // quit refuses while a document holds unsaved changes: the run's goes first.
        const auto paths = qdbus_cast<QList<QDBusObjectPath>>(
            app->callAt(DocumentsPath, QStringLiteral("List")).value(0));
        for (const QDBusObjectPath &document : paths)
            app->callAt(document.path(), QStringLiteral("Close"), {QVariant::fromValue(qint16(2))});
        app->quit();
    } catch (const lq::Error &) {
    }
    for (int i = 0; i < 400 && ::kill(pid_t(pid), 0) == 0; ++i)
        QThread::msleep(25);
}

QString onlyDocument(const lq::automation::CanvasObject &any)
{
    const QVariantList reply = any.callAt(DocumentsPath, QStringLiteral("List"));
    const auto paths = qdbus_cast<QList<QDBusObjectPath>>(reply.value(0));
    if (paths.size() != 1)
        fail(QStringLiteral("the run left %1 documents open, not 1").arg(paths.size()));
    return paths.first().path();
}

// Seconds to write `bytes` bytes to a new file at path and sync it, as a save that keeps its
// promise must: the floor of any save of that size there.
double syncedWriteSeconds(qint64 bytes, const QString &path)
{
    std::vector<char> chunk(size_t(8) << 20, 0x5a);
    QElapsedTimer timer;
    timer.start();
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        fail(QStringLiteral("cannot write %1").arg(path));
    for (qint64 done = 0; done < bytes;) {
        const ssize_t n = ::write(fd, chunk.data(),
                                  size_t(std::min<qint64>(qint64(chunk.size()), bytes - done)));
        if (n <= 0)
            fail(QStringLiteral("cannot write %1").arg(path));
        done += n;
    }
    if (::fsync(fd) != 0)
        fail(QStringLiteral("cannot sync %1").arg(path));
    ::close(fd);
    const double seconds = timer.nsecsElapsed() / 1e9;
    QFile::remove(path);
    return seconds;
}

// One click on "Start Inserting" of a real main window holding files, into a new document.
double clickStartInserting(const QStringList &files)
{
    ScriptedPlatform dialogs;
    lq::Form1 form;
    form.endProcess = [] {};
    form.Option1->setChecked(true); // pictures keep their size
    form.Option3->setChecked(true); // a new document
    for (const QString &file : files)
        form.ListView1->append(file);
    form.show();
    QCoreApplication::processEvents();

    QElapsedTimer timer;
    double done = -1;
    dialogs.onMessage = [&](const ScriptedPlatform::Message &m) {
        if (m.text == QLatin1String("Done."))
            done = timer.nsecsElapsed() / 1e9;
    };
    timer.start();
    form.PushButton2->click();
    if (!dialogs.reports().isEmpty())
        fail(QStringLiteral("the run reported an error: %1").arg(dialogs.reports().first().text));
    if (done < 0)
        fail(QStringLiteral("the run did not end with \"Done.\""));
    return done;
}

Sample insertOnce(const QStringList &files, const QString &psd, bool save)
{
    auto app = freshHost();
    const qint64 pid = app->hostProcessId();
    Sample s;
    s.run = clickStartInserting(files);
    s.peakAfterRun = bench::peakResidentBytes(pid);
    const QString document = onlyDocument(*app);
    const int layers = app->callAt(document, QStringLiteral("LayerCount")).value(0).toInt();
    if (layers != files.size() + 1)
        fail(QStringLiteral("the document holds %1 layers, not %2")
                 .arg(layers)
                 .arg(files.size() + 1));
    if (save) {
        QElapsedTimer timer;
        timer.start();
        try {
            double cpu = bench::processorSeconds(pid);
            app->callAt(document, QStringLiteral("SaveAs"), {psd});
            s.save = timer.nsecsElapsed() / 1e9;
            s.saveCpu = bench::processorSeconds(pid) - cpu;
            s.savedByHost = true;
            const QString ora = psd.chopped(4) + QStringLiteral(".ora");
            timer.restart();
            cpu = bench::processorSeconds(pid);
            app->callAt(document, QStringLiteral("SaveAs"), {ora});
            s.saveOra = timer.nsecsElapsed() / 1e9;
            s.saveOraCpu = bench::processorSeconds(pid) - cpu;
            s.oraBytes = QFileInfo(ora).size();
            QFile::remove(ora);
        } catch (const lq::Error &e) {
            std::fprintf(stderr,
                         "bench_insert: the host cannot save a layered PSD (%s); timing the PSD "
                         "writer in this process instead\n",
                         qPrintable(e.description()));
        }
        s.peakAfterSave = bench::peakResidentBytes(pid);
        if (s.savedByHost)
            s.writePsdBytes
                = syncedWriteSeconds(QFileInfo(psd).size(), psd + QStringLiteral(".raw"));
        QFile::remove(psd);
    }
    endHost(app);
    return s;
}

// The document the run builds, as the layered-file writer sees it: a white background the
// size of the canvas and one layer per picture, centred.
lq::formats::LayeredImage documentOf(const QStringList &files,
                                     std::vector<lq::canvas::Raster> &keep)
{
    lq::formats::LayeredImage image;
    for (const QString &file : files) {
        keep.push_back(lq::canvas::loadPicture(file));
        image.width = std::max(image.width, keep.back().width());
        image.height = std::max(image.height, keep.back().height());
    }
    keep.push_back(lq::canvas::Raster::solid(image.width, image.height, 255, 255, 255));
    const lq::canvas::Raster &white = keep.back();
    auto add = [&image](const QString &name, const lq::canvas::Raster &r, int left, int top) {
        lq::formats::Layer layer;
        layer.name = name;
        layer.left = left;
        layer.top = top;
        layer.width = r.width();
        layer.height = r.height();
        layer.channels = r.channels();
        layer.data = r.data();
        layer.owner = r.owner();
        image.layers.push_back(std::move(layer));
    };
    add(QStringLiteral("Background"), white, 0, 0);
    for (size_t i = 0; i + 1 < keep.size(); ++i) {
        const lq::canvas::Raster &r = keep[i];
        add(QFileInfo(files.at(int(i))).completeBaseName(), r, (image.width - r.width()) / 2,
            (image.height - r.height()) / 2);
    }
    return image;
}

double rawRgbaBytes(const QStringList &files)
{
    double bytes = 0;
    int width = 0, height = 0;
    for (const QString &file : files) {
        const vips::VImage header
            = vips::VImage::new_from_file(QFile::encodeName(file).constData());
        bytes += 4.0 * header.width() * header.height();
        width = std::max(width, header.width());
        height = std::max(height, header.height());
    }
    return bytes + 4.0 * width * height; // the background
}

// A memory cgroup of its own for the host, limited to `limit` bytes, where the machine lets us
// make one (cgroup v2 memory.max, or v1 memory.limit_in_bytes); empty when it does not.
QString holdInCgroup(qint64 pid, qint64 limit)
{
    QFile self(QStringLiteral("/proc/self/cgroup"));
    if (!self.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray &line : self.readAll().split('\n')) {
        const QList<QByteArray> parts = line.split(':');
        if (parts.size() != 3)
            continue;
        const QString own = QString::fromUtf8(parts[2]);
        QString folder, limitFile;
        if (parts[1] == "memory") {
            folder = QStringLiteral("/sys/fs/cgroup/memory") + own;
            limitFile = QStringLiteral("memory.limit_in_bytes");
        } else if (parts[0] == "0"
                   && QFile::exists(QStringLiteral("/sys/fs/cgroup/cgroup.controllers"))) {
            folder = QStringLiteral("/sys/fs/cgroup") + own;
            limitFile = QStringLiteral("memory.max");
        } else {
            continue;
        }
        const QString group = folder + QStringLiteral("/layerquill-bench-%1").arg(pid);
        auto write = [](const QString &path, const QByteArray &value) {
            QFile file(path);
            return file.open(QIODevice::WriteOnly) && file.write(value) == value.size()
                && file.flush();
        };
        if (!QDir().mkdir(group))
            continue;
        if (write(group + QLatin1Char('/') + limitFile, QByteArray::number(limit))
            && write(group + QStringLiteral("/cgroup.procs"), QByteArray::number(pid)))
            return group;
        QDir().rmdir(group);
    }
    return {};
}

// A stack far larger than the host's memory: the corpus photos over and over until at least
// LargePhotos, into a host held to a quarter of their pixels (its own budget), then saved as
// a large-document PSB. Peak memory and time per photo against the 40-photo run.
constexpr int LargePhotos = 150;

void largeRun(const QStringList &photos, const QString &work, double fortyPhotoRun)
{
    QStringList files;
    while (files.size() < LargePhotos)
        files += photos;
    double pixelBytes = 0;
    for (const QString &file : files) {
        const vips::VImage header
            = vips::VImage::new_from_file(QFile::encodeName(file).constData());
        pixelBytes += 3.0 * header.width() * header.height();
    }
    const qint64 budgetMb = qint64(pixelBytes / 4 / (1 << 20));
    const QString cache = work + QStringLiteral("/cache");
    QDir().mkpath(cache);
    // The host inherits both.
    qputenv("LAYERQUILL_MEMORY_BUDGET_MB", QByteArray::number(budgetMb));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(cache));

    auto app = freshHost();
    const qint64 pid = app->hostProcessId();
    // The kernel holds the host to the goal too: past it, it would be killed.
    const qint64 cgroupLimit = qint64(budgetMb * 1.1) << 20;
    const QString cgroup = holdInCgroup(pid, cgroupLimit);
    const double run = clickStartInserting(files);
    const QString document = onlyDocument(*app);
    const int layers = app->callAt(document, QStringLiteral("LayerCount")).value(0).toInt();
    if (layers != files.size() + 1)
        fail(QStringLiteral("the large document holds %1 layers, not %2")
                 .arg(layers)
                 .arg(files.size() + 1));
    const double runPeakMb = bench::peakResidentBytes(pid) / double(1 << 20);
    bench::report("large_run_photos", files.size(), "photos", 0);
    bench::report("large_pixels_mb", pixelBytes / (1 << 20), "MB", 0);
    bench::report("large_budget_mb", double(budgetMb), "MB", 0);
    bench::report("large_run_seconds", run, "s");
    bench::report("large_host_peak_after_run_mb", runPeakMb, "MB", 0);

    const QString psb = work + QStringLiteral("/bench-large.psb");
    QElapsedTimer timer;
    timer.start();
    try {
        app->callAt(document, QStringLiteral("SaveAs"), {psb});
    } catch (const lq::Error &e) {
        fail(QStringLiteral("the large document was not saved: %1").arg(e.description()));
    }
    const double save = timer.nsecsElapsed() / 1e9;
    const double peakMb = bench::peakResidentBytes(pid) / double(1 << 20);
    const double fileMb = QFileInfo(psb).size() / double(1 << 20);
    QFile::remove(psb);
    endHost(app);
    if (!cgroup.isEmpty())
        QDir().rmdir(cgroup);
    qunsetenv("LAYERQUILL_MEMORY_BUDGET_MB");
    qunsetenv("XDG_CACHE_HOME");

    bench::report("large_save_psb_seconds", save, "s");
    bench::report("large_psb_file_mb", fileMb, "MB", 0);
    bench::report("large_host_peak_rss_mb", peakMb, "MB", 0);
    bench::report("large_cgroup_limit_mb", cgroup.isEmpty() ? 0.0 : double(cgroupLimit >> 20), "MB",
                  0);
    bench::report("large_seconds_per_photo", run / files.size(), "s");
    bench::report("forty_seconds_per_photo", fortyPhotoRun / photos.size(), "s");
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qapp(argc, argv);
    if (VIPS_INIT(argv[0]) != 0 || argc < 2)
        fail(QStringLiteral("usage: bench_insert CORPUS_ROOT [WORK_FOLDER]"));
    const bench::Corpus corpus = bench::listCorpus(QString::fromLocal8Bit(argv[1]));
    if (corpus.photos.isEmpty())
        fail(QStringLiteral("no corpus in %1: run bench-corpus first")
                 .arg(QString::fromLocal8Bit(argv[1])));
    QTemporaryDir config; // the option controls store what they are set to
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    const QString work = argc > 2 ? QString::fromLocal8Bit(argv[2]) : config.path();
    QDir().mkpath(work);
    const QString psd = work + QStringLiteral("/bench-run.psd");
    const int runs = bench::runsFromEnvironment(3);

    // Host start-up and quit, once per repetition, is not part of the run.
    std::vector<double> starts, runTimes, saveTimes, saveOraTimes, oraSizes, saveCpu, saveOraCpu,
        runAndSave, peakRun, peakSave, writePsd;
    bool savedByHost = true;
    for (int r = 0; r < runs; ++r) {
        QElapsedTimer timer;
        timer.start();
        endHost(freshHost());
        starts.push_back(timer.nsecsElapsed() / 1e9);
        const Sample s = insertOnce(corpus.photos, psd, true);
        runTimes.push_back(s.run);
        peakRun.push_back(s.peakAfterRun / 1e6);
        peakSave.push_back(s.peakAfterSave / 1e6);
        savedByHost = savedByHost && s.savedByHost;
        if (s.savedByHost) {
            saveTimes.push_back(s.save);
            saveOraTimes.push_back(s.saveOra);
            oraSizes.push_back(s.oraBytes / 1e6);
            saveCpu.push_back(s.saveCpu);
            saveOraCpu.push_back(s.saveOraCpu);
            writePsd.push_back(s.writePsdBytes);
            runAndSave.push_back(s.run + s.save);
        }
    }
    if (!savedByHost) {
        // Until the host saves layered PSDs itself: the same document written by the
        // layered-file writer it will use.
        saveTimes.clear();
        runAndSave.clear();
        std::vector<lq::canvas::Raster> keep;
        const lq::formats::LayeredImage image = documentOf(corpus.photos, keep);
        for (int r = 0; r < runs; ++r) {
            QElapsedTimer timer;
            timer.start();
            lq::formats::writePsd(image, psd);
            saveTimes.push_back(timer.nsecsElapsed() / 1e9);
            runAndSave.push_back(runTimes.at(r) + saveTimes.back());
            QFile::remove(psd);
        }
    }

    const double raw = rawRgbaBytes(corpus.photos);
    bench::report("canvas_host_start_and_quit", bench::summarise(starts), "s");
    bench::report("insert_run_40_photos", bench::summarise(runTimes), "s");
    bench::report(savedByHost ? "insert_save_psd_host" : "insert_save_psd_writer",
                  bench::summarise(saveTimes), "s");
    bench::report("insert_run_and_save_40_photos", bench::summarise(runAndSave), "s");
    bench::report("insert_host_peak_after_run", bench::summarise(peakRun), "MB", 1);
    if (savedByHost) {
        bench::report("insert_host_peak_after_save", bench::summarise(peakSave), "MB", 1);
        bench::report("insert_save_ora_host", bench::summarise(saveOraTimes), "s");
        bench::report("insert_save_ora_size", bench::summarise(oraSizes), "MB", 1);
        bench::report("insert_save_psd_host_cpu", bench::summarise(saveCpu), "s");
        bench::report("insert_save_ora_host_cpu", bench::summarise(saveOraCpu), "s");
        bench::report("insert_write_psd_bytes_synced", bench::summarise(writePsd), "s");
    }
    bench::report("insert_layers_raw_rgba", raw / 1e6, "MB", 1);

    // Transparency, odd sizes and a canvas that grows and changes shape.
    QStringList mixed = corpus.overlays + corpus.odd;
    std::vector<double> mixedTimes;
    for (int r = 0; r < runs; ++r)
        mixedTimes.push_back(insertOnce(mixed, psd, false).run);
    bench::report("insert_run_mixed_13", bench::summarise(mixedTimes), "s");

    if (qEnvironmentVariable("BENCH_LARGE") != QLatin1String("0"))
        largeRun(corpus.photos, work, bench::summarise(runTimes).median);
    return 0;
}
