#include "playback_warmup.h"

#include <gst/gst.h>

#include <cstdlib>
#include <string_view>

namespace pellix::app {
namespace {

// Qt Multimedia plays through GStreamer unless another backend is named.
bool playback_uses_gstreamer() {
  const char* backend = std::getenv("QT_MEDIA_BACKEND");
  return backend == nullptr || *backend == '\0' || std::string_view(backend) == "gstreamer";
}

}  // namespace

PlaybackBackendWarmup::PlaybackBackendWarmup() {
  if (!playback_uses_gstreamer()) return;
  // gst_init_check takes GStreamer's own lock: a player made meanwhile waits for this set-up
  // instead of doing it a second time.
  thread_ = std::thread([] { (void)gst_init_check(nullptr, nullptr, nullptr); });
}

PlaybackBackendWarmup::~PlaybackBackendWarmup() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace pellix::app
