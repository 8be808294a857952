#pragma once
// Answers the program's dialogs instead of a person, and records what was shown.
//
//     ScriptedPlatform dialogs;                       // installed while it lives
//     dialogs.inputAnswers << "jpg";
//     dialogs.folderAnswers << sandbox.path("tree");
//     ...run the command...
//     QCOMPARE(dialogs.messages.size(), 1);
//
// A dialog with no queued answer is answered as Cancel (or OK / No for message boxes), so a
// test never blocks on a dialog it forgot.

#include "app/platform.h"

#include <QList>
#include <QStringList>
#include <QUrl>

#include <functional>

class ScriptedPlatform : public lq::Platform
{
public:
    struct Message
    {
        QString text;
        QString title;
        Icon icon;
        Buttons buttons;
    };
    struct Input
    {
        QString prompt;
        QString title;
        QString defaultAnswer;
    };
    struct Folder
    {
        QString prompt;
        QString initialFolder;
    };

    ScriptedPlatform();
    ~ScriptedPlatform() override;

    Answer messageBox(QWidget *owner, const QString &text, const QString &title, Icon icon,
                      Buttons buttons) override;
    QString inputBox(QWidget *owner, const QString &prompt, const QString &title,
                     const QString &defaultAnswer) override;
    QStringList openFiles(QWidget *owner, const FileDialogRequest &request) override;
    QString browseForFolder(QWidget *owner, const QString &prompt,
                            const QString &initialFolder) override;
    void openUrl(const QUrl &url) override;

    // Queued answers, taken front first.
    QList<Answer> messageAnswers;
    QStringList inputAnswers;
    QList<QStringList> fileAnswers;
    QStringList folderAnswers;

    // Called while a message box is "open" (e.g. to check state mid-command).
    std::function<void(const Message &)> onMessage;

    // What was shown.
    QList<Message> messages;
    QList<Input> inputs;
    QList<FileDialogRequest> fileDialogs;
    QList<Folder> folders;
    QList<QUrl> openedUrls;

    // Messages whose title is "Application Error".
    QList<Message> reports() const;
    QStringList messageTexts() const;
};
