/*
 * Runs the Add File(s) command. It sets up the shared open dialog for multiple picture selection,
 * shows it, and appends the chosen paths to the list, with each step under a Trap that reports a
 * failure with its line and carries on. A single selection comes back as one full path. Several
 * come back as the folder followed by the names, separated by NUL characters, and each name is
 * joined to the folder and cleaned.
 */
#include "intake/addfiles.h"

#include "intake/cleanpath.h"

#include "app/commondialog.h"
#include "app/errorreport.h"
#include "app/platform.h"
#include "core/error.h"
#include "core/frontend.h"
#include "core/trap.h"

#include <QStringList>

namespace lq::intake {

namespace {
const QString Title = QStringLiteral("Add File(s) - Hold Ctrl to select multiple files");
const QString Filter = QStringLiteral(
    "All Pictures (*.emf;*.wmf;*.jpg;*.jpeg;*.jfif;*.jpe;*.png;*.bmp;*.dib;*.rle;*.bmz;*.gif;"
    "*.gfa;*.emz;*.wmz;*.pcz;*.tif;*.tiff;*.cgm;*.eps;*.pct;*.pict;*.wpg)|*.emf;*.wmf;*.jpg;"
    "*.jpeg;*.jfif;*.jpe;*.png;*.bmp;*.dib;*.rle;*.bmz;*.gif;*.gfa;*.emz;*.wmz;*.pcz;*.tif;"
    "*.tiff;*.cgm;*.eps;*.pct;*.pict;*.wpg|");
// Read-only box ticked, multiple selection, explorer style, long names.
constexpr long Flags = CommonDialog::OFN_READONLY | CommonDialog::OFN_ALLOWMULTISELECT
    | CommonDialog::OFN_EXPLORER | CommonDialog::OFN_LONGNAMES;
// Pins the combined value, so a change to any of the flag constants is caught at compile time.
static_assert(Flags == 2621953);

const QString TooManyFiles = QStringLiteral("You've selected too many files to add.\r\r"
                                            "Please try adding via the \"Add All\" button.");
} // namespace

void PushButton4_Click(QWidget *owner, CommonDialog &dialog, PathList &list)
{
    Trap trap(reportTo(owner), formLocation("PushButton4_Click"));
    trap.step(104, [&] { dialog.FileName.clear(); });
    trap.step(106, [&] { dialog.Flags = Flags; });
    trap.step(108, [&] { dialog.DialogTitle = Title; });
    trap.step(110, [&] { dialog.Filter = Filter; });
    try { // 112
        dialog.ShowOpen(owner);
    } catch (...) {
        const Error error = currentError();
        // The one failure the user can fix: point them to the folder command and stop.
        if (error.number() == ErrorNumber::DialogBufferTooSmall) {
            message(owner, TooManyFiles);
            return;
        }
        trap.report(112, error);
    }
    if (trap.test(114, [&] { return dialog.FileName.isEmpty(); }))
        return;
    QStringList parts;
    // For example, "/pics", NUL, "a.jpg", NUL, "b.png" splits into three parts, which give
    // "/pics/a.jpg" and "/pics/b.png".
    trap.step(116, [&] { parts = dialog.FileName.split(QChar(u'\0')); });
    // A single part is a complete path and is appended as it stands, without CleanPath.
    if (trap.test(118, [&] { return parts.size() == 1; })) {
        QString path;
        trap.step(120, [&] { path = parts.value(0); });
        trap.step(122, [&] { list.append(path); });
        return;
    }
    for (qsizetype i = 1; i < parts.size(); ++i) { // 124 to 134
        QString path;
        trap.step(136, [&] { path = parts.at(0) + QLatin1Char('/') + parts.at(i); });
        trap.step(138, [&] { path = CleanPath(path); });
        trap.step(140, [&] { list.append(path); });
    } // 142
}

} // namespace lq::intake
