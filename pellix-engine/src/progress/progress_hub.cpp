/*
 * Tracks streamed AI output in memory and tells listeners when an owner's view of it has changed.
 * A run opens with start_job, begin_attempt hands out a reporter, and its reports update a preview
 * that snapshot later reads; the events themselves carry only the owner id. Reports that come too
 * soon after an event are marked pending, and the flush loop publishes them when their window
 * ends. Attempts, jobs, plans, latency records and both counters share one mutex, and methods
 * ending in _locked expect it to be held already.
 */
#include "progress/progress_hub.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "core/text/characters.h"
#include "core/text/utf8.h"
#include "records/codec.h"
#include "runtime/runtime.h"
#include "runtime/uuid.h"
#include "runtime/waker.h"

namespace pellix::progress {
namespace {

using TimePoint = std::chrono::steady_clock::time_point;

// U8_NEXT moves the offset past each character and gives a negative value for an ill-formed
// sequence, so the loop always advances. Empty text counts as valid.
bool valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t offset = 0;
  while (offset < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, offset, length, c);
    if (c < 0) return false;
  }
  return true;
}

// Providers stream bytes, and a chunk may end inside a character; since each update carries the
// whole text so far, the cut character arrives whole with the next one. Such a text is taken up
// to its last complete character; any other damage is left for the encoding check to refuse.
std::string_view whole_characters(std::string_view text) {
  // Step back over at most three continuation bytes, the most a UTF-8 character can have, to reach
  // the last lead byte. For 61 E2 82, start goes from 3 to 2 and the lead is E2, which needs three
  // bytes but has two, so only 61 is kept.
  std::size_t start = text.size();
  while (start > 0 && text.size() - start < 3 && text::is_continuation(text[start - 1])) --start;
  // Either the text is empty or it holds nothing but continuation bytes, so there is no lead byte
  // to cut at.
  if (start == 0) return text;
  const auto lead = static_cast<unsigned char>(text[start - 1]);
  if (lead >= 0xC0 && text.size() - (start - 1) < text::sequence_length(lead)) {
    return text.substr(0, start - 1);
  }
  return text;
}

// Blank text does not count as visible, so an attempt that has streamed only whitespace is left
// out of snapshots and sets no first-result time.
bool has_visible_text(const records::AIJobPreview& preview) {
  if (preview.text && !text::is_blank(*preview.text)) return true;
  return std::any_of(preview.blocks.begin(), preview.blocks.end(), [](const auto& block) {
    return block.text && !text::is_blank(*block.text);
  });
}

// Whether the preview's JSON can be written (every string well-formed) within the limit.
bool encodes_within_limit(const records::AIJobPreview& preview) {
  auto valid = [](const std::optional<std::string>& s) { return !s || valid_utf8(*s); };
  if (!valid_utf8(preview.job_id) || !valid_utf8(preview.attempt_id) ||
      !valid_utf8(preview.input_version) || !valid(preview.text)) {
    return false;
  }
  for (const auto& block : preview.blocks) {
    if (!valid_utf8(block.block_id) || !valid(block.text)) return false;
  }
  // The limit covers the whole JSON, with ids, keys and escapes, so a text that fits on its own
  // can still be refused here.
  return records::write_json(preview).size() <= kPreviewLimitBytes;
}

// Callers read the clock before they take the lock, so a mark can carry a time earlier than the
// start stored by another thread; that gives 0 instead of wrapping around. Fractions are dropped:
// 1.9 ms becomes 1.
std::uint64_t elapsed_ms(TimePoint started, TimePoint now) {
  if (now <= started) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count();
  return static_cast<std::uint64_t>(ms);
}

// A fresh attempt id; should the system's random source fail, a process-unique one still keeps
// attempts apart.
std::string new_attempt_id() {
  if (auto id = runtime::random_uuid()) return *id;
  static std::atomic<std::uint64_t> fallback{0};
  return "attempt-" + std::to_string(fallback.fetch_add(1) + 1);
}

}  // namespace

std::optional<std::string> AttemptReporter::job_id() const {
  return hub_->attempt_job(attempt_id_);
}

void AttemptReporter::report(ProgressUpdate update) const {
  hub_->report(attempt_id_, std::move(update));
}

