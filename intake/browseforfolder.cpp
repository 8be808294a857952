/*
 * Records the preselected folder for InitialFolder, asks the platform dialog for a folder and
 * trims its trailing slashes.
 */
#include "intake/browseforfolder.h"

#include "app/platform.h"

namespace lq::intake {

namespace {
QString g_initialFolder;
}

QString InitialFolder()
{
    return g_initialFolder;
}

QString BrowseForFolder(QWidget *owner, const QString &prompt, const QString &initialFolder)
{
    g_initialFolder = initialFolder;
    QString folder = platform().browseForFolder(owner, prompt, g_initialFolder);
    // Stops at one character, so "/" survives while "a//" becomes "a".
    while (folder.size() > 1 && folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    return folder;
}

} // namespace lq::intake
