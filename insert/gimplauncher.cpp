#include "insert/gimplauncher.h"

#include "core/error.h"
#include "insert/scriptfu.h"

// Qt
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QThread>

// System
#include <csignal>

namespace lq {

namespace {

QString findProgram(const QStringList &names)
{
    for (const QString &name : names) {
        QString found = QStandardPaths::findExecutable(name);
        if (!found.isEmpty())
            return found;
    }
    return QString();
}

} // namespace

bool processRunning(qint64 pid)
{
    if (pid <= 0 || ::kill(pid_t(pid), 0) != 0)
        return false;
    // A detached process nobody reaps stays a zombie; it is ended all the same.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close < 0 || close + 2 >= line.size() || line.at(close + 2) != 'Z';
}

qint64 launchGimp(scriptfu::Connection &connection, bool display, std::chrono::milliseconds timeout)
{
    const QStringList names = display
        ? QStringList{QStringLiteral("gimp-2.10"), QStringLiteral("gimp")}
        : QStringList{QStringLiteral("gimp-console-2.10"), QStringLiteral("gimp-console")};
    const QString program = findProgram(names);
    if (program.isEmpty())
        throw Error(ErrorNumber::CantCreateObject,
                    QStringLiteral("GIMP is not installed: %1 was not found.").arg(names.first()));

    // The server has no authentication: it listens on the loopback interface only. The
    // address and the port are ours, never outside text.
    const QString server = QStringLiteral("(plug-in-script-fu-server 1 \"127.0.0.1\" %1 \"\")")
                               .arg(connection.port());
    QStringList arguments;
    if (display)
        // A new instance: otherwise GIMP hands over to one already running and drops the
        // batch command that starts the server.
        arguments << QStringLiteral("--new-instance") << QStringLiteral("--no-splash");
    else
        arguments << QStringLiteral("--no-interface") << QStringLiteral("--no-data")
                  << QStringLiteral("--no-fonts");
    arguments << QStringLiteral("--batch-interpreter=plug-in-script-fu-eval")
              << QStringLiteral("-b") << server;

    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    qint64 pid = 0;
    if (!process.startDetached(&pid))
        throw Error(ErrorNumber::CantCreateObject,
                    QStringLiteral("GIMP could not be started: %1").arg(process.errorString()));

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!connection.tryConnect(std::chrono::milliseconds(500))) {
        if (!processRunning(pid))
            throw Error(ErrorNumber::CantCreateObject,
                        QStringLiteral("GIMP (%1) ended before its Script-Fu server started.")
                            .arg(program));
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_t(pid), SIGTERM);
            throw Error(
                ErrorNumber::CantCreateObject,
                QStringLiteral("GIMP's Script-Fu server did not start on %1 within %2 s.")
                    .arg(connection.address())
                    .arg(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
        }
        // A refused connection returns at once: pace the attempts.
        QThread::msleep(100);
    }
    return pid;
}

} // namespace lq
