#pragma once
// BusServer: the host's automation interface on the session bus. One virtual object answers
// for the whole tree under /org/layerquill/Canvas, so members are found by name without
// regard to case (as the automation interface looks them up), arguments of any numeric type
// are taken where a number is wanted, and a bad call gets an error that says what was wrong.
//
//   /org/layerquill/Canvas                         org.layerquill.Canvas.Application
//   /org/layerquill/Canvas/Documents               org.layerquill.Canvas.Documents
//   /org/layerquill/Canvas/document/N              org.layerquill.Canvas.Document
//   /org/layerquill/Canvas/document/N/Selection    org.layerquill.Canvas.Selection
//   /org/layerquill/Canvas/document/N/layer/M      org.layerquill.Canvas.Layer

#include <QDBusVirtualObject>

namespace lq::canvas {

class Host;

inline constexpr char ServiceName[] = "org.layerquill.Canvas";
inline constexpr char RootPath[] = "/org/layerquill/Canvas";

class BusServer : public QDBusVirtualObject
{
    Q_OBJECT

public:
    explicit BusServer(Host *host, QObject *parent = nullptr);
    ~BusServer() override;

    // Registers the object tree and takes the service name. False, with the reason in
    // errorText, when another host already owns the name or there is no session bus.
    bool start(QString *errorText);

    QString introspect(const QString &path) const override;
    // Queues the call on its document's line (calls on the application start at once) and
    // answers when it is done: slow calls get their reply later, from a worker's result.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override;

private Q_SLOTS:
    // A name changed hands on the bus; a client that left loses its clipboard.
    void nameOwnerChanged(const QString &name, const QString &oldOwner, const QString &newOwner);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace lq::canvas
