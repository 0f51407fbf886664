// 10,000 screen-image jobs waiting in the AI work queue: one pass of the worker over them (as a
// change signal that concerns none of them wakes it, and right after the queue changed), the
// admission check every new AI request makes, and the occupancy count, beside an anchor in the
// same run: a bare SQLite scan of the same rows through the raw C API.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "ai/ai_queue.h"
#include "ai/ai_runtime.h"
#include "ai/ai_worker.h"
#include "core/capture/screen_rules.h"
#include "database/scratch_directory.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "inference/provider_test_support.h"
#include "records/codec.h"
#include "storage/storage.h"

namespace {

using namespace pellix;

// Times the AI queue's everyday operations while kJobs jobs wait in it, with a plain SQLite count
// as the yardstick. The benchmarks share one Library, built at first use, whose constructor opens
// an engine, takes a screenshot and calls fill(), which puts each job both in the analysis_jobs
// table and in the in-memory queue. A failed step leaves its text in `error`, and each benchmark
// checks that before it touches the engine. Because the queue is shared, a benchmark must leave it
// as it found it, so a pass that starts a job ends the run with an error.
constexpr int kJobs = 10'000;

std::string job_id(int i) {
  // The id is 36 characters long and the 37th byte holds the terminating zero. Job 255 becomes
  // 000000ff-0000-4000-8000-0000000000ff, so different indexes give different ids.
  char text[37];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", i, i);
  return text;
}

// One engine on a library holding one screenshot and 10,000 queued manual jobs of it, with the
// same jobs parked in the pending queue (rate-limited, their retry an hour away), as a burst of
// requests against a provider that answers 429 leaves them.
struct Library {
  // Declared before the engine so that it is destroyed after it: members go in reverse order, and
  // the engine's files live in this folder.
  database::ScratchDirectory dir;
  std::shared_ptr<inference::testing::FakeProvider> provider =
      std::make_shared<inference::testing::FakeProvider>("opencode-go");
  // Stays empty when opening fails, which is why the destructor tests it before the shutdown.
  std::optional<engine::Engine> engine;
  std::string item_id;
  std::string error;

  Library() {
    engine::EngineHooks hooks;
    // The hook captures its own copy of the shared pointer, not `this`, so it doesn't depend on
    // the Library's lifetime.
    hooks.providers = [provider = provider](asio::any_io_executor, std::shared_ptr<scheduling::Scheduler>,
                                      asio::thread_pool&) {
      return std::vector<inference::ProviderEntry>{inference::testing::FakeProvider::entry(provider)};
    };
    auto opened = engine::Engine::open(engine::testing::config_for(dir.path() / "library"),
                                       std::make_shared<engine::testing::UnusedAudioCodec>(), nullptr,
                                       nullptr, std::move(hooks));
    if (!opened) {
      error = opened.error().text();
      return;
    }
    engine.emplace(std::move(*opened));
    records::ScreenStart start;
    start.target.kind = records::ScreenTargetKind::display;
    start.target.display_id = 1;
    start.target.rect = {0, 0, 1280, 720};
    start.target.title = "Display 1";
    start.snapshot = true;
    start.width = 1280;
    start.height = 720;
    start.settings = capture::default_screen_settings();
    auto item = engine->start_screen(start);
    if (!item) {
      error = item.error().text();
      return;
    }
    item_id = item->id;
    fill();
  }

  // Depends only on `i` and the item, so fill() can call it twice for the same index and get the
  // same job for the table and for the queue. Creation times are one millisecond apart, which
  // makes job 0 the oldest and job 9,999 the newest.
  records::VisualWork work(int i) const {
    records::VisualWork made;
    made.job.id = job_id(i);
    made.job.owner_id = item_id;
    made.job.title = "Display 1";
    made.job.kind = records::AIKind::summary;
    made.job.state = records::AnalysisJobState::Queued;
    // The provider name has to match the one the fake provider was made with.
    made.job.inference = records::InferenceSelection{"opencode-go", "fake-model", std::nullopt,
                                                     records::InferenceSpeed::standard};
    made.job.created_at_ms = 1'700'000'000'000 + static_cast<std::uint64_t>(i);
    // The bare SQLite scan counts only rows whose body has this flag set.
    made.manual = true;
    made.request = records::VisualJobRequest{
        item_id, records::AIKind::summary, records::SummaryScope::current,
        records::ScreenFrame{item_id, 0, 1, 0, std::string(ai::kSavedMediaHandle)}, false};
    made.template_id = "general";
    return made;
  }

  void fill() {
    auto& state = *engine->state();
    auto stored = state.storage()->with_connection(
        [&](database::Connection& conn) -> std::expected<bool, engine::EngineError> {
          // One transaction around all the inserts; without it SQLite would commit each of the
          // 10,000 rows on its own.
          if (!conn.execute_batch("BEGIN")) return false;
          for (int i = 0; i < kJobs; ++i) {
            if (!conn.execute("INSERT INTO analysis_jobs(id,owner_id,work_type,body) VALUES(?1,?2,'visual',?3)",
                              {job_id(i), item_id, records::write_json(work(i))})) {
              return false;
            }
          }
          return conn.execute_batch("COMMIT").has_value();
        });
    // A failed connection call and a false from the callback both end up here as false, and the
    // in-memory queue is then left unfilled.
    if (!stored.value_or(false)) {
      error = "could not store the jobs";
      return;
    }
    // Read once, so that all the jobs share one retry time, 3,600,000 ms or one hour ahead.
    const auto retry_at = ai::now() + 3'600'000;
    // Held until fill() returns, so code that takes the same lock can't act on a half-filled
    // queue.
    std::lock_guard lock(*state.ai().admission());
    state.ai().with_queue([&](std::deque<records::VisualWork>& queue) {
      for (int i = 0; i < kJobs; ++i) {
        auto parked = work(i);
        // Only the queue's copy is changed to waiting; the row stored above keeps the Queued state
        // that the bare scan looks for.
        parked.job.state = records::AnalysisJobState::WaitingForProvider;
        parked.job.retry_at_ms = retry_at;
        queue.push_back(std::move(parked));
      }
    });
  }

