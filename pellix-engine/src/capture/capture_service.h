#pragma once

// The engine's in-memory state for captures: live screen inputs, running capture jobs, per-item
// locks, the video codec the UI layer lends, and the captures being deleted. One per engine,
// built at open; nothing in it is stored.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "capture/screen_save.h"
#include "engine/engine_error.h"
#include "jobs/job_registry.h"
#include "media/foreign_video_codec.h"
#include "runtime/async_mutex.h"
#include "runtime/cancellation_token.h"
#include "runtime/watch.h"

namespace pellix::capture {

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

  // Set once by the engine's shutdown; refuses new work from then on and ends the background
  // task.
  void close();
  bool is_closed() const { return closed_.load(std::memory_order_acquire); }

  // The background task's life: cancelled at shutdown; the task raises `task_ended` as it ends.
  runtime::CancellationToken shutdown;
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
  std::shared_ptr<media::ForeignVideoCodec> video_codec_;

  std::mutex tables_mutex_;
  Tables tables_;

  std::atomic<bool> closed_{false};

 public:
  // ---- Used by the finish and save jobs ----
  // How long each video codec call may take before it is cancelled and fails.
  CodecWatchdog codec_watchdog() {
    std::lock_guard lock(watchdog_mutex_);
    return watchdog_;
  }
  void set_codec_watchdog(CodecWatchdog watchdog) {
    std::lock_guard lock(watchdog_mutex_);
    watchdog_ = watchdog;
  }

 private:
  std::mutex watchdog_mutex_;
  CodecWatchdog watchdog_;  // guarded by watchdog_mutex_
};

}  // namespace pellix::capture
