/*
 * Binds the automation interfaces to a host process over the session bus. createCanvasApplication
 * finds the host's unique bus name, starting the host program and waiting for it when nobody owns
 * the service, and wraps that name in one shared CanvasLink. Every object built from it holds that
 * link plus its own object path, and each method becomes one blocking call through
 * CanvasLink::call, with the interface name derived from the path. Object paths the host returns
 * become new objects on the same link. Once the link marks the host gone, every later call on any
 * object sharing it fails without touching the bus.
 */
#include "insert/canvasclient.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

#include <csignal>

namespace lq::automation {

namespace {

const QString Service = QStringLiteral("org.layerquill.Canvas");
const QString Root = QStringLiteral("/org/layerquill/Canvas");
const QString Prefix = QStringLiteral("org.layerquill.Canvas.");
// Long enough to decode the largest picture the host accepts (30000 x 30000).
constexpr int CallTimeoutMs = 10 * 60 * 1000;
// A host that has not put its name on the bus by then is not coming.
constexpr int StartTimeoutMs = 20 * 1000;

// The error number every failing host call carries, including replies this program cannot read.
Error hostError(const QString &text)
{
    return Error(ErrorNumber::AutomationError, text);
}

} // namespace

// The connection to one host instance.
class CanvasLink
{
public:
    // The owner is the unique name found at creation, so calls never follow the well-known service
    // name to a different host instance.
    CanvasLink(QDBusConnection bus, QString owner)
        : bus(std::move(bus))
        , owner(std::move(owner))
    {
    }

    // Sends member to the object at path and waits up to CallTimeoutMs. A normal reply returns its
    // arguments, and any error reply throws. Errors meaning the host or bus is gone set gone,
    // except a timeout (NoReply) while the host still holds its name. That way a slow answer does
    // not end the link.
    QVariantList call(const QString &path, const QString &interface, const QString &member,
                      const QVariantList &args)
    {
        // Once gone is set, calls fail here without a round trip.
        if (gone)
            throw hostError(QStringLiteral("The image host is no longer running."));
        QDBusMessage message = QDBusMessage::createMethodCall(owner, path, interface, member);
        message.setArguments(args);
        const QDBusMessage reply = bus.call(message, QDBus::Block, CallTimeoutMs);
        if (reply.type() == QDBusMessage::ReplyMessage)
            return reply.arguments();
        const QString name = reply.errorName();
        // A dropped connection counts as the host being gone, whatever the error name.
        if (name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown")
            || name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")
            || name == QLatin1String("org.freedesktop.DBus.Error.NoReply")
            || name == QLatin1String("org.freedesktop.DBus.Error.Disconnected")
            || !bus.isConnected()) {
            // A host that went away never comes back under the same unique name.
            if (name != QLatin1String("org.freedesktop.DBus.Error.NoReply") || !hostAlive())
                gone = true;
            throw hostError(QStringLiteral("The image host is no longer running (%1).")
                                .arg(reply.errorMessage()));
        }
        // Other errors carry the host's own message; when it has none, the error name is used.
        throw hostError(reply.errorMessage().isEmpty() ? name : reply.errorMessage());
    }

    // False when the bus has no daemon interface or the query fails, since the failed reply's
    // value is false.
    bool hostAlive() const
    {
        return bus.interface() && bus.interface()->isServiceRegistered(owner).value();
    }

