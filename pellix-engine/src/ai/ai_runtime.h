#pragma once

// The engine's AI work queue state: the one admission lock, the in-memory queue of screen-image
// work waiting to start, the run controls of the work that runs, the frames retained in the UI
// layer's frame store for that work, the model image provider, the screen inputs closed for
// analysis, and the closing flag. One per engine, made at open.
//
// The admission lock serializes every change of AI job state: the worker's scan and its
// settlements, checkpoint commits, result publishing, the start check of a generation, a
// provider's will_send, retry, cancel, closing a screen input and installing the image provider.
// It is a plain mutex held only on threads that may block (the blocking pool, the binding's
// callers, a provider's callback thread) and never across a wait for a provider, a codec or the
// UI layer, the synchronous retain_frame and release_frame aside. With one lock a checkpoint can
// never overwrite a stored "Cancelling", nor a cancelled job's result be published.
//
// Lock order: the admission lock, then the pending queue or the running map, then the pass
// memory, then the retained frames, then the image provider slot.

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/engine_error.h"
#include "inference/foreign_model_image_provider.h"
#include "records/screen_result_records.h"
#include "runtime/cancellation_token.h"
#include "runtime/watch.h"
#include "scheduling/scheduler.h"

namespace pellix::ai {

inline constexpr std::uint64_t kQueueLimit = 20;
inline constexpr std::string_view kQueueFullText = "AI queue is full (20 requests)";
// The retry of a screen-image job says it shorter.
inline constexpr std::string_view kVisualQueueFullText = "AI queue is full";
inline constexpr std::string_view kImageProviderBusyText = "Image provider is busy";
inline constexpr std::string_view kCaptureAgainText = "Capture again to recognize this source";
inline constexpr std::string_view kSavedMediaHandle = "saved-media";

// Waiting reasons and errors written by the dependency refresh.
inline constexpr std::string_view kDependencies = "dependencies";
inline constexpr std::string_view kDependencyWaiting = "dependency_waiting";
inline constexpr std::string_view kDependencyFailed = "dependency_failed";
inline constexpr std::string_view kDependencyOutputUnavailable = "dependency_output_unavailable";
inline constexpr std::string_view kManualScreenAnalysisRequired = "manual_screen_analysis_required";

// Wall-clock milliseconds since the Unix epoch (0 before it).
std::uint64_t now();
// A fresh version 4 UUID as hyphenated lower-case text; Storage when randomness fails.
std::expected<std::string, engine::EngineError> uid();

// The handle of one screen-image job while it runs.
struct RunControl {
  explicit RunControl(std::string owner) : owner_id(std::move(owner)) {}
  const std::string owner_id;
  // Cancelling wakes the running generation; the job's registry entry shares it.
  runtime::CancellationToken token;
  // Set by a cancel request (never by the shutdown) before the token is cancelled, so the job
  // settles Cancelled rather than Interrupted.
  std::atomic<bool> cancelled{false};
  // Turns true when the job has settled and left the running map.
  runtime::WatchSender<bool> finished{false};

  void request_cancel() {
    cancelled.store(true);
    token.cancel();
  }
};

// What one worker pass leaves for the next. The scheduler requests the worker has offered for
// queued work and not withdrawn, by job id: a pass offers again only what changed and withdraws
// what left the queue, so a pass over a long queue costs one lookup per entry rather than a
// round of scheduler calls. And, when the whole queue was parked until retry times, what it
// needs to know that nothing changed: then a pass reads only the owners.
struct PassMemory {
  struct Offer {
    scheduling::SchedulerRequest request;
    std::uint64_t pass = 0;  // the last pass that found the job queued
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };
  std::unordered_map<std::string, Offer, Hash, std::equal_to<>> offers;
  std::uint64_t pass = 0;

  // The queue revision the last full pass saw; with none, the next pass is a full one.
  std::optional<std::uint64_t> parked_revision;
  // Until when every entry stays parked: the earliest retry time (none: no entry has one).
  std::optional<std::uint64_t> parked_until_ms;
  std::vector<std::string> parked_owners;
};

class AIRuntime {
 public:
  AIRuntime() = default;
  AIRuntime(const AIRuntime&) = delete;
  AIRuntime& operator=(const AIRuntime&) = delete;

  // The admission lock; progress dispatchers of running generations keep a reference.
  const std::shared_ptr<std::mutex>& admission() const { return admission_; }

