/*
 * Installs itself as the program's platform while it lives and answers each dialog from queues the
 * test fills, recording every request. A message box is logged first, then passed to onMessage,
 * then answered from messageAnswers. With that queue empty, a Yes/No box gets No and any other box
 * gets Ok. The other dialogs fall back to an empty string or list. reports() and messageTexts()
 * filter or flatten the recorded messages.
 */
#include "tests/support/scriptedplatform.h"

#include "app/errorreport.h"

ScriptedPlatform::ScriptedPlatform()
{
    lq::setPlatform(this);
    // Traps without a window of their own (the folder scan) report as in the program.
    lq::reportOverActiveWindow();
}

ScriptedPlatform::~ScriptedPlatform()
{
    // Clears the platform so later code does not reach a destroyed object.
    lq::setPlatform(nullptr);
}

lq::Platform::Answer ScriptedPlatform::messageBox(QWidget *, const QString &text,
                                                  const QString &title, Icon icon, Buttons buttons)
{
    const Message m{text, title, icon, buttons};
    messages << m;
    // onMessage runs before the answer is taken, so it sees the program mid-command and can still
    // queue an answer for this box.
    if (onMessage)
        onMessage(m);
    if (!messageAnswers.isEmpty())
        return messageAnswers.takeFirst();
    // With nothing queued, a YesNo box returns No and any other box returns Ok.
    return buttons == Buttons::YesNo ? Answer::No : Answer::Ok;
}

QString ScriptedPlatform::inputBox(QWidget *, const QString &prompt, const QString &title,
                                   const QString &defaultAnswer)
{
    inputs << Input{prompt, title, defaultAnswer};
    return inputAnswers.isEmpty() ? QString() : inputAnswers.takeFirst();
}

QStringList ScriptedPlatform::openFiles(QWidget *, const FileDialogRequest &request)
{
    fileDialogs << request;
    return fileAnswers.isEmpty() ? QStringList() : fileAnswers.takeFirst();
}

QString ScriptedPlatform::browseForFolder(QWidget *, const QString &prompt,
                                          const QString &initialFolder)
{
    folders << Folder{prompt, initialFolder};
    return folderAnswers.isEmpty() ? QString() : folderAnswers.takeFirst();
}

void ScriptedPlatform::openUrl(const QUrl &url)
{
    openedUrls << url;
}

QList<ScriptedPlatform::Message> ScriptedPlatform::reports() const
{
    QList<Message> result;
    for (const Message &m : messages) {
        // Exact, case-sensitive title match.
        if (m.title == QLatin1String("Application Error"))
            result << m;
    }
    return result;
}

QStringList ScriptedPlatform::messageTexts() const
{
    QStringList result;
    for (const Message &m : messages)
        result << m.text;
    return result;
}
