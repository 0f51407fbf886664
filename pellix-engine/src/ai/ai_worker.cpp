#include "ai/ai_worker.h"

#include <map>
#include <set>
#include <tuple>
#include <utility>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "ai/ai_queue.h"
#include "ai/visual_job.h"
#include "inference/inference_target.h"
#include "inference/unrunnable_work.h"
#include "jobs/job_registry.h"
#include "jobs/run_blocking.h"
#include "jobs/wait_change.h"
#include "runtime/runtime.h"
#include "runtime/waker.h"
#include "storage/capture_store.h"
#include "storage/visual_store.h"

namespace pellix::ai {
namespace {

using records::AnalysisJobState;
using records::VisualWork;
using Clock = std::chrono::steady_clock;

// Reads the job states and their index: only the waiting jobs' bodies are parsed.
constexpr std::string_view kEarliestRetrySql =
    "SELECT MIN(COALESCE(json_extract(j.body,'$.job.retry_at_ms'),json_extract(j.body,'$.retry_at_"
    "ms'))) FROM analysis_job_states s INDEXED BY analysis_job_states_open JOIN analysis_jobs j ON "
    "j.sequence=s.sequence WHERE (s.state IS NULL OR s.state NOT IN ('Cancelled','Succeeded')) AND "
    "s.state='WaitingForProvider' AND s.work_type<>'visual' AND COALESCE(json_extract(j.body,'$."
    "job.retry_at_ms'),json_extract(j.body,'$.retry_at_ms'))>?1";

records::SourceClass source_class(records::CaptureKind kind) {
  switch (kind) {
    case records::CaptureKind::audio: return records::SourceClass::audio;
    case records::CaptureKind::snapshot: return records::SourceClass::image;
    case records::CaptureKind::screen: return records::SourceClass::video;
  }
  return records::SourceClass::image;
}

bool reads_job_output(const VisualWork& work) {
  return work.input && std::holds_alternative<records::InputBinding::JobOutput>(work.input->value);
}

// A job started by this pass, spawned once the admission lock is released.
struct Started {
  jobs::JobHandle handle;
  scheduling::SchedulerPermit permit;
  jobs::request::VisualWork request;
};

// Work whose item is gone (deleted, or missing) ends Cancelled: nothing it made could be stored,
// and no provider is paid for it again.
void settle_orphan(engine::EngineState& engine, VisualWork& work) {
  const auto& id = work.job.id;
  withdraw(engine, id);
  engine.progress()->cancel(id);
  engine.ai().release_frame(id);
  work.job.state = AnalysisJobState::Cancelled;
  work.job.waiting_reason.reset();
  work.job.retry_at_ms.reset();
  work.job.error = core::AnalysisError::cancelled().text();
  (void)capture::store::rewrite_visual_job(*engine.storage(), work);
}

// Work that no setup can ever let run here ends Failed, its reason kept as the error. An item
// gone meanwhile settles its work as an orphan's.
void settle_unrunnable(engine::EngineState& engine, VisualWork& work) {
  withdraw(engine, work.job.id);
  engine.progress()->invalidate();
  engine.progress()->finish_job(work.job.id, false);
  auto saved = capture::store::save_visual_job(*engine.storage(), work.job.id, work.job.owner_id, work);
  if (!saved && saved.error().is<engine::EngineError::NotFound>()) {
    settle_orphan(engine, work);
    return;
  }
  engine.events().publish(events::EventKind::kAnalysis, work.job.owner_id);
}

// Whether the offer found under the entry's job id is the request the entry would make now. A
// job id keeps its owner, plan and creation time for good, so only what a pass, a retry or a
// rate limit can change is compared: readiness, class, kind and the selection.
bool offers_same(const scheduling::SchedulerRequest& offered, const VisualWork& work, bool ready,
                 records::SourceClass source) {
  const auto& job = work.job;
  return offered.ready == ready && offered.source_class == source && offered.kind == job.kind &&
         offered.order == job.created_at_ms && offered.inference == job.inference;
}

// What the scheduler's and the registry's refusals of a queued request depend on: its owner,
// kind, provider, class, and for planned work its plan (a plan's job may start beside a running
// job of its own plan). Once one entry of a shape is refused, every other entry of that shape is
// too, and is not asked about again in the pass: a long queue costs one try per shape.
using Shape = std::tuple<std::string_view, records::AIKind, std::string_view, std::string_view,
                         records::SourceClass>;

struct Scan {
  std::optional<Started> started;
  // When nothing started: the earliest retry time after now of a rate-limited entry. Every
  // screen-image job waiting for its provider is in the queue, so it is read there.
  std::optional<std::uint64_t> earliest_retry;
};

// A queue nobody changed since a full pass found all of it parked until retry times that are
// still to come: nothing can start, and only the owners need reading again (one that went ends
// its work, which takes a full pass).
std::optional<Scan> parked_scan(engine::EngineState& engine, std::uint64_t revision,
                                std::uint64_t now_ms) {
  std::vector<std::string> owners;
  std::optional<std::uint64_t> until;
  const bool parked = engine.ai().with_pass_memory([&](PassMemory& memory) {
    if (memory.parked_revision != revision) return false;
    if (memory.parked_until_ms && now_ms >= *memory.parked_until_ms) return false;
    owners = memory.parked_owners;
    until = memory.parked_until_ms;
    return true;
  });
  if (!parked) return std::nullopt;
  for (const auto& owner : owners) {
    if (!capture::store::item(*engine.storage(), owner)) return std::nullopt;
  }
  return Scan{std::nullopt, until};
}

Scan scan(engine::EngineState& engine, std::deque<VisualWork>& queue, std::uint64_t revision) {
  const auto now_ms = now();
  if (auto parked = parked_scan(engine, revision, now_ms)) return std::move(*parked);

  auto& storage = *engine.storage();
  auto& scheduler = *engine.scheduler();
  auto& ai = engine.ai();
  const inference::Providers providers{engine.providers(), engine.natives()};
  refresh_dependencies(engine, queue);

  // One read per owner and pass, however many of its jobs wait.
  std::map<std::string, storage::StoreResult<records::CaptureItem>, std::less<>> owners;
  const auto owner_of = [&](const std::string& id) -> const storage::StoreResult<records::CaptureItem>& {
    auto found = owners.find(id);
    if (found == owners.end()) found = owners.emplace(id, capture::store::item(storage, id)).first;
    return found->second;
  };
  // Whether a selection can be used now, asked once per selection and kind.
  std::map<std::pair<std::string, records::AIKind>, inference::QueuedJobReadiness> readiness;
  // Whether a selection can never run here, asked once per selection and kind.
  std::map<std::pair<std::string, records::AIKind>, std::optional<std::string>> never;
  using Verdict = inference::QueuedJobReadiness::Verdict;

  Scan result;
  // Whether every entry waits for a retry time (or for the user) with a readable owner.
  bool all_parked = true;
  std::vector<std::string> gone;
  std::vector<std::string> refused_for_good;
  std::vector<bool> ready(queue.size(), false);
  std::vector<bool> offered_now(queue.size(), false);
  std::vector<records::SourceClass> classes(queue.size(), records::SourceClass::image);
  ai.with_pass_memory([&](PassMemory& memory) {
    const std::uint64_t pass = ++memory.pass;
    for (std::size_t i = 0; i < queue.size(); ++i) {
      auto& work = queue[i];
      auto& job = work.job;
      // A job whose provider has not reported its models yet stays queued and is not offered
      // as ready: a pass after the report decides.
      bool undecided = false;
      const bool queued = job.state == AnalysisJobState::Queued;
      if (queued || job.state == AnalysisJobState::AwaitingSetup) {
        const auto key = std::pair{records::write_json(job.inference), job.kind};
        auto refused = never.find(key);
        if (refused == never.end()) {
          refused =
              never.emplace(key, inference::never_runs_reason(providers, job.inference, job.kind))
                  .first;
        }
        if (refused->second) {
          // Waiting would be for ever, also for a job whose input is still to be made: it fails
          // now, saying why, and leaves the queue.
          job.state = AnalysisJobState::Failed;
          job.error = refused->second;
          job.waiting_reason.reset();
          job.retry_at_ms.reset();
          refused_for_good.push_back(job.id);
          all_parked = false;
          continue;
        }
      }
      if (queued && !reads_job_output(work)) {
        const auto key = std::pair{records::write_json(job.inference), job.kind};
        auto found = readiness.find(key);
        if (found == readiness.end()) {
          found = readiness
                      .emplace(key, inference::queued_job_readiness(providers, job.inference, job.kind))
                      .first;
        }
        if (found->second.verdict == Verdict::awaits_setup) {
          job.state = AnalysisJobState::AwaitingSetup;
          job.error = found->second.reason;
          (void)capture::store::save_visual_job(storage, job.id, job.owner_id, work);
        }
        undecided = found->second.verdict == Verdict::undecided;
      }
      if (job.state == AnalysisJobState::WaitingForProvider && job.retry_at_ms &&
          *job.retry_at_ms > now_ms &&
          (!result.earliest_retry || *job.retry_at_ms < *result.earliest_retry)) {
        result.earliest_retry = job.retry_at_ms;
      }
      auto offer = memory.offers.find(job.id);
      const auto& owner = owner_of(job.owner_id);
      if (!owner) {
        // An item that is gone ends its work: nothing it made could be stored, and no provider is
        // asked again for it. An item that cannot be read is left for a later pass, its offer as
        // it was.
        all_parked = false;
        if (owner.error().is<engine::EngineError::NotFound>()) {
          gone.push_back(job.id);
        } else if (offer != memory.offers.end()) {
          offer->second.pass = pass;
        }
        continue;
      }
      classes[i] = source_class(owner->kind);
      ready[i] = !undecided && !reads_job_output(work) &&
                 inference::wait_condition_met(engine.providers(), job.inference.provider, job.state,
                                               job.retry_at_ms, job.error, now_ms);
      if (ready[i] || job.state != AnalysisJobState::WaitingForProvider || reads_job_output(work)) {
        all_parked = false;
      }
      if (offer != memory.offers.end() && offers_same(offer->second.request, work, ready[i], classes[i])) {
        offer->second.pass = pass;
        offered_now[i] = true;
        continue;
      }
      scheduling::SchedulerRequest request{
          job.id, job.owner_id, work.plan_id.value_or(job.id), job.inference, job.created_at_ms,
          false, ready[i], classes[i], job.kind};
      scheduler.submit(request);
      if (scheduler.is_running(job.id)) {
        // An earlier run of the same job still holds the id, and the scheduler left the request
        // out; it is offered again once that run has let go.
        all_parked = false;
        if (offer != memory.offers.end()) memory.offers.erase(offer);
        continue;
      }
      offered_now[i] = true;
      if (offer == memory.offers.end()) {
        memory.offers.emplace(job.id, PassMemory::Offer{std::move(request), pass});
      } else {
        offer->second = PassMemory::Offer{std::move(request), pass};
      }
    }
    // What left the queue since the last pass is withdrawn: stale requests never start.
    for (auto offer = memory.offers.begin(); offer != memory.offers.end();) {
      if (offer->second.pass == pass) {
        ++offer;
        continue;
      }
      scheduler.finish(offer->first);
      offer = memory.offers.erase(offer);
    }
    memory.parked_revision.reset();
    if (all_parked) {
      memory.parked_revision = revision;
      memory.parked_until_ms = result.earliest_retry;
      memory.parked_owners.clear();
      for (const auto& [id, item] : owners) memory.parked_owners.push_back(id);
    }
  });

  std::set<Shape> refused;
  for (std::size_t i = 0; i < queue.size() && !result.started; ++i) {
    if (!ready[i] || !offered_now[i]) continue;
    auto& work = queue[i];
    const Shape shape{work.job.owner_id, work.job.kind, work.job.inference.provider,
                      work.plan_id ? std::string_view(*work.plan_id) : std::string_view(), classes[i]};
    if (refused.contains(shape)) continue;
    auto control = std::make_shared<RunControl>(work.job.owner_id);
    auto admitted = engine.jobs()->try_start_analysis_job(
        work.job.owner_id, work.job.id, job_kind_of(work.job.kind), jobs::JobCancellation{control->token});
    if (!admitted) {
      refused.insert(shape);
      continue;
    }
    VisualWork taken = std::move(work);
    queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(i));
    // The scheduler holds it as running now; a later return to the queue is offered afresh.
    ai.forget_offer(taken.job.id);
    taken.job.state = AnalysisJobState::Running;
    taken.job.waiting_reason.reset();
    if (!capture::store::save_visual_job(storage, taken.job.id, taken.job.owner_id, taken)) {
      // Started all the same, but already cancelled: it settles as such.
      control->token.cancel();
    }
    ai.add_running(taken.job.id, control);
    jobs::request::VisualWork request{taken.job.owner_id, taken.job.id, job_kind_of(taken.job.kind),
                                      jobs::JobCancellation{control->token}, std::move(taken)};
    result.started.emplace(
        Started{std::move(admitted->first), std::move(admitted->second), std::move(request)});
  }