    QDBusConnection bus;
    QString owner; // the host's unique bus name
    bool gone = false;
};

namespace {

// Checked in this order, so a path ending in /Selection is a selection even if it also contains
// /layer/. Only the root path is the application; anything unmatched is a document.
QString interfaceFor(const QString &path)
{
    if (path == Root)
        return Prefix + QStringLiteral("Application");
    if (path.endsWith(QStringLiteral("/Documents")))
        return Prefix + QStringLiteral("Documents");
    if (path.endsWith(QStringLiteral("/Selection")))
        return Prefix + QStringLiteral("Selection");
    if (path.contains(QStringLiteral("/layer/")))
        return Prefix + QStringLiteral("Layer");
    return Prefix + QStringLiteral("Document");
}

// Members that return objects answer with an object path as the first value. Anything else is
// refused rather than building an object with no path.
QString pathFrom(const QVariantList &reply)
{
    if (reply.isEmpty() || reply.first().userType() != qMetaTypeId<QDBusObjectPath>())
        throw hostError(
            QStringLiteral("The image host gave an answer this program does not understand."));
    return qvariant_cast<QDBusObjectPath>(reply.first()).path();
}

// An empty reply, or one whose first value does not convert to a number, leaves ok false and
// throws, instead of reading as 0.
double numberFrom(const QVariantList &reply)
{
    bool ok = false;
    const double value = reply.isEmpty() ? 0 : reply.first().toDouble(&ok);
    if (!ok)
        throw hostError(
            QStringLiteral("The image host gave an answer this program does not understand."));
    return value;
}

class CanvasSelection
    : public Selection
    , public CanvasObject
{
public:
    using CanvasObject::CanvasObject;
    void SelectAll() override { call(QStringLiteral("SelectAll")); }
    void Copy() override { call(QStringLiteral("Copy")); }
};

class CanvasLayer
    : public Layer
    , public CanvasObject
{
public:
    using CanvasObject::CanvasObject;
    void Resize(double horizontalPercent, double verticalPercent, int anchor) override
    {
        // The anchor is sent as a 16-bit integer, so the bus signature carries that type rather
        // than a 32-bit int. ResizeCanvas and Close do the same.
        call(QStringLiteral("Resize"),
             {horizontalPercent, verticalPercent, QVariant::fromValue(qint16(anchor))});
    }
};

class CanvasDocuments
    : public Documents
    , public CanvasObject
{
public:
    using CanvasObject::CanvasObject;
    std::shared_ptr<Document> add() override
    {
        // Each add yields a new document object on the same link, at the path the host answered.
        return std::make_shared<CanvasDocument>(m_link, pathFrom(call(QStringLiteral("add"))));
    }
};

// Starts the host detached (it outlives this program, keeping the documents a run built)
// and waits for its name on the bus.
void startHost(QDBusConnection &bus)
{
    // Checked first, so a missing program gets its own message rather than a start failure.
    const QString program = canvasHostProgram();
    if (!QFileInfo(program).isExecutable())
        throw Error(
            ErrorNumber::CantCreateObject,
            QStringLiteral("ActiveX component can't create object: the image host %1 is missing.")
                .arg(program));
    // The watcher is connected before the process starts, so an early registration still wakes the
    // loop.
    QDBusServiceWatcher watcher(Service, bus, QDBusServiceWatcher::WatchForRegistration);
    QEventLoop loop;
    QObject::connect(&watcher, &QDBusServiceWatcher::serviceRegistered, &loop, &QEventLoop::quit);
    qint64 pid = 0;
    if (!QProcess::startDetached(program, {}, QString(), &pid))
        throw Error(
            ErrorNumber::CantCreateObject,
            QStringLiteral("ActiveX component can't create object: cannot start %1.").arg(program));
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.start(StartTimeoutMs);
    // A host that fails at start (no libvips, a broken install) must not cost the whole wait.
    QTimer liveness;
    // Signal 0 only tests that the process exists. When it has exited, the loop ends early and the
    // check below reports the failure.
    QObject::connect(&liveness, &QTimer::timeout, &loop, [&] {
        if (::kill(pid_t(pid), 0) != 0)
            loop.quit();
    });
    liveness.start(100);
    // If the name is already on the bus, the loop is skipped. Otherwise it runs until
    // registration, the deadline or the process exiting, holding back user input meanwhile.
    if (!bus.interface()->isServiceRegistered(Service).value())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    // Whatever ended the loop, only the name being on the bus counts as success.
    if (!bus.interface()->isServiceRegistered(Service).value())
        throw Error(
            ErrorNumber::CantCreateObject,
            QStringLiteral("ActiveX component can't create object: the image host did not start."));
}

} // namespace

QString canvasHostProgram()
{
    // The host is looked for beside the running executable, not on the search path.
    return QCoreApplication::applicationDirPath() + QStringLiteral("/layerquill-canvas");
}

CanvasObject::CanvasObject(std::shared_ptr<CanvasLink> link, QString path)
    : m_link(std::move(link))
    , m_path(std::move(path))
{
}

CanvasObject::~CanvasObject() = default;

QVariantList CanvasObject::call(const QString &member, const QVariantList &args) const
{
    return m_link->call(m_path, interfaceFor(m_path), member, args);
}

QVariantList CanvasObject::callAt(const QString &path, const QString &member,
                                  const QVariantList &args) const
{
    return m_link->call(path, interfaceFor(path), member, args);
}

qint64 CanvasObject::hostProcessId() const
{
    // On a failed query, value() yields 0.
    return m_link->bus.interface()->servicePid(m_link->owner).value();
}

// Root is the application's fixed object path.
CanvasApplication::CanvasApplication(std::shared_ptr<CanvasLink> link, bool launched)
    : CanvasObject(std::move(link), Root)
    , m_launched(launched)
{
}

std::shared_ptr<lq::automation::Documents> CanvasApplication::Documents()
{
    return std::make_shared<CanvasDocuments>(m_link, pathFrom(call(QStringLiteral("Documents"))));
}

std::shared_ptr<Document> CanvasApplication::Open(const QString &path)
{
    // The host runs in a folder of its own: a relative path means one of ours. An empty
    // text stays empty for the host to refuse.
    const QString absolute = path.isEmpty() ? path : QFileInfo(path).absoluteFilePath();
    return std::make_shared<CanvasDocument>(m_link,
                                            pathFrom(call(QStringLiteral("Open"), {absolute})));
}

void CanvasApplication::Prefetch(const QStringList &paths)
{
    if (m_prefetchRefused)
        return;
    // The same absolute paths Open will send, so the host knows them again.
    QStringList absolute;
    absolute.reserve(paths.size());
    for (const QString &path : paths)
        absolute.append(path.isEmpty() ? path : QFileInfo(path).absoluteFilePath());
    try {
        // The whole list goes as one argument, a string array.
        call(QStringLiteral("Prefetch"), {absolute});
    } catch (const Error &) {
        m_prefetchRefused = true;
    }
}

void CanvasApplication::setActiveDocument(const std::shared_ptr<Document> &document)
{
    // Only a document of this binding has an object path to send. A document from another binding
    // or a test double is refused as object required.
    const auto *canvas = dynamic_cast<const CanvasDocument *>(document.get());
    if (!canvas)
        throw Error(ErrorNumber::ObjectRequired,
                    QStringLiteral("Object required: not a document of this image host."));
    // The path goes typed as a bus object path, not as a string.
    call(QStringLiteral("SetActiveDocument"),
         {QVariant::fromValue(QDBusObjectPath(canvas->objectPath()))});
}

void CanvasApplication::quit()
{
    call(QStringLiteral("quit"));
}

void CanvasDocument::flatten()
{
    call(QStringLiteral("flatten"));
}

std::shared_ptr<Selection> CanvasDocument::Selection()
{
    // The first call asks the host. Later calls return the same object, even after the host is
    // gone, and its own first call then fails.
    if (!m_selection)
        m_selection = std::make_shared<CanvasSelection>(
            m_link, pathFrom(call(QStringLiteral("Selection"))));
    return m_selection;
}

double CanvasDocument::Width()
{
    // Not cached, unlike the selection, since ResizeCanvas changes the size.
    return numberFrom(call(QStringLiteral("Width")));
}

double CanvasDocument::Height()
{
    return numberFrom(call(QStringLiteral("Height")));
}

void CanvasDocument::ResizeCanvas(double width, double height, int anchor)
{
    call(QStringLiteral("ResizeCanvas"), {width, height, QVariant::fromValue(qint16(anchor))});
}

std::shared_ptr<Layer> CanvasDocument::Paste()
{
    return std::make_shared<CanvasLayer>(m_link, pathFrom(call(QStringLiteral("Paste"))));
}

void CanvasDocument::Close(int saveOption)
{
    call(QStringLiteral("Close"), {QVariant::fromValue(qint16(saveOption))});
}

void CanvasDocument::SaveAs(const QString &path)
{
    // Unlike Open, the path is not made absolute here.
    call(QStringLiteral("SaveAs"), {path});
}

std::shared_ptr<Application> createCanvasApplication()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Without a session bus or its daemon interface, no host can be found or started.
    if (!bus.isConnected() || !bus.interface())
        throw Error(ErrorNumber::CantCreateObject,
                    QStringLiteral("ActiveX component can't create object: no session bus (%1).")
                        .arg(bus.lastError().message()));
    // One round trip when the host is running: its owner's name answers both questions.
    bool launched = false;
    // An empty owner means nobody holds the service name, so the host is started.
    QString owner = bus.interface()->serviceOwner(Service).value();
    if (owner.isEmpty()) {
        startHost(bus);
        launched = true;
        // Asked again after the start, because the link binds to the unique name rather than the
        // service name.
        owner = bus.interface()->serviceOwner(Service).value();
    }
    // The host can register and then exit before this query, leaving no owner.
    if (owner.isEmpty())
        throw Error(ErrorNumber::CantCreateObject,
                    QStringLiteral("ActiveX component can't create object: the image host ended."));
    return std::make_shared<CanvasApplication>(std::make_shared<CanvasLink>(bus, owner), launched);
}

} // namespace lq::automation
