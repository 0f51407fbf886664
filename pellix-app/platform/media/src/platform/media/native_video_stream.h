#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/foreign_video_codec.h"
#include "platform/media/video_clock.h"
#include "platform/media/video_frame_renderer.h"
#include "platform/media/video_screen_image.h"
#include "platform/media/video_segment_writer.h"
#include "platform/media/video_serial_queue.h"

// One screen video encoder stream: the latest captured image, a 30 fps frame clock on the
// host clock, and the encoded fragmented MPEG-4 segments waiting to be taken.
//
// Frame slots: presentation time zero is the host time `origin`; the slot of host time t is
// (t - origin) / 33,333,334 ns. Each timer event encodes the latest image once for the slot
// of the moment, if that slot was not served yet: late or skipped events drop frames, never
// duplicate them, and every frame keeps its slot's time.
namespace pellix::platform::media {

inline constexpr std::uint64_t kVideoSlotNs = 33'333'334;
inline constexpr std::uint64_t kVideoTimerPeriodNs = 33'333'333;
inline constexpr std::uint32_t kMaxVideoDimension = 3840;
inline constexpr std::size_t kMaxWaitingVideoFragments = 8;
inline constexpr std::size_t kMaxVideoSegmentBytes = 32 * 1024 * 1024;

inline constexpr const char* kInvalidVideoDimensionsText = "Invalid video dimensions";
inline constexpr const char* kNoScreenFramesText = "No screen frames were captured";
inline constexpr const char* kVideoStorageSlowText = "Video storage is not keeping up";

struct VideoStreamSettings {
  std::shared_ptr<const VideoClock> clock;
  // False: no timer of its own; whoever drives the clock calls tick() (tests, benchmarks).
  bool run_timer = true;
  int encoder_threads = 0;
  std::size_t max_waiting_fragments = kMaxWaitingVideoFragments;
  std::size_t max_segment_bytes = kMaxVideoSegmentBytes;
};

class NativeVideoStream {
 public:
  // Opens the encoder and delivers the initialization segment (fragment 0). The size is the
  // configured one rounded down to even numbers, each within 2 to 3840.
  static pellix::media::VideoResult<std::shared_ptr<NativeVideoStream>> create(
      const pellix::media::VideoConfiguration& config, VideoStreamSettings settings);
  // Runs what is still queued, then stops the stream's thread. Never on that thread.
  ~NativeVideoStream();
  NativeVideoStream(const NativeVideoStream&) = delete;
  NativeVideoStream& operator=(const NativeVideoStream&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }

  // Any thread, never blocks: replaces the latest image unless the encoder is reading it, in
  // which case this image is dropped.
  void submit(ScreenImage image);
  // These three run on the stream's thread and return when done. With a timer of its own,
  // stop_clock first gives a picture that no frame shows yet the next slot, waiting for it up to
  // one slot: the video then ends on the last picture captured.
  void start_clock(std::uint64_t origin_ns);
  void stop_clock();
  void tick();

  // The fragments delivered since the last take, in sequence order.
  pellix::media::VideoResult<std::vector<pellix::media::VideoFragment>> take_fragments();
  // Queued: ends the stream at `duration_ns` and answers its remaining fragments.
  void finish(std::uint64_t duration_ns,
              pellix::media::VideoCompletion<std::vector<pellix::media::VideoFragment>> done);
  // Stops intake, ticks and segment delivery at once, then discards the stream's work on its
  // thread; returns when that has run.
  void cancel();

 private:
  NativeVideoStream(int width, int height, VideoStreamSettings settings);

  void on_tick();
  void stop_timer();
  // Serves the latest picture in a slot of its own when no frame shows it yet.
  void serve_last_picture();
  std::expected<void, core::AnalysisError> encode_frame(std::int64_t pts);
  void handle_segment(VideoSegment segment);
  void complete_finish(
      std::uint64_t duration_ns,
      pellix::media::VideoCompletion<std::vector<pellix::media::VideoFragment>>& done);

  const int width_;
  const int height_;
  const VideoStreamSettings settings_;

  std::mutex image_lock_;
  std::optional<ScreenImage> latest_;  // guarded by image_lock_

  std::mutex fragment_lock_;
  std::vector<pellix::media::VideoFragment> fragments_;  // guarded by fragment_lock_
  std::uint64_t fragment_sequence_ = 0;                  // guarded by fragment_lock_
  std::optional<std::string> fragment_failure_;          // guarded by fragment_lock_; never cleared

  std::atomic<bool> cancelled_{false};

  // On the stream's thread only, once create() has returned.
  std::unique_ptr<VideoSegmentWriter> writer_;
  VideoFrameRenderer renderer_;
  // The image whose picture the writer's frame holds, held weakly: an image is kept only until
  // a newer one replaces it, as its producer expects.
  struct DrawnImage {
    std::weak_ptr<const std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;
    bool shows(const ScreenImage& image) const;
  };
  DrawnImage drawn_;
  std::uint64_t origin_ = 0;
  std::int64_t last_index_ = -1;
  bool clock_running_ = false;
  bool completed_ = false;
  std::optional<core::AnalysisError> failure_;

  // Last: destroyed first, so that queued work still finds every field above.
  std::unique_ptr<VideoSerialQueue> queue_;
};

}  // namespace pellix::platform::media
