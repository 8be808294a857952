#include "canvas/hostapp.h"

#include "canvas/busserver.h"
#include "canvas/formats/fileio.h"
#include "canvas/host.h"
#include "canvas/windowmanager.h"

#include <QApplication>
#include <QDBusConnection>

#include <vips/vips8>

#include <csignal>
#include <cstdio>
#include <memory>

namespace lq::canvas {

bool isHeadless()
{
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (platform.startsWith("offscreen") || platform.startsWith("minimal"))
        return true;
    return qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

int runHost(int argc, char **argv)
{
    // A file size limit (ulimit -f) makes a save or a spill file fail with an error the
    // caller reports, instead of ending the host and every open document with it.
    std::signal(SIGXFSZ, SIG_IGN);
    const bool headless = isHeadless();
    std::unique_ptr<QCoreApplication> app;
    if (headless)
        app = std::make_unique<QCoreApplication>(argc, argv);
    else
        app = std::make_unique<QApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("layerquill-canvas"));

    if (VIPS_INIT(argv[0]) != 0) {
        std::fprintf(stderr, "layerquill-canvas: cannot start libvips: %s\n", vips_error_buffer());
        return 1;
    }
    // vips' operation cache would keep pixels of finished operations alive; the host's
    // memory must follow the layers it holds and nothing else.
    vips_cache_set_max(0);
    formats::restrictVipsLoaders();

    Host host;
    BusServer server(&host);
    QString why;
    if (!server.start(&why)) {
        std::fprintf(stderr, "layerquill-canvas: %s\n", qPrintable(why));
        return 1;
    }
    // The session ends: so does the host.
    QDBusConnection::sessionBus().connect(QString(), QStringLiteral("/org/freedesktop/DBus/Local"),
                                          QStringLiteral("org.freedesktop.DBus.Local"),
                                          QStringLiteral("Disconnected"), app.get(), SLOT(quit()));

    // quit ends the host once it is allowed to: with a display the windows ask the user
    // before unsaved documents go; without one, quit refuses while there are any.
    QObject::connect(&host, &Host::quitRequested, app.get(), &QCoreApplication::quit);
    std::unique_ptr<WindowManager> windows;
    if (!headless)
        windows = std::make_unique<WindowManager>(&host);

    const int status = app->exec();
    windows.reset();
    // Give the name up before waiting for work still running, so a new host can start.
    QDBusConnection::sessionBus().unregisterService(QString::fromLatin1(ServiceName));
    return status;
}

} // namespace lq::canvas
