/*
 * Tests a path with stat; an empty path is false without any call.
 */
#include "app/pathexists.h"

#include <QFile>

#include <sys/stat.h>

namespace lq {

bool PathExists(const QString &path)
{
    if (path.isEmpty())
        return false;
    struct stat st
    { };
    return ::stat(QFile::encodeName(path).constData(), &st) == 0;
}

} // namespace lq
