#pragma once
// The registry of automation servers (the stand-in for the platform's class registration).
// "Photoshop.Application" is bound by the environment variable LAYERQUILL_HOST:
//   unset or "canvas"      the Canvas host (layerquill-canvas)
//   "gimp", "gimp:HOST:PORT" GIMP's Script-Fu server (gimpclient.h); "gimp" starts GIMP when needed
//   "none"                 nothing registered: creation fails as without an editor

#include "insert/automation.h"

namespace lq::automation {

inline constexpr char HostProgId[] = "Photoshop.Application";

// (Re)binds HostProgId from LAYERQUILL_HOST now. CreateObject does this on first use.
void bindFromEnvironment();

} // namespace lq::automation
