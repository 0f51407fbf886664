#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "events/event_bus.h"
#include "progress/ai_latency.h"
#include "progress/progress_update.h"
#include "records/ai_records.h"
#include "records/analysis_enums.h"
#include "runtime/cancellation_token.h"
#include "runtime/notify.h"
#include "runtime/watch.h"

namespace pellix::progress {

// A streamed AI text or preview is at most this many bytes (the preview measured as JSON).
inline constexpr std::size_t kPreviewLimitBytes = 128'000;
// At most one "ai_progress" event per attempt per this interval.
inline constexpr std::chrono::milliseconds kPublishInterval{100};
// Latency records kept; the oldest go first.
inline constexpr std::size_t kLatencyRecordLimit = 256;

class ProgressHub;

// What begin_attempt registers.
struct AttemptRequest {
  std::string owner_id;
  std::string job_id;
  std::string input_version;
  std::vector<std::string> block_ids;
  records::SummaryScope scope{};
  bool live = false;
  records::AIKind kind{};
};

// Per-job bookkeeping as job_state reports it.
struct JobState {
  std::optional<std::string> visible_attempt;  // the attempt that last showed visible text
  std::uint64_t run_number = 0;                // start_job calls; 0 when only attempts made it
  bool has_visible_text = false;
  bool operator==(const JobState&) const = default;
};

// The progress sink of one generation call: the job and the provider's callbacks share copies.
// When the attempt was not registered (its job cancelled, its owner removed, the hub shut
// down) its reports do nothing.
class AttemptReporter {
 public:
  const std::string& attempt_id() const { return attempt_id_; }
  // The job of the registered attempt; none when the attempt is not (or no longer) registered.
  std::optional<std::string> job_id() const;
  bool accepts_progress() const { return true; }
  // Any thread.
  void report(ProgressUpdate update) const;

 private:
  friend class ProgressHub;
  AttemptReporter(std::shared_ptr<ProgressHub> hub, std::string attempt_id)
      : hub_(std::move(hub)), attempt_id_(std::move(attempt_id)) {}
  std::shared_ptr<ProgressHub> hub_;
  std::string attempt_id_;
};

// The live progress of AI work per owner: the streamed preview of each running attempt, per-job
// bookkeeping, each owner's current plan and the latency table. Nothing of it is stored.
//
// Every operation takes the hub's one mutex for its whole length and waits on nothing else; the
// mutex is a leaf lock (publishing an event only takes the event channel's lock). A change the
// UI must see publishes "ai_progress" for the owner, at most once per attempt per 100 ms: a
// change inside that window is left to the flush task, which publishes it when the window ends.
class ProgressHub : public std::enable_shared_from_this<ProgressHub> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Starts the flush task on `executor`; without one no task runs and flush_pending is driven
  // by hand. `clock` is the monotonic time source.
  static std::shared_ptr<ProgressHub> create(
      events::EventBus events, std::optional<asio::any_io_executor> executor,
      Clock clock = [] { return std::chrono::steady_clock::now(); });

  std::optional<std::string> current_plan(std::string_view owner_id) const;
  void set_current_plan(const std::string& owner_id, std::optional<std::string> plan_id);
  void invalidate();
  std::optional<JobState> job_state(std::string_view job_id) const;
  std::uint64_t generation() const;
  std::uint64_t revision() const;

  // A new run of the job: its attempts go, it may register attempts again after a cancel, and
  // its latency is measured afresh from now.
  void start_job(const std::string& owner_id, const std::string& job_id);
  void mark_slot(std::string_view job_id);
  void mark_image_prepared(std::string_view job_id);

  AttemptReporter begin_attempt(const AttemptRequest& request,
                                const runtime::CancellationToken& job_cancel);
  // Closes the reporter's attempt: with `keep` a live attempt freezes and stays visible,
  // otherwise it goes.
  void finish_attempt(const AttemptReporter& reporter, bool keep);

