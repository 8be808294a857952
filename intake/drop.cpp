#include "intake/drop.h"

#include "intake/addfolder.h"
#include "intake/filesystem_p.h"

#include "filelist/listview.h"

// Qt
#include <QMimeData>
#include <QPointer>
#include <QUrl>

// System
#include <sys/stat.h>

namespace lq::intake {

namespace {
// The local paths a drag carries; empty when it carries anything that is not a local file.
QStringList droppedPaths(const QMimeData *data)
{
    if (!data || !data->hasUrls())
        return {};
    QStringList paths;
    const QList<QUrl> urls = data->urls();
    for (const QUrl &url : urls) {
        if (!url.isLocalFile() || url.toLocalFile().isEmpty())
            return {};
        paths.append(url.toLocalFile());
    }
    return paths;
}

bool exists(const QString &path)
{
    struct stat st {};
    return ::lstat(detail::systemPath(path).constData(), &st) == 0;
}

void addFolder(const QString &folder, const QPointer<filelist::ListView1> &list)
{
    QStringList folders{folder + QLatin1Char('/')};
    // The scan keeps what it reads of each folder, so each directory is read once.
    detail::FolderListings listings;
    detail::scanFolders(folders, true, &listings);
    if (!list)
        return;
    // Nothing processes events from here on, so the rows go in as one insertion.
    QStringList paths;
    for (const QString &v : std::as_const(folders)) {
        // The drop has no report of its own: a failing name is left out.
        detail::appendFolderFiles(
            v, QStringLiteral("*.*"), [&](const QString &path) { paths.append(path); },
            [](int) {}, &listings);
    }
    if (list)
        list->append(paths);
}
} // namespace

bool ListView1_OLEDragOver(const QMimeData *data)
{
    return !droppedPaths(data).isEmpty();
}

void ListView1_OLEDragDrop(QWidget *owner, filelist::ListView1 &list, const QMimeData *data)
{
    Q_UNUSED(owner);
    // The scan processes events: the list may go away, so hold it weakly.
    const QPointer<filelist::ListView1> target(&list);
    QStringList paths;
    try {
        paths = droppedPaths(data);
    } catch (...) {
        return;
    }
    for (const QString &path : std::as_const(paths)) {
        if (!target)
            return;
        try {
            if (IsFolder(path))
                addFolder(path, target);
            else if (exists(path)) // gone between drag and drop: nothing to add
                target->append(path);
        } catch (...) {
            // No trap here: a failing item costs only itself and the list stays usable.
        }
    }
}

} // namespace lq::intake
