// Opening and shutting down an engine on a library of 10,000 recordings, with no work running.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "database/scratch_directory.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "records/codec.h"
#include "storage/storage.h"

namespace {

using namespace pellix;
using Clock = std::chrono::steady_clock;

constexpr int kRecordings = 10'000;

std::string uuid_of(int i) {
  char text[37];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", i, i);
  return text;
}

bool fill_library(const std::filesystem::path& dir) {
  auto storage = storage::open(dir, records::AppEnvironment::local);
  if (!storage) return false;
  auto done = (*storage)->with_connection([](database::Connection& conn)
                                              -> std::expected<bool, engine::EngineError> {
    if (!conn.execute_batch("BEGIN")) return false;
    for (int i = 0; i < kRecordings; ++i) {
      records::RecordingSnapshot snapshot;
      snapshot.id = uuid_of(i);
      snapshot.title = "Meeting " + std::to_string(i);
      snapshot.started_at_ms = 1'700'000'000'000 + static_cast<std::uint64_t>(i);
      snapshot.state = records::RecordingState::Ready;
      snapshot.revision = 1;
      if (!conn.execute("INSERT INTO recordings(id,snapshot,revision,deleted) VALUES(?1,?2,?3,0)",
                        {snapshot.id, records::write_json(snapshot), snapshot.revision})) {
        return false;
      }
    }
    return conn.execute_batch("COMMIT").has_value();
  });
  storage::close(**storage);
  return done.value_or(false);
}

void BM_OpenAndShutdown10kRecordings(benchmark::State& state) {
  database::ScratchDirectory dir;
  const auto library = dir.path() / "library";
  if (!fill_library(library)) {
    state.SkipWithError("could not fill the library");
    return;
  }
  auto codec = std::make_shared<engine::testing::UnusedAudioCodec>();
  double open_ms = 0;
  double shutdown_ms = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto engine = engine::Engine::open(engine::testing::config_for(library), codec);
    const auto opened = Clock::now();
    if (!engine || engine->recordings().size() != kRecordings) {
      state.SkipWithError("open failed");
      return;
    }
    engine->shutdown();
    const auto closed = Clock::now();
    open_ms += std::chrono::duration<double, std::milli>(opened - start).count();
    shutdown_ms += std::chrono::duration<double, std::milli>(closed - opened).count();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["open_ms"] = open_ms / n;
  state.counters["shutdown_ms"] = shutdown_ms / n;
}
BENCHMARK(BM_OpenAndShutdown10kRecordings)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
