#pragma once

// How a reader of the library's media files (the waveform, the capture preview, playback) gets
// one: a lease on a recording's saved track or on a capture's video or audio file. The file the
// lease's URL names stays readable until the lease is released; the engine client is the one
// provider, and a test may stand in.

#include <QFuture>
#include <string>

#include "bridge/engine_failure.h"
#include "bridge/recording_records.h"

namespace pellix::bridge {

class MediaLeaseProviding {
 public:
  virtual ~MediaLeaseProviding() = default;
  virtual QFuture<EngineResult<MediaLease>> acquire_media(std::string id, TrackKind kind) = 0;
  // The capture's video file (`video`) or its audio file.
  virtual QFuture<EngineResult<MediaLease>> acquire_capture_media(std::string id, bool video) = 0;
  // Never fails: a lease already gone is gone.
  virtual QFuture<void> release_media(std::string lease_id) = 0;
};

}  // namespace pellix::bridge
