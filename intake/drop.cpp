#include "intake/drop.h"

#include "intake/addfolder.h"
#include "intake/filesystem_p.h"

#include "core/frontend.h"

// Qt
#include <QMimeData>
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
    struct stat st
    { };
    return ::lstat(detail::systemPath(path).constData(), &st) == 0;
}

void addFolder(const QString &folder, const WatchedPathList &list)
{
    // The drop has no report of its own: a failing name is left out.
    const QStringList paths = FolderTreeFiles(folder, QStringLiteral("*.*"), [](int) {});
    // Nothing processes events from here on, so the rows go in as one insertion.
    if (list)
        list->append(paths);
}
} // namespace

bool ListView1_OLEDragOver(const QMimeData *data)
{
    return !droppedPaths(data).isEmpty();
}

void ListView1_OLEDragDrop(QWidget *owner, PathList &list, const QMimeData *data)
{
    Q_UNUSED(owner);
    // The scan processes events: the list may go away, so hold it weakly.
    const WatchedPathList target(list);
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
