#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/video_clock.h"
#include "platform/media/video_frame_renderer.h"
#include "platform/media/video_outcome.h"
#include "platform/media/video_screen_image.h"
#include "platform/media/video_segment_writer.h"
#include "platform/media/video_serial_queue.h"

// One screen video encoder stream: the latest captured image, a 30 fps frame clock on the
// host clock, an encoder of its own, and the encoded fragmented MPEG-4 segments waiting to be
// taken.
//
// Frame slots: presentation time zero is the host time `origin`; the slot of host time t is
// (t - origin) / 33,333,334 ns. Each timer event serves the slot of the moment, if that slot was
// not served yet, with the latest image: late or skipped events drop frames, never duplicate
// them, and every frame keeps its slot's time.
//
// Serving a slot only draws the picture into a frame and queues it; the encoder works through
// the queue on a thread of its own. The encoder's slow start (its first frames cost many slots'
// time, more on a busy machine) and its slow moments then delay packets, not slots. The queue is
// bounded in frames and in picture memory; while it is full the encoder takes no more input and
// the timer's slots are skipped, as when the timer itself comes late.
namespace pellix::platform::media {

inline constexpr std::uint64_t kVideoSlotNs = 33'333'334;
inline constexpr std::uint64_t kVideoTimerPeriodNs = 33'333'333;
inline constexpr std::uint32_t kMaxVideoDimension = 3840;
inline constexpr std::size_t kMaxWaitingVideoFragments = 8;
inline constexpr std::size_t kMaxVideoSegmentBytes = 32 * 1024 * 1024;
// Half a second of slots may wait for the encoder. A still screen's slots share one picture;
// distinct pictures in the queue take at most this much memory (five at 3840 x 2160, the whole
// queue at 1920 x 1080), and two at least.
inline constexpr std::size_t kMaxQueuedVideoFrames = 15;
inline constexpr std::size_t kMaxQueuedVideoPictureBytes = 64 * 1024 * 1024;
// Made before time zero; more only when the encoder falls behind.
inline constexpr std::size_t kWarmVideoPictures = 3;
// x264 holds a frame per thread and lookahead slot before its first packet; 1.5 threads a core.
inline constexpr int kMaxVideoWarmUpFrames = 64;

inline constexpr const char* kInvalidVideoDimensionsText = "Invalid video dimensions";
inline constexpr const char* kNoScreenFramesText = "No screen frames were captured";
inline constexpr const char* kVideoStorageSlowText = "Video storage is not keeping up";
inline constexpr const char* kVideoFinishTimeoutText = "Video encoder did not finish in time";
// How long a finish waits for the encoder to take its last frames.
inline constexpr std::uint64_t kVideoFinishWaitNs = 30'000'000'000;

struct VideoStreamSettings {
  std::shared_ptr<const VideoClock> clock;
  // False: no timer of its own; whoever drives the clock calls tick() (tests, benchmarks).
  bool run_timer = true;
  int encoder_threads = 0;
  std::size_t max_waiting_fragments = kMaxWaitingVideoFragments;
  std::size_t max_segment_bytes = kMaxVideoSegmentBytes;
  std::size_t max_queued_frames = kMaxQueuedVideoFrames;
  std::size_t max_queued_picture_bytes = kMaxQueuedVideoPictureBytes;
  // Called on the encoder's thread before each frame is encoded, with its pts: tests hold or
  // slow the encoder with it.
  std::function<void(std::int64_t)> before_encode;
  // Times a finish's wait for the encoder: apart from the frame clock, whose readings are the
  // timer's alone. Null: CLOCK_MONOTONIC.
  std::shared_ptr<const VideoClock> finish_clock;
};

class NativeVideoStream {
 public:
  // Opens the encoder and delivers the initialization segment (fragment 0). The size is the
  // configured one rounded down to even numbers, each within 2 to 3840.
  static VideoResult<std::shared_ptr<NativeVideoStream>> create(const VideoConfiguration& config,
                                                                VideoStreamSettings settings);
  // Runs what is still queued, then stops the stream's thread. Never on that thread.
  ~NativeVideoStream();
  NativeVideoStream(const NativeVideoStream&) = delete;
  NativeVideoStream& operator=(const NativeVideoStream&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }

  // Any thread: replaces the latest image. Never waits for the encoder: the lock it takes is
  // held only to move an image in or out, so the newest image is never lost.
  void submit(ScreenImage image);
  // These three run on the stream's thread and return when done. With a timer of its own,
  // stop_clock first gives a picture that no frame shows yet the next slot, waiting for it up to
  // one slot (and for room in the encoder's queue): the video then ends on the last picture
  // captured. tick() is a timer event of a clock the caller owns, whose time does not pass
  // while it waits: with the queue full it waits for room instead of skipping the slot.
  void start_clock(std::uint64_t origin_ns);
  void stop_clock();
  void tick();

