/*
 * Starts a real gimp-console in its own process group with the Script-Fu server listening on a
 * free loopback port, then connects to it so tests can evaluate Scheme and read replies back.
 * start() must succeed before eval(), integers() or answers() are called, since it creates the
 * connection they use. The environment set by useTestProfile() is inherited by the child, so it is
 * set at the beginning of start(). The static helpers find processes by command line and end whole
 * process groups, and the destructor uses them to end GIMP together with its plug-ins.
 */
#include "tests/gimp/gimpserver.h"

#include "insert/gimplauncher.h"

// Qt
#include <QDir>
#include <QFile>
#include <QThread>

// System
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

using namespace std::chrono_literals;

GimpServer::GimpServer() = default;

GimpServer::~GimpServer()
{
    // The connection is dropped before the process it talks to is killed.
    m_connection.reset();
    if (m_process.state() != QProcess::NotRunning) {
        // The group is read from GIMP's pid while the process still exists. The setpgid call at
        // start put GIMP and its plug-in children in that group, so they all end together.
        // waitForFinished then reaps GIMP for up to 5 s.
        killGroup(groupOf(m_process.processId()));
        m_process.waitForFinished(5000);
    }
}

bool GimpServer::start(QString *error)
{
    useTestProfile();
    m_port = freePort();
    m_process.setProgram(QStringLiteral("gimp-console-2.10"));
    m_process.setArguments(
        {QStringLiteral("-i"), QStringLiteral("-d"), QStringLiteral("-f"), QStringLiteral("-b"),
         QStringLiteral("(plug-in-script-fu-server 1 \"127.0.0.1\" %1 \"\")").arg(m_port)});
    // GIMP's errors reach the test's own stderr and its standard output is discarded.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.setStandardOutputFile(QProcess::nullDevice());
    // Its own process group, so the plug-ins end with it.
    m_process.setChildProcessModifier([] { ::setpgid(0, 0); });
    m_process.start();
    if (!m_process.waitForStarted(10000)) {
        *error = QStringLiteral("gimp-console-2.10 did not start: ") + m_process.errorString();
        return false;
    }
    m_connection
        = std::make_unique<lq::scriptfu::Connection>(QStringLiteral("127.0.0.1"), m_port, 60s);
    // There are up to 600 attempts. This gives roughly 60 s when each attempt is refused at once
    // (100 ms sleep each), and up to about 6 minutes when each one waits its full 500 ms.
    for (int i = 0; i < 600; ++i) {
        if (m_connection->tryConnect(500ms))
            return true;
        // Stops early once GIMP has exited, because no server can come up then.
        if (m_process.state() == QProcess::NotRunning)
            break;
        QThread::msleep(100);
    }
    *error = QStringLiteral("GIMP's Script-Fu server did not come up on port %1").arg(m_port);
    return false;
}

QByteArray GimpServer::eval(const QString &script)
{
    return m_connection->evaluate(script);
}

QList<qint64> GimpServer::integers(const QString &script)
{
    return lq::scriptfu::integers(eval(script));
}

bool GimpServer::answers()
{
    try {
        // Any lq::Error, whether from the connection or from evaluation, counts as not answering.
        return eval(QStringLiteral("(+ 1 2)")).trimmed() == "3";
    } catch (const lq::Error &) {
        return false;
    }
}

quint16 GimpServer::freePort()
{
    // Binds to port 0 on loopback so the kernel picks a port, and getsockname reads it back in
    // network order. If socket, bind or getsockname fails, the result is 0.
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

void GimpServer::useTestProfile()
{
    const QString profile = QStringLiteral(LQ_GIMP_PROFILE);
    QDir().mkpath(profile);
    qputenv("GIMP2_DIRECTORY", QFile::encodeName(profile));
}

QList<qint64> GimpServer::processesMentioning(const QByteArray &text)
{
    QList<qint64> found;
    const QStringList entries
        = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok || pid == ::getpid())
            continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(text)
            && lq::processRunning(pid))
            found.append(pid);
    }
    return found;
}

qint64 GimpServer::groupOf(qint64 pid)
{
    return ::getpgid(pid_t(pid));
}

void GimpServer::killGroup(qint64 group)
{
    // kill with a negative pid signals the whole group. Requiring a group above 1 keeps -1 (every
    // process) and 0 out, and the test's own group is excluded as well.
    if (group > 1 && group != ::getpgrp())
        ::kill(-pid_t(group), SIGKILL);
}
