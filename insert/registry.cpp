/*
 * Maps ProgIDs to factories in one process-wide table. The first call to CreateObject or
 * registerServer binds the host ProgID from LAYERQUILL_HOST. CreateObject then looks up the
 * lower-cased ProgID and runs its factory. registerServer overrides or removes entries after that
 * binding.
 */
#include "insert/registry.h"

#include "insert/canvasclient.h"
#include "insert/gimpclient.h"

#include <QHash>

namespace lq::automation {

namespace {

struct Registry
{
    QHash<QString, Factory> servers; // keys in lower case: ProgIDs ignore case
    bool bound = false;
};

Registry &registry()
{
    static Registry instance;
    return instance;
}

Error cannotCreate(const QString &why)
{
    return Error(ErrorNumber::CantCreateObject,
                 QStringLiteral("ActiveX component can't create object: %1").arg(why));
}

} // namespace

void bindFromEnvironment()
{
    Registry &r = registry();
    // Binding runs once, so a server registered later is never overwritten by the environment's
    // choice.
    r.bound = true;
    const QString key = QString::fromLatin1(HostProgId).toLower();
    const QString host = qEnvironmentVariable("LAYERQUILL_HOST").trimmed();
    if (host.isEmpty() || host.compare(QLatin1String("canvas"), Qt::CaseInsensitive) == 0) {
        r.servers.insert(key, &createCanvasApplication);
    } else if (host.compare(QLatin1String("none"), Qt::CaseInsensitive) == 0) {
        r.servers.remove(key);
    } else if (host.compare(QLatin1String("gimp"), Qt::CaseInsensitive) == 0
               || host.startsWith(QLatin1String("gimp:"), Qt::CaseInsensitive)) {
        Factory gimp = gimpFactory(host);
        // gimpFactory gives an empty factory for a value such as "gimp:host" with no valid port;
        // this factory reports the bad value when CreateObject runs.
        if (!gimp)
            gimp = [host]() -> std::shared_ptr<Application> {
                throw cannotCreate(
                    QStringLiteral(
                        "LAYERQUILL_HOST=%1 is not a GIMP server (use gimp or gimp:HOST:PORT).")
                        .arg(host));
            };
        r.servers[key] = std::move(gimp);
    } else {
        // An unknown name still gets a factory, so the error appears at CreateObject and quotes
        // the value.
        r.servers.insert(key, [host]() -> std::shared_ptr<Application> {
            throw cannotCreate(
                QStringLiteral(
                    "LAYERQUILL_HOST=%1 names no known image host (use canvas, gimp or none).")
                    .arg(host));
        });
    }
}

std::shared_ptr<Application> CreateObject(const QString &progId)
{
    Registry &r = registry();
    if (!r.bound)
        bindFromEnvironment();
    const auto it = r.servers.constFind(progId.toLower());
    // A stored empty factory counts as unregistered.
    if (it == r.servers.constEnd() || !*it)
        throw cannotCreate(
            QStringLiteral("no automation server is registered for %1.").arg(progId));
    std::shared_ptr<Application> application = (*it)();
    if (!application)
        throw cannotCreate(QStringLiteral("the server for %1 gave no object.").arg(progId));
    return application;
}

void registerServer(const QString &progId, Factory factory)
{
    Registry &r = registry();
    // Binding first keeps a later bind from replacing this registration.
    if (!r.bound)
        bindFromEnvironment();
    // An empty factory unregisters the ProgID.
    if (factory)
        r.servers[progId.toLower()] = std::move(factory);
    else
        r.servers.remove(progId.toLower());
}

} // namespace lq::automation
