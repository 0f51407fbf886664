#pragma once

// The engine's in-memory state for captures: live screen inputs, running capture jobs, per-item
// locks, the video codec the UI layer lends, and the captures being deleted. One per engine,
// built at open; nothing in it is stored.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/engine_error.h"
#include "capture/screen_save.h"
#include "jobs/job_registry.h"
#include "media/foreign_video_codec.h"
#include "runtime/async_mutex.h"
#include "runtime/cancellation_token.h"
#include "runtime/watch.h"
#include "storage/capture_store.h"
#include "storage/storage.h"

namespace pellix::engine {
class EngineState;
}

namespace pellix::capture {

inline constexpr std::string_view kCaptureMediaText = "Capture media";
inline constexpr std::string_view kNotScreenshotText = "Not a screenshot";

// A read lease on a capture's video (`video`) or image file. The media owner lock is held
// throughout, so a removal of the same media waits for the lease to be registered. Closed while
// the engine closes; InvalidState "Capture media was discarded" once the media is going;
// NotFound "Capture media" when the item has no such file.
std::expected<media::MediaLease, engine::EngineError> load_capture_media(
    engine::EngineState& engine, std::string_view item_id, bool video);

// The body of the save-image job, a blocking step: under a media write claim held to its end,
// stores the PNG of a screenshot byte for byte and records its path on the item. A screenshot
// whose save behaviour is "discard" writes nothing; any other kind of item is InvalidInput
// "Not a screenshot". A screenshot has one image: the same one again leaves the item
// unchanged, another is InvalidState "Screenshot already has an image".
std::expected<void, engine::EngineError> save_image(storage::Storage& storage,
                                                    std::string_view item_id, std::string_view png);

// Deletes a capture item and the recordings that belong to it (its own id for an audio item,
// then its attached audio recording): marks them deleted, cancels their jobs, closes a live
// input, and publishes one "deleted" event for the item. No work can be registered for the item
// afterwards, and a stream of it that was still open gives up the stream slot. Its media and rows stay for the history removal or the next open to purge. A step
// that fails returns its error; what was done stays done.
std::expected<void, engine::EngineError> purge_capture(engine::EngineState& engine,
                                                       std::string_view item_id);

// What the AI work queue and audio analysis, which sit above captures, lend them: whether AI
// work still needs an owner's media, the cancel of an owner's waiting work once its media are
// gone, stopping all of an owner's AI work (and waiting for it) before the owner's history goes,
// and stopping a recording's analysis, live input and recording worker (waiting until they have
// ended and its media are free, or until the token is cancelled). The engine fills them at open;
// empty ones mean no such work exists.
struct AiWorkHooks {
  std::function<bool(std::string_view)> owner_in_use;
  std::function<void(std::string_view)> media_removed;
  std::function<asio::awaitable<void>(std::string)> stop_owner_work;
  std::function<asio::awaitable<void>(std::string, runtime::CancellationToken)> stop_recording_work;
};

class CaptureService {
 public:
  CaptureService() = default;
  CaptureService(const CaptureService&) = delete;
  CaptureService& operator=(const CaptureService&) = delete;

  // The one-permit lock of an item, made on first use; the same lock for the same id.
  std::shared_ptr<runtime::AsyncMutex> item_lock(std::string_view item_id);
  // Registers a codec request as running for an owner; Closed once the service is closed or the
  // owner's capture is being deleted.
  std::expected<void, engine::EngineError> begin_work(std::string_view owner, std::string_view key);
  void end_work(std::string_view owner, std::string_view key);
  // The keys running for an owner.
  std::set<std::string> work_of(std::string_view owner);

  // Marks a capture as being deleted: no work can be registered for it from now on.
  void mark_removed(std::string_view item_id);
  bool is_removed(std::string_view item_id);

  // The video codec slot; null until the UI layer installs one.
  std::shared_ptr<media::ForeignVideoCodec> video_codec();
  void set_video_codec(std::shared_ptr<media::ForeignVideoCodec> codec);
  // How long each video codec call may take before it is cancelled and fails.
  CodecWatchdog codec_watchdog();
  void set_codec_watchdog(CodecWatchdog watchdog);

  // Set at open, before any capture work runs.
  void set_ai_hooks(AiWorkHooks hooks);
  AiWorkHooks ai_hooks();
  // Whether AI work still needs the media of the item or of its attached recording.
  bool ai_work_needs(std::string_view owner);

  // Set once by the engine's shutdown; refuses new work from then on and ends the background
  // task.
  void close();
  bool is_closed() const { return closed_.load(std::memory_order_acquire); }

  // The background task's life: cancelled at shutdown; the task raises `task_ended` as it ends.
  runtime::CancellationToken shutdown;
  // The engine's change signal, set at open before any capture runs: a capture leaving the
  // running table is news to the AI work that yields to captures (its job's end is not).
  jobs::WorkSignal work_signal;
  runtime::WatchSender<bool> task_ended{false};

  // Held by a capture start from before its checks until it returns, so starts never overlap.
  runtime::AsyncMutex start_lock;
  // Taken by the job-execution task before it runs capture work.
  runtime::AsyncMutex capture_permit;

  // Tables guarded by `tables_mutex`: the screen streams whose video is open (at most one), the
  // job of each running screen stream, the owners with a live screen input for analysis, and
  // the captures the engine's shutdown stopped.
  struct Tables {
    std::set<std::string> active_captures;
    std::map<std::string, jobs::JobHandle> running_captures;
    std::set<std::string> live_inputs;
    std::set<std::string> shutdown_stopped;
  };
  // Takes a screen stream out of the running table and the live inputs; the job settles as its
  // handle goes, which happens outside the table lock.
  void drop_running_capture(std::string_view item_id);

  template <class F>
  decltype(auto) with_tables(F&& fn) {
    std::lock_guard lock(tables_mutex_);
    return std::forward<F>(fn)(tables_);
  }

 private:
  std::mutex locks_mutex_;
  std::map<std::string, std::shared_ptr<runtime::AsyncMutex>, std::less<>> item_locks_;

  // Lock order: removed_mutex_, then work_mutex_.
  std::mutex removed_mutex_;
  std::set<std::string, std::less<>> removed_;
  std::mutex work_mutex_;
  std::map<std::string, std::set<std::string>, std::less<>> work_;

  std::mutex codec_mutex_;
  std::shared_ptr<media::ForeignVideoCodec> video_codec_;  // guarded by codec_mutex_
  CodecWatchdog watchdog_;                                 // guarded by codec_mutex_

  std::mutex tables_mutex_;
  Tables tables_;

  std::mutex hooks_mutex_;
  AiWorkHooks ai_hooks_;  // guarded by hooks_mutex_

  std::atomic<bool> closed_{false};
};

}  // namespace pellix::capture