  ~Library() {
    // Runs before any member is destroyed, so the engine has stopped by the time its folder goes.
    if (engine) engine->shutdown();
  }
};

Library& library() {
  static Library shared;
  return shared;
}

void BM_WorkerPassOver10kWaitingJobs(benchmark::State& state) {
  auto& lib = library();
  if (!lib.error.empty()) {
    state.SkipWithError(lib.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto outcome = ai::run_pass(*lib.engine->state());
    // A started job would leave the shared queue changed, and later iterations would time
    // something other than a pass over waiting jobs.
    if (outcome.started || outcome.closed) {
      state.SkipWithError("the pass started a job");
      return;
    }
    benchmark::DoNotOptimize(outcome);
  }
  state.counters["pending"] = static_cast<double>(lib.engine->state()->ai().pending_count());
}
// Wall time decides the iteration count, so waits on locks or the disk count as well, which the
// thread's CPU time would leave out.
BENCHMARK(BM_WorkerPassOver10kWaitingJobs)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same pass right after something touched the queue (each iteration does): every entry is
// looked at again.
void BM_WorkerPassOver10kWaitingJobsAfterAChange(benchmark::State& state) {
  auto& lib = library();
  if (!lib.error.empty()) {
    state.SkipWithError(lib.error.c_str());
    return;
  }
  auto& ai = lib.engine->state()->ai();
  for (auto _ : state) {
    // The callback does nothing because the call itself is the touch. It sits inside the timed
    // loop, so its cost is part of the result.
    ai.with_queue([](std::deque<records::VisualWork>&) {});
    auto outcome = ai::run_pass(*lib.engine->state());
    if (outcome.started || outcome.closed) {
      state.SkipWithError("the pass started a job");
      return;
    }
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_WorkerPassOver10kWaitingJobsAfterAChange)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AdmissionOfTheNextJob(benchmark::State& state) {
  auto& lib = library();
  if (!lib.error.empty()) {
    state.SkipWithError(lib.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto admitted = ai::check_admission(*lib.engine->state());
    // Refusal is the wanted answer here: an admitted job would mean the queue wasn't full and
    // another path was being timed.
    if (admitted) {
      state.SkipWithError("a full queue admitted a job");
      return;
    }
    benchmark::DoNotOptimize(admitted);
  }
}
BENCHMARK(BM_AdmissionOfTheNextJob)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QueueOccupancy(benchmark::State& state) {
  auto& lib = library();
  if (!lib.error.empty()) {
    state.SkipWithError(lib.error.c_str());
    return;
  }
  std::uint64_t count = 0;
  for (auto _ : state) {
    auto occupancy = ai::queue_occupancy(*lib.engine->state());
    if (!occupancy) {
      state.SkipWithError("counting failed");
      return;
    }
    // Kept outside the loop so that the counter can show what the last iteration counted.
    count = *occupancy;
  }
  state.counters["occupancy"] = static_cast<double>(count);
}
BENCHMARK(BM_QueueOccupancy)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: the same rows counted by the same condition through a raw connection.
void BM_BareSqliteScanOfTheSameRows(benchmark::State& state) {
  auto& lib = library();
  if (!lib.error.empty()) {
    state.SkipWithError(lib.error.c_str());
    return;
  }
  sqlite3* db = nullptr;
  const auto path = lib.dir.path() / "library" / std::string(storage::kDatabaseFileName);
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it still has to be closed;
    // closing a null one does nothing.
    sqlite3_close(db);
    state.SkipWithError("could not open the library file");
    return;
  }
  sqlite3_stmt* statement = nullptr;
  // Prepared once, before the loop, so that parsing and planning the SQL stay out of the time.
  // json_extract gives 1 for a JSON true, hence the comparison of `manual` with 1.
  sqlite3_prepare_v2(db,
                     "SELECT COUNT(*) FROM analysis_jobs WHERE work_type='visual' AND "
                     "json_extract(body,'$.job.state')='Queued' AND json_extract(body,'$.manual')=1",
                     -1, &statement, nullptr);
  std::int64_t count = 0;
  for (auto _ : state) {
    // Rewinds the statement so that the next step scans the rows anew. COUNT(*) yields a single
    // row, so one step does the whole count.
    sqlite3_reset(statement);
    if (sqlite3_step(statement) == SQLITE_ROW) count = sqlite3_column_int64(statement, 0);
  }
  // The statement goes first, since sqlite3_close refuses to close a connection that still has an
  // open one.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  state.counters["rows"] = static_cast<double>(count);
}
BENCHMARK(BM_BareSqliteScanOfTheSameRows)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
