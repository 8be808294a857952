#pragma once
// Talking to GIMP's Script-Fu server: building expressions safely and sending them.
//
// The server evaluates whatever Scheme it receives, with GIMP's full powers, so no outside
// text is ever spliced into an expression as it stands: texts go through literal(), numbers
// through number(). A Connection sends one expression per request and turns GIMP's error
// replies into lq::Error.

#include "core/error.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>

namespace lq::scriptfu {

// The largest request the wire format can carry (its length field has 16 bits).
inline constexpr int MaxRequestBytes = 65535;

// text as a Script-Fu string expression that evaluates to exactly text: backslashes and
// double quotes escaped, and split into (string-append ...) of short literals, because the
// reader refuses literals longer than 1,023 bytes. Throws lq::Error for a text holding a
// NUL character, which a Scheme string cannot carry.
QString literal(const QString &text);

// A number as Scheme reads it, whatever the locale. Throws lq::Error for NaN and infinity.
QString number(double value);
QString number(qint64 value);

// The integers of a reply such as "(12 (3 4))" or "(#t)", in order (#t counts as 1, #f as
// 0); anything else is skipped.
QList<qint64> integers(const QByteArray &reply);

// One client of a Script-Fu server. Connects on first use and again after a failure, so a
// dropped connection costs one failed call, not every later one. Not thread-safe.
class Connection
{
public:
    Connection(QString host, quint16 port, std::chrono::milliseconds callTimeout);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    QString host() const { return m_host; }
    quint16 port() const { return m_port; }
    QString address() const;

    // True when a server accepts a connection within timeout (the connection is kept).
    bool tryConnect(std::chrono::milliseconds timeout);

    // Runs script and returns the printed value. Throws lq::Error: AutomationError with GIMP's
    // own message when GIMP refuses it; AutomationError when the server cannot be reached,
    // closes the connection or does not answer within the call time-out.
    QByteArray evaluate(const QString &script);
    // The same with a time-out of its own for this one call.
    QByteArray evaluate(const QString &script, std::chrono::milliseconds timeout);

private:
    void open(std::chrono::steady_clock::time_point deadline);
    void close();
    [[noreturn]] void fail(const QString &what);

    QString m_host;
    quint16 m_port;
    std::chrono::milliseconds m_callTimeout;
    int m_fd = -1;
};

} // namespace lq::scriptfu
