#pragma once
// A real headless GIMP with its Script-Fu server on a free loopback port, for one test
// executable. Its whole process tree (GIMP and its plug-ins) ends with the object.

#include "insert/scriptfu.h"

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>

#include <memory>

class GimpServer
{
public:
    GimpServer();
    ~GimpServer();

    // Starts gimp-console and waits for its server; false with a reason when it cannot.
    bool start(QString *error);
    quint16 port() const { return m_port; }
    qint64 pid() const { return m_process.processId(); }

    // Runs script on this GIMP, for reading back what a test did; throws lq::Error.
    QByteArray eval(const QString &script);
    // The integers of eval()'s reply.
    QList<qint64> integers(const QString &script);
    // Whether the server still answers a trivial request.
    bool answers();

    // A TCP port on 127.0.0.1 that nothing listens on just now.
    static quint16 freePort();
    // Points GIMP at a profile kept in the build tree, so each start skips its first-run work.
    static void useTestProfile();
    // The processes whose command line holds text (e.g. a server's port).
    static QList<qint64> processesMentioning(const QByteArray &text);
    // The process group of pid: GIMP and its plug-ins. Take it while GIMP runs.
    static qint64 groupOf(qint64 pid);
    // Ends a process group (never the test's own).
    static void killGroup(qint64 group);

private:
    QProcess m_process;
    quint16 m_port = 0;
    std::unique_ptr<lq::scriptfu::Connection> m_connection;
};
