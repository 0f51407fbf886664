/*
 * Queued requests become running ones here, and permits keep them running. submit fills queued_;
 * try_acquire, or a round of acquire, has evaluate_locked judge a request against running_ and the
 * cached competition, then moves it to running_ with one hold. A permit gives its hold back
 * through release, and the last one ends the run. Where a change is announced, the work signal is
 * woken after the mutex is unlocked, which brings parked acquires back for another look. A change
 * of the queue must also update queued_counts_ and drop the cache.
 */
#include "scheduling/scheduler.h"

#include <limits>
#include <map>
#include <tuple>
#include <utility>

#include "runtime/waker.h"

namespace pellix::scheduling {

using records::AIKind;
using records::SourceClass;

std::optional<std::string_view> admission_code(AdmissionState state) {
  switch (state) {
    case AdmissionState::kSourceBusy:
      return "source_busy";
    case AdmissionState::kOperationBusy:
      return "operation_busy";
    case AdmissionState::kModelBusy:
      return "model_busy";
    case AdmissionState::kReady:
      return std::nullopt;
  }
  return std::nullopt;
}

// Gives back its own hold before taking over the other's, or the old request would stay running. A
// self-move must not release. Moving empties other.scheduler_, so the source's destructor releases
// nothing.
SchedulerPermit& SchedulerPermit::operator=(SchedulerPermit&& other) noexcept {
  if (this != &other) {
    release();
    scheduler_ = std::move(other.scheduler_);
    id_ = std::move(other.id_);
  }
  return *this;
}

// The exchange leaves null behind, so a second release or the destructor does nothing. The local
// pointer keeps the scheduler alive until the call returns; id() still answers afterwards.
void SchedulerPermit::release() {
  if (auto scheduler = std::exchange(scheduler_, nullptr)) scheduler->release(id_);
}

void SchedulerPermit::release_before_news() {
  if (auto scheduler = std::exchange(scheduler_, nullptr)) scheduler->release(id_, false);
}

// Permits are built with shared_from_this, which throws unless a shared_ptr owns the scheduler.
std::shared_ptr<Scheduler> Scheduler::create(jobs::WorkSignal work_signal,
                                             std::uint64_t first_sequence) {
  return std::make_shared<Scheduler>(std::move(work_signal), first_sequence);
}

Scheduler::Scheduler(jobs::WorkSignal work_signal, std::uint64_t first_sequence)
    : work_signal_(std::move(work_signal)), next_sequence_(first_sequence) {}

// Returns whether the queue changed, which decides if the caller wakes. Refusing a running id
// keeps each id out of having both a queued and a running entry.
bool Scheduler::submit_locked(SchedulerRequest&& request) {
  if (running_.contains(request.id)) return false;
  if (!sequence_.contains(request.id)) {
    changed_locked();
    sequence_.emplace(request.id, next_sequence_);
    // Stays at the largest value instead of wrapping to 0, which would rank new arrivals ahead of
    // old ones.
    if (next_sequence_ != std::numeric_limits<std::uint64_t>::max()) ++next_sequence_;
  }
  auto queued = queued_.find(request.id);
  if (queued != queued_.end()) {
    if (queued->second == request) return false;
    changed_locked();
    count_queued_locked(queued->second, false);
    count_queued_locked(request, true);
    queued->second = std::move(request);
    return true;
  }
  changed_locked();
  count_queued_locked(request, true);
  std::string id = request.id;
  queued_.emplace(std::move(id), std::move(request));
  return true;
}

void Scheduler::count_queued_locked(const SchedulerRequest& request, bool added) {
  const std::pair key{request.source_class, request.kind};
  // A missing key starts at 0. The removal that brings a count from 1 to 0 erases the entry, so
  // snapshot finds none and reports 0.
  if (added) {
    ++queued_counts_[key];
  } else if (auto found = queued_counts_.find(key);
             found != queued_counts_.end() && --found->second == 0) {
    queued_counts_.erase(found);
  }
}

void Scheduler::submit(SchedulerRequest request, bool added_is_news) {
  bool changed = false;
  bool added = false;
  {
    std::lock_guard lock(mutex_);
    added = !queued_.contains(request.id);
    changed = submit_locked(std::move(request));
  }
  if (!changed) return;
  if (added && !added_is_news) {
    work_signal_.notify_bookkeeping();
  } else {
    wake();
  }
}

bool Scheduler::provider_busy_locked(const SchedulerRequest& request) const {
  return busy_providers_.contains(request.inference.provider);
}

// Provider, running requests and waiting ones are checked in that order, and the first obstacle is
// the answer. The ready flag is not tested for the request itself; admit_locked does that.
AdmissionState Scheduler::evaluate_locked(const SchedulerRequest& request) const {
  if (provider_busy_locked(request)) return AdmissionState::kModelBusy;

  bool class_busy = false;
  bool same_group_runs = false;
  // Few requests run at once; the queue may hold many.
  for (const auto& [id, run] : running_) {
    const SchedulerRequest& other = run.request;
    if (other.source_class != request.source_class) continue;
    if (other.owner_id != request.owner_id) return AdmissionState::kSourceBusy;
    if (other.kind == request.kind) return AdmissionState::kOperationBusy;
    class_busy = true;
    if (other.group_id == request.group_id) same_group_runs = true;
  }

  const Competition& competition = competition_locked(request.source_class);
  if (class_busy) {
    // The owner holding the class keeps it unless another owner waits; then only a
    // continuation of what already runs may start.
    for (const std::string* owner : competition.owners) {
      if (owner != nullptr && *owner != request.owner_id) {
        return same_group_runs ? AdmissionState::kReady : AdmissionState::kSourceBusy;
      }
    }
    return AdmissionState::kReady;
  }

  // The class is free: the best-ranked candidate's owner takes it.
  const SchedulerRequest* winner = competition.winner;
  // Compares owners, not ids: if A's request at order 1 wins, A's other one at order 9 gets kReady
  // too, while B's at order 5 gets kSourceBusy. With no winner the answer is kSourceBusy.
  return winner != nullptr && winner->owner_id == request.owner_id ? AdmissionState::kReady
                                                                   : AdmissionState::kSourceBusy;
}

// Fills the table for all classes in one walk. It keeps pointers into elements of queued_, which
// survive changes to other entries but dangle once their own is erased, so changed_locked must run
// before the next answer.
const Scheduler::Competition& Scheduler::competition_locked(SourceClass source_class) const {
  if (!competition_known_) {
    competition_ = {};
    for (const auto& [id, candidate] : queued_) {
      const auto index = static_cast<std::size_t>(candidate.source_class);
      if (!candidate.ready || index >= kSourceClasses || provider_busy_locked(candidate)) continue;
      Competition& found = competition_[index];
      const auto sequence = sequence_.find(id);
      // Tuples compare left to right, and the negated flag sorts priority first: (false, 9, n) is
      // below (true, 0, m). The strict comparison below keeps the earlier candidate on equal keys.
      const std::tuple key{!candidate.priority, candidate.order,
                           sequence == sequence_.end() ? 0 : sequence->second};
      if (found.winner == nullptr || key < found.best) {
        found.winner = &candidate;
        found.best = key;
      }
      // With A, B and C waiting, {A, B} is kept: A finds B, while B and C find A.
      if (found.owners[0] == nullptr) {
        found.owners[0] = &candidate.owner_id;
      } else if (found.owners[1] == nullptr && *found.owners[0] != candidate.owner_id) {
        found.owners[1] = &candidate.owner_id;
      }
    }
    competition_known_ = true;
  }
  static const Competition kNone;
  const auto index = static_cast<std::size_t>(source_class);
  return index < kSourceClasses ? competition_[index] : kNone;
}

AdmissionState Scheduler::state_of(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto queued = queued_.find(id);
  if (queued == queued_.end()) return AdmissionState::kReady;
  return evaluate_locked(queued->second);
}

bool Scheduler::is_running(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return running_.contains(id);
}

// Judges and moves the request under one lock, so two callers cannot both get in on the same
// answer. Joining skips the class and provider checks, as it takes no new slot.
bool Scheduler::admit_locked(std::string_view id, bool join) {
  if (shut_down_) return false;
  if (join) {
    if (auto run = running_.find(id); run != running_.end()) {
      ++run->second.holds;
      return true;
    }
  }
  auto queued = queued_.find(id);
  if (queued == queued_.end() || !queued->second.ready ||
      evaluate_locked(queued->second) != AdmissionState::kReady) {
    return false;
  }
  changed_locked();
  // The key and the count are taken while the request is still whole, before the emplace moves it
  // out.
  std::string key = queued->first;
  count_queued_locked(queued->second, false);
  running_.emplace(std::move(key), Running{std::move(queued->second), 1});
  queued_.erase(queued);
  return true;
}

std::optional<SchedulerPermit> Scheduler::try_acquire(std::string_view id, bool join) {
  std::lock_guard lock(mutex_);
  if (!admit_locked(id, join)) return std::nullopt;
  return SchedulerPermit(shared_from_this(), std::string(id));
}

asio::awaitable<std::optional<SchedulerPermit>> Scheduler::acquire(
    SchedulerRequest request, runtime::CancellationToken cancel, bool join) {
  // One exit and a plain loop: g++ 12 miscompiles co_return inside an endless loop.
  const std::string id = request.id;
  std::optional<SchedulerPermit> result;
  bool submitted = false;
  bool waiting = true;
  while (waiting) {
    // Read before looking, so a change made after the look wakes the wait below.
    const std::uint64_t seen = work_signal_.version();
    bool withdrawn = false;
    bool changed = false;
    // Tested outside the lock because finish takes the mutex itself. Before this wait has
    // submitted, an entry of the same id belongs to someone else and is left alone.
    if (cancel.is_cancelled() || shutdown_.is_cancelled()) {
      if (submitted) finish(id);
      withdrawn = true;
    } else {
      std::lock_guard lock(mutex_);
      // shutdown sets this flag before it cancels shutdown_, so a round can get here in between
      // and would queue a request after the queue was emptied.
      if (shut_down_) {
        withdrawn = true;
      } else if (running_.contains(id)) {
        if (join) {
          // This cannot fail: the id was just found running under the same lock. The move below
          // empties the temporary permit, whose destructor would otherwise lock the mutex again.
          admit_locked(id, true);
          result.emplace(SchedulerPermit(shared_from_this(), id));
        } else if (submitted) {
          // Someone else admitted our queued request: it is no longer ours to wait for.
          withdrawn = true;
        }
        // Otherwise an earlier run of this id is still going: wait for it to end rather than
        // run the same request twice (or wait for a queue entry that can never appear).
      } else if (!submitted) {
        changed = submit_locked(SchedulerRequest(request));
        submitted = true;
        if (admit_locked(id, false)) result.emplace(SchedulerPermit(shared_from_this(), id));
      } else if (!queued_.contains(id)) {
        withdrawn = true;  // finish, cancel_owner, retain_visual or clear took it out
      } else if (admit_locked(id, false)) {
        result.emplace(SchedulerPermit(shared_from_this(), id));
      }
    }
    if (changed) wake();
    if (result || withdrawn) {
      waiting = false;
    } else {
      // One waker goes to all three sources, so news, a cancel or a shutdown each ends the wait.
      // The mutex is unlocked by now: the coroutine may resume on another thread, which could not
      // unlock it.
      auto waker = runtime::Waker::create();
      work_signal_.add_waker(seen, waker);
      cancel.add_waker(waker);
      shutdown_.add_waker(waker);
      co_await waker->wait();
    }
  }
  co_return std::move(result);
}

void Scheduler::release(const std::string& id, bool brings_news) {
  // A hold released while others of the same request remain (a job's slot for one call) frees
  // nothing a pass could start: it wakes only the waiters that take every wake-up.
  bool still_running = false;
  {
    std::lock_guard lock(mutex_);
    auto run = running_.find(id);
    // Going from 2 holds to 1 leaves the run in place; from 1 to 0 ends it. The arrival number
    // goes too, so a later submit of the id counts as a new arrival.
    if (run != running_.end() && --run->second.holds == 0) {
      changed_locked();
      running_.erase(run);
      sequence_.erase(id);
    } else {
      still_running = run != running_.end();
    }
  }
  if (brings_news && !still_running) {
    wake();
  } else {
    work_signal_.notify_bookkeeping();
  }
}

// Drops the numbers of ids in neither table. Its changed_locked call also covers what the caller
// erased from queued_ just before, under the same lock.
void Scheduler::prune_sequence_locked() {
  changed_locked();
  std::erase_if(sequence_, [&](const auto& entry) {
    return !queued_.contains(entry.first) && !running_.contains(entry.first);
  });
}

void Scheduler::finish(std::string_view id) {
  bool removed = false;
  {
    std::lock_guard lock(mutex_);
    changed_locked();
    if (auto queued = queued_.find(id); queued != queued_.end()) {
      count_queued_locked(queued->second, false);
      queued_.erase(queued);
      removed = true;
    }
    if (!running_.contains(id)) {
      if (auto sequence = sequence_.find(id); sequence != sequence_.end()) sequence_.erase(sequence);
    }
  }
  if (removed) wake();
}

void Scheduler::cancel_owner(std::string_view owner_id) {
  std::size_t removed = 0;
  {
    std::lock_guard lock(mutex_);
    // The predicate also counts each request out, just before erase_if drops it.
    removed = std::erase_if(queued_, [&](const auto& e) {
      if (e.second.owner_id != owner_id) return false;
      count_queued_locked(e.second, false);
      return true;
    });
    prune_sequence_locked();
  }
  if (removed > 0) wake();
}

void Scheduler::retain_visual(const std::set<std::string, std::less<>>& keep) {
  std::lock_guard lock(mutex_);
  std::erase_if(queued_, [&](const auto& e) {
    const SourceClass source = e.second.source_class;
    if ((source != SourceClass::image && source != SourceClass::video) || keep.contains(e.first)) {
      return false;
    }
    count_queued_locked(e.second, false);
    return true;
  });
  prune_sequence_locked();
}

void Scheduler::clear() {
  std::lock_guard lock(mutex_);
  queued_.clear();
  queued_counts_.clear();
  prune_sequence_locked();
}

// Wakes for either value, even if the set stays the same: a freed provider may admit its requests,
// and a busy one takes them out of the competition, so another owner may win. Running requests go
// on.
void Scheduler::set_provider_busy(std::string_view provider_id, bool busy) {
  {
    std::lock_guard lock(mutex_);
    changed_locked();
    if (busy) {
      busy_providers_.emplace(provider_id);
    } else if (auto found = busy_providers_.find(provider_id); found != busy_providers_.end()) {
      busy_providers_.erase(found);
    }
  }
  wake();
}

// The order of kRows fixes the positions: image 0 to 2, video 3 to 5, audio 6 and 7, manual 8 to
// 10.
std::vector<records::SourceExecutionResource> Scheduler::snapshot() const {
  struct Row {
    SourceClass source;
    std::vector<AIKind> kinds;
  };
  static const std::vector<Row> kRows = {
      {SourceClass::image, {AIKind::recognition, AIKind::translation, AIKind::summary}},
      {SourceClass::video, {AIKind::recognition, AIKind::translation, AIKind::summary}},
      {SourceClass::audio, {AIKind::transcription, AIKind::summary}},
      {SourceClass::manual, {AIKind::recognition, AIKind::translation, AIKind::summary}},
  };
  std::vector<records::SourceExecutionResource> resources;
  std::lock_guard lock(mutex_);
  // The queue's counts are kept as it changes: a refresh after each change of one job must not
  // walk a long queue.
  const auto& queued = queued_counts_;
  for (const Row& row : kRows) {
    std::optional<std::string> owner;
    // One match is enough, as evaluate_locked lets a single owner run in a class. Each kind's row
    // gets that owner, even with running at 0.
    for (const auto& [id, run] : running_) {
      if (run.request.source_class == row.source) {
        owner = run.request.owner_id;
        break;
      }
    }
    for (AIKind kind : row.kinds) {
      records::SourceExecutionResource resource{.source_class = row.source,
                                                .owner_id = owner,
                                                .kind = kind,
                                                .capacity = 1,
                                                .running = 0,
                                                .queued = 0};
      for (const auto& [id, run] : running_) {
        if (run.request.source_class == row.source && run.request.kind == kind) ++resource.running;
      }
      if (const auto found = queued.find({row.source, kind}); found != queued.end()) {
        resource.queued = found->second;
      }
      resources.push_back(std::move(resource));
    }
  }
  return resources;
}

// Setting the flag and emptying the queue under one lock leaves no gap for an admission. The token
// is cancelled after unlocking, since the acquires it wakes take the mutex.
void Scheduler::shutdown() {
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    queued_.clear();
    queued_counts_.clear();
    prune_sequence_locked();
  }
  shutdown_.cancel();
  wake();
}

}  // namespace pellix::scheduling
