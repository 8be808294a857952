#pragma once
// The automation object model bound to the Canvas host (layerquill-canvas) over the session
// bus. Every call is synchronous and blocks the calling (user-interface) thread until the
// host answers; a refused call throws lq::Error(AutomationError) with the host's message.
//
// The objects talk to the host instance that answered when the application was created
// (its unique bus name), so after that host ends every call fails at once, and a new
// application object starts a fresh host.

#include "insert/automation.h"

#include <QDBusConnection>
#include <QString>
#include <QVariantList>

#include <memory>

namespace lq::automation {

class CanvasLink;

// Connects to the running host, or starts layerquill-canvas from beside this program and
// waits (bounded) for it. Throws lq::Error 429 when no host can be reached.
std::shared_ptr<Application> createCanvasApplication();

// Where the host program is looked for: the folder of the running program.
QString canvasHostProgram();

// What the Canvas objects share, and a way to reach any member by name (tests and the
// README's introspection members use it).
class CanvasObject
{
public:
    CanvasObject(std::shared_ptr<CanvasLink> link, QString path);
    virtual ~CanvasObject();

    QString objectPath() const { return m_path; }
    // Calls member on this object with args; returns the reply's values.
    QVariantList call(const QString &member, const QVariantList &args = {}) const;
    // Calls member on another object of the same host instance, by its object path.
    QVariantList callAt(const QString &path, const QString &member,
                        const QVariantList &args = {}) const;
    // The host's process id.
    qint64 hostProcessId() const;

protected:
    std::shared_ptr<CanvasLink> m_link;
    QString m_path;
};

class CanvasApplication
    : public Application
    , public CanvasObject
{
public:
    CanvasApplication(std::shared_ptr<CanvasLink> link, bool launched);

    std::shared_ptr<lq::automation::Documents> Documents() override;
    std::shared_ptr<Document> Open(const QString &path) override;
    // Sent once; a host that refuses it (an older one, without the member) is not asked again.
    void Prefetch(const QStringList &paths) override;
    void setActiveDocument(const std::shared_ptr<Document> &document) override;
    void quit() override;
    bool launchedHost() const override { return m_launched; }

private:
    bool m_launched;
    bool m_prefetchRefused = false;
};

class CanvasDocument
    : public Document
    , public CanvasObject
{
public:
    using CanvasObject::CanvasObject;

    void flatten() override;
    std::shared_ptr<lq::automation::Selection> Selection() override;
    double Width() override;
    double Height() override;
    void ResizeCanvas(double width, double height, int anchor) override;
    std::shared_ptr<Layer> Paste() override;
    void Close(int saveOption) override;
    void SaveAs(const QString &path) override;

private:
    // A document's selection never changes its object: asked for once, then reused, which
    // saves a round trip to the host for every picture of a run.
    std::shared_ptr<lq::automation::Selection> m_selection;
};

} // namespace lq::automation