// The receiver subscribes before the sender moves into the flush task. Without an executor the
// sender dies when this function returns, which is why flusher_stopped then has nothing to wait
// for.
std::shared_ptr<ProgressHub> ProgressHub::create(events::EventBus events,
                                                 std::optional<asio::any_io_executor> executor,
                                                 Clock clock) {
  auto hub = std::make_shared<ProgressHub>(std::move(events), clock);
  runtime::WatchSender<std::uint64_t> alive(0);
  hub->flusher_alive_.emplace(alive.subscribe());
  if (executor) {
    runtime::spawn_detached(*executor, flush_loop(hub, hub->shutdown_token_, hub->flush_signal_,
                                                  std::move(alive), std::move(clock)));
  }
  return hub;
}

ProgressHub::ProgressHub(events::EventBus events, Clock clock)
    : events_(std::move(events)), clock_(std::move(clock)) {}

// Sleeps until the earliest pending publish is due, a report signals new pending work, or shutdown
// is requested. The task holds the hub weakly, so it does not keep it alive.
asio::awaitable<void> ProgressHub::flush_loop(std::weak_ptr<ProgressHub> weak,
                                              runtime::CancellationToken shutdown,
                                              std::shared_ptr<runtime::Notify> flush_signal,
                                              runtime::WatchSender<std::uint64_t> alive,
                                              Clock clock) {
  // `alive` only has to live as long as this task: its end tells shutdown the task is gone.
  (void)alive;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  bool running = true;
  while (running) {
    // Registered before the deadline is read, so a report made meanwhile is not missed.
    auto waker = runtime::Waker::create();
    flush_signal->add_waker(waker);
    shutdown.add_waker(waker);
    std::optional<TimePoint> deadline;
    // The strong reference ends with this if statement, before the wait below; holding it across
    // the wait would keep the hub alive for as long as the task sleeps.
    if (auto hub = weak.lock(); hub && !shutdown.is_cancelled()) {
      deadline = hub->next_flush_deadline();
    } else {
      running = false;
    }
    if (running) {
      // With nothing pending the timer stays unarmed, and only the signal or shutdown wakes the
      // task.
      if (deadline) {
        timer.expires_at(*deadline);
        timer.async_wait([waker](const std::error_code&) { waker->wake(); });
      }
      co_await waker->wait();
      timer.cancel();
      if (shutdown.is_cancelled()) {
        // A wake from the signal may come before the deadline; the loop then goes round and reads
        // the deadline again instead of publishing early.
        running = false;
      } else if (deadline && clock() >= *deadline) {
        if (auto hub = weak.lock()) hub->flush_pending(clock());
      }
    }
  }
}

// Waits on its own copy of the receiver, so several callers can wait independently. The loop ends
// when changed() reports that the sender is gone.
asio::awaitable<void> ProgressHub::flusher_stopped() {
  runtime::WatchReceiver<std::uint64_t> alive = *flusher_alive_;
  while (co_await alive.changed()) {
  }
}

void ProgressHub::publish_locked(const std::string& owner_id) {
  events_.publish(events::EventKind::kAiProgress, owner_id);
}

// The first mark wins, so a retry within the same run does not move a time already set. A job
// without a record, for example one pushed out by the table limit, is ignored.
void ProgressHub::mark_locked(std::string_view job_id, LatencyField field, TimePoint now) {
  auto record = std::find_if(latency_.begin(), latency_.end(),
                             [&](const LatencyRecord& r) { return r.job_id == job_id; });
  if (record == latency_.end() || ((*record).*field).has_value()) return;
  (*record).*field = elapsed_ms(record->started, now);
}

// Both counters move once per call however many attempts go, and not at all when none match.
// Publishing is left to the caller: cancel and remove_owner do it, while start_job, finish_job and
// shutdown stay silent. The set gives an owner with several removed attempts a single event.
template <class Pred>
std::set<std::string> ProgressHub::remove_attempts_locked(Pred remove) {
  std::set<std::string> owners;
  for (auto it = attempts_.begin(); it != attempts_.end();) {
    if (remove(it->second)) {
      owners.insert(it->second.owner_id);
      it = attempts_.erase(it);
    } else {
      ++it;
    }
  }
  if (!owners.empty()) {
    ++revision_;
    ++generation_;
  }
  return owners;
}

