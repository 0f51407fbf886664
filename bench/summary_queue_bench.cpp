// A library holding many queued audio summary jobs, as a long outage of its provider leaves it:
// every saved recording with its published transcript and its queued summary jobs. Measured:
// the engine's open, one retry and one cancel of a summary job through the engine, and the
// shutdown.
//
// BM_OpenAndShutdown/<recordings>/<jobs per recording>: an open of the settled library (every
// open after the first) and the shutdown after it. Aim: each under 1 s at 100,000 jobs.
// BM_FirstOpenOfManyJobsPerRecording: the first open after the jobs were stored, which settles
// every job a newer one of its recording superseded; the library is copied back each iteration.
// BM_FirstOpenOfAnOlderLibrary: the same first open of the same library as the build before the
// jobs' states had a table of their own left it, which moves every job's state out of its body
// first; BM_StorageOpenOfAnOlderLibrary/<older> times the storage's open alone (1: that older
// library, whose open is then mostly the step up; 0: the same library stepped up already): the
// step up's own cost is the difference.
// BM_RetryOneJob / BM_CancelOneJob: one call on an open engine whose jobs were queued into it
// (open_library), a different job each iteration and repetition. Aim: under 50 ms at 100,000
// jobs. The queue of that library is full, so every retry there is refused; BM_RetryAcceptedOneJob/<recordings> times retries the queue accepts, in a library of
// 100 jobs per recording whose newest job of each recording failed (100,000 jobs at 1,000).
// BM_AdmissionAnswerInALongQueue/<queued>: what a dispatch pass asks the scheduler for each
// queued summary that admission does not let run (another recording's ranks first), beside
// BM_QueuedRequestLookup/<queued>, the lookup of the same request in a map of that many: the
// answer must not grow with the queue.
// BM_RecoveryOfRunsLeftRunning/<runs per recording>: the open's settling of transcription runs a
// stop left running, over 1,000 recordings, every run but each recording's newest superseded.
// BM_RecentVisualJobsBesideSettledSummaries/<recordings>: the AI overview's read of the newest
// visual jobs in the library of 100 summary jobs per recording after its first open: it must not
// grow with the settled jobs.
// BM_AIOverview/<recordings>: the whole AI overview over the library of one summary job per
// recording (0: an empty library, the anchor). Aim: under 20 ms at 10,000 recordings.
// BM_AIOverviewOfOneOwner/<recordings>: what a change of one recording reads instead, in the same
// libraries. Aim: at most twice the empty library's.
// BM_AIOverviewAfterOneChangeAtRest/<recordings>: the whole overview read after one recording's
// summary state row was written since the last read (a different recording each time): what the
// window reads after a job's change. Aim: at most the whole read's time.
// BM_AIOverviewAtRest/<recordings> / BM_AIOverviewOfOneOwnerAtRest/<recordings>: the same reads
// once the AI worker of the same engine has stopped (they run last, as they stop it). Beside
// them the reads above share the library's connection with the worker's dispatch passes. The
// jobs of these libraries are queued into the running engine: an open interrupts the jobs a
// library holds queued, which then wait for the user. The first summary started reaches the
// provider, which holds it, and every other stays queued, as one recording holds the audio class
// at a time: about nine in ten of the library's summaries.
// BM_QueueOccupancyUncapped/<recordings>: the full count of the shared AI queue over the same
// library, as nothing stops it at the admission limit. Each count fails its run when it finds the
// queue empty.
// BM_FullQueueCount/<queued>: the same full count over a library whose queue holds `queued`
// requests, a third of each kind: recordings' latest summaries (each after a settled one), manual
// screen jobs, and plans that wait (each with a settled job beside its waiting one).
// BM_IndexedCountOfTheQueuedJobs/<queued>, the anchor, counts the same library's queued jobs in
// the state index. Aim: the full count grows with the queue no faster than the anchor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "ai/ai_operations.h"
#include "ai/ai_queue.h"
#include "base/work_signal.h"
#include "database/scratch_directory.h"
#include "engine/engine.h"
#include "pellix_testing/recording_library.h"
#include "records/codec.h"
#include "scheduling/scheduler.h"
#include "storage/analysis_store.h"
#include "storage/job_states_before.h"
#include "storage/storage.h"
#include "storage/visual_store.h"
#include "summary_queue_library.h"

