/*
 * Builds the immutable targets that captures read and works out their frame size and stream
 * settings. The three make functions fill in a ScreenTarget record and pass it to one shared
 * helper, which adds the backend's description and the pixel size. Display and region targets
 * share the same content kind; what sets a region apart is its rectangle, handed on later by
 * stream_configuration().
 */
#include "platform/screen/screen_target.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "app/localization.h"

namespace pellix::platform::screen {

namespace {

// Drops the fraction, then the lowest bit: 333.3 becomes 333, then 332. Anything below 2 becomes
// 2, so a side cannot vanish.
std::uint32_t even_side(double side) {
  const auto value = static_cast<std::uint32_t>(side);
  return value < 2 ? 2 : value & ~std::uint32_t{1};
}

// A target on `display`, sized from its rect at the display's scale.
TargetPointer screen_target_on(const DisplayInfo& display, ScreenContent::Kind kind,
                               bridge::ScreenTarget target) {
  const PixelSize size =
      NativeScreenTarget::pixel_size(target.rect.width, target.rect.height, display.scale);
  // Regions come here with the display kind too, so this process's windows are left out for them
  // as well.
  const std::int32_t left_out = kind == ScreenContent::Kind::display ? getpid() : 0;
  // std::move(target) is only a cast at this point; the record is moved inside the constructor,
  // after display_id has been read from it.
  return std::make_shared<const NativeScreenTarget>(ScreenContent{.kind = kind,
                                                                  .display_id = target.display_id,
                                                                  .display_bounds = display.bounds,
                                                                  .window_id = 0,
                                                                  .scale = display.scale,
                                                                  .left_out_process = left_out},
                                                    std::move(target), size.width, size.height);
}

}  // namespace

std::string screen_text(const char* key) {
  return app::localized(QStringLiteral("Screen"), QString::fromUtf8(key)).toStdString();
}

PixelSize NativeScreenTarget::pixel_size(double width, double height, double scale) {
  // NaN and infinity must be turned away before even_side() converts to an integer, where they
  // would be undefined behaviour.
  if (!std::isfinite(width) || !std::isfinite(height) || !std::isfinite(scale) || width <= 0 ||
      height <= 0 || scale <= 0) {
    return {};
  }
  const double pw = std::max(width * scale, 2.0);
  const double ph = std::max(height * scale, 2.0);
  // One factor for both sides keeps the aspect, and the cap at 1 prevents enlarging. 2560 x 1440
  // at scale 2 is 5120 x 2880; the factor 0.75 makes it 3840 x 2160.
  const double factor = std::min(kMaxFrameSide / std::max(pw, ph), 1.0);
  return {even_side(factor * pw), even_side(factor * ph)};
}

StreamConfiguration NativeScreenTarget::stream_configuration(bool full_rate,
                                                             bool shows_cursor) const {
  StreamConfiguration configuration{
      .width = width_,
      .height = height_,
      .minimum_frame_interval_ns = full_rate ? kFullRateIntervalNs : kReducedRateIntervalNs,
      .queue_depth = 3,
      .shows_cursor = shows_cursor,
      .source_rect = std::nullopt};
  // Decided by the target's kind, since the content's kind is `display` for a region too. The
  // rectangle stays in points, while width and height are pixels.
  if (target_.kind == ScreenTargetKind::region) configuration.source_rect = target_.rect;
  return configuration;
}

TargetPointer make_display_target(const DisplayInfo& display, std::optional<std::string> title) {
  // An output without a name falls back to the localized text, so `title` is set before it is
  // dereferenced below.
  if (!title) title = display.name.empty() ? screen_text("screenTarget.display") : display.name;
  return screen_target_on(display, ScreenContent::Kind::display,
                          {.kind = ScreenTargetKind::display,
                           .display_id = display.id,
                           .window_id = std::nullopt,
                           .rect = {0, 0, display.bounds.width, display.bounds.height},
                           .title = std::move(*title)});
}

TargetPointer make_region_target(const DisplayInfo& display, ScreenRect rect,
                                 std::optional<std::string> title) {
  return screen_target_on(
      display, ScreenContent::Kind::display,
      {.kind = ScreenTargetKind::region,
       .display_id = display.id,
       .window_id = std::nullopt,
       .rect = rect,
       .title = title ? std::move(*title) : screen_text("screenTarget.region")});
}

// The window is not known yet, so both ids stay unset and `display` supplies only the size and
// scale.
TargetPointer make_portal_window_target(const DisplayInfo& display) {
  return screen_target_on(display, ScreenContent::Kind::window,
                          {.kind = ScreenTargetKind::window,
                           .display_id = 0,
                           .window_id = std::nullopt,
                           .rect = {0, 0, display.bounds.width, display.bounds.height},
                           .title = screen_text("screenTarget.window")});
}

}  // namespace pellix::platform::screen