std::optional<std::string> ProgressHub::current_plan(std::string_view owner_id) const {
  std::lock_guard lock(mutex_);
  auto found = current_plans_.find(owner_id);
  if (found == current_plans_.end()) return std::nullopt;
  return found->second;
}

// A null plan clears the entry. The counters move and the event goes out even when the value is
// unchanged, and this event is not held back by the publish interval.
void ProgressHub::set_current_plan(const std::string& owner_id,
                                   std::optional<std::string> plan_id) {
  std::lock_guard lock(mutex_);
  if (plan_id) {
    current_plans_.insert_or_assign(owner_id, std::move(*plan_id));
  } else if (auto found = current_plans_.find(owner_id); found != current_plans_.end()) {
    current_plans_.erase(found);
  }
  ++revision_;
  ++generation_;
  publish_locked(owner_id);
}

// Makes counter values read earlier out of date without publishing an event.
void ProgressHub::invalidate() {
  std::lock_guard lock(mutex_);
  ++revision_;
  ++generation_;
}

std::optional<JobState> ProgressHub::job_state(std::string_view job_id) const {
  std::lock_guard lock(mutex_);
  auto found = jobs_.find(job_id);
  if (found == jobs_.end()) return std::nullopt;
  return found->second.state;
}

// Moves when attempts are removed, a plan is set or invalidate is called, but not when preview
// text changes; revision moves for all of these and for text changes too.
std::uint64_t ProgressHub::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

std::uint64_t ProgressHub::revision() const {
  std::lock_guard lock(mutex_);
  return revision_;
}

// The clock is read before the lock, so time spent waiting for the mutex counts towards the run.
void ProgressHub::start_job(const std::string& owner_id, const std::string& job_id) {
  const TimePoint now = clock_();
  std::lock_guard lock(mutex_);
  remove_attempts_locked([&](const Attempt& a) { return a.preview.job_id == job_id; });
  if (auto found = cancelled_jobs_.find(job_id); found != cancelled_jobs_.end()) {
    cancelled_jobs_.erase(found);
  }
  // A missing entry is created with run number 0, as is one made by begin_attempt, so the first
  // start gives 1 and the next 2. The rest of the state is reset.
  auto& job = jobs_[job_id];
  const std::uint64_t run = job.state.run_number + 1;
  job = JobProgress{.owner_id = owner_id,
                    .state = JobState{.visible_attempt = std::nullopt,
                                      .run_number = run,
                                      .has_visible_text = false}};
  // Each run is measured from its own start.
  if (!removed_owners_.contains(owner_id)) {
    // The job's old record goes before the size check. With 256 records that include this job, 255
    // remain and no other job's record is pushed out.
    std::erase_if(latency_, [&](const LatencyRecord& r) { return r.job_id == job_id; });
    if (latency_.size() >= kLatencyRecordLimit) latency_.pop_front();
    latency_.push_back(LatencyRecord{.job_id = job_id,
                                     .attempt_id = {},
                                     .owner_id = owner_id,
                                     .started = now,
                                     .slot_ms = {},
                                     .image_prepared_ms = {},
                                     .sent_ms = {},
                                     .provider_ready_ms = {},
                                     .first_result_ms = {},
                                     .first_display_ms = {},
                                     .completed_ms = {}});
  }
}

void ProgressHub::mark_slot(std::string_view job_id) {
  const TimePoint now = clock_();
  std::lock_guard lock(mutex_);
  mark_locked(job_id, &LatencyRecord::slot_ms, now);
}

void ProgressHub::mark_image_prepared(std::string_view job_id) {
  const TimePoint now = clock_();
  std::lock_guard lock(mutex_);
  mark_locked(job_id, &LatencyRecord::image_prepared_ms, now);
}

