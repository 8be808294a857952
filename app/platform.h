#pragma once
// The edge between the program and the desktop: modal dialogs and shell requests.
// Everything the user answers goes through here, so tests can answer instead of a person
// (see tests/support/scriptedplatform.h). The program uses lq::platform(); the real
// desktop implementation is DesktopPlatform.

#include <QString>
#include <QStringList>
#include <QUrl>

class QWidget;

namespace lq {

class Platform
{
public:
    enum class Icon { None, Information, Warning, Question, Critical };
    enum class Buttons { Ok, YesNo };
    enum class Answer { Ok, Yes, No };

    struct FileDialogRequest
    {
        QString title;
        // In the "description|patterns|description|patterns|" form the commands use.
        QString filter;
        bool multiSelect = false;
    };

    virtual ~Platform();

    // A modal message box; returns the button the user pressed.
    virtual Answer messageBox(QWidget *owner, const QString &text, const QString &title, Icon icon,
                              Buttons buttons)
        = 0;
    // A modal input box; returns the answer, or an empty text when the user cancels.
    virtual QString inputBox(QWidget *owner, const QString &prompt, const QString &title,
                             const QString &defaultAnswer)
        = 0;
    // The Open dialog; returns the chosen files' full paths in the dialog's order,
    // nothing on Cancel.
    virtual QStringList openFiles(QWidget *owner, const FileDialogRequest &request) = 0;
    // A folder chooser offering file-system folders only; returns the folder, or an
    // empty text on Cancel. initialFolder, when not empty, is preselected.
    virtual QString browseForFolder(QWidget *owner, const QString &prompt,
                                    const QString &initialFolder)
        = 0;
    // Asks the desktop to open an address or a local folder; the outcome is not examined.
    virtual void openUrl(const QUrl &url) = 0;
};

// The platform in use. Never null: the desktop one unless a test installed another.
Platform &platform();
// Installs p (not owned) as the platform in use; nullptr restores the desktop one.
void setPlatform(Platform *p);

class DesktopPlatform : public Platform
{
public:
    Answer messageBox(QWidget *owner, const QString &text, const QString &title, Icon icon,
                      Buttons buttons) override;
    QString inputBox(QWidget *owner, const QString &prompt, const QString &title,
                     const QString &defaultAnswer) override;
    QStringList openFiles(QWidget *owner, const FileDialogRequest &request) override;
    QString browseForFolder(QWidget *owner, const QString &prompt,
                            const QString &initialFolder) override;
    void openUrl(const QUrl &url) override;

    // "All Pictures (*.jpg;*.png)|*.jpg;*.png|" -> {"All Pictures (*.jpg;*.png) (*.jpg *.png)"}:
    // the name filters Qt's dialog takes, one per description/pattern pair. The dialog
    // hides the patterns it adds, so it shows each description as given.
    static QStringList qtNameFilters(const QString &filter);
};

// A plain message: OK only, no icon, the application title.
void message(QWidget *owner, const QString &text);

} // namespace lq
