#include "intake/cleanpath.h"

namespace lq::intake {

namespace {
QString collapsePairs(QString text)
{
    // QString::replace scans left to right and does not revisit what it wrote: the
    // single-pass pair rule exactly.
    return text.replace(QLatin1String("//"), QLatin1String("/"));
}
} // namespace

QString CleanPath(const QString &path)
{
    if (!path.startsWith(QLatin1Char('/')))
        return collapsePairs(path);
    qsizetype k = 0;
    while (k < path.size() && path.at(k) == QLatin1Char('/'))
        ++k;
    return QLatin1Char('/') + collapsePairs(path.mid(k));
}

} // namespace lq::intake
