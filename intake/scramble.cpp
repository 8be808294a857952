#include "intake/scramble.h"

#include "intake/filesystem_p.h"

#include <QByteArray>

namespace lq::intake {

namespace {
// One walk over the codes with the key positions cycling; the sign picks the direction.
QByteArray walk(const QByteArray &codes, const QString &key, int sign)
{
    const QByteArray keyCodes = key.toLatin1();
    QByteArray result;
    result.reserve(codes.size());
    qsizetype position = 0;
    for (const char byte : codes) {
        // Scrambling was always slow enough to need this on long lists.
        detail::processEvents();
        const int a = static_cast<unsigned char>(byte);
        int k = 0;
        if (!keyCodes.isEmpty()) {
            k = static_cast<unsigned char>(keyCodes.at(position));
            position = (position + 1) % keyCodes.size();
        }
        int c = a + sign * k;
        if (c > 255)
            c -= 255;
        else if (c < 1)
            c += 255;
        result.append(static_cast<char>(c));
    }
    return result;
}
} // namespace

QString ScrambleText(const QString &text, const QString &key)
{
    return QString::fromLatin1(walk(text.toUtf8(), key, +1));
}

QString UnscrambleText(const QString &text, const QString &key)
{
    QByteArray codes;
    codes.reserve(text.size());
    for (const QChar ch : text)
        codes.append(ch.unicode() <= 0xFF ? static_cast<char>(ch.unicode()) : '?');
    return QString::fromUtf8(walk(codes, key, -1));
}

} // namespace lq::intake
