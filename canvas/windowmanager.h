#pragma once
// WindowManager: a DocumentWindow for each document that stays open, and the question
// before the host quits with unsaved work (the host's discard question).

#include <QObject>

#include <map>

namespace lq::canvas {

class DocumentWindow;
class Host;

class WindowManager : public QObject
{
    Q_OBJECT

public:
    explicit WindowManager(Host *host, QObject *parent = nullptr);
    ~WindowManager() override;

private:
    void documentAdded(int id);
    void documentClosed(int id);
    bool askToDiscard(const QStringList &unsaved);

    Host *m_host;
    std::map<int, DocumentWindow *> m_windows;
};

} // namespace lq::canvas