  for (const auto& id : gone) {
    auto found = std::find_if(queue.begin(), queue.end(), [&](const VisualWork& w) { return w.job.id == id; });
    if (found == queue.end()) continue;
    settle_orphan(engine, *found);
    queue.erase(found);
  }
  for (const auto& id : refused_for_good) {
    auto found = std::find_if(queue.begin(), queue.end(), [&](const VisualWork& w) { return w.job.id == id; });
    if (found == queue.end()) continue;
    settle_unrunnable(engine, *found);
    queue.erase(found);
  }
  return result;
}

}  // namespace

asio::awaitable<void> worker(std::weak_ptr<engine::EngineState> weak) {
  // Tells the shutdown the worker has ended, however it ends.
  struct Stopped {
    std::weak_ptr<engine::EngineState> engine;
    ~Stopped() {
      if (auto alive = engine.lock()) alive->ai().worker_stopped.send(true);
    }
  } stopped{weak};
  std::optional<Clock::time_point> pacing;
  if (auto engine = weak.lock()) pacing = engine->jobs()->group_deadline(jobs::ExecutionGroup::kAnalysis);
  while (true) {
    auto engine = weak.lock();
    if (!engine || engine->ai().closing()) break;
    const jobs::WorkSignal signal = engine->jobs()->work_signal();
    // Seen first: a change made during the pass wakes the next wait at once.
    const std::uint64_t seen = signal.version();
    const std::uint64_t seen_news = signal.news();
    auto executor = engine->executor();
    if (pacing && *pacing > Clock::now()) {
      // A periodic analysis group is never passed over before its boundary.
      engine.reset();
      auto waiting = jobs::wait_change_or_deadline(executor, signal, seen, pacing);
      co_await std::move(waiting);
      continue;
    }
    pacing.reset();
    // The pumps read and write the library: they run on the blocking pool with the pass.
    auto passing = jobs::run_blocking(*engine, [&engine] {
      for (const auto& pump : engine->ai().pumps) pump();
      return run_pass(*engine);
    });
    auto outcome = co_await std::move(passing);
    if (outcome && outcome->closed) break;
    if (outcome && outcome->started) {
      // One job per pass; the runtime gets its turn before the next.
      engine.reset();
      co_await asio::post(executor, asio::use_awaitable);
      continue;
    }
    // A pass that failed as a task is tried again after the next change.
    std::optional<Clock::time_point> deadline;
    if (outcome) {
      pacing = outcome->pacing;
      deadline = outcome->pacing ? outcome->pacing : outcome->retry;
    }
    engine.reset();
    auto waiting = jobs::wait_news_or_deadline(executor, signal, seen_news, deadline);
    co_await std::move(waiting);
  }
}

