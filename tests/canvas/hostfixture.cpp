/*
 * Helpers for tests that drive the canvas host over the D-Bus session bus, and write test pictures
 * into a Sandbox. BusClient opens its own named session-bus connection and makes one round trip
 * before sending any calls. It then sends blocking or asynchronous calls with a 60-second timeout,
 * and leave drops the connection. stopHost closes every open document before asking the host to
 * quit, then waits for the service to unregister. The other helpers unwrap CanvasObject replies,
 * build PNGs with chosen headers, and copy one picture into another document.
 */
#include "hostfixture.h"

#include "tests/support/sandbox.h"

#include <QBuffer>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QFile>
#include <QImage>
#include <QSignalSpy>
#include <QTest>

namespace hostfixture {

namespace {
const QString Service = QStringLiteral("org.layerquill.Canvas");

// Computes the CRC-32 that PNG chunks carry: reflected polynomial 0xedb88320, starting from all
// ones and inverted at the end.
quint32 crc32(const QByteArray &data)
{
    quint32 crc = 0xffffffffu;
    for (char c : data) {
        crc ^= quint8(c);
        // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is XORed in only then, without a branch.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Writes value most significant byte first, so 0x01020304 becomes bytes 01 02 03 04. data must
// already hold bytes at..at+3.
void putBigEndian(QByteArray &data, int at, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        data[at + i] = char((value >> (24 - 8 * i)) & 0xff);
}
} // namespace

BusClient::BusClient(const QString &name)
    : m_name(name)
    , m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, name))
{
    // One round trip first: Qt may send a new connection's first call by another path than
    // the rest, and the tests count on calls arriving in the order they went.
    m_bus.interface()->isServiceRegistered(Service);
}

BusClient::~BusClient()
{
    leave();
}

void BusClient::leave()
{
    // A second leave, such as the destructor's after an explicit one, stops here because m_bus no
    // longer refers to an open connection.
    if (!m_bus.isConnected())
        return;
    // The connection closes once nothing refers to it any more.
    m_bus = QDBusConnection(QStringLiteral("no connection"));
    // Done after m_bus drops its reference, so that no reference to the named connection is left.
    QDBusConnection::disconnectFromBus(m_name);
}

namespace {
QDBusMessage methodCall(const QString &path, const QString &member, const QVariantList &args)
{
    // The interface is left empty, so the service matches the member by name alone.
    QDBusMessage message = QDBusMessage::createMethodCall(Service, path, QString(), member);
    message.setArguments(args);
    return message;
}
} // namespace

QDBusMessage BusClient::send(const QString &path, const QString &member, const QVariantList &args)
{
    // Blocks for up to 60000 ms, which is 60 seconds.
    return m_bus.call(methodCall(path, member, args), QDBus::Block, 60000);
}

QDBusPendingCall BusClient::sendAsync(const QString &path, const QString &member,
                                      const QVariantList &args)
{
    return m_bus.asyncCall(methodCall(path, member, args), 60000);
}

QVariantList BusClient::call(const QString &path, const QString &member, const QVariantList &args)
{
    const QDBusMessage reply = send(path, member, args);
    // Errors and timeouts are only logged. The caller still receives whatever arguments the reply
    // carries.
    if (reply.type() != QDBusMessage::ReplyMessage)
        qWarning("%s %s: %s", qPrintable(path), qPrintable(member),
                 qPrintable(reply.errorMessage()));
    return reply.arguments();
}

QString BusClient::open(const QString &picture)
{
    // An empty reply makes value(0) invalid, which casts to an empty object path, so open returns
    // an empty string.
    return qvariant_cast<QDBusObjectPath>(
               call(QStringLiteral("/org/layerquill/Canvas"), QStringLiteral("Open"), {picture})
                   .value(0))
        .path();
}

bool hostRunning()
{
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(Service).value();
}

void stopHost()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!hostRunning())
        return;
    // The watcher and spy exist before quit is sent, so an unregistration that happens during the
    // quit call is still recorded.
    QDBusServiceWatcher watcher(Service, bus, QDBusServiceWatcher::WatchForUnregistration);
    QSignalSpy gone(&watcher, &QDBusServiceWatcher::serviceUnregistered);
    // quit refuses while documents hold unsaved changes: discard them first.
    const QDBusMessage list = bus.call(QDBusMessage::createMethodCall(
        Service, QStringLiteral("/org/layerquill/Canvas/Documents"),
        QStringLiteral("org.layerquill.Canvas.Documents"), QStringLiteral("List")));
    for (const QDBusObjectPath &document :
         qdbus_cast<QList<QDBusObjectPath>>(list.arguments().value(0))) {
        QDBusMessage close = QDBusMessage::createMethodCall(
            Service, document.path(), QStringLiteral("org.layerquill.Canvas.Document"),
            QStringLiteral("Close"));
        // Sent as qint16, so the argument goes over the bus as a 16-bit integer.
        close.setArguments({QVariant::fromValue(qint16(2))});
        bus.call(close);
    }
    bus.call(QDBusMessage::createMethodCall(Service, QStringLiteral("/org/layerquill/Canvas"),
                                            QStringLiteral("org.layerquill.Canvas.Application"),
                                            QStringLiteral("quit")));
    // The wait runs only while the service is still registered, so it is skipped when the host has
    // already gone.
    if (hostRunning())
        QVERIFY(gone.wait(10000));
}

