#include "canvas/layeredfile.h"

#include <QFile>
#include <QFileInfo>

namespace lq::canvas {

LayeredKind layeredKindOf(const QString &path)
{
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        return LayeredKind::None;
    const QByteArray head = file.read(64);
    // The version after the signature: 1 for a classic document, 2 for a large one; the
    // reader says what is wrong with any other.
    if (head.startsWith("8BPS"))
        return head.mid(4, 2) == QByteArray("\0\2", 2) ? LayeredKind::Psb : LayeredKind::Psd;
    if (!head.startsWith("PK\x03\x04"))
        return LayeredKind::None;
    // OpenRaster stores "mimetype" first and uncompressed, so its content sits right after
    // the 30-byte local header and the 8-byte name.
    if (head.mid(30, 8) == "mimetype" && head.mid(38, 16) == "image/openraster")
        return LayeredKind::Ora;
    // A zip that calls itself .ora without following that rule: its reader says what is wrong.
    return QFileInfo(path).suffix().compare(QLatin1String("ora"), Qt::CaseInsensitive) == 0
        ? LayeredKind::Ora
        : LayeredKind::None;
}

LayeredKind layeredKindForSaving(const QString &path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("psd"))
        return LayeredKind::Psd;
    if (suffix == QLatin1String("psb"))
        return LayeredKind::Psb;
    if (suffix == QLatin1String("ora"))
        return LayeredKind::Ora;
    return LayeredKind::None;
}

} // namespace lq::canvas
