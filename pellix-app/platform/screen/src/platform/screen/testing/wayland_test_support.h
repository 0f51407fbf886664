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

// The session's output as its compositor shows it: the 640x480 mode turned by the output's
// transform, in points (divided by the scale), and the scale.
struct WaylandTestOutputSize {
  int width = 0;
  int height = 0;
  int scale = 1;
  int pixel_width() const { return width * scale; }
  int pixel_height() const { return height * scale; }
};
inline WaylandTestOutputSize wayland_test_output_size() {
  const char* scale = std::getenv("PELLIX_WAYLAND_OUTPUT_SCALE");
  const char* transform = std::getenv("PELLIX_WAYLAND_OUTPUT_TRANSFORM");
  const int factor = scale != nullptr && std::atoi(scale) > 0 ? std::atoi(scale) : 1;
  const std::string turn = transform != nullptr ? transform : "";
  const bool quarter = turn.ends_with("90") || turn.ends_with("270");
  return {(quarter ? 480 : 640) / factor, (quarter ? 640 : 480) / factor, factor};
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
