#include "app/cursorfile.h"

#include "core/error.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QPixmap>
#include <QtEndian>

namespace lq {

namespace {
quint16 le16(const QByteArray &data, int offset)
{
    return qFromLittleEndian<quint16>(data.constData() + offset);
}
} // namespace

QCursor loadCursorFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Error(ErrorNumber::FileNotFound, file.errorString());
    // Cursor files are a few kilobytes; a huge one is not a cursor.
    if (file.size() > qint64(4) * 1024 * 1024)
        throw Error(ErrorNumber::InvalidCall, QStringLiteral("Invalid picture"));
    QByteArray data = file.readAll();

    // ICONDIR: reserved 0, type 1 (icon) or 2 (cursor), count; then 16-byte entries whose
    // fields 4 and 6 are the hot spot in a cursor file.
    if (data.size() < 22 || le16(data, 0) != 0 || (le16(data, 2) != 1 && le16(data, 2) != 2)
        || le16(data, 4) == 0) {
        throw Error(ErrorNumber::InvalidCall, QStringLiteral("Invalid picture"));
    }
    const bool isCursor = le16(data, 2) == 2;
    int hotX = -1;
    int hotY = -1;
    if (isCursor) {
        hotX = le16(data, 6 + 4);
        hotY = le16(data, 6 + 6);
        // Qt reads the same layout as an icon: say so, with the fields an icon has there.
        for (int i = 0; i < le16(data, 4) && 6 + 16 * (i + 1) <= data.size(); ++i) {
            const int entry = 6 + 16 * i;
            qToLittleEndian<quint16>(1, data.data() + entry + 4);
            qToLittleEndian<quint16>(32, data.data() + entry + 6);
        }
        qToLittleEndian<quint16>(1, data.data() + 2);
    }

    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "ico");
    const QImage image = reader.read();
    if (image.isNull())
        throw Error(ErrorNumber::InvalidCall, QStringLiteral("Invalid picture"));
    if (hotX >= image.width() || hotY >= image.height())
        hotX = hotY = -1;
    return QCursor(QPixmap::fromImage(image), hotX, hotY);
}

} // namespace lq