  // Whether its clock has started or a fragment was taken: until then a stream of another size
  // may take its place unseen.
  bool used() const { return used_.load(std::memory_order_acquire); }
  // The latest image of `older` becomes this stream's latest, unless one came here meanwhile.
  void take_latest_from(NativeVideoStream& older);

  // The fragments delivered since the last take, in sequence order.
  VideoResult<std::vector<VideoFragment>> take_fragments();
  // Queued: ends the stream at `duration_ns` and answers its remaining fragments.
  void finish(std::uint64_t duration_ns, VideoCompletion<std::vector<VideoFragment>> done);
  // Stops intake, ticks and segment delivery at once, then discards the stream's work on its
  // thread; returns when that has run.
  void cancel();

 private:
  NativeVideoStream(int width, int height, VideoStreamSettings settings);
  // Before the stream's threads start.
  std::expected<void, AnalysisFailure> warm_up();

  // Whether serving a slot may wait for room in the encoder's queue (a caller's clock, the
  // last picture, the final frame) or skips the slot when there is none (the timer).
  enum class WhenFull { wait, skip };

  void on_tick(WhenFull when_full);
  void stop_timer();
  // Serves the latest picture in a slot of its own when no frame shows it yet.
  void serve_last_picture();
  // Queues the latest image for the encoder at `pts`. False when the queue was full and the
  // slot is skipped; also true when there was no image (nothing is queued then).
  std::expected<bool, AnalysisFailure> queue_frame(std::int64_t pts, WhenFull when_full);
  // A picture frame that no queued frame uses any more; none while the queue holds them all.
  AVFrame* free_picture();
  // False when there is no room: a skipped slot, a cancel, a failure or the finish's deadline.
  bool wait_for_room(WhenFull when_full, const std::function<bool()>& has_room);
  // The finish's wait ran out: writing stops and the finish fails saying so.
  bool finish_timed_out() const;
  // On the encoder's thread.
  void encode(FramePtr frame);
  void complete_finish(std::int64_t end, bool captured,
                       VideoCompletion<std::vector<VideoFragment>>& done);
  void handle_segment(VideoSegment segment);
  // Ends the clock for good: the error waits for finish and its text for the next take.
  void fail(AnalysisFailure error);
  std::optional<AnalysisFailure> failure();

  const int width_;
  const int height_;
  const VideoStreamSettings settings_;

  std::mutex image_lock_;
  std::optional<ScreenImage> latest_;  // guarded by image_lock_

  std::mutex fragment_lock_;
  std::vector<VideoFragment> fragments_;                 // guarded by fragment_lock_
  std::uint64_t fragment_sequence_ = 0;                  // guarded by fragment_lock_
  std::optional<std::string> fragment_failure_;          // guarded by fragment_lock_; never cleared
  std::optional<AnalysisFailure> failure_;               // guarded by fragment_lock_

  std::atomic<bool> cancelled_{false};
  std::atomic<bool> failed_{false};  // failure_ is set
  std::atomic<bool> used_{false};

  // Frames queued for the encoder and not yet encoded.
  std::mutex queue_lock_;
  std::condition_variable queue_room_;
  std::size_t queued_ = 0;  // guarded by queue_lock_

  // On the encoder's thread only, once create() has returned.
  std::unique_ptr<VideoSegmentWriter> writer_;

  // The rest, on the stream's thread only, once create() has returned.
  VideoFrameRenderer renderer_;
  // The picture frames: queued frames are references to them, and one no queued frame refers to
  // any more is drawn into again. `drawn_picture_` is the one that shows `drawn_`.
  std::vector<FramePtr> pictures_;
  std::size_t max_pictures_ = 2;
  AVFrame* drawn_picture_ = nullptr;
  // The image `drawn_picture_` shows, held weakly: an image is kept only until a newer one
  // replaces it, as its producer expects.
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
  // Set by a finish: from then on every wait for the encoder ends by this time on the finish
  // clock, so
  // an encoder that stops taking frames cannot hold the finish (and the stream's thread) for
  // ever.
  std::optional<std::uint64_t> finish_deadline_;

  // Last: destroyed first, the clock's before the encoder's (whose queue the clock's work still
  // feeds), so that queued work still finds every field above.
  std::unique_ptr<VideoSerialQueue> encoder_;
  std::unique_ptr<VideoSerialQueue> queue_;
};

}  // namespace pellix::platform::media
