#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/media/video_outcome.h"

// One assembly of a capture's final MP4: the first video track of the video file and, when
// given, the first audio track of the audio file, packets copied as they are stored (nothing
// decoded or encoded), cut at the capture's duration. The output appears whole or not at all:
// it is written under a staging name beside the target and renamed over it once complete, so a
// failed or cancelled assembly leaves any earlier file in place.
namespace pellix::platform::media {

inline constexpr const char* kVideoTrackMissingText = "Video track is missing";
inline constexpr const char* kNoPlayableDurationText = "Video has no playable duration";
inline constexpr const char* kMediaTrackMissingText = "Media track is missing";
inline constexpr const char* kCannotCombineText = "Media cannot be combined without re-encoding";
inline constexpr const char* kCouldNotStartAssemblyText = "Could not start MP4 assembly";
inline constexpr const char* kCouldNotReadMediaText = "Could not read media";
inline constexpr const char* kCouldNotAssembleText = "Could not assemble media";
inline constexpr const char* kAssemblyFailedText = "MP4 assembly failed";
// The output path names something that a finished assembly must not replace.
inline constexpr const char* kOutputNotRegularFileText = "MP4 output path is not a regular file";

// The end of the first video track of the file, in nanoseconds (rounded toward zero).
VideoResult<std::uint64_t> inspect_video_duration(const std::string& path);

class VideoExportOperation {
 public:
  explicit VideoExportOperation(VideoAssembly request) : request_(std::move(request)) {}
  VideoExportOperation(const VideoExportOperation&) = delete;
  VideoExportOperation& operator=(const VideoExportOperation&) = delete;

  const VideoAssembly& request() const { return request_; }

  // The whole assembly, blocking the calling thread.
  VideoResult<void> run();
  // Any thread: the running assembly stops at its next packet or blocked I/O call and fails
  // cancelled.
  void cancel() { cancelled_.store(true, std::memory_order_seq_cst); }

  // `waiter` runs once the assembly has ended: at once when it already has, else on the
  // assembly's thread when mark_ended() is called.
  void when_ended(std::move_only_function<void()> waiter);
  void mark_ended();

 private:
  static int interrupted(void* opaque);
  VideoResult<void> assemble();

  const VideoAssembly request_;
  std::atomic<bool> cancelled_{false};
  std::mutex end_lock_;
  bool ended_ = false;                                    // guarded by end_lock_
  std::vector<std::move_only_function<void()>> waiters_;  // guarded by end_lock_
};

}  // namespace pellix::platform::media
