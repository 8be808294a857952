#include "intake/addfolder.h"
#include "intake/filesystem_p.h"

namespace lq::intake {

QStringList FolderTreeFiles(const QString &folder, const QString &pattern,
                            const std::function<void(int line)> &failed)
{
    QStringList folders{folder + QLatin1Char('/')};
    // The scan keeps what it reads of each folder, so each directory is read once.
    detail::FolderListings listings;
    detail::scanFolders(folders, true, &listings);
    QStringList paths;
    for (const QString &v : std::as_const(folders)) {
        detail::appendFolderFiles(
            v, pattern, [&](const QString &path) { paths.append(path); }, failed, &listings);
    }
    return paths;
}

} // namespace lq::intake
