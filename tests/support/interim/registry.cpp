// INTERIM stand-in for the automation registry (see README.md): a plain map.
#include "insert/automation.h"

#include <QHash>

namespace lq::automation {

namespace {
// The map is a function-local static, built on first use and shared by every call.
QHash<QString, Factory> &servers()
{
    static QHash<QString, Factory> map;
    return map;
}
} // namespace

std::shared_ptr<Application> CreateObject(const QString &progId)
{
    // Ids are lowercased on insert and on lookup, so matching ignores case; an unknown id gives an
    // empty Factory.
    const Factory factory = servers().value(progId.toLower());
    std::shared_ptr<Application> app = factory ? factory() : nullptr;
    // An unregistered id and a factory that returns null both end in CantCreateObject.
    if (!app)
        throw Error(ErrorNumber::CantCreateObject, QStringLiteral("ActiveX component can't create object"));
    return app;
}

void registerServer(const QString &progId, Factory factory)
{
    // An empty factory removes the id instead.
    if (factory)
        servers().insert(progId.toLower(), std::move(factory));
    else
        servers().remove(progId.toLower());
}

} // namespace lq::automation