// A reporter comes back in every case. If the attempt was refused, its id is not in the table, so
// later calls with it find nothing.
AttemptReporter ProgressHub::begin_attempt(const AttemptRequest& request,
                                           const runtime::CancellationToken& job_cancel) {
  std::string attempt_id = new_attempt_id();
  std::lock_guard lock(mutex_);
  if (!jobs_.contains(request.job_id)) {
    jobs_.emplace(request.job_id, JobProgress{.owner_id = request.owner_id, .state = {}});
  }
  // These checks run under the same lock as the insertion, so a cancel or owner removal either is
  // seen here or finds the new attempt and removes it.
  const bool refused = shutdown_token_.is_cancelled() || job_cancel.is_cancelled() ||
                       cancelled_jobs_.contains(request.job_id) ||
                       removed_owners_.contains(request.owner_id);
  if (!refused) {
    records::AIJobPreview preview{.job_id = request.job_id,
                                  .attempt_id = attempt_id,
                                  .input_version = request.input_version,
                                  .kind = request.kind,
                                  .scope = request.scope,
                                  .text = std::nullopt,
                                  .blocks = {}};
    preview.blocks.reserve(request.block_ids.size());
    for (const auto& block_id : request.block_ids) {
      preview.blocks.push_back(records::PreviewBlock{.block_id = block_id, .text = std::nullopt});
    }
    // Even without text, the ids and block list must be well-formed and fit the limit; otherwise
    // the attempt stays unregistered.
    if (encodes_within_limit(preview)) {
      attempts_.emplace(attempt_id, Attempt{.owner_id = request.owner_id,
                                            .preview = std::move(preview),
                                            .last_published = std::nullopt,
                                            .cancel = job_cancel,
                                            .live = request.live,
                                            .finished = false,
                                            .overflowed = false,
                                            .publish_pending = false});
      for (auto& record : latency_) {
        if (record.job_id == request.job_id) {
          if (record.attempt_id.empty()) record.attempt_id = attempt_id;
          break;
        }
      }
    }
  }
  return AttemptReporter(shared_from_this(), std::move(attempt_id));
}

std::optional<std::string> ProgressHub::attempt_job(const std::string& attempt_id) const {
  std::lock_guard lock(mutex_);
  auto found = attempts_.find(attempt_id);
  if (found == attempts_.end()) return std::nullopt;
  return found->second.preview.job_id;
}

// Turns one provider update into a latency mark or a new preview, then publishes it now or leaves
// it pending. Updates for finished, cancelled or unknown attempts are dropped.
void ProgressHub::report(const std::string& attempt_id, ProgressUpdate update) {
  const TimePoint now = clock_();
  std::lock_guard lock(mutex_);
  auto found = attempts_.find(attempt_id);
  if (found == attempts_.end()) return;
  Attempt& attempt = found->second;
  if (attempt.finished || attempt.cancel.is_cancelled()) return;

  // Ready and Sent only set times. They come before the live check, so attempts that do not stream
  // are measured as well.
  if (std::holds_alternative<ProgressUpdate::Ready>(update.value)) {
    mark_locked(attempt.preview.job_id, &LatencyRecord::provider_ready_ms, now);
    return;
  }
  if (std::holds_alternative<ProgressUpdate::Sent>(update.value)) {
    mark_locked(attempt.preview.job_id, &LatencyRecord::sent_ms, now);
    return;
  }
  if (!attempt.live || attempt.overflowed) return;
  const bool was_visible = has_visible_text(attempt.preview);

  // Changes are made on a copy, so a refused update leaves the last accepted preview in place.
  records::AIJobPreview next = attempt.preview;
  auto take_text = [&](std::string_view text, std::optional<std::string>& into) {
    text = whole_characters(text);
    if (text.size() > kPreviewLimitBytes) {
      // Overflow is permanent for the attempt: later text is ignored too, even if it is shorter.
      attempt.overflowed = true;
      return false;
    }
    into = std::string(text);
    return true;
  };
  const records::AIKind kind = attempt.preview.kind;
  // The update type must suit the attempt's kind: plain text fits translation and summary, a
  // summary update only a summary, and a block translation only a block named when the attempt
  // began.
  if (auto* t = std::get_if<ProgressUpdate::Text>(&update.value)) {
    if (kind != records::AIKind::translation && kind != records::AIKind::summary) return;
    if (!take_text(t->text, next.text)) return;
  } else if (auto* s = std::get_if<ProgressUpdate::Summary>(&update.value)) {
    if (kind != records::AIKind::summary) return;
    if (!take_text(s->text, next.text)) return;
  } else if (auto* tr = std::get_if<ProgressUpdate::Translation>(&update.value)) {
    if (kind != records::AIKind::translation) return;
    auto block = std::find_if(next.blocks.begin(), next.blocks.end(),
                              [&](const auto& b) { return b.block_id == tr->block_id; });
    if (block == next.blocks.end()) return;
    if (!take_text(tr->text, block->text)) return;
  }

  // Repeated text, or text that grew only by a cut character, changes neither revision nor events.
  if (next == attempt.preview) return;
  if (!encodes_within_limit(next)) {
    attempt.overflowed = true;
    return;
  }
  attempt.preview = std::move(next);
  const bool visible = has_visible_text(attempt.preview);
  // Going from blank to blank needs no event, but going from visible to blank does, because the
  // preview then drops out of the snapshot.
  if (!was_visible && !visible) return;

  // Example: after an event at 0 ms, a report at 40 ms becomes pending and signals the flush task,
  // one at 70 ms only updates the preview, and a single event at about 100 ms covers both.
  if (attempt.last_published && now - *attempt.last_published < kPublishInterval) {
    if (!attempt.publish_pending) {
      attempt.publish_pending = true;
      flush_signal_->notify_one();
    }
  } else {
    attempt.last_published = now;
    attempt.publish_pending = false;
    publish_locked(attempt.owner_id);
  }
  // Raised after publishing but under the same lock, so a listener that calls snapshot sees the
  // new text and revision together.
  ++revision_;

  if (visible) {
    const std::string& job_id = attempt.preview.job_id;
    if (auto job = jobs_.find(job_id); job != jobs_.end()) {
      job->second.state.has_visible_text = true;
      job->second.state.visible_attempt = attempt_id;
    }
    mark_locked(job_id, &LatencyRecord::first_result_ms, now);
  }
}

