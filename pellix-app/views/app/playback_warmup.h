#pragma once

// Starts the media backend's own set-up ahead of the first Play. In a new home GStreamer builds
// its plugin registry the first time a player is made, which took about a second (three on a
// cold disk) on the GUI thread between the press of Play and any sound. Done on a thread of its
// own while the window starts, the first player is made in tens of milliseconds.

#include <thread>

namespace pellix::app {

class PlaybackBackendWarmup {
 public:
  PlaybackBackendWarmup();
  // Waits for the set-up: the library must not be unloaded under it at exit.
  ~PlaybackBackendWarmup();
  PlaybackBackendWarmup(const PlaybackBackendWarmup&) = delete;
  PlaybackBackendWarmup& operator=(const PlaybackBackendWarmup&) = delete;

 private:
  std::thread thread_;
};

}  // namespace pellix::app
