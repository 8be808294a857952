/*
 * Implements the dialog and shell edge with Qt's message, input and file dialogs, and chooses
 * which Platform the program talks to. platform() gives the override installed by setPlatform when
 * there is one, otherwise a single DesktopPlatform built on first use. message() goes through
 * platform() too, so an installed platform answers it as well as the dialogs the commands open
 * themselves.
 */
#include "app/platform.h"

#include "app/apptitle.h"

// Qt
#include <QDesktopServices>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>

namespace lq {

Platform::~Platform() = default;

namespace {
// Not owned; whoever installs it keeps it alive while it is installed.
Platform *g_override = nullptr;

DesktopPlatform &desktop()
{
    // A function-local static, built on the first call that finds no override.
    static DesktopPlatform instance;
    return instance;
}
} // namespace

Platform &platform()
{
    return g_override ? *g_override : desktop();
}

void setPlatform(Platform *p)
{
    g_override = p;
}

Platform::Answer DesktopPlatform::messageBox(QWidget *owner, const QString &text,
                                             const QString &title, Icon icon, Buttons buttons)
{
    QMessageBox box(owner);
    box.setWindowTitle(title);
    // The report joins lines with CR LF and lone CRs; a label breaks only at LF.
    QString shown = text;
    // CR LF is replaced first: "a\r\nb" becomes one break, whereas replacing lone CRs first would
    // turn the pair into "\n\n", an empty line.
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n"))
        .replace(QLatin1Char('\r'), QLatin1Char('\n'));
    box.setText(shown);
    // Plain text, so a path or message that looks like markup is shown as written.
    box.setTextFormat(Qt::PlainText);
    switch (icon) {
    case Icon::None:
        box.setIcon(QMessageBox::NoIcon);
        break;
    case Icon::Information:
        box.setIcon(QMessageBox::Information);
        break;
    case Icon::Warning:
        box.setIcon(QMessageBox::Warning);
        break;
    case Icon::Question:
        box.setIcon(QMessageBox::Question);
        break;
    case Icon::Critical:
        box.setIcon(QMessageBox::Critical);
        break;
    }
    if (buttons == Buttons::YesNo) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(QMessageBox::Yes);
        // Yes is the default button, and any result other than Yes counts as No.
        return box.exec() == QMessageBox::Yes ? Answer::Yes : Answer::No;
    }
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
    return Answer::Ok;
}

QString DesktopPlatform::inputBox(QWidget *owner, const QString &prompt, const QString &title,
                                  const QString &defaultAnswer)
{
    QString shown = prompt;
    shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    bool ok = false;
    const QString answer
        = QInputDialog::getText(owner, title, shown, QLineEdit::Normal, defaultAnswer, &ok);
    // Cancel discards whatever was typed and returns an empty text.
    return ok ? answer : QString();
}

QStringList DesktopPlatform::qtNameFilters(const QString &filter)
{
    QStringList result;
    const QStringList parts = filter.split(QLatin1Char('|'));
    // Steps through description/pattern pairs: "A|*.x|" splits into "A", "*.x" and an empty piece,
    // so i = 0 makes one filter and i = 2 stops because 3 < 3 fails; an unpaired trailing piece is
    // dropped.
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QString patterns = parts.at(i + 1);
        // Qt separates the patterns of one filter with spaces, so "*.jpg;*.png" becomes "*.jpg
        // *.png".
        patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
        result << QStringLiteral("%1 (%2)").arg(parts.at(i), patterns);
    }
    return result;
}

QStringList DesktopPlatform::openFiles(QWidget *owner, const FileDialogRequest &request)
{
    QFileDialog dialog(owner, request.title);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // Either way only files that already exist can be accepted.
    dialog.setFileMode(request.multiSelect ? QFileDialog::ExistingFiles
                                           : QFileDialog::ExistingFile);
    // Qt shows a filter as its name followed by its patterns; our descriptions already
    // name their patterns, so the box shows the description alone.
    dialog.setOption(QFileDialog::HideNameFilterDetails);
    dialog.setNameFilters(qtNameFilters(request.filter));
    if (dialog.exec() != QDialog::Accepted)
        return {};
    return dialog.selectedFiles();
}

QString DesktopPlatform::browseForFolder(QWidget *owner, const QString &prompt,
                                         const QString &initialFolder)
{
    QFileDialog dialog(owner, prompt);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setFileMode(QFileDialog::Directory);
    if (!initialFolder.isEmpty())
        dialog.setDirectory(initialFolder);
    // An accepted dialog with no selection also answers empty, so constFirst never runs on an
    // empty list.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
}

void DesktopPlatform::openUrl(const QUrl &url)
{
    // The boolean result is ignored.
    QDesktopServices::openUrl(url);
}

void message(QWidget *owner, const QString &text)
{
    // No icon and only OK, so the answer is always Ok and is not used.
    platform().messageBox(owner, text, applicationTitle(), Platform::Icon::None,
                          Platform::Buttons::Ok);
}

} // namespace lq
