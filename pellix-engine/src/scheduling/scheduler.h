#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/work_signal.h"
#include "records/activity_records.h"
#include "records/analysis_enums.h"
#include "records/inference_records.h"
#include "runtime/cancellation_token.h"

namespace pellix::scheduling {

// One AI generation request asking to run.
struct SchedulerRequest {
  std::string id;        // unique among queued and running requests (the AI job's id)
  std::string owner_id;  // the source worked on
  // While another owner waits for the class, a request may still start beside a running
  // request of its own owner with the same group id.
  std::string group_id;
  records::InferenceSelection inference;  // its provider decides "model_busy"
  std::uint64_t order = 0;                // ranking: smaller first
  bool priority = false;                  // ranking: set first
  bool ready = false;                     // only ready requests are admitted or compete
  records::SourceClass source_class{};
  records::AIKind kind{};
  bool operator==(const SchedulerRequest&) const = default;
};

enum class AdmissionState { kReady, kSourceBusy, kOperationBusy, kModelBusy };

// "source_busy", "operation_busy", "model_busy"; none for kReady.
std::optional<std::string_view> admission_code(AdmissionState state);

class Scheduler;

// Proof that a request runs. Dropping it releases one hold; the request stops running when
// its last hold is released.
class SchedulerPermit {
 public:
  SchedulerPermit(SchedulerPermit&& other) noexcept = default;
  SchedulerPermit& operator=(SchedulerPermit&& other) noexcept;
  SchedulerPermit(const SchedulerPermit&) = delete;
  SchedulerPermit& operator=(const SchedulerPermit&) = delete;
  ~SchedulerPermit() { release(); }

  const std::string& id() const { return id_; }
  // Releases the hold now; later calls do nothing.
  void release();
  // The same, for a holder whose own end wakes the work signal with news right after (a job
  // whose registry record goes next): the release wakes only the waiters that take every
  // wake-up, so that the AI worker makes one pass for the job's end, not one per wake-up.
  void release_before_news();

 private:
  friend class Scheduler;
  SchedulerPermit(std::shared_ptr<Scheduler> scheduler, std::string id)
      : scheduler_(std::move(scheduler)), id_(std::move(id)) {}
  std::shared_ptr<Scheduler> scheduler_;
  std::string id_;
};

// Decides which AI generation request may run now: one owner at a time per source class, one
// request per AI kind per owner, none for a busy provider, and a fixed ranking among competing
// owners. It starts nothing itself; every change that may alter an answer wakes the work
// signal, and waiters evaluate again.
//
// One mutex guards every table; it is a leaf lock (the job registry may hold its own lock while
// calling in) and is never held while waking.
class Scheduler : public std::enable_shared_from_this<Scheduler> {
 public:
  // `first_sequence` is where arrival numbers start (0 in the engine).
  static std::shared_ptr<Scheduler> create(jobs::WorkSignal work_signal,
                                           std::uint64_t first_sequence = 0);

  // Queues the request, or replaces a queued one of the same id that differs. A running id is
  // left alone. An id keeps its arrival number while queued or running. With `added_is_news`
  // false, a request the queue did not hold yet wakes the work signal as bookkeeping: it only
  // competes for the slots and frees none, so a caller that starts what it can itself asks no
  // other pass for it. A replaced request is news either way (it may no longer be ready, and
  // what it held back may start).
  void submit(SchedulerRequest request, bool added_is_news = true);

  // Queues the request and waits until it is admitted. Ends with none when `cancel` is
  // cancelled, when the scheduler shuts down, or when the queued request is withdrawn
  // (finish, cancel_owner, retain_visual, clear) or admitted by someone else's try_acquire;
  // a cancelled or ended wait withdraws its request.
  //
  // With `join` and the id already running, it returns another hold on that run. Without
  // `join` and the id already running, it waits for that run to end and then queues the
  // request afresh, so one id never runs twice at once.
  asio::awaitable<std::optional<SchedulerPermit>> acquire(SchedulerRequest request,
                                                          runtime::CancellationToken cancel,
                                                          bool join);

