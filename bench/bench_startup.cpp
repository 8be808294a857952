// Start-up: from exec to the main window mapped on the X display, for layerquill and for a
// minimal Qt window program built in the same tree. Watches the root window for the first
// map of a top-level window, so neither program is changed to be measured.
//
// Usage (on an X display, e.g. under scripts/xvfb-session.sh, on a session bus):
//   bench_startup BIN_FOLDER   (BENCH_RUNS repeats, default 7, after one unmeasured start)

#include "bench/measure.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <xcb/xcb.h>

#include <poll.h>

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void fail(const QString &why)
{
    std::fprintf(stderr, "bench_startup: %s\n", qPrintable(why));
    std::exit(1);
}

// One connection for the whole benchmark: it also keeps the X server from resetting (and
// refusing connections meanwhile) each time a measured program's last window goes.
xcb_connection_t *display()
{
    static xcb_connection_t *x = [] {
        xcb_connection_t *c = xcb_connect(nullptr, nullptr);
        if (const int error = xcb_connection_has_error(c))
            fail(QStringLiteral("cannot reach the X display %1 (xcb error %2)")
                     .arg(qEnvironmentVariable("DISPLAY"))
                     .arg(error));
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
        return c;
    }();
    return x;
}

// Seconds from starting program to its first top-level window mapped.
double timeToMap(const QString &program, const QProcessEnvironment &environment)
{
    xcb_connection_t *x = display();
    free(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr)); // earlier events are in
    while (xcb_generic_event_t *old = xcb_poll_for_event(x))
        free(old);

    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProgram(program);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer timer;
    timer.start();
    process.start();
    double mapped = -1;
    pollfd fd{xcb_get_file_descriptor(x), POLLIN, 0};
    while (mapped < 0 && timer.elapsed() < 60000) {
        ::poll(&fd, 1, 100);
        while (xcb_generic_event_t *event = xcb_poll_for_event(x)) {
            if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY && mapped < 0) {
                const auto *map = reinterpret_cast<xcb_map_notify_event_t *>(event);
                if (!map->override_redirect)
                    mapped = timer.nsecsElapsed() / 1e9;
            }
            free(event);
        }
        if (process.state() == QProcess::NotRunning)
            break;
    }
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(-1);
    }
    if (mapped < 0)
        fail(QStringLiteral("%1 showed no window").arg(program));
    return mapped;
}

bench::Summary startups(const QString &program, const QProcessEnvironment &environment, int runs)
{
    timeToMap(program, environment); // settle the page cache and first-start settings
    std::vector<double> seconds;
    for (int i = 0; i < runs; ++i)
        seconds.push_back(timeToMap(program, environment));
    return bench::summarise(seconds);
}

bool hostOnBus()
{
    return QDBusConnection::sessionBus()
        .interface()
        ->isServiceRegistered(QStringLiteral("org.layerquill.Canvas"))
        .value();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        fail(QStringLiteral("usage: bench_startup BIN_FOLDER"));
    const QString bin = QString::fromLocal8Bit(argv[1]);
    const int runs = bench::runsFromEnvironment(7);
    QTemporaryDir config;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));

    const bench::Summary minimal
        = startups(bin + QStringLiteral("/bench-minimal-window"), environment, runs);
    if (hostOnBus())
        fail(QStringLiteral("a Canvas host is already running on this bus"));
    // As on a fresh login: the start-up check starts the image host and ends it again.
    const bench::Summary cold = startups(bin + QStringLiteral("/layerquill"), environment, runs);

    // With the host already running, as after a first run.
    QProcess host;
    host.setProcessEnvironment(environment);
    host.start(bin + QStringLiteral("/layerquill-canvas"));
    for (int i = 0; i < 400 && !hostOnBus(); ++i)
        QThread::msleep(25);
    const bench::Summary warm = startups(bin + QStringLiteral("/layerquill"), environment, runs);
    host.terminate();
    host.waitForFinished(10000);

    bench::report("startup_minimal_qt_window", minimal, "s");
    bench::report("startup_layerquill_host_started", cold, "s");
    bench::report("startup_layerquill_host_running", warm, "s");
    return 0;
}