// A kept live attempt stays in the table, closed to reports, until its job is finished, restarted
// or cancelled, its owner is removed, or the hub shuts down; a pending publish still goes out. A
// kept attempt that is not live is removed without an event, since snapshots never showed it.
void ProgressHub::finish_attempt(const AttemptReporter& reporter, bool keep) {
  std::lock_guard lock(mutex_);
  auto found = attempts_.find(reporter.attempt_id());
  if (found == attempts_.end()) return;
  if (keep && found->second.live) {
    found->second.finished = true;
    return;
  }
  const std::string owner = found->second.owner_id;
  attempts_.erase(found);
  ++revision_;
  ++generation_;
  if (!keep) publish_locked(owner);
}

// The revision and previews are read under one lock and so belong together. Sorting is needed
// because the attempts sit in an unordered map.
records::AIProgressSnapshot ProgressHub::snapshot(std::string_view owner_id) const {
  std::lock_guard lock(mutex_);
  records::AIProgressSnapshot snapshot{.revision = revision_, .previews = {}};
  for (const auto& [id, attempt] : attempts_) {
    if (attempt.owner_id == owner_id && attempt.live && !attempt.cancel.is_cancelled() &&
        has_visible_text(attempt.preview)) {
      snapshot.previews.push_back(attempt.preview);
    }
  }
  std::sort(snapshot.previews.begin(), snapshot.previews.end(),
            [](const auto& a, const auto& b) { return a.attempt_id < b.attempt_id; });
  return snapshot;
}

std::string ProgressHub::progress_json(std::string_view owner_id) const {
  return records::write_json(snapshot(owner_id));
}

// The mark stays until the next start_job, so attempts that try to register in between are refused
// even if none existed at the time of the cancel.
void ProgressHub::cancel(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  cancelled_jobs_.insert(job_id);
  for (const auto& owner :
       remove_attempts_locked([&](const Attempt& a) { return a.preview.job_id == job_id; })) {
    publish_locked(owner);
  }
}

void ProgressHub::finish_job(std::string_view job_id, bool succeeded) {
  const TimePoint now = clock_();
  std::lock_guard lock(mutex_);
  if (succeeded) {
    // When nothing was streamed, the first result is the completed one: finishing at 900 ms sets
    // both times to 900, while a preview first seen at 300 ms keeps 300. A failed job sets
    // neither.
    mark_locked(job_id, &LatencyRecord::first_result_ms, now);
    mark_locked(job_id, &LatencyRecord::completed_ms, now);
  }
  remove_attempts_locked([&](const Attempt& a) { return a.preview.job_id == job_id; });
}