QVariantList call(const lq::automation::CanvasObject &any, const QString &path,
                  const QString &member, const QVariantList &args)
{
    return any.callAt(path, member, args);
}

QColor pixel(const lq::automation::CanvasObject &object, int x, int y)
{
    const QVariantList reply = object.call(QStringLiteral("Pixel"), {x, y});
    const QList<int> v = qdbus_cast<QList<int>>(reply.value(0));
    // Any reply other than four components gives an invalid QColor.
    if (v.size() != 4)
        return {};
    return QColor(v[0], v[1], v[2], v[3]);
}

int integer(const lq::automation::CanvasObject &object, const QString &member)
{
    return object.call(member).value(0).toInt();
}

QString text(const lq::automation::CanvasObject &object, const QString &member)
{
    return object.call(member).value(0).toString();
}

QStringList layerPaths(const lq::automation::CanvasObject &document)
{
    QStringList paths;
    const QList<QDBusObjectPath> list
        = qdbus_cast<QList<QDBusObjectPath>>(document.call(QStringLiteral("Layers")).value(0));
    for (const QDBusObjectPath &p : list)
        paths.append(p.path());
    return paths;
}

QString writeSolid(Sandbox &sandbox, const QString &name, int width, int height, QColor colour)
{
    const QString path = sandbox.path(name);
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(colour);
    if (!image.save(path))
        qWarning("cannot write %s", qPrintable(path));
    return path;
}

QString writeClaimedPng(Sandbox &sandbox, const QString &name, quint32 width, quint32 height)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    // Encoding a real 4x4 image gives a valid PNG. Only its IHDR width and height are then
    // overwritten, and the pixel data stays 4x4.
    QImage(4, 4, QImage::Format_RGB32).save(&buffer, "PNG");
    // IHDR: length at 8, type at 12, width at 16, height at 20, CRC over type and data at 29.
    putBigEndian(png, 16, width);
    putBigEndian(png, 20, height);
    // The CRC covers the 4-byte type and 13 data bytes, which is 17 bytes from offset 12, so it is
    // written at 29.
    putBigEndian(png, 29, crc32(png.mid(12, 17)));
    return sandbox.writeFile(name, png);
}

QString writeBlackPng(Sandbox &sandbox, const QString &name, quint32 width, quint32 height)
{
    // Builds a PNG chunk: a big-endian data length, then the type, the data, and a CRC over type
    // and data.
    auto chunk = [](const QByteArray &type, const QByteArray &data) {
        QByteArray out(4, '\0');
        putBigEndian(out, 0, quint32(data.size()));
        const QByteArray body = type + data;
        out += body;
        QByteArray crc(4, '\0');
        putBigEndian(crc, 0, crc32(body));
        return out + crc;
    };
    QByteArray header(13, '\0');
    putBigEndian(header, 0, width);
    putBigEndian(header, 4, height);
    header[8] = 16; // bits, then colour type 0 (grey), deflate, no filter, no interlace
    // Every row: filter byte 0 and zero samples. qCompress puts the length before the zlib stream.
    const QByteArray rows(qsizetype(height) * (2 * qsizetype(width) + 1), '\0');
    // Each row is one filter byte plus two bytes per sample. For example, width 3 and height 2
    // give 2 * (2 * 3 + 1) = 14 zero bytes.
    const QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header)
        + chunk("IDAT", qCompress(rows, 9).mid(4)) + chunk("IEND", QByteArray());
    return sandbox.writeFile(name, png);
}

std::shared_ptr<lq::automation::Layer>
insertPicture(lq::automation::Application &app,
              const std::shared_ptr<lq::automation::Document> &target, const QString &picture)
{
    // The source is flattened first, so that selecting all and copying takes the whole picture as
    // one layer.
    std::shared_ptr<lq::automation::Document> doc = app.Open(picture);
    doc->flatten();
    doc->Selection()->SelectAll();
    doc->Selection()->Copy();
    // The target becomes active before Paste. The source is closed only after the paste, and its
    // flattened state is discarded.
    app.setActiveDocument(target);
    std::shared_ptr<lq::automation::Layer> layer = target->Paste();
    doc->Close(lq::automation::CloseDiscardChanges);
    return layer;
}

} // namespace hostfixture