jobs::JobKind job_kind_of(records::AIKind kind) {
  switch (kind) {
    case records::AIKind::transcription: return jobs::JobKind::kTranscription;
    case records::AIKind::recognition: return jobs::JobKind::kRecognition;
    case records::AIKind::translation: return jobs::JobKind::kTranslation;
    case records::AIKind::summary: return jobs::JobKind::kSummary;
  }
  return jobs::JobKind::kRecognition;
}

storage::StoreResult<std::optional<std::uint64_t>> earliest_retry(engine::EngineState& engine,
                                                                  std::uint64_t now_ms) {
  return engine.storage()->with_connection(
      [&](database::Connection& conn) -> storage::StoreResult<std::optional<std::uint64_t>> {
        return storage::store_value<std::optional<std::uint64_t>>(conn, kEarliestRetrySql, {now_ms});
      });
}

PassOutcome run_pass(engine::EngineState& engine) {
  auto& ai = engine.ai();
  std::optional<Started> started;
  std::optional<std::uint64_t> queued_retry;
  {
    std::lock_guard lock(*ai.admission());
    if (ai.closing()) return PassOutcome{true, false, std::nullopt, std::nullopt};
    started = ai.with_queue_for_pass([&](std::deque<VisualWork>& queue, std::uint64_t revision) {
      auto scanned = scan(engine, queue, revision);
      queued_retry = scanned.earliest_retry;
      return std::move(scanned.started);
    });
  }
  if (started) {
    // The reply is not awaited: the job settles its own work.
    (void)engine.jobs()->run_admitted(std::move(started->handle), std::move(started->permit),
                                      std::move(started->request));
    return PassOutcome{false, true, std::nullopt, std::nullopt};
  }
  PassOutcome outcome;
  outcome.pacing = engine.jobs()->group_deadline(jobs::ExecutionGroup::kAnalysis);
  if (!outcome.pacing) {
    const auto now_ms = now();
    std::optional<std::uint64_t> earliest = queued_retry;
    if (auto stored = earliest_retry(engine, now_ms); stored && *stored) {
      if (!earliest || **stored < *earliest) earliest = *stored;
    }
    if (auto after = retry_after(earliest, now_ms)) outcome.retry = Clock::now() + *after;
  }
  return outcome;
}