  // The owner's visible previews, in byte order of their attempt ids, at the current revision.
  records::AIProgressSnapshot snapshot(std::string_view owner_id) const;
  // The snapshot as compact JSON.
  std::string progress_json(std::string_view owner_id) const;

  void cancel(const std::string& job_id);
  void finish_job(std::string_view job_id, bool succeeded);
  void remove_owner(const std::string& owner_id);

  std::optional<std::chrono::steady_clock::time_point> next_flush_deadline() const;
  void flush_pending(std::chrono::steady_clock::time_point now);

  void preview_displayed(std::string_view owner_id, std::string_view job_id,
                         std::string_view attempt_id);
  void result_displayed(std::string_view owner_id, std::string_view job_id);
  std::vector<AILatency> latency() const;
  // The latency table as a compact JSON array, oldest first.
  std::string latency_json() const;

  // Ends the flush task and drops every attempt, plan and job entry; no attempt registers
  // afterwards. The tables stay usable.
  void shutdown();
  // Returns once the flush task has ended (at once when there is none).
  asio::awaitable<void> flusher_stopped();

  ProgressHub(events::EventBus events, Clock clock);

 private:
  friend class AttemptReporter;
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Attempt {
    std::string owner_id;
    records::AIJobPreview preview;
    std::optional<TimePoint> last_published;
    runtime::CancellationToken cancel;
    bool live = false;
    bool finished = false;
    bool overflowed = false;
    bool publish_pending = false;
  };
  struct JobProgress {
    std::string owner_id;
    JobState state;
  };
  struct LatencyRecord {
    std::string job_id;
    std::string attempt_id;
    std::string owner_id;
    TimePoint started;
    std::optional<std::uint64_t> slot_ms;
    std::optional<std::uint64_t> image_prepared_ms;
    std::optional<std::uint64_t> sent_ms;
    std::optional<std::uint64_t> provider_ready_ms;
    std::optional<std::uint64_t> first_result_ms;
    std::optional<std::uint64_t> first_display_ms;
    std::optional<std::uint64_t> completed_ms;
  };
  using LatencyField = std::optional<std::uint64_t> LatencyRecord::*;

  void report(const std::string& attempt_id, ProgressUpdate update);
  std::optional<std::string> attempt_job(const std::string& attempt_id) const;
  static asio::awaitable<void> flush_loop(std::weak_ptr<ProgressHub> weak,
                                          runtime::CancellationToken shutdown,
                                          std::shared_ptr<runtime::Notify> flush_signal,
                                          runtime::WatchSender<std::uint64_t> alive, Clock clock);

  // All below require mutex_.
  void publish_locked(const std::string& owner_id);
  void mark_locked(std::string_view job_id, LatencyField field, TimePoint now);
  // Removes the attempts `remove` selects; returns their owners (empty when none went).
  template <class Pred>
  std::set<std::string> remove_attempts_locked(Pred remove);

  events::EventBus events_;
  Clock clock_;
  runtime::CancellationToken shutdown_token_;
  std::shared_ptr<runtime::Notify> flush_signal_ = std::make_shared<runtime::Notify>();
  std::optional<runtime::WatchReceiver<std::uint64_t>> flusher_alive_;

  mutable std::mutex mutex_;
  std::deque<LatencyRecord> latency_;                                // guarded by mutex_
  std::unordered_map<std::string, Attempt> attempts_;               // guarded by mutex_
  std::set<std::string, std::less<>> cancelled_jobs_;               // guarded by mutex_
  std::set<std::string, std::less<>> removed_owners_;               // guarded by mutex_
  std::map<std::string, std::string, std::less<>> current_plans_;   // guarded by mutex_
  std::map<std::string, JobProgress, std::less<>> jobs_;            // guarded by mutex_
  std::uint64_t revision_ = 0;                                      // guarded by mutex_
  std::uint64_t generation_ = 0;                                    // guarded by mutex_
};

}  // namespace pellix::progress