  // Admits a queued, ready request that may run now (or, with `join`, adds a hold to a running
  // one). Never waits and wakes nobody.
  std::optional<SchedulerPermit> try_acquire(std::string_view id, bool join);

  // The admission answer for a queued request; kReady for an id that is not queued.
  AdmissionState state_of(std::string_view id) const;
  bool is_running(std::string_view id) const;

  // Withdraws a queued request. Running requests stay in every withdrawal below.
  void finish(std::string_view id);
  void cancel_owner(std::string_view owner_id);
  // Withdraws every queued image or video request whose id is not in `keep`; wakes nobody.
  void retain_visual(const std::set<std::string, std::less<>>& keep);
  // Withdraws every queued request; wakes nobody.
  void clear();

  void set_provider_busy(std::string_view provider_id, bool busy);

  // Eleven resources: for each class (image, video, audio, manual) its kinds (audio:
  // transcription and summary; the others: recognition, translation and summary).
  std::vector<records::SourceExecutionResource> snapshot() const;

  // The engine's shutdown: withdraws every queued request, ends every acquire in progress and
  // refuses admission from now on. Running requests keep their permits until released.
  void shutdown();

  Scheduler(jobs::WorkSignal work_signal, std::uint64_t first_sequence);

 private:
  friend class SchedulerPermit;
  struct Running {
    SchedulerRequest request;
    std::uint64_t holds = 0;
  };
  // What an answer needs of the queued requests that compete for one source class, found in one
  // scan and kept until a table changes: a dispatch pass over a long queue asks about every
  // queued request in turn, and a scan per answer made the pass quadratic.
  struct Competition {
    // The best-ranked competing request; the earliest in id order among equals.
    const SchedulerRequest* winner = nullptr;
    std::tuple<bool, std::uint64_t, std::uint64_t> best{};
    // The first two distinct owners of competing requests: enough to tell whether an owner
    // other than a given one waits.
    std::array<const std::string*, 2> owners{};
  };
  static constexpr std::size_t kSourceClasses = 4;
  // How an acquire stands after one look; decided under the mutex.
  enum class Step { kAdmitted, kJoined, kWait, kWithdrawn };

  void release(const std::string& id, bool brings_news = true);
  void wake() { work_signal_.notify(); }

  // All below require mutex_.
  bool submit_locked(SchedulerRequest&& request);
  AdmissionState evaluate_locked(const SchedulerRequest& request) const;
  bool admit_locked(std::string_view id, bool join);
  void prune_sequence_locked();
  bool provider_busy_locked(const SchedulerRequest& request) const;
  const Competition& competition_locked(records::SourceClass source_class) const;
  // Every change of queued_, sequence_, running_ or busy_providers_ calls it.
  void changed_locked() { competition_known_ = false; }
  // Every addition to queued_ (added) and removal from it calls it, before the request moves.
  void count_queued_locked(const SchedulerRequest& request, bool added);

  jobs::WorkSignal work_signal_;
  runtime::CancellationToken shutdown_;

  mutable std::mutex mutex_;
  std::map<std::string, SchedulerRequest, std::less<>> queued_;      // guarded by mutex_
  // How many requests of queued_ each source class and kind has; no entry for none.
  std::map<std::pair<records::SourceClass, records::AIKind>, std::uint32_t>
      queued_counts_;  // guarded by mutex_
  std::map<std::string, std::uint64_t, std::less<>> sequence_;       // guarded by mutex_
  std::map<std::string, Running, std::less<>> running_;              // guarded by mutex_
  std::set<std::string, std::less<>> busy_providers_;                // guarded by mutex_
  std::uint64_t next_sequence_ = 0;                                  // guarded by mutex_
  bool shut_down_ = false;                                           // guarded by mutex_
  mutable std::array<Competition, kSourceClasses> competition_;      // guarded by mutex_
  mutable bool competition_known_ = false;                           // guarded by mutex_
};

}  // namespace pellix::scheduling
