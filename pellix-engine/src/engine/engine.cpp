#include "engine/engine.h"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <utility>

#include "activity/job_activity.h"
#include "agents/agent_launch.h"
#include "agents/claude_provider.h"
#include "agents/codex_provider.h"
#include "agents/process_records.h"
#include "ai/ai_operations.h"
#include "ai/ai_queue.h"
#include "ai/ai_runtime.h"
#include "ai/ai_worker.h"
#include "ai/visual_job.h"
#include "ai/visual_planning.h"
#include "analysis/analysis_ops.h"
#include "analysis/analysis_service.h"
#include "analysis/plan_recovery.h"
#include "analysis/screen_snapshot.h"
#include "analysis/summary_job.h"
#include "analysis/transcription_jobs.h"
#include "base/path_component.h"
#include "capture/capture_entries.h"
#include "capture/capture_finish_jobs.h"
#include "capture/capture_ops.h"
#include "capture/capture_recovery.h"
#include "capture/capture_service.h"
#include "capture/capture_task.h"
#include "capture/removal_jobs.h"
#include "capture/screen_capture_jobs.h"
#include "encoding/audio_jobs.h"
#include "engine/codex_path.h"
#include "engine/engine_tasks.h"
#include "inference/inference_target.h"
#include "inference/native_providers.h"
#include "jobs/run_blocking.h"
#include "jobs/wait_change.h"
#include "manual/manual_analysis.h"
#include "manual/manual_import.h"
#include "manual/manual_service.h"
#include "manual/manual_state.h"
#include "manual/manual_worker.h"
#include "planning/audio_plans.h"
#include "planning/plan_actions.h"
#include "planning/plan_outputs.h"
#include "planning/plan_submission.h"
#include "planning/planning_state.h"
#include "planning/screen_submission.h"
#include "recording/recording_ops.h"
#include "recording/recordings.h"
#include "records/capture_enums.h"
#include "runtime/core_placement.h"
#include "runtime/pending.h"
#include "runtime/uuid.h"
#include "storage/analysis_store.h"
#include "storage/capture_item_edits.h"
#include "storage/capture_store.h"
#include "storage/checkpoint_hold.h"
#include "storage/media_paths.h"
#include "storage/queries.h"
#include "storage/recording_recovery.h"
#include "storage/recording_store.h"
#include "storage/summary_templates.h"
#include "storage/translation_style_store.h"
#include "storage/visual_store.h"

