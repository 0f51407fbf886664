#pragma once

// What the Wayland screen tests run on: the headless desktop of test_tools/wayland_session.sh
// (sway, PipeWire, the desktop portal), and the pattern window shown full-screen on its output.

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/screen/testing/screen_test_support.h"

namespace pellix::platform::screen::testing {

// The output the session's compositor has; empty outside the session.
inline std::string wayland_test_output() {
  const char* output = std::getenv("PELLIX_WAYLAND_OUTPUT");
  return output != nullptr ? output : "";
}

// The pattern window on the session's output; sway's configuration makes every window whose
// title starts with "pellix-wayland-" full-screen.
class WaylandPatternWindow : public TestWindow {
 public:
  explicit WaylandPatternWindow(int pattern)
      : TestWindow(std::nullopt, "PellixWaylandPattern", "pellix-wayland-pattern", 0, 0, 640, 480,
                   pattern) {}
};

}  // namespace pellix::platform::screen::testing
