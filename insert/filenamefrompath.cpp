#include "insert/filenamefrompath.h"

namespace lq::insert {

QString FileNameFromPath(const QString &path)
{
    // lastIndexOf gives -1 without a separator, so mid(0) keeps the whole path.
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace lq::insert
