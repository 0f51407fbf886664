/*
 * Connects to a compositor, reads the outputs it announces and returns them as a display list in
 * points, closing the connection again before it returns. The registry callback binds each
 * wl_output and registers its WaylandOutput record as listener data; the output callbacks then
 * fill that record while wayland_outputs() waits in its round trips. Sizes are worked out only
 * after both round trips, since mode, scale and transform arrive as separate events.
 */
#include "platform/screen/wayland_outputs.h"

#include <wayland-client.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace pellix::platform::screen {

namespace {

struct WaylandOutput {
  std::uint32_t name = 0;
  wl_output* proxy = nullptr;
  std::int32_t x = 0;
  std::int32_t y = 0;
  // Pixels of the current mode, before any turn. They stay zero until a mode event arrives, and an
  // output still at zero is left out of the list.
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t scale = 1;
  std::int32_t transform = WL_OUTPUT_TRANSFORM_NORMAL;
  std::string label;
};

struct WaylandOutputScan {
  // Held by pointer because the listeners keep each record's address, which must not move when the
  // vector grows.
  std::vector<std::unique_ptr<WaylandOutput>> outputs;
};

void wayland_output_geometry(void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t,
                             std::int32_t, std::int32_t, const char*, const char*,
                             std::int32_t transform) {
  auto* output = static_cast<WaylandOutput*>(data);
  output->x = x;
  output->y = y;
  output->transform = transform;
}
void wayland_output_mode(void* data, wl_output*, std::uint32_t flags, std::int32_t width,
                         std::int32_t height, std::int32_t) {
  // A compositor may announce further modes; taking those would overwrite the size in use.
  if ((flags & WL_OUTPUT_MODE_CURRENT) == 0) return;
  auto* output = static_cast<WaylandOutput*>(data);
  output->width = width;
  output->height = height;
}
void wayland_output_done(void*, wl_output*) {}
void wayland_output_scale(void* data, wl_output*, std::int32_t factor) {
  // The size is later divided by this factor, so it is kept at 1 or more.
  static_cast<WaylandOutput*>(data)->scale = std::max(factor, 1);
}
void wayland_output_name(void* data, wl_output*, const char* name) {
  static_cast<WaylandOutput*>(data)->label = name != nullptr ? name : "";
}
void wayland_output_description(void*, wl_output*, const char*) {}

// libwayland aborts on an event whose handler is null, so the ignored events have empty functions
// here.
const wl_output_listener kWaylandOutputListener = {
    wayland_output_geometry, wayland_output_mode, wayland_output_done,
    wayland_output_scale,    wayland_output_name, wayland_output_description};

void wayland_registry_global(void* data, wl_registry* registry, std::uint32_t name,
                             const char* interface, std::uint32_t version) {
  if (std::strcmp(interface, wl_output_interface.name) != 0) return;
  auto* scan = static_cast<WaylandOutputScan*>(data);
  auto output = std::make_unique<WaylandOutput>();
  output->name = name;
  // Version 4 adds the output's name ("HDMI-A-1"); older compositors leave it empty.
  output->proxy = static_cast<wl_output*>(
      wl_registry_bind(registry, name, &wl_output_interface, std::min<std::uint32_t>(version, 4)));
  wl_output_add_listener(output->proxy, &kWaylandOutputListener, output.get());
  scan->outputs.push_back(std::move(output));
}
void wayland_registry_global_remove(void*, wl_registry*, std::uint32_t) {}

const wl_registry_listener kWaylandRegistryListener = {wayland_registry_global,
                                                       wayland_registry_global_remove};

}  // namespace

ScreenResult<std::vector<DisplayInfo>> wayland_outputs(const std::string& wayland_display) {
  wl_display* display =
      wl_display_connect(wayland_display.empty() ? nullptr : wayland_display.c_str());
  if (display == nullptr) {
    return std::unexpected(std::string(kNoDisplayServerText) + " (Wayland)");
  }
  WaylandOutputScan scan;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kWaylandRegistryListener, &scan);
  // The first round trip announces the globals, the second the outputs' own events.
  const bool answered = wl_display_roundtrip(display) >= 0 && wl_display_roundtrip(display) >= 0;
  std::vector<DisplayInfo> displays;
  for (const auto& output : scan.outputs) {
    if (output->width > 0 && output->height > 0) {
      const double scale = output->scale;
      // The mode is the panel's own; a panel turned a quarter shows the desktop with its sides
      // swapped, and so do the frames the compositor shares of it.
      const bool quarter_turn = (output->transform & WL_OUTPUT_TRANSFORM_90) != 0;
      // The 90 bit is set in the 90 and 270 degree transforms, flipped or not. A 1920x1080 mode
      // turned 90 degrees at scale 2 becomes 540x960 points.
      const double width = quarter_turn ? output->height : output->width;
      const double height = quarter_turn ? output->width : output->height;
      // The first output with a size counts as primary.
      displays.push_back({.id = output->name,
                          .name = output->label,
                          .bounds = {static_cast<double>(output->x), static_cast<double>(output->y),
                                     width / scale, height / scale},
                          .scale = scale,
                          .primary = displays.empty()});
    }
    // Outside the size check, so that skipped outputs release their proxies too, before the
    // disconnect.
    wl_output_destroy(output->proxy);
  }
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  // Tested after the cleanup, so a lost connection also frees everything; a partly filled list is
  // dropped.
  if (!answered) return std::unexpected(kDisplayServerLostText);
  return displays;
}

}  // namespace pellix::platform::screen