namespace pellix::engine {

// Runs one of the engine's operations to its end from a thread outside the runtime (the binding's
// callers). The task is spawned as a tracked task, so a shutdown running meanwhile waits for it
// instead of pulling the runtime from under it; Closed once the engine is shut down, or when the
// task was dropped with the runtime. Refused on an engine worker, which would wait on itself.
template <class T>
std::expected<T, EngineError> wait_on_engine(Engine& engine,
                                             asio::awaitable<std::expected<T, EngineError>> task) {
  using Result = std::expected<T, EngineError>;
  if (on_engine_worker()) {
    return std::unexpected(EngineError::InvalidState{std::string(jobs::kBlockingOnRuntimeText)});
  }
  // Shared with the answer: it may still be returning from set_value when get() has returned.
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  start_on_engine(engine, std::move(task),
                  [promise](Result result) { promise->set_value(std::move(result)); });
  return future.get();
}

namespace {

using Clock = std::chrono::steady_clock;

// The capture item's own media retention, soft-deleted items included; none without an item.
storage::StoreResult<std::optional<std::string>> stored_item_retention(storage::Storage& storage,
                                                                       std::string_view id) {
  return storage.with_connection([&](database::Connection& conn) {
    return storage::store_value_if_any<std::string>(
        conn, "SELECT COALESCE(json_extract(body,'$.media_retention'),'') FROM capture_items "
              "WHERE id=?1",
        {id});
  });
}

storage::StoreResult<std::set<std::string>> recordings_with_work_rows(storage::Storage& storage) {
  return storage.with_connection([&](database::Connection& conn) {
    return storage::query_text_set(
        conn, "SELECT recording_id FROM runs UNION SELECT recording_id FROM journal", {});
  });
}

bool media_going(const std::optional<std::string>& retention) {
  return retention && (*retention == "removing" || *retention == "discarded");
}

// Clears the work of a saved recording unless its media is going, which the removal that takes
// the media then does.
std::expected<void, EngineError> clear_leftover_work(storage::Storage& storage,
                                                     const std::string& id) {
  auto retention = stored_item_retention(storage, id);
  if (!retention) return std::unexpected(retention.error());
  if (media_going(*retention)) return {};
  auto cleared = storage::clear_recording_work(storage, id);
  // A recording whose capture was deleted by a run that ended before the purge is refused as no
  // longer writable; the capture recovery purges it with its work. Failing here would keep such
  // a library from ever opening.
  if (!cleared && !cleared.error().is<EngineError::InvalidState>()) {
    return std::unexpected(cleared.error());
  }
  return {};
}

// What opening leaves of a library's settling: the snapshot cache, and the saved recordings
// whose work folders are to be looked for once the engine runs.
struct SettledLibrary {
  std::map<std::string, records::RecordingSnapshot> cache;
  std::vector<std::string> saved_without_work_rows;
  // The recordings the recovery took up: those it left NeedsRecovery are among them.
  std::vector<std::string> unfinished;
  // Whether an item row names every cached recording, so that the capture recovery has none to
  // give an item. Item rows are never deleted, and the recovery's purges only take recordings
  // out of the cache, so the answer found here still holds when that step comes.
  bool every_recording_has_item = false;
};

// Steps 3 to 6 of opening: purge soft-deleted recordings, recover the interrupted ones, clear
// the leftover work of the ready ones, and fill the snapshot cache.
//
// A saved recording's leftover work is found by its rows (journal blocks, encoding runs), one
// query for the whole library, and cleared here. Only a crash in the middle of clearing leaves
// a work folder without rows; finding those takes a lookup per recording, which a library of
// thousands would pay at every open, so they are swept once the engine runs
// (sweep_leftover_work).
std::expected<SettledLibrary, EngineError> settle_library(storage::Storage& storage) {
  auto deleted = storage::list_deleted_recordings(storage);
  if (!deleted) return std::unexpected(deleted.error());
  for (const auto& id : *deleted) {
    // A row whose id can name no folder was never made by the engine: reported, left alone.
    if (auto checked = storage::checked_path_component(id); !checked) {
      storage.damaged_rows().report("recordings", id, checked.error().message());
      continue;
    }
    if (auto purged = storage::purge_deleted_recording(storage, id); !purged) {
      return std::unexpected(purged.error());
    }
  }
  SettledLibrary settled;
  // The recovery writes no work rows, so they are read before it; the saved recordings are
  // sorted as they are read, not found in a second walk of the cache.
  auto with_rows = recordings_with_work_rows(storage);
  if (!with_rows) return std::unexpected(with_rows.error());
  std::vector<std::string> with_work;
  // Whether every recording has its item is found beside the listing, on the thread that steps
  // it, while the snapshots are read.
  std::optional<storage::StoreResult<bool>> named;
  auto recovered = storage::recover_interrupted_recordings_by_id(
      storage,
      [&](const records::RecordingSnapshot& snapshot) {
        if (snapshot.state != records::RecordingState::Ready) return;
        (with_rows->contains(snapshot.id) ? with_work : settled.saved_without_work_rows)
            .push_back(snapshot.id);
      },
      &named, &settled.unfinished);
  if (!recovered) return std::unexpected(recovered.error());
  std::sort(with_work.begin(), with_work.end());
  for (const auto& id : with_work) {
    if (auto cleared = clear_leftover_work(storage, id); !cleared) {
      return std::unexpected(cleared.error());
    }
  }
  if (named && !*named) return std::unexpected(named->error());
  settled.every_recording_has_item = named && **named;
  settled.cache = std::move(*recovered);
  return settled;
}

// How long after the open the sweep of leftover work folders waits before it starts.
constexpr auto kSweepDelay = std::chrono::seconds(2);

// Clears the work folders that saved recordings still have without rows. It runs on the
// blocking pool once the engine is open and stops early when the engine closes; what it leaves
// is found again at the next open. A failure costs only disk space, so it is not reported.
//
// It waits kSweepDelay first: it is the open's least urgent work, and a look at the folder of
// each of thousands of saved recordings (about 10,000 calls into the file system) made at once
// would take the cores that the start's first reads and first paint need.
asio::awaitable<void> sweep_leftover_work(std::shared_ptr<EngineState> state,
                                          std::vector<std::string> ids) {
  const auto start_at = Clock::now() + kSweepDelay;
  while (Clock::now() < start_at) {
    // Seen before the engine's state is looked at: the close's change ends the wait at once.
    const jobs::WorkSignal signal = state->jobs()->work_signal();
    const std::uint64_t seen = signal.version();
    if (state->is_closed()) co_return;
    auto waiting = jobs::wait_change_or_deadline(state->executor(), signal, seen, start_at);
    co_await std::move(waiting);
  }
  auto sweep = [state, ids = std::move(ids)]() {
    auto& storage = *state->storage();
    const storage::WorkFolders folders(storage);
    for (const auto& id : ids) {
      if (state->is_closed()) return;
      if (folders.has(id)) (void)clear_leftover_work(storage, id);
    }
  };
  auto swept = jobs::run_blocking(*state, std::move(sweep));
  (void)co_await std::move(swept);
}

std::string track_kind_name(records::TrackKind kind) {
  switch (kind) {
    case records::TrackKind::Microphone: return "microphone";
    case records::TrackKind::SystemAudio: return "system";
    case records::TrackKind::Mix: return "mix";
  }
  return "mix";
}

// The registry's four providers, in their order of registration.
std::vector<inference::ProviderEntry> built_in_providers(const inference::HttpServicesConfig& services,
                                                         asio::any_io_executor executor,
                                                         asio::thread_pool* blocking,
                                                         std::shared_ptr<scheduling::Scheduler> scheduler) {
  std::vector<inference::ProviderEntry> entries;
  for (const auto service : {inference::http_api::Service::opencode_go,
                             inference::http_api::Service::command_code}) {
    auto http = inference::HttpApiProvider::create(service, services, executor, blocking, scheduler);
    entries.push_back({http, http});
  }
  auto codex = inference::codex::CodexProvider::with_scheduler(executor, scheduler);
  entries.push_back({codex, codex});
  auto claude = inference::claude::ClaudeProvider::with_scheduler(executor, scheduler, {}, blocking);
  entries.push_back({claude, claude});
  return entries;
}

asio::awaitable<void> tracked(asio::awaitable<void> task, std::shared_ptr<EngineState> state) {
  struct Done {
    std::shared_ptr<EngineState> state;
    ~Done() { state->tasks().done(); }
  } done{std::move(state)};
  co_await std::move(task);
}

// The recording's analysis stopped and waited for; nothing to stop while no analysis service
// exists.
asio::awaitable<void> stop_recording_work(EngineState* engine, std::string recording_id,
                                          runtime::CancellationToken cancel) {
  auto* service = analysis::service_of(*engine);
  if (service == nullptr) co_return;
  auto stopping = service->stop_recording_work(std::move(recording_id), std::move(cancel));
  co_await std::move(stopping);
}

// The AI work queue sits above captures; what captures ask of it goes through these hooks. The
// capture service lives inside the state, so the state outlives every call of them.
void lend_ai_work_to_captures(EngineState& state) {
  EngineState* engine = &state;
  capture::AiWorkHooks hooks;
  hooks.owner_in_use = [engine](std::string_view owner) { return ai::owner_in_use(*engine, owner); };
  hooks.media_removed = [engine](std::string_view owner) {
    (void)ai::cancel_waiting_for_owner(*engine, owner);
  };
  hooks.stop_owner_work = [engine](std::string owner) {
    return ai::cancel_owner_work(*engine, std::move(owner));
  };
  hooks.stop_recording_work = [engine](std::string recording_id, runtime::CancellationToken cancel) {
    return stop_recording_work(engine, std::move(recording_id), std::move(cancel));
  };
  state.capture().set_ai_hooks(std::move(hooks));
}

// Waits for `task` until `deadline`; a task still running then is left to end by itself.
asio::awaitable<void> bounded(asio::any_io_executor executor, asio::awaitable<void> task,
                              Clock::time_point deadline) {
  runtime::Pending<bool> done;
  runtime::spawn_into(executor, [](asio::awaitable<void> inner) -> asio::awaitable<bool> {
    co_await std::move(inner);
    co_return true;
  }(std::move(task)), done, [](std::string) { return true; });
  asio::steady_timer timer(executor, deadline);
  auto waker = runtime::Waker::create();
  done.add_waker(waker);
  timer.async_wait([waker](const std::error_code&) { waker->wake(); });
  auto woken = waker->wait();
  co_await std::move(woken);
  timer.cancel();
}


// The planning service builds on the audio and manual analyses, which hand it their requests and
// show its executions: each side is given the other's calls here, at open, before any request or
// recovery can use them.
void connect_planning(const std::shared_ptr<EngineState>& state) {
  using records::AnalysisRequest;
  using records::ExecutionPlan;
  const auto planning = planning::planning_of(*state);
  planning->recording_request = [](EngineState& engine, std::string_view id,
                                   records::ArtifactContract output) {
    return analysis::recording_request(engine, id, output);
  };
  planning->manual.preview = [](EngineState& engine, const AnalysisRequest& request)
      -> std::expected<ExecutionPlan, EngineError> {
    auto planned = manual::plan_analysis(engine, request);
    if (!planned) return std::unexpected(std::move(planned.error()));
    return std::move(planned->plan);
  };
  planning->manual.submit = [](EngineState& engine, const AnalysisRequest& request) {
    return manual::admit_locked(engine, request);
  };
  planning->manual.load_work = [](EngineState& engine, std::string_view job_id)
      -> std::expected<planning::store::JobRow, EngineError> {
    auto work = manual::work_for_retry(engine, job_id);
    if (!work) return std::unexpected(std::move(work.error()));
    auto body = storage::record_text(*work);
    if (!body) return std::unexpected(std::move(body.error()));
    return planning::store::JobRow{work->job.id, work->job.owner_id, "manual", std::move(*body)};
  };
  planning->manual.check_retry = [](EngineState& engine, std::string_view job_id) {
    return manual::check_retry(engine, job_id);
  };
  planning->manual.cancel = [](EngineState& engine, std::string_view job_id) {
    return manual::request_cancel(engine, job_id);
  };
  state->manual_state().executions = [](EngineState& engine, std::string_view owner_id) {
    return planning::service::output_actions(engine, owner_id, std::nullopt);
  };
  auto* service = analysis::service_of(*state);
  if (service == nullptr) return;
  // The service lives inside the state, so the state outlives every call it keeps.
  EngineState* engine = state.get();
  std::weak_ptr<EngineState> weak = state;
  service->set_planning(analysis::PlanningCalls{
      .submit_request =
          [engine](AnalysisRequest request) {
            return planning::service::submit_request(*engine, std::move(request));
          },
      .retry_output = [weak](std::string_view plan_id, records::ArtifactContract contract)
          -> std::expected<void, EngineError> {
        auto alive = weak.lock();
        if (!alive) return std::unexpected(EngineError::Closed{});
        auto retried = planning::service::retry_output(alive, plan_id, contract);
        if (!retried) return std::unexpected(std::move(retried.error()));
        return {};
      },
      .ensure_run_plan =
          [engine](const records::TranscriptionRun& run) {
            return analysis::ensure_run_plan(*engine, run);
          },
      .admit_automatic_summary =
          [engine](std::string_view recording_id) {
            return analysis::admit_automatic_summary(*engine, recording_id);
          },
      .output_actions =
          [engine](std::string_view owner_id) {
            return planning::service::output_actions(*engine, owner_id, std::nullopt);
          },
  });
}

}  // namespace

std::expected<Engine, EngineError> Engine::open(EngineConfig config,
                                                std::shared_ptr<media::ForeignAudioCodec> audio_codec,
                                                std::shared_ptr<ForeignTranscriber> transcriber,
                                                std::shared_ptr<ForeignSummarizer> summarizer,
                                                EngineHooks hooks) {
  // An application opens the engine on a thread it has just made, beside the window's building on
  // the thread that made it.
  runtime::leave_the_makers_core();
  // 1. Before any file is touched.
  if (config.event_capacity == 0 || config.event_capacity > events::kMaxEventCapacity) {
    return std::unexpected(EngineError::InvalidInput{std::string(kInvalidEventCapacityText)});
  }
  // 2. The library. Its lock is released again by every failure below: the store is dropped.
  auto opened = storage::open(config.data_directory, config.environment, hooks.file_system);
  if (!opened) return std::unexpected(opened.error());
  auto storage = std::move(*opened);
  auto close_on_failure = [&storage](EngineError error) -> std::expected<Engine, EngineError> {
    storage::close(*storage);
    return std::unexpected(std::move(error));
  };
  // Agent helpers left running by a killed engine end before any work can be retried: a turn
  // still running there would otherwise run twice. Only under the library's lock can no record
  // belong to an engine that still runs.
  agents::end_recorded_groups(inference::process_records_directory(storage->data_dir()));
  // The recovery below may write much (a long queue's superseded jobs, the plans of the newest):
  // its log is copied into the database once, when it is over (step 17).
  if (auto held = storage::hold_checkpoints(*storage); !held) return close_on_failure(held.error());
  // 3-6.
  auto settled = settle_library(*storage);
  if (!settled) return close_on_failure(settled.error());
  // 7.
  auto runtime = runtime::Runtime::create();
  if (!runtime) return close_on_failure(EngineError::Storage{runtime.error()});
  // 8. Analysis left running by the last stop settles before any analysis work exists.
  if (auto settled = analysis::store::recover_interrupted(*storage); !settled) {
    return close_on_failure(settled.error());
  }

  auto state = std::make_shared<EngineState>();
  state->capture_ = std::make_shared<capture::CaptureService>();
  // Manual changes share one admission lock with AI admissions.
  state->ai_ = std::make_shared<ai::AIRuntime>();
  state->manual_ = std::make_shared<manual::ManualState>(state->ai_->admission());
  state->executor_ = (*runtime)->context().get_executor();
  state->blocking_pool_ = &(*runtime)->blocking_pool();
  const auto signal = storage->work_signal();
  state->capture_->work_signal = signal;
  // 9. One work signal for store writes and published events.
  state->events_ = events::EventBus(config.event_capacity, signal);
  // 10. The registry asks the scheduler for AI admission, so the scheduler (13) is made with it.
  state->scheduler_ = scheduling::Scheduler::create(signal);
  {
    std::vector<inference::ProviderEntry> entries;
    if (hooks.providers) {
      entries = hooks.providers((*runtime)->executor(), state->scheduler_,
                                (*runtime)->blocking_pool());
    } else {
      entries = built_in_providers(config.services, (*runtime)->executor(),
                                   &(*runtime)->blocking_pool(), state->scheduler_);
    }
    auto registry = inference::InferenceRuntime::create(std::move(entries));
    if (!registry) return close_on_failure(registry.error());
    state->providers_ = std::move(*registry);
  }
  jobs::JobRegistry::Runner runner = std::move(hooks.job_runner);
  if (!runner) {
    std::weak_ptr<EngineState> weak = state;
    runner = [weak](jobs::JobRequest request, jobs::JobContext context) {
      return job_runner(std::move(request), weak, std::move(context));
    };
  }
  state->jobs_ = jobs::JobRegistry::create(*state->executor_, signal, state->events_,
                                           state->scheduler_, std::move(runner));
  // 11. The very registry the store holds.
  state->media_ = storage->media_registry();
  // 12.
  state->progress_ = progress::ProgressHub::create(state->events_, asio::any_io_executor(*state->executor_));
  // 14.
  state->with_table([&](EngineTable& table) {
    table.snapshots = std::move(settled->cache);
    table.recovery_candidates.insert(settled->unfinished.begin(), settled->unfinished.end());
  });
  // 15.
  state->storage_ = std::move(storage);
  state->natives_ = std::make_shared<inference::NativeProviders>(summarizer, transcriber);
  state->plans.id = runtime::random_uuid().value_or(std::string());
  state->analysis.transcriber = std::move(transcriber);
  state->analysis.work_signal = signal;
  state->analysis.recordings = std::make_shared<analysis::AnalysisService>(*state);
  connect_planning(state);
  state->audio_codec_ = std::move(audio_codec);
  lend_ai_work_to_captures(*state);
  {
    // Stored audio work starts from the AI worker's pass, before it scans its own queue.
    std::weak_ptr<EngineState> weak = state;
    state->ai_->pumps.push_back([weak] {
      if (auto alive = weak.lock()) analysis::run_dispatch_pass(*alive);
    });
  }
  // 16.
  Engine engine(std::move(state), std::move(*runtime), config.shutdown_grace);
  // 17. Captures, manual imports, AI work and analyses recover here, in that order, each
  // subsystem in its own step; the first error drops `engine` (its drop releases the library).
  auto recovered = capture::recover_at_open(*engine.state(), settled->every_recording_has_item);
  if (!recovered) return std::unexpected(std::move(recovered.error()));
  for (auto& waiting : *recovered) ai::push_pending(engine.state()->ai(), std::move(waiting));
  if (auto manual = manual::recover(*engine.state()); !manual) {
    return std::unexpected(std::move(manual.error()));
  }
  if (auto planned = ai::recover_visual_jobs(*engine.state()); !planned) {
    return std::unexpected(std::move(planned.error()));
  }
  if (auto planned = analysis::recover_plans(*engine.state()); !planned) {
    return std::unexpected(std::move(planned.error()));
  }
  if (auto released = storage::release_checkpoints(*engine.state()->storage()); !released) {
    return std::unexpected(std::move(released.error()));
  }
  // 18. The AI worker and the capture work loop start here, holding the state weakly. Each
  // worker pass lets the manual jobs start first, on the blocking pool: the pass takes the
  // admission lock and reads the library.
  // A pass asked for while one waits to start is already served by it: the flag is cleared as
  // the pass begins, so a change made after that asks for another. It is asked for before the
  // audio pass runs, so that it need not wait for it: the two admit different source classes.
  auto& pumps = engine.state()->ai().pumps;
  pumps.insert(pumps.begin(), [weak = std::weak_ptr<EngineState>(engine.state()),
                               waiting = std::make_shared<std::atomic<bool>>(false)] {
    auto state = weak.lock();
    if (!state || waiting->exchange(true)) return;
    asio::post(state->blocking_pool(), [weak, waiting] {
      waiting->store(false);
      if (auto alive = weak.lock()) manual::dispatch(*alive);
    });
  });
  if (auto* running = engine.runtime()) capture::spawn_capture_task(engine.state(), running->executor());
  engine.spawn_tracked(ai::worker(engine.state()));
  if (!settled->saved_without_work_rows.empty()) {
    engine.spawn_tracked(
        sweep_leftover_work(engine.state(), std::move(settled->saved_without_work_rows)));
  }
  engine.opened_ = true;
  return engine;
}

Engine::Engine(std::shared_ptr<EngineState> state, std::unique_ptr<runtime::Runtime> runtime,
               std::chrono::milliseconds grace)
    : state_(std::move(state)),
      slot_(std::make_unique<RuntimeSlot>()),
      lifecycle_(std::make_unique<std::mutex>()),
      grace_(grace) {
  slot_->runtime = std::move(runtime);
}

runtime::Runtime* Engine::runtime() {
  std::lock_guard lock(slot_->mutex);
  return slot_->runtime.get();
}

bool Engine::spawn_tracked(asio::awaitable<void> task) {
  std::lock_guard lock(slot_->mutex);
  if (!slot_->runtime) return false;
  state_->tasks().add();
  runtime::spawn_detached(slot_->runtime->executor(), tracked(std::move(task), state_));
  return true;
}

void Engine::shutdown() {
  if (!slot_) return;  // moved from
  // 1.
  std::lock_guard lifecycle(*lifecycle_);
  // 2.
  runtime::Runtime* runtime = nullptr;
  {
    std::lock_guard lock(slot_->mutex);
    runtime = slot_->runtime.get();
  }
  if (runtime == nullptr) return;
  auto& state = *state_;
  // 3. Table first, then the registry's lock inside close().
  state.with_table([&](EngineTable& table) {
    state.mark_closed(table);
    state.jobs()->close();
  });
  // 4-14 wait for running work. A waiting step whose work never ends would keep the engine from
  // closing for ever, so each wait is bounded by the grace period; what is still running after
  // it is cancelled, given the grace period once more, and then dropped with the runtime.
  const bool can_wait = !runtime->on_worker_thread();
  auto waits = [](std::shared_ptr<EngineState> state,
                  std::chrono::milliseconds grace) -> asio::awaitable<void> {
    // 4. Progress.
    state->progress()->shutdown();
    {
      auto flushed = state->progress()->flusher_stopped();
      co_await std::move(flushed);
    }
    // 5. AI work: nothing starts any more, queued work is stored, running work is cancelled and
    // waited for within the grace; the worker ends.
    {
      auto stopping = jobs::run_blocking(*state, [state] { return ai::shutdown(*state); });
      auto running = co_await std::move(stopping);
      auto stopped = ai::wait_stopped(state->executor(), running.value_or(std::vector<std::shared_ptr<ai::RunControl>>{}),
                                      state->ai().worker_stopped.subscribe(), Clock::now() + grace);
      co_await std::move(stopped);
    }
    // 6. Manual work: imports and analysis jobs are cancelled and waited for within the grace;
    // the analysis jobs settle Interrupted, as the AI work is closing.
    {
      auto settled = manual::wait_settled(state->manual_state().cancel_all());
      auto stopped = bounded(state->executor(), std::move(settled), Clock::now() + grace);
      co_await std::move(stopped);
    }
    // 7. Captures.
    {
      auto captures = capture::shutdown_captures(state, Clock::now() + grace);
      co_await std::move(captures);
    }
    // 8. Audio analysis: its jobs are asked to stop as at shutdown, its live inputs end.
    if (auto* analysis = analysis::service_of(*state)) analysis->shutdown();
    // 9. Recording inputs: closed, so their queues end after what they hold and their jobs
    // drain and settle; the jobs' wait below is also the wait for each input's consumer.
    close_active_inputs(*state, false);
    // 10. Jobs.
    auto drained = state->jobs()->wait_drained({}, Clock::now() + grace);
    if (!co_await std::move(drained)) {
      state->jobs()->cancel_all();
      auto cancelled = state->jobs()->wait_drained({}, Clock::now() + grace);
      co_await std::move(cancelled);
    }
    // What the stopped analysis jobs left unsettled settles now, not at the next open.
    (void)analysis::store::recover_interrupted(*state->storage());
    // 11. Providers: their requests and sessions end, and none starts again; one that never
    // ends is left behind after the grace.
    {
      auto providers = bounded(state->executor(), state->providers().shutdown(), Clock::now() + grace);
      co_await std::move(providers);
    }
    // 12. Scheduler.
    state->scheduler()->shutdown();
    // 13. Events.
    state->events().shutdown();
    // 14. Background tasks.
    auto idle = state->tasks().wait_idle(state->executor(), Clock::now() + grace);
    co_await std::move(idle);
  };
  if (can_wait) {
    runtime->block_on(waits(state_, grace_));
  } else {
    (void)ai::shutdown(state);
    state.capture().close();
    state.progress()->shutdown();
    close_active_inputs(state, false);
    state.scheduler()->shutdown();
    state.events().shutdown();
  }
  // 15. The runtime is dropped on a thread of its own; a worker stuck in a blocking step would
  // hold that thread, so its report is awaited for the grace period at most.
  std::unique_ptr<runtime::Runtime> taken;
  {
    std::lock_guard lock(slot_->mutex);
    taken = std::move(slot_->runtime);
  }
  auto report = std::make_shared<std::promise<void>>();
  auto reported = report->get_future();
  try {
    std::thread([owned = std::move(taken), report]() mutable {
      owned.reset();
      report->set_value();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the join happens here, when `taken` goes.
    taken.reset();
    report->set_value();
  }
  if (can_wait) reported.wait_for(grace_);
  // 16.
  storage::close(*state.storage());
  planning::forget_planning(state);
  // 17. The lifecycle lock goes with this scope.
}

void Engine::drop() {
  if (!slot_) return;
  // 1.
  state_->progress()->shutdown();
  // 2.
  close_active_inputs(*state_, true);
  // 3.
  state_->events().shutdown();
  // 4.
  storage::close(*state_->storage());
  // 5.
  std::unique_ptr<runtime::Runtime> taken;
  {
    std::lock_guard lock(slot_->mutex);
    taken = std::move(slot_->runtime);
  }
  runtime::Runtime::drop_in_background(std::move(taken));
}

Engine::~Engine() {
  // On one of its own workers a shutdown could wait for nothing, and its join would wait for
  // the very thread it runs on.
  if (opened_ && slot_) {
    runtime::Runtime* running = runtime();
    if (running != nullptr && !running->on_worker_thread()) shutdown();
  }
  drop();
}

std::vector<records::RecordingSnapshot> Engine::recordings() {
  return read_listed_recordings(*state_,
                                [](std::span<const records::RecordingSnapshot* const> listed) {
                                  std::vector<records::RecordingSnapshot> copies;
                                  copies.reserve(listed.size());
                                  for (const records::RecordingSnapshot* snapshot : listed)
                                    copies.push_back(*snapshot);
                                  return copies;
                                });
}

std::expected<records::RecordingSnapshot, EngineError> Engine::recording(std::string_view id) {
  return active_recording(*state_, id);
}

void Engine::cache_snapshot(const records::RecordingSnapshot& snapshot) {
  engine::cache_snapshot(*state_, snapshot);
}

std::expected<media::MediaLease, EngineError> Engine::acquire_media(std::string_view recording_id,
                                                                    records::TrackKind kind) {
  auto& storage = *state_->storage();
  // 1. Held to the end: a lease and a removal of this recording's media never interleave.
  auto owner_lock = state_->media()->owner_lock(recording_id);
  std::lock_guard held(*owner_lock);
  // 2.
  if (state_->is_closed()) return std::unexpected(EngineError::Closed{});
  // 3.
  auto retention = stored_item_retention(storage, recording_id);
  if (!retention) return std::unexpected(retention.error());
  if (media_going(*retention)) {
    return std::unexpected(EngineError::InvalidState{std::string(kRecordingDiscardedText)});
  }
  // 4.
  auto recording = storage::load_recording(storage, recording_id);
  if (!recording) return std::unexpected(recording.error());
  // 5.
  for (const auto& track : recording->tracks) {
    if (track.kind == kind) {
      return state_->media()->acquire_lease(
          recording_id, storage::media_path_in_library(storage, track.path).string());
    }
  }
  // 6.
  return std::unexpected(EngineError::NotFound{track_kind_name(kind)});
}

std::expected<media::MediaLeaseGuard, EngineError> Engine::lease_track(
    std::string_view recording_id, records::TrackKind kind) {
  auto lease = acquire_media(recording_id, kind);
  if (!lease) return std::unexpected(lease.error());
  return media::MediaLeaseGuard(std::move(*lease), state_->media());
}

void Engine::release_media(std::string_view lease_id) { state_->media()->release_lease(lease_id); }

events::EventSubscription Engine::subscribe() { return state_->events().subscribe(); }

std::vector<storage::DamagedRow> Engine::damaged_rows() {
  return state_->storage()->damaged_rows().list();
}

std::expected<std::string, EngineError> Engine::job_activity() {
  // The view names only the owners of the jobs it shows: the library's other owners, thousands
  // in a large library, are not read at every change of the jobs.
  auto jobs = state_->jobs()->snapshot();
  std::set<std::string> shown;
  for (const auto& job : jobs) shown.insert(job.owner);
  auto index = activity::list_shown_activity(*state_->storage(), shown);
  if (!index) return std::unexpected(index.error());
  const auto& scheduler = state_->scheduler();
  activity::AdmissionLabel admission = [&scheduler](std::string_view id) {
    return scheduling::admission_code(scheduler->state_of(id));
  };
  auto overview =
      activity::build_job_activity(*index, std::move(jobs), admission, scheduler->snapshot());
  return records::write_json(overview);
}

// ---- live recordings ---------------------------------------------------------------------------

std::expected<records::RecordingSnapshot, EngineError> Engine::create_recording(std::string title) {
  return engine::create_recording(state_, std::move(title));
}

std::expected<bool, EngineError> Engine::push_audio(domain::AudioChunk chunk) {
  return engine::push_audio(*state_, std::move(chunk));
}

std::expected<bool, EngineError> Engine::try_push_audio(domain::AudioChunk chunk) {
  return engine::push_audio(*state_, std::move(chunk), std::chrono::milliseconds(0));
}

std::expected<void, EngineError> Engine::set_source(std::string_view recording_id,
                                                    records::SourceState state,
                                                    std::uint64_t at_ns) {
  return engine::set_source(*state_, recording_id, std::move(state), at_ns);
}

std::expected<void, EngineError> Engine::advance_clock(std::string_view recording_id,
                                                       std::uint64_t elapsed_ns) {
  return engine::advance_clock(*state_, recording_id, elapsed_ns);
}

std::expected<void, EngineError> Engine::try_advance_clock(std::string_view recording_id,
                                                           std::uint64_t elapsed_ns) {
  return engine::advance_clock(*state_, recording_id, elapsed_ns, std::chrono::milliseconds(0));
}

std::expected<records::RecordingSnapshot, EngineError> Engine::finish_input(
    std::string_view recording_id, std::uint64_t end_ns) {
  return wait_on_engine(*this, engine::finish_input(state_, std::string(recording_id), end_ns));
}

std::expected<void, EngineError> Engine::interrupt_recording(std::string_view recording_id,
                                                             std::string reason) {
  return engine::interrupt_recording(*state_, recording_id, std::move(reason));
}

std::expected<records::RecordingSnapshot, EngineError> Engine::save_recording(
    std::string_view recording_id) {
  return wait_on_engine(*this, engine::save_recording(state_, std::string(recording_id)));
}

std::expected<records::RecordingSnapshot, EngineError> Engine::retry_save(
    std::string_view recording_id) {
  return save_recording(recording_id);
}

std::expected<void, EngineError> Engine::recover_pending() {
  return wait_on_engine(*this, engine::recover_pending(state_));
}

std::expected<void, EngineError> Engine::delete_recording(std::string_view recording_id) {
  if (state_->is_closed()) return std::unexpected(EngineError::Closed{});
  // The recording's analysis is stopped first, so no late result of it is written.
  auto* analysis = analysis::service_of(*state_);
  if (analysis != nullptr) analysis->stop_recording_handles(std::string(recording_id));
  auto deleted = engine::delete_recording(*state_, recording_id);
  if (deleted && analysis != nullptr) {
    spawn_tracked(analysis->stop_recording_work(std::string(recording_id)));
  }
  return deleted;
}

// ---- audio analysis -----------------------------------------------------------------------------

std::expected<analysis::AnalysisSnapshot, EngineError> Engine::analysis(
    std::string_view recording_id) {
  if (state_->is_closed()) return std::unexpected(EngineError::Closed{});
  return analysis::snapshot(*state_, recording_id);
}

std::expected<records::AnalysisSettings, EngineError> Engine::analysis_defaults() {
  return analysis::defaults(*state_);
}

std::expected<void, EngineError> Engine::set_analysis_settings(
    std::optional<std::string_view> recording_id, records::AnalysisSettings settings) {
  return analysis::set_settings(*state_, recording_id, std::move(settings));
}

std::expected<analysis::TranscriptPage, EngineError> Engine::transcript_page(
    std::string_view run_id, std::uint64_t offset, std::uint64_t limit) {
  auto* service = analysis::service_of(*state_);
  if (service == nullptr) return analysis::store::transcript_page(*state_->storage(), run_id, offset, limit);
  return service->transcript_page(run_id, offset, limit);
}

std::expected<std::vector<records::SummaryTemplate>, EngineError> Engine::templates() {
  return analysis::store::templates(*state_->storage());
}

std::expected<records::SummaryTemplate, EngineError> Engine::save_template(
    std::optional<std::string_view> id, std::string_view name, std::string_view body) {
  auto saved = analysis::store::save_template(*state_->storage(), id, name, body);
  if (saved) state_->events().publish(events::EventKind::kAnalysis);
  return saved;
}

std::expected<void, EngineError> Engine::delete_template(std::string_view id) {
  auto& storage = *state_->storage();
  auto rewritten = analysis::store::delete_template(storage, id);
  if (!rewritten) return std::unexpected(std::move(rewritten.error()));
  // Each owner whose settings chose the template is announced by name, so a window reads that
  // owner again rather than the whole library.
  std::vector<std::string> owners;
  for (auto& key : *rewritten) {
    if (key != analysis::store::kDefaultsSettingsKey) owners.push_back(std::move(key));
  }
  auto items = capture::store::items(storage);
  if (!items) return std::unexpected(std::move(items.error()));
  for (const auto& item : *items) {
    if (item.settings.template_id != id) continue;
    auto reset = capture::store::update_item(storage, item.id, capture::edits::reset_template());
    if (!reset) return std::unexpected(std::move(reset.error()));
    owners.push_back(item.id);
  }
  // A recording's own capture item shares its id: one announcement each.
  std::sort(owners.begin(), owners.end());
  owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
  for (const auto& owner : owners) state_->events().publish(events::EventKind::kAnalysis, owner);
  state_->events().publish(events::EventKind::kAnalysis);
  return {};
}

// Manual jobs, then visual jobs, each by their own rules; any other id is an audio analysis job.
// The AI calls below refuse at once when closed, before they take a lock: under the admission
// lock they refuse as well, but callers repeating them would hold that lock against the
// shutdown, which needs it to close the AI work.
std::expected<records::AIJob, EngineError> Engine::retry_ai_job(std::string_view job_id) {
  if (state_->is_closed()) return std::unexpected(EngineError::Closed{});
  if (manual::is_manual_job(*state_, job_id)) {
    std::lock_guard admission(state_->manual_state().admission());
    return manual::retry_job(*state_, job_id);
  }
  if (capture::store::visual_job(*state_->storage(), job_id)) return retry_visual_job(job_id);
  return analysis::retry_job(*state_, job_id);
}

std::expected<void, EngineError> Engine::request_cancel_ai_job(std::string_view job_id) {
  if (state_->is_closed()) return std::unexpected(EngineError::Closed{});
  if (manual::is_manual_job(*state_, job_id)) {
    std::lock_guard admission(state_->manual_state().admission());
    return manual::request_cancel(*state_, job_id);
  }
  if (capture::store::visual_job(*state_->storage(), job_id)) return request_cancel_visual(job_id);
  return analysis::request_cancel(state_, job_id);
}

std::expected<records::ScreenSnapshot, EngineError> Engine::screen_snapshot(
    std::string_view item_id) {
  return analysis::screen_snapshot(*state_, item_id);
}

std::expected<records::SummaryJob, EngineError> Engine::summarize(
    std::string_view recording_id, std::optional<std::string_view> template_id, bool retry) {
  if (state_->is_closed()) return std::unexpected(EngineError::Closed{});
  return analysis::summarize(*state_, recording_id, template_id, retry);
}

std::expected<records::TranscriptionRun, EngineError> Engine::transcribe(
    std::string_view recording_id, bool retry) {
  if (state_->is_closed()) return std::unexpected(EngineError::Closed{});
  return analysis::transcribe(*state_, recording_id, retry);
}

// ---- analysis plans ------------------------------------------------------------------------------

std::expected<records::AnalysisPlanSnapshot, EngineError> Engine::preview_analysis(
    records::AnalysisRequest request) {
  return planning::service::preview_analysis(*state_, std::move(request));
}

std::expected<records::AnalysisPlanSnapshot, EngineError> Engine::submit_analysis(
    records::AnalysisRequest request) {
  if (state_->is_closed()) return std::unexpected(EngineError::Closed{});
  return planning::service::submit_analysis(*state_, std::move(request));
}

std::expected<records::AnalysisPlanSnapshot, EngineError> Engine::analysis_plan_snapshot(
    std::string_view plan_id) {
  return planning::service::analysis_plan_snapshot(*state_, plan_id);
}

std::expected<std::optional<records::AnalysisPlanSnapshot>, EngineError>
Engine::latest_analysis_plan(std::string_view owner_id) {
  if (state_->is_closed()) return std::unexpected(EngineError::Closed{});
  return planning::service::latest_analysis_plan(*state_, owner_id);
}

std::expected<std::vector<records::AnalysisPlanSnapshot>, EngineError> Engine::analysis_plans(
    std::string_view owner_id) {
  return planning::service::analysis_plans(*state_, owner_id);
}

std::expected<records::AnalysisPlanSnapshot, EngineError> Engine::retry_plan_output(
    std::string_view plan_id, records::ArtifactContract contract) {
  if (state_->is_closed()) return std::unexpected(EngineError::Closed{});
  return planning::service::retry_plan_output(state_, plan_id, contract);
}

std::expected<void, EngineError> Engine::cancel_plan_output(std::string_view plan_id,
                                                            records::ArtifactContract contract) {
  if (state_->is_closed()) return std::unexpected(EngineError::Closed{});
  return planning::service::cancel_plan_output(state_, plan_id, contract);
}

std::expected<std::vector<records::AnalysisExecutionSnapshot>, EngineError>
Engine::execute_analysis_action(records::AnalysisActionRequest request) {
  return planning::service::execute_analysis_action(state_, request);
}

std::expected<std::optional<std::string>, EngineError> Engine::analysis_conditions(
    std::string_view owner_id, std::string_view artifact_id) {
  return planning::service::analysis_conditions(*state_, owner_id, artifact_id);
}

std::expected<std::optional<records::AnalysisPlanSnapshot>, EngineError>
Engine::submit_screen_frame(records::ScreenFrame frame) {
  return planning::service::submit_screen_frame(*state_, frame);
}

std::expected<records::AnalysisPlanSnapshot, EngineError> Engine::analyze_current_screen(
    records::ScreenFrame frame, records::ScreenSettings settings) {
  return planning::service::analyze_current_screen(state_, frame, std::move(settings));
}

std::expected<records::AnalysisPlanSnapshot, EngineError>
Engine::analyze_current_screen_with_context(records::ScreenFrame frame,
                                            records::ScreenSettings settings,
                                            records::TranslationContext context) {
  return planning::service::analyze_current_screen(state_, frame, std::move(settings),
                                                   std::move(context));
}

std::expected<records::AIJob, EngineError> Engine::submit_visual_job(
    records::VisualJobRequest request) {
  return planning::service::submit_visual_job(state_, request);
}

// ---- screen captures ----------------------------------------------------------------------------

std::expected<records::CaptureItem, EngineError> Engine::start_screen(
    records::ScreenStart request) {
  auto id = capture::new_capture_id();
  if (!id) return std::unexpected(std::move(id.error()));
  auto outcome = state_->jobs()->submit_blocking(
      jobs::request::ScreenCapture{std::move(*id), std::move(request)});
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  auto* item = jobs::output_if<records::CaptureItem>(*outcome);
  if (item == nullptr) return std::unexpected(EngineError::Closed{});
  return std::move(*item);
}

std::expected<void, EngineError> Engine::checkpoint_screen(std::string_view item_id,
                                                           std::uint64_t duration_ns) {
  if (auto id = storage::checked_path_component(item_id); !id) {
    return std::unexpected(std::move(id.error()));
  }
  auto outcome = state_->jobs()->submit_blocking(
      jobs::request::ScreenCheckpoint{std::string(item_id), duration_ns});
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return {};
}

std::expected<void, EngineError> Engine::store_screen_image(std::string_view item_id,
                                                            std::vector<std::uint8_t> png) {
  // The reply is awaited, so a screenshot that could not be stored is never reported stored.
  if (state_->jobs()->executor().running_in_this_thread()) {
    return std::unexpected(EngineError::InvalidState{std::string(jobs::kBlockingOnRuntimeText)});
  }
  auto reply = capture::store_screen_image(*state_, item_id, std::move(png));
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto outcome = reply->blocking_recv();
  if (!outcome) return std::unexpected(EngineError::Closed{});
  if (!*outcome) return std::unexpected(std::move(outcome->error()));
  return {};
}

std::expected<records::CaptureItem, EngineError> Engine::change_screen_target(
    std::string_view item_id, records::ScreenTarget target) {
  return capture::change_screen_target(*state_, item_id, std::move(target));
}

std::expected<void, EngineError> Engine::update_screen_settings(std::string_view item_id,
                                                                records::ScreenSettings settings) {
  return capture::update_screen_settings(*state_, item_id, std::move(settings));
}

std::expected<records::SaveBehavior, EngineError> Engine::save_behavior() {
  return capture::store::save_behavior(*state_->storage());
}

std::expected<void, EngineError> Engine::set_save_behavior(records::SaveBehavior behavior) {
  return capture::set_save_behavior(*state_, behavior);
}

std::expected<media::MediaLease, EngineError> Engine::acquire_capture_media(
    std::string_view item_id, bool video) {
  return capture::acquire_capture_media(*state_, item_id, video);
}

std::expected<records::RecordingSnapshot, EngineError> Engine::create_capture_recording(
    std::string title, std::optional<std::string> parent_id) {
  std::optional<std::string_view> parent;
  if (parent_id) parent = *parent_id;
  return capture::create_capture_recording(state_, std::move(title), parent);
}

std::expected<void, EngineError> Engine::install_visual_providers(
    std::shared_ptr<media::ForeignVideoCodec> video_codec) {
  return capture::install_visual_providers(*state_, std::move(video_codec));
}

std::expected<void, EngineError> Engine::install_visual_providers(
    std::shared_ptr<ForeignTextRecognizer> recognizer, std::shared_ptr<ForeignTranslator> translator,
    std::shared_ptr<media::ForeignVideoCodec> video_codec) {
  if (auto installed = capture::install_visual_providers(*state_, std::move(video_codec));
      !installed) {
    return installed;
  }
  state_->natives().set_visual(std::move(recognizer), std::move(translator));
  return {};
}

// ---- AI work ------------------------------------------------------------------------------------

std::expected<records::AIOverview, EngineError> Engine::ai_overview() {
  return ai::ai_overview(*state_);
}

std::expected<records::AIOverview, EngineError> Engine::ai_overview_of(std::string_view owner_id) {
  return ai::ai_overview_of(*state_, owner_id);
}

std::expected<void, EngineError> Engine::set_ai_capabilities(
    std::vector<records::AICapability> capabilities) {
  return ai::set_ai_capabilities(*state_, std::move(capabilities));
}

std::expected<records::AIJob, EngineError> Engine::retry_visual_job(std::string_view job_id) {
  if (state_->is_closed()) return std::unexpected(EngineError::Closed{});
  return ai::retry_visual_job(*state_, job_id);
}

std::expected<void, EngineError> Engine::request_cancel_visual(std::string_view job_id) {
  if (state_->is_closed()) return std::unexpected(EngineError::Closed{});
  return ai::request_cancel_visual(*state_, job_id);
}

void Engine::close_current_screen_input(std::string_view owner_id) {
  ai::close_current_screen_input(*state_, owner_id);
}

std::expected<void, EngineError> Engine::install_model_image_provider(
    std::shared_ptr<ForeignModelImageProvider> provider) {
  return ai::install_model_image_provider(*state_, std::move(provider));
}

std::expected<std::vector<records::InferenceTarget>, EngineError> Engine::inference_targets() {
  return inference::inference_targets({state_->providers(), state_->natives()});
}

// ---- finishing, saving and removing captures ----------------------------------------------------

std::expected<records::CaptureItem, EngineError> Engine::finish_screen(
    std::string_view item_id, std::uint64_t duration_ns, std::optional<std::string> error) {
  return wait_on_engine(
      *this, capture::finish_screen(state_, std::string(item_id), duration_ns, std::move(error)));
}

std::expected<records::CaptureItem, EngineError> Engine::retry_screen_save(std::string_view item_id) {
  return wait_on_engine(*this, capture::retry_screen_save(state_, std::string(item_id)));
}

std::expected<void, EngineError> Engine::recover_captures() {
  return wait_on_engine(*this, capture::recover_captures(state_));
}

std::expected<void, EngineError> Engine::discard_capture(std::string_view item_id) {
  return wait_on_engine(*this, capture::discard_capture(state_, std::string(item_id)));
}

std::expected<void, EngineError> Engine::resolve_retention(std::string_view item_id, bool save,
                                                           bool remember) {
  return wait_on_engine(
      *this, capture::resolve_retention(state_, std::string(item_id), save, remember));
}

std::expected<void, EngineError> Engine::resolve_media_retention(std::string_view item_id,
                                                                 bool save, bool remember) {
  return capture::resolve_media_retention(*state_, item_id, save, remember);
}

// ---- providers ---------------------------------------------------------------------------------

std::expected<std::string, EngineError> Engine::provider_snapshot(std::string_view provider_id) {
  return inference::operations::provider_snapshot(*state_, provider_id);
}

std::string Engine::provider_snapshots() { return inference::operations::provider_snapshots(*state_); }

std::expected<void, EngineError> Engine::configure_provider(std::string_view provider_id,
                                                            std::string_view executable) {
  // An agent's executable is what the engine will run: another user able to change it would
  // choose what runs. The HTTP services take none and refuse on their own.
  if (!inference::operations::uses_api_key(*state_, provider_id)) {
    auto checked = check_agent_executable(executable);
    if (!checked) return std::unexpected(std::move(checked.error()));
    return inference::operations::configure_provider(*state_, provider_id, *checked);
  }
  return inference::operations::configure_provider(*state_, provider_id, executable);
}

std::expected<void, EngineError> Engine::configure_codex(std::string_view executable) {
  return engine::configure_codex(
      [this](std::string_view id, std::string_view path) { return configure_provider(id, path); },
      executable);
}

std::expected<void, EngineError> Engine::configure_api_key_credentials(
    inference::operations::ApiKeyProvider provider,
    std::shared_ptr<inference::ApiKeyCredentialStore> store) {
  return inference::operations::configure_api_key_credentials(*state_, provider, std::move(store));
}

std::expected<void, EngineError> Engine::set_provider_api_key(
    inference::operations::ApiKeyProvider provider, std::optional<std::string> key) {
  return wait_on_engine(*this, inference::operations::replace_api_key(state_, provider, std::move(key)));
}

std::expected<std::string, EngineError> Engine::begin_provider_login(std::string_view provider_id) {
  return wait_on_engine(*this,
                        inference::operations::begin_provider_login(state_, std::string(provider_id)));
}

std::expected<void, EngineError> Engine::cancel_provider_login(std::string_view provider_id,
                                                               std::string_view login_id) {
  return wait_on_engine(*this, inference::operations::cancel_provider_login(
                                   state_, std::string(provider_id), std::string(login_id)));
}

std::expected<void, EngineError> Engine::logout_provider(std::string_view provider_id) {
  return wait_on_engine(*this, inference::operations::logout_provider(state_, std::string(provider_id)));
}

std::expected<std::string, EngineError> Engine::refresh_provider(std::string_view provider_id) {
  return wait_on_engine(*this,
                        inference::operations::refresh_provider(state_, std::string(provider_id)));
}

// ---- manual inputs and translation styles ---------------------------------------------------------

std::expected<records::ManualInput, EngineError> Engine::create_manual_input() {
  return wait_on_engine(*this, manual::create_input(state_));
}

std::expected<records::ManualInput, EngineError> Engine::update_manual_input(
    std::string_view input_id, records::ManualInputUpdate update) {
  return wait_on_engine(*this,
                        manual::update_input(state_, std::string(input_id), std::move(update)));
}

std::expected<std::vector<records::ManualInput>, EngineError> Engine::manual_inputs() {
  return manual::list_inputs(*state_);
}

std::expected<records::ManualSnapshot, EngineError> Engine::manual_snapshot(
    std::string_view input_id) {
  return wait_on_engine(*this, manual::input_snapshot(state_, std::string(input_id)));
}

std::expected<void, EngineError> Engine::delete_manual_input(std::string_view input_id) {
  return wait_on_engine(*this, manual::delete_input(state_, std::string(input_id)));
}

std::expected<records::ManualAttachment, EngineError> Engine::import_manual_file(
    std::string_view input_id, std::string name, records::ManualFileKind kind,
    std::string source_path) {
  return wait_on_engine(*this, manual::import_file(state_, std::string(input_id), std::move(name),
                                                   kind, std::move(source_path)));
}

void Engine::cancel_manual_imports(std::string_view input_id) {
  manual::cancel_imports(*state_, input_id);
}

std::expected<void, EngineError> Engine::resolve_manual_retention(std::string_view input_id,
                                                                  std::string_view attachment_id,
                                                                  bool save, bool remember) {
  return wait_on_engine(*this, manual::resolve_retention(state_, std::string(input_id),
                                                         std::string(attachment_id), save,
                                                         remember));
}

std::expected<void, EngineError> Engine::install_manual_document_provider(
    std::shared_ptr<ForeignManualDocumentProvider> provider) {
  return manual::install_provider(*state_, std::move(provider));
}

std::expected<std::vector<records::TranslationStyle>, EngineError> Engine::translation_styles() {
  return translation::store::list_styles(*state_->storage());
}

std::expected<records::TranslationStyle, EngineError> Engine::save_translation_style(
    std::optional<std::string> style_id, std::string_view name, std::string_view body) {
  // Refused once the engine closes, as every other change is: a caller saving in a loop would
  // otherwise hold the library's connection against the shutdown's own writes for seconds.
  if (state_->is_closed()) return std::unexpected(EngineError::Closed{});
  auto saved = translation::store::save_style(*state_->storage(), style_id, name, body);
  if (saved) state_->events().publish(events::EventKind::kAnalysis);
  return saved;
}

std::expected<void, EngineError> Engine::delete_translation_style(std::string_view style_id) {
  if (state_->is_closed()) return std::unexpected(EngineError::Closed{});
  auto deleted = translation::store::delete_style(*state_->storage(), style_id);
  if (deleted) state_->events().publish(events::EventKind::kAnalysis);
  return deleted;
}

// ---- job runner ---------------------------------------------------------------------------------

asio::awaitable<jobs::JobResult> job_runner(jobs::JobRequest request,
                                            std::weak_ptr<EngineState> engine,
                                            jobs::JobContext context) {
  auto state = engine.lock();
  if (!state) co_return std::unexpected(EngineError::Closed{});
  // The dispatch stored a manual job Running when it admitted it, and only its body settles it
  // (Interrupted when the engine is closing): refused here, the library would keep it Running.
  if (auto* work = std::get_if<jobs::request::ManualWork>(&request)) {
    auto job = manual::manual_work_job(state, std::move(*work), std::move(context));
    co_return co_await std::move(job);
  }
  // So did the AI worker's pass with a visual job, and it entered the job's control for the
  // shutdown to wait on: a pass that admitted it just before a quit closed the engine would
  // otherwise leave it Running and hold the quit for the whole grace period.
  if (auto* visual = std::get_if<jobs::request::VisualWork>(&request)) {
    auto job = ai::visual_work_job(state, std::move(*visual), std::move(context));
    co_return co_await std::move(job);
  }
  if (state->is_closed()) co_return std::unexpected(EngineError::Closed{});
  if (auto* start = std::get_if<jobs::request::ScreenCapture>(&request)) {
    auto body = capture::start_screen_capture(state, std::move(*start), std::move(context));
    co_return co_await std::move(body);
  }
  if (auto* checkpoint = std::get_if<jobs::request::ScreenCheckpoint>(&request)) {
    auto body =
        capture::checkpoint_screen_capture(state, std::move(*checkpoint), std::move(context));
    co_return co_await std::move(body);
  }
  if (auto* image = std::get_if<jobs::request::SaveImage>(&request)) {
    auto body = capture::save_screen_image(state, std::move(*image));
    co_return co_await std::move(body);
  }
  // Each procedure joins this dispatch with the subsystem that owns it.
  if (auto* live = std::get_if<jobs::request::LiveTranscription>(&request)) {
    auto job = analysis::live_transcription_job(std::move(*live), state, std::move(context));
    co_return co_await std::move(job);
  }
  if (auto* summary = std::get_if<jobs::request::Summary>(&request)) {
    auto job = analysis::summary_job(std::move(*summary), state, std::move(context));
    co_return co_await std::move(job);
  }
  if (auto* transcription = std::get_if<jobs::request::Transcription>(&request)) {
    auto job = analysis::transcription_job(std::move(*transcription), state, std::move(context));
    co_return co_await std::move(job);
  }
  if (auto* capture = std::get_if<jobs::request::AudioCapture>(&request)) {
    auto job = encoding::audio_capture_job(std::move(*capture), state, std::move(context));
    co_return co_await std::move(job);
  }
  if (auto* recover = std::get_if<jobs::request::RecoverAudio>(&request)) {
    auto job = encoding::recover_audio_job(std::move(*recover), state, std::move(context));
    co_return co_await std::move(job);
  }
  // Capture finish, save, removal and purge.
  if (auto* finish = std::get_if<jobs::request::AssembleVideo>(&request)) {
    auto job = capture::assemble_video_job(state, std::move(*finish), std::move(context));
    co_return co_await std::move(job);
  }
  if (auto* save = std::get_if<jobs::request::RecoverVideo>(&request)) {
    auto job = capture::recover_video_job(state, std::move(*save), std::move(context));
    co_return co_await std::move(job);
  }
  if (auto* removal = std::get_if<jobs::request::RemoveCaptureMedia>(&request)) {
    auto job = capture::remove_capture_media_job(state, std::move(*removal),
                                                         std::move(context));
    co_return co_await std::move(job);
  }
  if (auto* purge = std::get_if<jobs::request::RemoveCaptureHistory>(&request)) {
    auto job = capture::remove_capture_history_job(state, std::move(*purge),
                                                           std::move(context));
    co_return co_await std::move(job);
  }
  if (auto* purge = std::get_if<jobs::request::RemoveRecordingHistory>(&request)) {
    auto job = capture::remove_recording_history_job(state, std::move(*purge),
                                                             std::move(context));
    co_return co_await std::move(job);
  }
  if (auto* prune = std::get_if<jobs::request::PruneVideoWork>(&request)) {
    auto job = capture::prune_video_work_job(state, std::move(*prune), std::move(context));
    co_return co_await std::move(job);
  }
  if (auto* import = std::get_if<jobs::request::ImportDocument>(&request)) {
    auto job = manual::import_document_job(state, std::move(*import), std::move(context));
    co_return co_await std::move(job);
  }
  if (auto* removal = std::get_if<jobs::request::RemoveManualMedia>(&request)) {
    auto job = manual::remove_manual_media_job(state, std::move(*removal), std::move(context));
    co_return co_await std::move(job);
  }
  co_return std::unexpected(EngineError::InvalidState{
      std::string(kNoJobBodyText) + std::string(jobs::job_kind_name(jobs::request_kind(request)))});
}

}  // namespace pellix::engine
