#pragma once
// The host program: decides between windows and headless, puts the Host on the session bus
// and runs until quit. main() only calls runHost().

namespace lq::canvas {

// True when no display is there to show windows on (Qt's offscreen or minimal platform, or
// neither X11 nor Wayland in the environment).
bool isHeadless();

int runHost(int argc, char **argv);

} // namespace lq::canvas