namespace pellix::bench {
namespace {

// One open (the iteration's time) and the shutdown after it, summed over the iterations.
struct Timings {
  double open_ms = 0;
  double shutdown_ms = 0;
  double worst_open_ms = 0;

  bool open_and_shut(benchmark::State& state, const Library& lib) {
    auto provider = make_provider();
    const auto start = Clock::now();
    auto engine = lib.open(provider);
    const double ms = ms_since(start);
    if (!engine) {
      state.SkipWithError(engine.error().text().c_str());
      return false;
    }
    const auto closing = Clock::now();
    engine->shutdown();
    shutdown_ms += ms_since(closing);
    open_ms += ms;
    worst_open_ms = std::max(worst_open_ms, ms);
    state.SetIterationTime(ms / 1000);
    return true;
  }
  void report(benchmark::State& state) const {
    const auto n = static_cast<double>(state.iterations());
    state.counters["open_ms"] = open_ms / n;
    state.counters["worst_open_ms"] = worst_open_ms;
    state.counters["shutdown_ms"] = shutdown_ms / n;
  }
};

void BM_OpenAndShutdown(benchmark::State& state) {
  auto& lib = library(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  if (!lib.error.empty()) {
    state.SkipWithError(lib.error.c_str());
    return;
  }
  {
    // The first open settles what the stored jobs left; the ones measured find it settled.
    auto provider = make_provider();
    lib.restore();
    auto engine = lib.open(provider);
    if (!engine) {
      state.SkipWithError(engine.error().text().c_str());
      return;
    }
    engine->shutdown();
  }
  Timings timings;
  for (auto _ : state) {
    if (!timings.open_and_shut(state, lib)) return;
  }
  timings.report(state);
  state.counters["queued_after"] = jobs_in_state(lib, "Queued");
}
BENCHMARK(BM_OpenAndShutdown)
    ->Args({10'000, 1})
    ->Args({100, 100})
    ->Args({100'000, 1})
    ->Args({1'000, 100})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

// The first open after 100 jobs per recording were stored: 99 of each recording's jobs are
// superseded and settle as cancelled. The library file is put back before each iteration.
void BM_FirstOpenOfManyJobsPerRecording(benchmark::State& state) {
  const int recordings = static_cast<int>(state.range(0));
  auto& lib = library(recordings, 100);
  if (!lib.error.empty()) {
    state.SkipWithError(lib.error.c_str());
    return;
  }
  Timings timings;
  for (auto _ : state) {
    lib.restore();
    if (!timings.open_and_shut(state, lib)) return;
  }
  timings.report(state);
}
BENCHMARK(BM_FirstOpenOfManyJobsPerRecording)
    ->Arg(100)
    ->Arg(1'000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);

void BM_FirstOpenOfAnOlderLibrary(benchmark::State& state) {
  auto& lib = library(static_cast<int>(state.range(0)), 100);
  if (!lib.error.empty() || !lib.make_older()) {
    state.SkipWithError(lib.error.empty() ? "could not make the older library"
                                          : lib.error.c_str());
    return;
  }
  Timings timings;
  for (auto _ : state) {
    lib.restore_from(lib.older());
    if (!timings.open_and_shut(state, lib)) return;
  }
  timings.report(state);
}
BENCHMARK(BM_FirstOpenOfAnOlderLibrary)
    ->Arg(1'000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);

void BM_StorageOpenOfAnOlderLibrary(benchmark::State& state) {
  auto& lib = library(1'000, 100);
  if (!lib.error.empty() || !lib.make_older()) {
    state.SkipWithError(lib.error.empty() ? "could not make the older library"
                                          : lib.error.c_str());
    return;
  }
  const bool older = state.range(0) != 0;
  for (auto _ : state) {
    lib.restore_from(older ? lib.older() : lib.pristine());
    const auto start = Clock::now();
    auto opened = storage::open(lib.path, records::AppEnvironment::local);
    const double ms = ms_since(start);
    if (!opened) {
      state.SkipWithError(opened.error().text().c_str());
      return;
    }
    storage::close(**opened);
    state.SetIterationTime(ms / 1000);
  }
}
BENCHMARK(BM_StorageOpenOfAnOlderLibrary)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

// The AI overview's read of the newest visual jobs, as every start and refresh asks for it, over
// the library of 100 summary jobs per recording after its first open (99 of each cancelled, the
// rest queued): none of those jobs is a visual one, and the read must not grow with them.
void BM_RecentVisualJobsBesideSettledSummaries(benchmark::State& state) {
  auto& lib = library(static_cast<int>(state.range(0)), 100);
  if (!lib.error.empty()) {
    state.SkipWithError(lib.error.c_str());
    return;
  }
  lib.restore();
  {
    auto provider = make_provider();
    auto engine = lib.open(provider);
    if (!engine) {
      state.SkipWithError(engine.error().text().c_str());
      return;
    }
    engine->shutdown();
  }
  auto opened = storage::open(lib.path, records::AppEnvironment::local);
  if (!opened) {
    state.SkipWithError(opened.error().text().c_str());
    return;
  }
  std::size_t listed = 0;
  for (auto _ : state) {
    auto jobs = capture::store::recent_visual_jobs(**opened);
    if (!jobs) {
      state.SkipWithError(jobs.error().text().c_str());
      break;
    }
    listed = jobs->size();
  }
  storage::close(**opened);
  state.counters["listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_RecentVisualJobsBesideSettledSummaries)
    ->Arg(100)
    ->Arg(1'000)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The recovery's settling of transcription runs left running, `runs` per recording over 1,000
// recordings, every run but the newest of each superseded: each becomes Cancelled (the newest
// Interrupted) and each of its two unfinished sources gets a fresh request id. The library's
// file is put back before each iteration; the storage's open and close are not timed.
void BM_RecoveryOfRunsLeftRunning(benchmark::State& state) {
  constexpr int kRecordings = 1'000;
  const int per_recording = static_cast<int>(state.range(0));
  database::ScratchDirectory dir;
  const auto path = dir.path() / "library";
  const auto file = path / std::string(storage::kDatabaseFileName);
  const auto pristine = dir.path() / "pristine.sqlite3";
  {
    auto opened = storage::open(path, records::AppEnvironment::local);
    if (!opened) {
      state.SkipWithError(opened.error().text().c_str());
      return;
    }
    auto written = (*opened)->with_connection(
        [&](database::Connection& conn) -> std::expected<bool, engine::EngineError> {
          if (!conn.execute_batch("BEGIN")) return false;
          for (int i = 0; i < kRecordings; ++i) {
            const std::string recording = sample_library::recording_uuid(i);
            for (int j = 0; j < per_recording; ++j) {
              records::TranscriptionRun run;
              run.id = uuid('u', i, j);
              run.recording_id = recording;
              run.language = records::RecognitionLanguage::English;
              run.state = State::Running;
              for (auto source : {records::AudioSource::Microphone, records::AudioSource::SystemAudio}) {
                run.sources.push_back({source, State::Running, uuid('q', i, j), 48'000, false, {}});
              }
              if (!conn.execute("INSERT INTO transcription_runs(id,recording_id,body) "
                                "VALUES(?1,?2,?3)",
                                {run.id, recording, records::write_json(run)})) {
                return false;
              }
            }
          }
          return conn.execute_batch("COMMIT").has_value();
        });
    storage::close(**opened);
    if (!written.value_or(false)) {
      state.SkipWithError("could not store the runs");
      return;
    }
  }
  std::filesystem::copy_file(file, pristine);
  for (auto _ : state) {
    std::filesystem::copy_file(pristine, file, std::filesystem::copy_options::overwrite_existing);
    for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
    auto opened = storage::open(path, records::AppEnvironment::local);
    if (!opened) {
      state.SkipWithError(opened.error().text().c_str());
      return;
    }
    const auto start = Clock::now();
    auto settled = analysis::store::recover_interrupted(**opened);
    const double ms = ms_since(start);
    storage::close(**opened);
    if (!settled) {
      state.SkipWithError(settled.error().text().c_str());
      return;
    }
    state.SetIterationTime(ms / 1000);
  }
}
BENCHMARK(BM_RecoveryOfRunsLeftRunning)
    ->Arg(1)
    ->Arg(20)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

// an earlier one already retried or cancelled.
int next_recording(int& next, int step, int recordings) {
  const int taken = next;
  next = (next + step) % recordings;
  return taken;
}

// Retries the failed job of every tenth recording in turn, each once: the queue is full, so every
// retry is refused (the call is timed all the same), and a retry the queue takes fails the run.
void BM_RetryOneJob(benchmark::State& state) {
  auto& lib = open_library(static_cast<int>(state.range(0)));
  if (!lib.error.empty()) {
    state.SkipWithError(lib.error.c_str());
    return;
  }
  static int next = 0;
  std::int64_t refused = 0;
  for (auto _ : state) {
    auto retried =
        lib.engine->retry_ai_job(uuid('s', next_recording(next, 10, lib.lib.recordings), 0));
    if (!retried) ++refused;
    benchmark::DoNotOptimize(retried);
  }
  state.counters["refused"] = static_cast<double>(refused);
  if (refused != state.iterations()) state.SkipWithError("the queue took a retry: it is not full");
}
BENCHMARK(BM_RetryOneJob)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

// Retries the failed newest job of a different recording each iteration, on an engine whose
// first open (not timed) settled the 99 older jobs of every recording: the queue takes each one
// (its limit is above the iterations), and `accepted` counts them.
void BM_RetryAcceptedOneJob(benchmark::State& state) {
  const int recordings = static_cast<int>(state.range(0));
  auto& built = library(recordings, 100, true);
  // Put back as stored, so that every run of the benchmark starts from the same queue.
  built.restore();
  OpenLibrary lib(built);
  if (!lib.error.empty()) {
    state.SkipWithError(lib.error.c_str());
    return;
  }
  int next = 0;
  std::int64_t accepted = 0;
  for (auto _ : state) {
    auto retried = lib.engine->retry_ai_job(uuid('s', next_recording(next, 1, recordings), 99));
    if (retried) ++accepted;
    benchmark::DoNotOptimize(retried);
  }
  state.counters["accepted"] = static_cast<double>(accepted);
  if (accepted != state.iterations()) state.SkipWithError("the queue refused a retry");
}
BENCHMARK(BM_RetryAcceptedOneJob)
    ->Arg(1'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(15);

// Cancels a different queued job each iteration, each once; the run fails unless every one of
// them left the queue cancelled.
void BM_CancelOneJob(benchmark::State& state) {
  auto& lib = open_library(static_cast<int>(state.range(0)));
  if (!lib.error.empty()) {
    state.SkipWithError(lib.error.c_str());
    return;
  }
  static int next = 1;
  const double cancelled_before = jobs_in_state(lib.lib, "Cancelled");
  for (auto _ : state) {
    auto cancelled = lib.engine->request_cancel_ai_job(
        uuid('s', next_recording(next, 10, lib.lib.recordings), 0));
    if (!cancelled) {
      state.SkipWithError(cancelled.error().text().c_str());
      return;
    }
  }
  const double cancelled = jobs_in_state(lib.lib, "Cancelled") - cancelled_before;
  state.counters["cancelled"] = cancelled;
  if (cancelled != static_cast<double>(state.iterations())) {
    state.SkipWithError("a cancel found no queued job");
  }
}
BENCHMARK(BM_CancelOneJob)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

// Reads the overview with `read` (the whole one, or one recording's) in each iteration over the
// library of `state.range(0)` recordings; the last overview's jobs and sources are shown.
template <class Read>
void time_overview(benchmark::State& state, const Read& read, bool at_rest = false) {
  const int recordings = static_cast<int>(state.range(0));
  auto& lib = open_library(recordings);
  if (!lib.error.empty()) {
    state.SkipWithError(lib.error.c_str());
    return;
  }
  if (at_rest) {
    // As the engine's shutdown begins: the worker ends after the pass it is in, and the
    // generations already started stay held.
    auto& engine = *lib.engine->state();
    {
      std::lock_guard lock(*engine.ai().admission());
      engine.ai().set_closing();
    }
    jobs::WorkSignal(engine.jobs()->work_signal()).notify();
    auto stopped = engine.ai().worker_stopped.subscribe();
    const auto deadline = Clock::now() + std::chrono::minutes(10);
    while (!stopped.borrow() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!stopped.borrow()) {
      state.SkipWithError("the AI worker did not stop");
      return;
    }
  }
  const std::string owner = sample_library::recording_uuid(recordings / 2);
  std::optional<records::AIOverview> last;
  for (auto _ : state) {
    auto overview = read(*lib.engine, owner);
    if (!overview) {
      state.SkipWithError(overview.error().text().c_str());
      return;
    }
    last = std::move(*overview);
  }
  if (!last) return;
  state.counters["jobs"] = static_cast<double>(last->jobs.size());
  state.counters["job_sources"] = static_cast<double>(last->job_sources.size());
}

// The libraries of the overview benchmarks (0: the empty one, the anchor), and those of one
// owner's refresh, with the library of that owner alone (1).
void overview_runs(benchmark::internal::Benchmark* bench) {
  bench->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
}
void overview_libraries(benchmark::internal::Benchmark* bench) {
  overview_runs(bench->Arg(0)->Arg(1'000)->Arg(10'000));
}
void one_owner_libraries(benchmark::internal::Benchmark* bench) {
  overview_runs(bench->Arg(0)->Arg(1)->Arg(1'000)->Arg(10'000));
}

void BM_AIOverview(benchmark::State& state) {
  time_overview(state,
                [](engine::Engine& engine, const std::string&) { return engine.ai_overview(); });
}
// What a change of one recording reads: that recording's jobs, with the rest of the overview.
// /1 is that change in a library of that recording alone, the anchor of the larger ones.
void BM_AIOverviewOfOneOwner(benchmark::State& state) {
  time_overview(state, [](engine::Engine& engine, const std::string& owner) {
    return engine.ai_overview_of(owner);
  });
}
BENCHMARK(BM_AIOverview)->Apply(overview_libraries);
BENCHMARK(BM_AIOverviewOfOneOwner)->Apply(one_owner_libraries);

// Times one count of the queue per iteration, and shows the last one as `counter`.
template <class Count>
void time_queue_count(benchmark::State& state, const std::string& error, const char* counter,
                      const Count& count_once) {
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::uint64_t count = 0;
  for (auto _ : state) {
    std::expected<std::uint64_t, engine::EngineError> counted = count_once();
    if (!counted) {
      state.SkipWithError(counted.error().text().c_str());
      return;
    }
    count = *counted;
  }
  state.counters[counter] = static_cast<double>(count);
  if (count == 0) state.SkipWithError("the queue is empty: there was nothing to count");
}

// The queue lengths of the counts, 1,000 and 10,000.
void queue_lengths(benchmark::internal::Benchmark* bench) {
  bench->Arg(1'000)
      ->Arg(10'000)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Repetitions(5)
      ->ReportAggregatesOnly(true);
}

void BM_QueueOccupancyUncapped(benchmark::State& state) {
  auto& lib = open_library(static_cast<int>(state.range(0)));
  time_queue_count(state, lib.error, "occupancy",
                   [&] { return ai::queue_occupancy(*lib.engine->state()); });
}
BENCHMARK(BM_QueueOccupancyUncapped)->Apply(queue_lengths);

void BM_FullQueueCount(benchmark::State& state) {
  auto& lib = queue_library(static_cast<int>(state.range(0)));
  time_queue_count(state, lib.error, "occupancy",
                   [&] { return ai::queue_occupancy(*lib.storage); });
}
BENCHMARK(BM_FullQueueCount)->Apply(queue_lengths);

void BM_IndexedCountOfTheQueuedJobs(benchmark::State& state) {
  auto& lib = queue_library(static_cast<int>(state.range(0)));
  time_queue_count(state, lib.error, "queued", [&] {
    return lib.storage->with_connection(
        [&](database::Connection& conn) -> std::expected<std::uint64_t, engine::EngineError> {
          auto counted = conn.query_value<std::int64_t>(
              "SELECT COUNT(*) FROM analysis_job_states INDEXED BY analysis_job_states_open "
              "WHERE work_type IN ('audio_summary','visual') AND (state IS NULL OR state NOT "
              "IN ('Cancelled','Succeeded')) AND state='Queued'");
          if (!counted)
            return std::unexpected(engine::EngineError::InvalidState{counted.error().message});
          return static_cast<std::uint64_t>(*counted);
        });
  });
}
BENCHMARK(BM_IndexedCountOfTheQueuedJobs)->Apply(queue_lengths);

// The audio summary requests of `count` recordings, one each, as a dispatch pass submits them.
scheduling::SchedulerRequest summary_queue_request(int i) {
  scheduling::SchedulerRequest request;
  request.id = uuid('s', i, 0);
  request.owner_id = sample_library::recording_uuid(i);
  request.group_id = request.id;
  request.inference = records::InferenceSelection{"opencode-go", "fake-model", std::nullopt,
                                                  records::InferenceSpeed::standard};
  request.order = 1'700'000'000'000 + static_cast<std::uint64_t>(i);
  request.priority = true;
  request.ready = true;
  request.source_class = records::SourceClass::audio;
  request.kind = records::AIKind::summary;
  return request;
}

void BM_AdmissionAnswerInALongQueue(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  auto scheduler = scheduling::Scheduler::create(jobs::WorkSignal{});
  for (int i = 0; i < count; ++i) scheduler->submit(summary_queue_request(i));
  int next = count - 1;
  std::int64_t admitted = 0;
  for (auto _ : state) {
    // The pass submits the request again (unchanged) and asks for a permit.
    auto request = summary_queue_request(next);
    const std::string id = request.id;
    scheduler->submit(std::move(request));
    if (scheduler->try_acquire(id, false)) ++admitted;
    next = next == 1 ? count - 1 : next - 1;
  }
  state.counters["admitted"] = static_cast<double>(admitted);
}
BENCHMARK(BM_AdmissionAnswerInALongQueue)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

void BM_QueuedRequestLookup(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::map<std::string, scheduling::SchedulerRequest, std::less<>> queued;
  for (int i = 0; i < count; ++i) {
    auto request = summary_queue_request(i);
    std::string id = request.id;
    queued.emplace(std::move(id), std::move(request));
  }
  int next = count - 1;
  for (auto _ : state) {
    auto request = summary_queue_request(next);
    auto found = queued.find(request.id);
    benchmark::DoNotOptimize(found != queued.end() && found->second == request);
    next = next == 1 ? count - 1 : next - 1;
  }
}
BENCHMARK(BM_QueuedRequestLookup)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// Registered last: they stop the AI worker of the engines the benchmarks above share.
void BM_AIOverviewAtRest(benchmark::State& state) {
  time_overview(
      state, [](engine::Engine& engine, const std::string&) { return engine.ai_overview(); }, true);
}
void BM_AIOverviewOfOneOwnerAtRest(benchmark::State& state) {
  time_overview(
      state,
      [](engine::Engine& engine, const std::string& owner) { return engine.ai_overview_of(owner); },
      true);
}
// The write between two reads is left out of the time.
void BM_AIOverviewAfterOneChangeAtRest(benchmark::State& state) {
  const int recordings = static_cast<int>(state.range(0));
  int next = 0;
  time_overview(
      state,
      [&](engine::Engine& engine, const std::string&) {
        state.PauseTiming();
        const std::string owner = sample_library::recording_uuid(next);
        next = (next + 1) % std::max(recordings, 1);
        auto written = engine.state()->storage()->with_connection(
            [&](database::Connection& conn) -> std::expected<std::uint64_t, engine::EngineError> {
              auto done = conn.execute(
                  "UPDATE analysis_job_states SET created_at_ms=created_at_ms+1 WHERE "
                  "sequence=(SELECT MAX(sequence) FROM analysis_jobs WHERE owner_id=?1 AND "
                  "work_type='audio_summary')",
                  {owner});
              if (!done)
                return std::unexpected(engine::EngineError::InvalidState{done.error().message});
              return *done;
            });
        state.ResumeTiming();
        if (!written)
          return std::expected<records::AIOverview, engine::EngineError>(
              std::unexpect, std::move(written.error()));
        return engine.ai_overview();
      },
      true);
}
BENCHMARK(BM_AIOverviewAtRest)->Apply(overview_libraries);
BENCHMARK(BM_AIOverviewOfOneOwnerAtRest)->Apply(one_owner_libraries);
BENCHMARK(BM_AIOverviewAfterOneChangeAtRest)->Apply(overview_libraries);
}  // namespace
}  // namespace pellix::bench
