#pragma once
// The automation object model the insertion run drives: the members of the outside image
// editor's interface, with their names. Calls are synchronous; a failing call throws
// lq::Error carrying the host's error number and description.
//
// Create the application with lq::automation::CreateObject("Photoshop.Application"). Which
// server answers is bound by LAYERQUILL_HOST (see registry.h): the Canvas host by default.

#include "core/error.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace lq::automation {

// Enumeration values of the host's interface.
inline constexpr int AnchorTopLeft = 1;
inline constexpr int CloseDiscardChanges = 2;

class Layer
{
public:
    virtual ~Layer();
    // Scales the layer's pixels by the two percentages, keeping the corner named by anchor.
    virtual void Resize(double horizontalPercent, double verticalPercent, int anchor) = 0;
};

class Selection
{
public:
    virtual ~Selection();
    virtual void SelectAll() = 0;
    // The selection to the host's clipboard.
    virtual void Copy() = 0;
};

class Document
{
public:
    virtual ~Document();
    virtual void flatten() = 0;
    virtual std::shared_ptr<lq::automation::Selection> Selection() = 0;
    // In the host's current units (pixels for every host here).
    virtual double Width() = 0;
    virtual double Height() = 0;
    virtual void ResizeCanvas(double width, double height, int anchor) = 0;
    // A new layer holding the clipboard content.
    virtual std::shared_ptr<Layer> Paste() = 0;
    virtual void Close(int saveOption) = 0;
    // Saves the document to path, in the format its suffix names, and leaves it open.
    // Beyond the run's members: a host that cannot save throws lq::Error 440.
    virtual void SaveAs(const QString &path);
};

class Documents
{
public:
    virtual ~Documents();
    // A new empty document with the host's defaults.
    virtual std::shared_ptr<Document> add() = 0;
};

class Application
{
public:
    virtual ~Application();
    virtual std::shared_ptr<lq::automation::Documents> Documents() = 0;
    virtual std::shared_ptr<Document> Open(const QString &path) = 0;
    // Beyond the run's members, a hint: the files about to be opened, in order, so a host
    // that can decode them ahead; an empty list ends it. It changes no answer, and hosts
    // without it ignore it (the default does nothing).
    virtual void Prefetch(const QStringList &paths);
    virtual void setActiveDocument(const std::shared_ptr<Document> &document) = 0;
    virtual void quit() = 0;
    // True when creating this object started the host process, false when it connected
    // to a host that was already running.
    virtual bool launchedHost() const = 0;
};

using Factory = std::function<std::shared_ptr<Application>()>;

// Creates the automation object registered under progId. Throws lq::Error 429 when no
// server is registered or the server cannot be started.
std::shared_ptr<Application> CreateObject(const QString &progId);

// Registers factory under progId, replacing what was there; an empty factory unregisters.
// The built-in bindings register themselves from LAYERQUILL_HOST on first use; tests
// register doubles.
void registerServer(const QString &progId, Factory factory);

} // namespace lq::automation
