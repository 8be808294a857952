#pragma once
// Helpers for tests that drive the real layerquill-canvas on the private session bus:
// a fresh host per test, the host's introspection members, and pictures made on the spot.

#include "insert/canvasclient.h"

#include <QColor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QList>
#include <QString>

#include <memory>

class Sandbox;

namespace hostfixture {

// A client of the host on a bus connection of its own, as a second run or a script beside
// the test's own connection would be.
class BusClient
{
public:
    explicit BusClient(const QString &name);
    ~BusClient();

    QString uniqueName() const { return m_bus.baseService(); }
    // Closes the connection, as a client that ends does.
    void leave();

    QDBusMessage send(const QString &path, const QString &member, const QVariantList &args = {});
    QDBusPendingCall sendAsync(const QString &path, const QString &member,
                               const QVariantList &args = {});
    // A call that must succeed (a warning says why when it does not); its values.
    QVariantList call(const QString &path, const QString &member, const QVariantList &args = {});
    // Opens the picture; the document's object path.
    QString open(const QString &picture);

private:
    QString m_name;
    QDBusConnection m_bus;
};

// Ends any host on the bus, its documents discarded, and waits until its name is gone.
void stopHost();
bool hostRunning();

// Any automation object of the Canvas binding, for the members the object model lacks.
template<typename T> const lq::automation::CanvasObject &canvas(const std::shared_ptr<T> &object)
{
    return *dynamic_cast<const lq::automation::CanvasObject *>(object.get());
}

// Member of the object at path on the running host (any kind), with its values.
QVariantList call(const lq::automation::CanvasObject &any, const QString &path,
                  const QString &member, const QVariantList &args = {});
QColor pixel(const lq::automation::CanvasObject &object, int x, int y);
int integer(const lq::automation::CanvasObject &object, const QString &member);
QString text(const lq::automation::CanvasObject &object, const QString &member);

// One pass of the run for one picture: open, flatten, select all, copy, make target active,
// paste, close the picture. Returns the pasted layer.
std::shared_ptr<lq::automation::Layer>
insertPicture(lq::automation::Application &app,
              const std::shared_ptr<lq::automation::Document> &target, const QString &picture);

// Layers of a document, bottom first, as object paths.
QStringList layerPaths(const lq::automation::CanvasObject &document);

// A picture of one colour (alpha kept for PNG), any format QImage writes.
QString writeSolid(Sandbox &sandbox, const QString &name, int width, int height, QColor colour);
// A valid PNG whose header claims width x height (its pixel data stays tiny).
QString writeClaimedPng(Sandbox &sandbox, const QString &name, quint32 width, quint32 height);
// A black 16-bit grey-scale PNG of width x height: a large picture in a small file, which
// takes the host a while to decode and reduce to 8 bits.
QString writeBlackPng(Sandbox &sandbox, const QString &name, quint32 width, quint32 height);

} // namespace hostfixture
