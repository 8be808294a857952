#include "app/commondialog.h"

#include "app/platform.h"
#include "core/error.h"

#include <QFileInfo>

namespace lq {

namespace {

// The deepest folder that holds every one of paths (absolute and clean).
QString commonFolder(const QStringList &paths)
{
    QString folder = QFileInfo(paths.constFirst()).absolutePath();
    for (const QString &path : paths) {
        while (folder != QLatin1String("/") && !path.startsWith(folder + QLatin1Char('/')))
            folder = QFileInfo(folder).absolutePath();
    }
    return folder;
}

} // namespace

void CommonDialog::ShowOpen(QWidget *owner)
{
    Platform::FileDialogRequest request;
    request.title = DialogTitle;
    request.filter = Filter;
    request.multiSelect = (Flags & OFN_ALLOWMULTISELECT) != 0;
    const QStringList chosen = platform().openFiles(owner, request);

    QString selection;
    if (chosen.size() == 1) {
        selection = chosen.constFirst();
    } else if (chosen.size() > 1) {
        // The multiple-selection form: a folder, then the names in it. Files of one folder
        // give that folder and bare names. Quoted paths typed into the name box can name
        // files of several folders; then the folder is the one they all lie below and each
        // name keeps the rest of its path, so folder + "/" + name is still the true path.
        QStringList paths;
        for (const QString &path : chosen)
            paths << QFileInfo(path).absoluteFilePath();
        const QString folder = commonFolder(paths);
        const qsizetype skip = folder.size() + (folder == QLatin1String("/") ? 0 : 1);
        selection = folder;
        for (const QString &path : std::as_const(paths)) {
            selection += QChar(u'\0');
            selection += path.mid(skip);
        }
    }
    if (selection.size() > MaxFileSize) {
        FileName.clear();
        throw Error(ErrorNumber::DialogBufferTooSmall,
                    QStringLiteral("The selection is longer than the dialog's buffer."));
    }
    FileName = selection;
}

} // namespace lq
