#include "intake/addfolder.h"

#include "intake/browseforfolder.h"
#include "intake/filesystem_p.h"

#include "app/apptitle.h"
#include "app/errorreport.h"
#include "app/platform.h"
#include "core/error.h"
#include "core/frontend.h"
#include "core/settings.h"
#include "core/settingskeys.h"
#include "core/trap.h"

namespace lq::intake {

namespace {
const QString Prompt = QStringLiteral("Enter file extension to load:\r\r"
                                      "(* for all files, txt for all txt files, doc for all "
                                      "doc files, etc.)");
} // namespace

void PushButton1_Click(QWidget *owner, PathList &list, PointerShape &pointer)
{
    Trap trap(reportTo(owner), formLocation("PushButton1_Click"));
    // The scan processes events; a list that goes away meanwhile takes no more rows.
    const WatchedPathList target(list);

    QString extension;
    trap.step(100, [&] {
        extension
            = platform().inputBox(owner, Prompt, applicationTitle(),
                                  settings::read(QLatin1String(settings::key::Extension), "*"));
    });
    trap.step(100, [&] {
        if (!extension.isEmpty())
            settings::write(QLatin1String(settings::key::Extension), extension);
    });
    if (trap.test(102, [&] { return extension.isEmpty(); }))
        return;

    QString folder;
    trap.step(104, [&] {
        folder = BrowseForFolder(owner, QStringLiteral("Please select folder:"), QString());
    });
    if (trap.test(106, [&] { return folder.isEmpty(); }))
        return;
    trap.step(333, [&] { settings::write(QLatin1String(settings::key::LastFolder), folder); });

    trap.step(112, [&] { pointer.set(PointerHourglass); });
    QStringList folders;
    trap.step(114, [&] { folders = {folder + QLatin1Char('/')}; });
    // The scan keeps what it reads of each folder, so each directory is read once.
    detail::FolderListings listings;
    trap.step(116, [&] { detail::scanFolders(folders, true, &listings); });
    // No checking of the typed text: "*" gives "*.*", every name.
    const QString pattern = QStringLiteral("*.") + extension;
    // Nothing processes events between appends, so the rows can go in as one insertion;
    // only a report (a modal box) lets the user see the list meanwhile, so the rows found
    // so far go in before one shows.
    QStringList pending;
    const auto flush = [&] {
        if (target && !pending.isEmpty())
            target->append(pending);
        pending.clear();
    };
    for (const QString &v : std::as_const(folders)) { // 118
        detail::appendFolderFiles(
            v, pattern, [&](const QString &path) { pending.append(path); },
            [&](int line) {
                const Error error = currentError();
                trap.step(132, flush);
                trap.report(line, error);
            },
            &listings);
    } // 134
    trap.step(132, flush);
    trap.step(136, [&] { pointer.set(PointerDefault); });
}

} // namespace lq::intake
