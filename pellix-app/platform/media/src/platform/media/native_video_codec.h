#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/media/native_video_stream.h"
#include "platform/media/video_clock.h"
#include "platform/media/video_export_operation.h"
#include "platform/media/video_outcome.h"
#include "platform/media/video_screen_image.h"

// The application's H.264 video codec: screen video encoder streams, the duration of a video
// file, and the assembly of a capture's final MP4. One instance is shared by the engine
// (through VideoCodecAdapter) and the screen capture side, which feeds the streams.
//
// Every engine-side call returns at once and answers exactly once through its completion, on
// a thread of the codec's. Request ids stay refused for the codec's life once cancelled.
namespace pellix::platform::media {

inline constexpr const char* kDuplicateVideoRequestText = "Duplicate video request";

struct NativeVideoCodecOptions {
  std::shared_ptr<const VideoClock> clock;  // null: CLOCK_MONOTONIC
  // False: streams arm no timer; the owner of the clock calls tick() for each timer event.
  bool run_timer = true;
  int encoder_threads = 0;  // per stream; 0: libx264 chooses
  std::size_t max_waiting_fragments = kMaxWaitingVideoFragments;
  std::size_t max_segment_bytes = kMaxVideoSegmentBytes;
  std::size_t max_queued_frames = kMaxQueuedVideoFrames;
  std::size_t max_queued_picture_bytes = kMaxQueuedVideoPictureBytes;
  // Called on a stream's encoder thread before each frame is encoded (tests).
  std::function<void(std::int64_t)> before_encode;
  // What a finish's wait for the encoder is timed by; null: CLOCK_MONOTONIC.
  std::shared_ptr<const VideoClock> finish_clock;
};

class NativeVideoCodec {
 public:
  NativeVideoCodec() : NativeVideoCodec(NativeVideoCodecOptions{}) {}
  explicit NativeVideoCodec(NativeVideoCodecOptions options);
  // Cancels running assemblies and waits for every call in flight to answer.
  ~NativeVideoCodec();
  NativeVideoCodec(const NativeVideoCodec&) = delete;
  NativeVideoCodec& operator=(const NativeVideoCodec&) = delete;

  // The engine's side.
  void start_stream(VideoConfiguration config, VideoCompletion<void> done);
  void take_fragments(std::string request_id, VideoCompletion<std::vector<VideoFragment>> done);
  void finish(std::string request_id, std::uint64_t duration_ns,
              VideoCompletion<std::vector<VideoFragment>> done);
  // Never fails, also for ids never seen; answers once the stream or assembly has stopped.
  void cancel(std::string request_id, VideoCompletion<void> done);
  void inspect(std::string path, VideoCompletion<std::uint64_t> done);
  void assemble(VideoAssembly request, VideoCompletion<void> done);

  // The capture side. Calling order: start_clock once start_stream has answered, with the
  // host time (clock()) that is presentation time zero; submit every captured image; stop_clock
  // when capture stops, before the engine's finish. Images submitted while the clock is
  // stopped only replace the latest image, so one submitted before start_clock fills the first
  // slot. stop_clock may wait up to one slot for the last image to get a slot of its own, and
  // for the encoder to take it: keep it off threads that must not wait. Unknown ids are ignored.
  //
  // submit never waits for the encoder or for a stream's work: the locks it takes are held only
  // for a look-up or to move an image, and the newest image always becomes the latest. An image
  // whose buffer is shorter than its rows need is dropped.
  void submit(ScreenImage image, std::string_view request_id);
  void start_clock(std::string_view request_id, std::uint64_t origin_ns);
  void stop_clock(std::string_view request_id);
  // One timer event of the stream, now; for owners of a clock that streams do not time
  // themselves (run_timer false). Waits for room when the stream's encoder queue is full.
  void tick(std::string_view request_id);
  // Before start_clock: the stream takes the size of the pictures it gets (a window whose size
  // the desktop told only once it streamed), rounded and bounded as at its start, so that they
  // are neither scaled nor framed in black. Its stream is replaced by one of that size while
  // nothing of it was taken; false when it cannot be (it was, or the id is unknown or the size
  // refused), and the pictures are then scaled into the size it has. Opens an encoder: keep it
  // off threads that must not wait.
  bool fit_stream(std::string_view request_id, std::uint32_t width, std::uint32_t height);

  const VideoClock& clock() const { return *options_.clock; }

 private:
  std::shared_ptr<NativeVideoStream> find_stream(std::string_view request_id);
  VideoStreamSettings stream_settings() const;
  // Runs the work on a thread of the codec's; the destructor joins them all.
  void spawn(std::move_only_function<void()> work);

  NativeVideoCodecOptions options_;

  std::mutex lock_;
  std::map<std::string, std::shared_ptr<NativeVideoStream>, std::less<>> streams_;  // lock_
  // Several assemblies of one id can overlap; cancel reaches all of them.
  std::multimap<std::string, std::shared_ptr<VideoExportOperation>, std::less<>>
      exports_;                                            // guarded by lock_
  std::set<std::string, std::less<>> cancelled_requests_;  // guarded by lock_

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex workers_lock_;
  std::list<Worker> workers_;  // guarded by workers_lock_
};

}  // namespace pellix::platform::media
