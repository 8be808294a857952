/*
 * Builds Script-Fu expressions from texts and numbers, reads integers back out of printed replies,
 * and runs one request at a time over a TCP connection to a Script-Fu server. evaluate opens the
 * connection on demand through open, then frames the body as 'G', a two-byte big-endian length and
 * the UTF-8 text. It reads back a four-byte header and the reply that header announces, with one
 * deadline covering the whole exchange. Transport failures go through fail, which closes the
 * socket so the next call reconnects; an error reply from GIMP becomes an lq::Error and leaves the
 * connection open.
 */
#include "insert/scriptfu.h"

// System
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace lq::scriptfu {

namespace {

using Clock = std::chrono::steady_clock;

// Well under the reader's 1,023 bytes, counted after escaping.
constexpr int ChunkBytes = 1000;

// Gives poll its timeout from the time left before the deadline: 0 once the deadline has passed,
// so poll returns at once, and at most 2^30 so the value fits in an int.
int remainingMs(Clock::time_point deadline)
{
    const auto left
        = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(std::min<long long>(left, 1 << 30)) : 0;
}

QString systemText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The server and the kernel both delay small packets on a kept connection: without these the
// request waits for the peer's delayed acknowledgement, about 44 ms per call. Quick-ack mode
// lapses by itself, so it is set again around every exchange.
void armQuickAck(int fd)
{
    // The result is ignored: if the option cannot be set, the exchange still works.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

} // namespace

// Each byte is appended after its escape, if it needs one. For example, 1,000 plain ASCII bytes
// give chunks of 992 and 8 bytes, joined by (string-append ...). The empty text gives one empty
// chunk, so the output is just two quotes.
QString literal(const QString &text)
{
    if (text.contains(QChar(0)))
        throw Error(ErrorNumber::InvalidCall,
                    QStringLiteral("A text for GIMP cannot hold a NUL character."));
    const QByteArray utf8 = text.toUtf8();
    QList<QByteArray> chunks{QByteArray()};
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const char c = utf8.at(i);
        // Chunks end only between characters, never inside a UTF-8 sequence.
        const bool continuation = (static_cast<unsigned char>(c) & 0xC0) == 0x80;
        // The 8-byte margin leaves room for whatever follows the check. A chunk holding 991 bytes
        // can still take an escaped quote (2 bytes) or a 4-byte UTF-8 character and stay below
        // ChunkBytes.
        if (!continuation && chunks.last().size() >= ChunkBytes - 8)
            chunks.append(QByteArray());
        if (c == '\\' || c == '"')
            chunks.last().append('\\');
        chunks.last().append(c);
    }
    QString out;
    for (const QByteArray &chunk : chunks)
        out += QLatin1Char('"') + QString::fromUtf8(chunk) + QLatin1Char('"');
    // A single chunk is returned as a bare literal; only two or more need string-append.
    return chunks.size() == 1 ? out : QStringLiteral("(string-append ") + out + QLatin1Char(')');
}

// QString::number always uses the C locale's dot, whatever the user's locale. Examples: 3.0 gives
// "3", -0.0 gives "0", 0.5 gives "0.5000000000", and a whole 1e15 falls through to the fixed form.
QString number(double value)
{
    if (!std::isfinite(value))
        throw Error(ErrorNumber::InvalidCall,
                    QStringLiteral("The number %1 cannot be passed to GIMP.").arg(value));
    // Whole numbers are sent as integers, so GIMP's integer arguments take them as they are.
    if (value == std::trunc(value) && std::fabs(value) < 1e15)
        return QString::number(qint64(value));
    return QString::number(value, 'f', 10);
}

QString number(qint64 value)
{
    return QString::number(value);
}

// Scans the reply one byte at a time. "-3" gives -3, "2.5" gives 2, and "(#t 7)" gives 1 and 7. A
// lone "-" or a digit run too large for qint64 fails toLongLong and adds nothing.
QList<qint64> integers(const QByteArray &reply)
{
    QList<qint64> out;
    qsizetype i = 0;
    while (i < reply.size()) {
        const char c = reply.at(i);
        if (c == '#' && i + 1 < reply.size()
            && (reply.at(i + 1) == 't' || reply.at(i + 1) == 'f')) {
            out.append(reply.at(i + 1) == 't' ? 1 : 0);
            i += 2;
        } else if (c == '"') {
            // Skip strings whole: their digits are not numbers of the reply.
            for (++i; i < reply.size() && reply.at(i) != '"'; ++i) {
                if (reply.at(i) == '\\')
                    ++i;
            }
            // Steps past the closing quote, or past the end when the string is unterminated, which
            // ends the scan.
            ++i;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            qsizetype j = i + 1;
            while (j < reply.size() && reply.at(j) >= '0' && reply.at(j) <= '9')
                ++j;
            bool ok = false;
            const qint64 v = reply.mid(i, j - i).toLongLong(&ok);
            if (ok)
                out.append(v);
            // A real such as 2.0 counts by its whole part; its fraction is skipped.
            while (j < reply.size()
                   && (reply.at(j) == '.' || (reply.at(j) >= '0' && reply.at(j) <= '9')))
                ++j;
            i = j;
        } else {
            ++i;
        }
    }
    return out;
}

// No connection is made here; m_fd stays -1 until the first open.
Connection::Connection(QString host, quint16 port, std::chrono::milliseconds callTimeout)
    : m_host(std::move(host))
    , m_port(port)
    , m_callTimeout(callTimeout)
{
}

Connection::~Connection()
{
    close();
}

QString Connection::address() const
{
    return m_host + QLatin1Char(':') + QString::number(m_port);
}

// Only lq::Error from open is caught. After a success the socket stays open for the next evaluate
// to reuse.
bool Connection::tryConnect(std::chrono::milliseconds timeout)
{
    try {
        open(Clock::now() + timeout);
        return true;
    } catch (const Error &) {
        return false;
    }
}

QByteArray Connection::evaluate(const QString &script)
{
    return evaluate(script, m_callTimeout);
}

// The size is checked on the UTF-8 bytes before connecting, so an oversize request never opens a
// socket. The one deadline covers connecting, sending and reading the whole reply.
QByteArray Connection::evaluate(const QString &script, std::chrono::milliseconds timeout)
{
    const QByteArray body = script.toUtf8();
    if (body.size() > MaxRequestBytes)
        throw Error(
            ErrorNumber::InvalidCall,
            QStringLiteral(
                "The request for GIMP is %1 bytes long; the most its Script-Fu server takes is %2.")
                .arg(body.size())
                .arg(MaxRequestBytes));
    const auto deadline = Clock::now() + timeout;
    open(deadline);

    QByteArray request;
    request.reserve(body.size() + 3);
    request.append('G');
    // The high byte goes first: a 300-byte body gives 0x01 then 0x2C.
    request.append(char((body.size() >> 8) & 0xff));
    request.append(char(body.size() & 0xff));
    request.append(body);

    qsizetype sent = 0;
    // Sends in pieces until the whole request is out, waiting for writability each time.
    // MSG_NOSIGNAL makes a peer that has closed the connection show up as a send error instead of
    // a SIGPIPE signal.
    while (sent < request.size()) {
        pollfd p{m_fd, POLLOUT, 0};
        const int ready = poll(&p, 1, remainingMs(deadline));
        if (ready == 0)
            fail(QStringLiteral("did not take the request in time"));
        if (ready < 0 && errno == EINTR)
            continue;
        const ssize_t n
            = ::send(m_fd, request.constData() + sent, size_t(request.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // A send of zero bytes counts as a lost connection too, so the loop cannot spin without
        // making progress.
        if (n <= 0)
            fail(QStringLiteral("lost the connection (%1)").arg(systemText(errno)));
        sent += n;
    }
    armQuickAck(m_fd);

    // Reads until count bytes have arrived. A recv of 0 means the peer closed the connection
    // before the reply was complete.
    auto readExactly = [&](qsizetype count) {
        QByteArray out;
        out.resize(count);
        qsizetype got = 0;
        while (got < count) {
            pollfd p{m_fd, POLLIN, 0};
            const int ready = poll(&p, 1, remainingMs(deadline));
            if (ready == 0)
                fail(QStringLiteral("did not answer within %1 s")
                         .arg(double(timeout.count()) / 1000.0));
            if (ready < 0 && errno == EINTR)
                continue;
            const ssize_t n = ::recv(m_fd, out.data() + got, size_t(count - got), 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n == 0)
                fail(QStringLiteral("closed the connection"));
            if (n < 0)
                fail(QStringLiteral("lost the connection (%1)").arg(systemText(errno)));
            got += n;
        }
        return out;
    };

    // The header holds 'G', a status byte (0 for a value, 1 for an error) and the reply length,
    // high byte first.
    const QByteArray header = readExactly(4);
    armQuickAck(m_fd);
    if (header.at(0) != 'G' || (header.at(1) != 0 && header.at(1) != 1))
        fail(QStringLiteral("sent a reply this program does not understand"));
    // The bytes are cast to unsigned so that a byte of 0x80 or above is not sign-extended. For
    // example, 0x01 0x2C gives a length of 300.
    const qsizetype length = (qsizetype(static_cast<unsigned char>(header.at(2))) << 8)
        | static_cast<unsigned char>(header.at(3));
    QByteArray reply = readExactly(length);
    // The error text is read in full before throwing, so the stream stays in step and the
    // connection can serve the next call. For example, "Error: eval: unbound variable: x" becomes
    // "eval: unbound variable: x".
    if (header.at(1) == 1) {
        QString message = QString::fromUtf8(reply).trimmed();
        if (message.startsWith(QLatin1String("Error: ")))
            message = message.mid(7).trimmed();
        throw Error(ErrorNumber::AutomationError, message);
    }
    return reply;
}

// Does nothing while connected. Otherwise it resolves the host for any address family and tries
// each address in order with a non-blocking connect bounded by the deadline. The first success
// sets m_fd, which ends the loop and gets TCP_NODELAY; if every address fails, the error names the
// last errno seen.
void Connection::open(Clock::time_point deadline)
{
    if (m_fd >= 0)
        return;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const QByteArray port = QByteArray::number(m_port);
    const int lookup = getaddrinfo(m_host.toUtf8().constData(), port.constData(), &hints, &found);
    if (lookup != 0)
        throw Error(ErrorNumber::AutomationError,
                    QStringLiteral("GIMP's Script-Fu server at %1 cannot be found: %2")
                        .arg(address(), QString::fromLocal8Bit(gai_strerror(lookup))));
    int lastError = ECONNREFUSED;
    for (addrinfo *a = found; a && m_fd < 0; a = a->ai_next) {
        const int fd
            = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        int result = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (result < 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int ready;
            do {
                ready = poll(&p, 1, remainingMs(deadline));
            } while (ready < 0 && errno == EINTR);
            // A poll that times out leaves ETIMEDOUT; otherwise SO_ERROR holds the connect
            // outcome, with 0 meaning success.
            int error = ETIMEDOUT;
            socklen_t size = sizeof error;
            if (ready > 0)
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
            result = error == 0 ? 0 : -1;
            // errno is set so that the failure branch below records this address's error.
            errno = error;
        }
        if (result < 0) {
            lastError = errno;
            ::close(fd);
            continue;
        }
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        m_fd = fd;
    }
    freeaddrinfo(found);
    if (m_fd < 0)
        throw Error(ErrorNumber::AutomationError,
                    QStringLiteral("GIMP's Script-Fu server at %1 does not answer: %2")
                        .arg(address(), systemText(lastError)));
}

// Can be called any number of times; resetting m_fd to -1 is what makes open reconnect.
void Connection::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

void Connection::fail(const QString &what)
{
    // Whatever arrives later belongs to the abandoned request: start afresh next time.
    close();
    throw Error(ErrorNumber::AutomationError,
                QStringLiteral("GIMP's Script-Fu server at %1 %2.").arg(address(), what));
}

} // namespace lq::scriptfu
