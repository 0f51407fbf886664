#include "engine/engine.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <future>
#include <thread>
#include <utility>

#include "agents/agent_launch.h"
#include "agents/claude_provider.h"
#include "agents/codex_provider.h"
#include "agents/process_records.h"
#include "ai/ai_queue.h"
#include "ai/ai_runtime.h"
#include "ai/ai_worker.h"
#include "ai/visual_planning.h"
#include "analysis/analysis_ops.h"
#include "analysis/analysis_service.h"
#include "analysis/plan_recovery.h"
#include "capture/capture_recovery.h"
#include "capture/capture_service.h"
#include "capture/capture_task.h"
#include "engine/library_settling.h"
#include "inference/native_providers.h"
#include "jobs/run_blocking.h"
#include "manual/manual_analysis.h"
#include "manual/manual_service.h"
#include "manual/manual_state.h"
#include "planning/audio_plans.h"
#include "planning/plan_actions.h"
#include "planning/plan_outputs.h"
#include "planning/plan_submission.h"
#include "planning/planning_state.h"
#include "recording/recording_ops.h"
#include "runtime/core_placement.h"
#include "runtime/pending.h"
#include "runtime/uuid.h"
#include "storage/analysis_store.h"
#include "storage/checkpoint_hold.h"
#include "storage/queries.h"

namespace pellix::engine {

namespace {

using Clock = std::chrono::steady_clock;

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
  planning->manual.submit = [](EngineState& engine, const AnalysisRequest& request)
      -> std::expected<planning::AdmittedPlan, EngineError> {
    auto admitted = manual::admit_locked(engine, request);
    if (!admitted) return std::unexpected(std::move(admitted.error()));
    planning::AdmittedPlan stored{std::move(admitted->plan), {}};
    for (auto& work : admitted->jobs) stored.jobs.push_back(std::move(work.job));
    return stored;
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

}  // namespace pellix::engine