std::optional<std::chrono::milliseconds> retry_after(std::optional<std::uint64_t> earliest_ms,
                                                     std::uint64_t now_ms) {
  if (!earliest_ms) return std::nullopt;
  // The queue's retry times were read before this clock: one that is due by now came due in
  // between, and no change may come to wake the worker for it.
  if (*earliest_ms <= now_ms) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(*earliest_ms - now_ms);
}

std::vector<std::shared_ptr<RunControl>> shutdown(engine::EngineState& engine) {
  auto& ai = engine.ai();
  std::vector<std::shared_ptr<RunControl>> running;
  {
    std::lock_guard lock(*ai.admission());
    ai.set_closing();
    auto pending = ai.with_queue([](std::deque<VisualWork>& queue) { return std::exchange(queue, {}); });
    std::vector<VisualWork> interrupted;
    interrupted.reserve(pending.size());
    for (auto& work : pending) {
      ai.release_frame(work.job.id);
      if (!waits_for_provider(work.job.state)) work.job.state = AnalysisJobState::Interrupted;
      interrupted.push_back(std::move(work));
    }
    // One transaction for the whole queue: a long queue must not hold the shutdown for a commit
    // per job. Work whose save fails is settled by the recovery of the next open.
    (void)capture::store::save_visual_jobs(*engine.storage(), interrupted);
    running = ai.all_running();
  }
  jobs::WorkSignal(engine.jobs()->work_signal()).notify();
  for (const auto& control : running) control->token.cancel();
  ai.with_queue([](std::deque<VisualWork>& queue) { queue.clear(); });
  return running;
}

namespace {
// Returns once the watched flag is true, its senders are gone, or the deadline passed.
asio::awaitable<void> wait_true_until(asio::any_io_executor executor,
                                      runtime::WatchReceiver<bool> flag, Clock::time_point deadline) {
  while (!flag.borrow_and_mark_seen() && !flag.senders_gone() && Clock::now() < deadline) {
    auto waker = runtime::Waker::create();
    flag.add_waker(waker);
    asio::steady_timer timer(executor, deadline);
    timer.async_wait([waker](const std::error_code&) { waker->wake(); });
    auto woken = waker->wait();
    co_await std::move(woken);
    timer.cancel();
  }
}
}  // namespace

asio::awaitable<void> wait_stopped(asio::any_io_executor executor,
                                   std::vector<std::shared_ptr<RunControl>> running,
                                   runtime::WatchReceiver<bool> worker_stopped,
                                   Clock::time_point deadline) {
  for (const auto& control : running) {
    auto settled = wait_true_until(executor, control->finished.subscribe(), deadline);
    co_await std::move(settled);
  }
  auto ended = wait_true_until(executor, std::move(worker_stopped), deadline);
  co_await std::move(ended);
}

}  // namespace pellix::ai
