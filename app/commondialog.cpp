#include "app/commondialog.h"

#include "app/error.h"
#include "app/platform.h"

#include <QFileInfo>

namespace lq {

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
        // The multiple-selection form: the folder of the first file, then bare names.
        // Qt's dialog picks files from one folder, as the shell's does.
        selection = QFileInfo(chosen.constFirst()).absolutePath();
        for (const QString &path : chosen) {
            selection += QChar(u'\0');
            selection += QFileInfo(path).fileName();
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