void ProgressHub::remove_owner(const std::string& owner_id) {
  std::lock_guard lock(mutex_);
  // The owner stays marked after its entries are gone: new attempts are refused and start_job adds
  // no latency record for it.
  removed_owners_.insert(owner_id);
  std::erase_if(jobs_, [&](const auto& entry) { return entry.second.owner_id == owner_id; });
  if (auto plan = current_plans_.find(owner_id); plan != current_plans_.end()) {
    current_plans_.erase(plan);
  }
  std::erase_if(latency_, [&](const LatencyRecord& r) { return r.owner_id == owner_id; });
  if (!remove_attempts_locked([&](const Attempt& a) { return a.owner_id == owner_id; })
           .empty()) {
    publish_locked(owner_id);
  }
}

std::optional<TimePoint> ProgressHub::next_flush_deadline() const {
  std::lock_guard lock(mutex_);
  std::optional<TimePoint> earliest;
  for (const auto& [id, attempt] : attempts_) {
    // Cancelled attempts must be skipped here as in flush_pending, which leaves their pending flag
    // set; otherwise an expired deadline would keep waking the flush loop with nothing to publish.
    if (!attempt.publish_pending || attempt.cancel.is_cancelled() || !attempt.last_published) {
      continue;
    }
    const TimePoint due = *attempt.last_published + kPublishInterval;
    if (!earliest || due < *earliest) earliest = due;
  }
  return earliest;
}

// Each attempt's window is checked again, because the loop wakes for the earliest one only. With
// events at 10 and 40 ms, a flush at 110 publishes the first and leaves the second for 140.
void ProgressHub::flush_pending(TimePoint now) {
  std::lock_guard lock(mutex_);
  for (auto& [id, attempt] : attempts_) {
    if (!attempt.publish_pending || attempt.cancel.is_cancelled()) continue;
    if (attempt.last_published && now - *attempt.last_published < kPublishInterval) continue;
    attempt.publish_pending = false;
    attempt.last_published = now;
    publish_locked(attempt.owner_id);
  }
}

// Counts only while the attempt is registered, belongs to this owner and job, and has visible
// text.
void ProgressHub::preview_displayed(std::string_view owner_id, std::string_view job_id,
                                    std::string_view attempt_id) {
  const TimePoint now = clock_();
  std::lock_guard lock(mutex_);
  auto found = attempts_.find(std::string(attempt_id));
  if (found == attempts_.end()) return;
  const Attempt& attempt = found->second;
  if (attempt.owner_id != owner_id || attempt.preview.job_id != job_id) return;
  if (!has_visible_text(attempt.preview)) return;
  mark_locked(job_id, &LatencyRecord::first_display_ms, now);
}

void ProgressHub::result_displayed(std::string_view owner_id, std::string_view job_id) {
  const TimePoint now = clock_();
  std::lock_guard lock(mutex_);
  // Requiring completion keeps a result from an earlier run, still on screen, from being timed
  // against the new run, whose record starts empty. If a preview was displayed first, its time
  // stays.
  const bool completed = std::any_of(latency_.begin(), latency_.end(), [&](const auto& r) {
    return r.owner_id == owner_id && r.job_id == job_id && r.completed_ms.has_value();
  });
  if (!completed) return;
  mark_locked(job_id, &LatencyRecord::first_display_ms, now);
}

std::vector<AILatency> ProgressHub::latency() const {
  std::lock_guard lock(mutex_);
  std::vector<AILatency> out;
  out.reserve(latency_.size());
  for (const auto& r : latency_) {
    out.push_back(AILatency{.job_id = r.job_id,
                            .attempt_id = r.attempt_id,
                            .slot_ms = r.slot_ms,
                            .image_prepared_ms = r.image_prepared_ms,
                            .sent_ms = r.sent_ms,
                            .provider_ready_ms = r.provider_ready_ms,
                            .first_result_ms = r.first_result_ms,
                            .first_display_ms = r.first_display_ms,
                            .completed_ms = r.completed_ms});
  }
  return out;
}

std::string ProgressHub::latency_json() const { return records::write_json(latency()); }

void ProgressHub::shutdown() {
  // Cancelling before taking the lock closes the gap: an attempt registered before the lock is
  // taken is removed below, and one that comes later sees the cancelled token and is refused.
  // Latency records are kept.
  shutdown_token_.cancel();
  std::lock_guard lock(mutex_);
  remove_attempts_locked([](const Attempt&) { return true; });
  current_plans_.clear();
  jobs_.clear();
}

}  // namespace pellix::progress
