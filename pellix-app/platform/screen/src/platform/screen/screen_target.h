#pragma once

// What a capture is about. A picker makes one NativeScreenTarget and the capture side only reads
// it: the backend's description of the content (a whole display, a region cut out of one, or one
// window), the engine's ScreenTarget record handed over when a capture starts, and the pixel size
// of the frames to produce. Immutable once made; share it as a pointer to const.
//
// Coordinates: a display's bounds are in the X screen's (root window's) pixels; a region's rect is
// relative to the top-left corner of its display, y growing downwards, in points; on X11 a point
// is a pixel (scale 1).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bridge/capture_records.h"

namespace pellix::platform::screen {

// A text of the window's "Screen" table, in its language.
std::string screen_text(const char* key);

using bridge::ScreenRect;
using bridge::ScreenTargetKind;

// The longest side of any frame or screenshot, in pixels.
inline constexpr std::uint32_t kMaxFrameSide = 3840;
inline constexpr std::uint64_t kFullRateIntervalNs = 1'000'000'000 / 30;
inline constexpr std::uint64_t kReducedRateIntervalNs = 1'000'000'000 / 2;

// One display as the backend lists it.
struct DisplayInfo {
  // RandR's monitor (or, without monitors, CRTC) id on X11; never 0 for a real display.
  std::uint32_t id = 0;
  // The output's name ("HDMI-1", "screen" on a server without RandR outputs).
  std::string name;
  ScreenRect bounds;  // root-window pixels
  double scale = 1;   // pixels per point
  bool primary = false;
  bool operator==(const DisplayInfo&) const = default;
};

// What the backend captures for a target.
struct ScreenContent {
  enum class Kind : std::uint8_t { display, window };
  Kind kind = Kind::display;
  std::uint32_t display_id = 0;
  // The display's bounds when the target was made; a display that changed size since is
  // noticed by the capture.
  ScreenRect display_bounds;
  // The window's id on the display server (X11: the client window, not its frame).
  std::uint32_t window_id = 0;
  double scale = 1;
  // The windows of this process are left out of a display's screenshot (0: none are): a picture
  // of the screen shows what the user looks at, not the capturing application over it.
  std::int32_t left_out_process = 0;
  bool operator==(const ScreenContent&) const = default;
};

// How one stream or screenshot of a target is taken.
struct StreamConfiguration {
  std::uint32_t width = 0;  // the target's pixel size; frames are scaled to it by the encoder
  std::uint32_t height = 0;
  std::uint64_t minimum_frame_interval_ns = kFullRateIntervalNs;
  std::uint32_t queue_depth = 3;
  bool shows_cursor = false;
  // Only for a region: the rectangle cut out of the display, in display points.
  std::optional<ScreenRect> source_rect;
  bool operator==(const StreamConfiguration&) const = default;
};

struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PixelSize&) const = default;
};

class NativeScreenTarget {
 public:
  NativeScreenTarget(ScreenContent content, bridge::ScreenTarget target, std::uint32_t width,
                     std::uint32_t height)
      : content_(content), target_(std::move(target)), width_(width), height_(height) {}

  const ScreenContent& content() const { return content_; }
  const bridge::ScreenTarget& target() const { return target_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

  // Points times scale, each side at least 2, the longer at most kMaxFrameSide with the aspect
  // kept, both even; 0 x 0 for a size or scale that is not finite and positive.
  static PixelSize pixel_size(double width, double height, double scale);
  // Full rate: 30 frames a second; otherwise 2. A region gets its rectangle as source.
  StreamConfiguration stream_configuration(bool full_rate, bool shows_cursor = false) const;

 private:
  ScreenContent content_;
  bridge::ScreenTarget target_;
  std::uint32_t width_;
  std::uint32_t height_;
};

using TargetPointer = std::shared_ptr<const NativeScreenTarget>;

// The targets the pickers make, leaving this process's windows out of a display's or region's
// screenshots, titled `title` when given (a picker names them in its window's
// language). Untitled, a display is titled by its name, else "screenTarget.display"; a region
// "screenTarget.region" (table Screen, in the launch-time language).
TargetPointer make_display_target(const DisplayInfo& display,
                                  std::optional<std::string> title = std::nullopt);
// `rect` in display points from its top-left corner; it is not checked here (a capture of an
// empty or outside region fails when it starts).
TargetPointer make_region_target(const DisplayInfo& display, ScreenRect rect,
                                 std::optional<std::string> title = std::nullopt);
// A window that the desktop portal's chooser picks when the capture starts (Wayland, where no
// application can list the windows of others): no window id, titled "screenTarget.window", sized
// as `display`, the largest a window can show on it (a smaller one is letterboxed).
TargetPointer make_portal_window_target(const DisplayInfo& display);

}  // namespace pellix::platform::screen
