/*
 * Answers the folder set for tests when it is non-empty, otherwise the running executable's
 * directory.
 */
#include "core/programfolder.h"

#include <QCoreApplication>

namespace lq {

namespace {
QString g_folder;
}

QString programFolder()
{
    if (!g_folder.isEmpty())
        return g_folder;
    return QCoreApplication::applicationDirPath();
}

void setProgramFolderForTesting(const QString &folder)
{
    g_folder = folder;
}

} // namespace lq
