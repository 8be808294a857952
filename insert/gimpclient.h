#pragma once
// GIMP 2.10 as the automation host, driven through its Script-Fu server.
//
//   auto app = lq::createGimpApplication(QStringLiteral("127.0.0.1"), 10008, true);
//   auto target = app->Documents()->add();
//
// Every member of the object model does in GIMP what the Canvas host does: a new document is
// 504 x 360 with an opaque white "Background", a paste becomes a new top layer centred on the
// canvas and named after the picture it came from, and so on. Each call is one request to the
// server; a failure throws lq::Error with GIMP's own message.
//
// GIMP's server runs any Scheme it is sent and has no authentication: this binding only ever
// starts it listening on 127.0.0.1, and every text it sends is quoted (scriptfu.h).

#include "insert/automation.h"

#include <QString>

#include <chrono>
#include <memory>
#include <optional>

namespace lq {

struct GimpOptions
{
    // Long enough for GIMP to load, flatten and copy the largest picture it accepts; a GIMP
    // that stops answering fails the call after this.
    std::chrono::milliseconds callTimeout{std::chrono::minutes(5)};
    // How long a GIMP this binding starts may take to open its server.
    std::chrono::milliseconds startTimeout{std::chrono::seconds(60)};
    // Start GIMP with its window (true) or gimp-console (false); unset: with its window
    // when DISPLAY names an X display.
    std::optional<bool> display;
};

// Connects to the Script-Fu server at host:port. When none answers and startIfMissing is
// true, starts GIMP with its server on 127.0.0.1:port and waits for it (host must then be a
// loopback address). Throws lq::Error CantCreateObject when no server can be reached.
std::shared_ptr<automation::Application> createGimpApplication(const QString &host, quint16 port,
                                                               bool startIfMissing,
                                                               const GimpOptions &options = {});

// The server GIMP's binding names by default: 127.0.0.1:10008.
inline constexpr quint16 GimpDefaultPort = 10008;

// The factory for a LAYERQUILL_HOST value: "gimp" (the local default, started when missing)
// or "gimp:HOST:PORT" (connect only, unless it names the local default). Empty for any
// other value.
automation::Factory gimpFactory(const QString &binding);

// GIMP's own ids behind objects of this binding, for reading back what a run did; -1 for
// objects of another binding.
qint64 gimpImageId(const automation::Document &document);
qint64 gimpLayerId(const automation::Layer &layer);

} // namespace lq
