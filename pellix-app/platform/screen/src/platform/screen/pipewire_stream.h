#pragma once

// Frames of one PipeWire video node as a ScreenStream: the node the desktop portal shares, read
// through the remote the portal opened. The stream asks for buffers in memory the process can
// map (MemPtr or MemFd, never DMA-BUF) in any 32-bit RGB layout and converts each picture once,
// with libswscale, into a BGRA buffer of its own pool, cut to the region when there is one.

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/screen/screen_backend.h"

namespace pellix::platform::screen {

inline constexpr const char* kSharingEndedText = "Screen sharing was stopped";

struct PipeWireStreamOptions {
  std::uint32_t node = 0;
  // Only for a region: the part to keep, as fractions of the node's picture (0..1), so that it
  // holds whatever size the compositor sends.
  std::optional<ScreenRect> crop;
  std::uint64_t minimum_frame_interval_ns = kFullRateIntervalNs;
  std::uint32_t queue_depth = 3;
  // Lives as long as the stream (the portal's session, which ends the sharing when it goes).
  std::shared_ptr<void> keep_alive;
};

// Takes `remote_fd` (closed on every path). Fails when PipeWire cannot be reached through it.
ScreenResult<std::unique_ptr<ScreenStream>> open_pipewire_stream(int remote_fd,
                                                                 PipeWireStreamOptions options,
                                                                 StreamCallbacks callbacks);

}  // namespace pellix::platform::screen