  bool closing() const { return closing_.load(std::memory_order_acquire); }
  // Under the admission lock, once, by the engine's shutdown.
  void set_closing() { closing_.store(true, std::memory_order_release); }

  // ---- pending queue (oldest first) -----------------------------------------------------------
  // Every call counts as a change of the queue.
  template <class F>
  decltype(auto) with_queue(F&& fn) {
    std::lock_guard lock(queue_mutex_);
    ++queue_revision_;
    return std::forward<F>(fn)(queue_);
  }
  // The worker's pass: the queue with its revision, which moved since the pass before exactly
  // when someone else called with_queue in between.
  template <class F>
  decltype(auto) with_queue_for_pass(F&& fn) {
    std::lock_guard lock(queue_mutex_);
    return std::forward<F>(fn)(queue_, queue_revision_);
  }
  std::size_t pending_count() const;

  // ---- what a pass leaves for the next --------------------------------------------------------
  template <class F>
  decltype(auto) with_pass_memory(F&& fn) {
    std::lock_guard lock(memory_mutex_);
    return std::forward<F>(fn)(memory_);
  }
  // Whoever withdraws a queued job at the scheduler forgets its offer too; otherwise the next
  // pass would take the job for offered and never offer it again.
  void forget_offer(std::string_view job_id);
  void forget_offers_of(std::string_view owner_id);

  // ---- running map ----------------------------------------------------------------------------
  // Enters the job's run control, replacing any left under its id.
  void add_running(const std::string& job_id, std::shared_ptr<RunControl> control);
  std::shared_ptr<RunControl> running(std::string_view job_id) const;
  // Takes the job's run control out of the map (only that very control).
  void finish_running(std::string_view job_id, const std::shared_ptr<RunControl>& control);
  std::vector<std::shared_ptr<RunControl>> running_of(std::string_view owner_id) const;
  std::vector<std::shared_ptr<RunControl>> all_running() const;
  bool is_running(std::string_view job_id) const;
  bool any_running() const;

  // ---- retained frames and the image provider -------------------------------------------------
  std::shared_ptr<engine::ForeignModelImageProvider> image_provider() const;
  // Replaces the provider and returns the previous one, to be released outside every lock.
  std::shared_ptr<engine::ForeignModelImageProvider> set_image_provider(
      std::shared_ptr<engine::ForeignModelImageProvider> provider);
  // Retains the frame once per job; the provider is called under the retained-frames lock.
  engine::AnalysisResult<void> retain(const std::string& job_id, std::string_view owner_id,
                                      std::string_view handle);
  // Gives the job's frame back; a job without a retained frame calls nothing.
  void release_frame(std::string_view job_id);
  bool any_retained() const;

  // ---- closed screen inputs ---------------------------------------------------------------------
  void close_screen_input(const std::string& owner_id);
  bool screen_input_closed(std::string_view owner_id) const;

  // Hooks of the subsystems that share the queue and sit above it: whether the audio analysis
  // still needs a recording's media, and the manual and audio pumps each worker pass runs first.
  // Set at open, before the worker starts; none until those subsystems fill them.
  std::function<bool(std::string_view)> audio_in_use;
  std::vector<std::function<void()>> pumps;

  // Turns true when the worker has ended (the engine closing or gone).
  runtime::WatchSender<bool> worker_stopped{false};

 private:
  std::shared_ptr<std::mutex> admission_ = std::make_shared<std::mutex>();
  std::atomic<bool> closing_{false};

  mutable std::mutex queue_mutex_;
  std::deque<records::VisualWork> queue_;  // guarded by queue_mutex_
  std::uint64_t queue_revision_ = 0;       // guarded by queue_mutex_

  mutable std::mutex memory_mutex_;
  PassMemory memory_;  // guarded by memory_mutex_

  mutable std::mutex running_mutex_;
  std::map<std::string, std::shared_ptr<RunControl>, std::less<>> running_;  // guarded

  mutable std::mutex retained_mutex_;
  std::map<std::string, std::string, std::less<>> retained_;  // job id -> handle; guarded

  mutable std::mutex provider_mutex_;
  std::shared_ptr<engine::ForeignModelImageProvider> image_provider_;  // guarded

  mutable std::mutex closed_mutex_;
  std::set<std::string, std::less<>> closed_inputs_;  // guarded by closed_mutex_
};

}  // namespace pellix::ai
