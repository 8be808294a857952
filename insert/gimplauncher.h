#pragma once
// Starting GIMP with its Script-Fu server, for when none is running.

#include <QString>

#include <chrono>

namespace lq::scriptfu {
class Connection;
}

namespace lq {

// Starts GIMP (its window when display is true, gimp-console otherwise) in a session of its
// own, so it outlives this program, with the Script-Fu server on 127.0.0.1 at the
// connection's port, and waits until the connection gets through. Returns GIMP's process id.
// Throws lq::Error CantCreateObject when GIMP is not installed, ends early or does not open
// its server within timeout.
qint64 launchGimp(scriptfu::Connection &connection, bool display,
                  std::chrono::milliseconds timeout);

// Whether the process is still running (a zombie counts as ended).
bool processRunning(qint64 pid);

} // namespace lq
