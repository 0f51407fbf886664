// storage::open on a library of 10,000 recordings and 10,000 or 100,000 capture items (half of
// them children of another item). Targets: under 200 ms per open at 10,000 items and under
// 300 ms at 100,000, close included.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "core/domain/frame_rate.h"
#include "database/scratch_directory.h"
#include "records/capture_records.h"
#include "records/codec.h"
#include "records/recording_records.h"
#include "storage/storage.h"

namespace {

using pellix::records::AppEnvironment;

constexpr int kRecordings = 10'000;

// One transaction spans both loops, since SQLite would otherwise commit each insert on its own and
// make the setup far slower. A failed statement aborts the process, so no timing is taken over a
// partly filled library.
void fill_rows(pellix::database::Connection& conn, int capture_items) {
  if (!conn.execute_batch("BEGIN")) std::abort();
  for (int i = 0; i < kRecordings; ++i) {
    pellix::records::RecordingSnapshot snapshot;
    snapshot.id = "recording-" + std::to_string(i);
    snapshot.title = "Recording " + std::to_string(i);
    snapshot.started_at_ms = 1'700'000'000'000ULL + static_cast<std::uint64_t>(i);
    // One minute of frames; the 64-bit operand keeps the multiplication in 64 bits.
    snapshot.duration_frames = std::uint64_t{pellix::domain::kFrameRate} * 60;
    snapshot.revision = 3;
    if (!conn.execute("INSERT INTO recordings(id,snapshot,revision) VALUES(?1,?2,?3)",
                      {snapshot.id, pellix::records::write_json(snapshot), snapshot.revision})) {
      std::abort();
    }
  }
  for (int i = 0; i < capture_items; ++i) {
    pellix::records::CaptureItem item;
    item.id = "capture-" + std::to_string(i);
    item.title = "Capture " + std::to_string(i);
    item.created_at_ms = 1'700'000'000'000ULL + static_cast<std::uint64_t>(i);
    // Each odd item hangs under the even one just before it: capture-1 under capture-0, capture-3
    // under capture-2. The parent's row is therefore already inserted, and nesting stays one level
    // deep.
    if (i % 2 == 1) item.parent_id = "capture-" + std::to_string(i - 1);
    item.revision = 2;
    if (!conn.execute("INSERT INTO capture_items(id,body) VALUES(?1,?2)",
                      {item.id, pellix::records::write_json(item)})) {
      std::abort();
    }
  }
  if (!conn.execute_batch("COMMIT")) std::abort();
}

void fill_library(const std::filesystem::path& library, int capture_items) {
  auto storage = pellix::storage::open(library, AppEnvironment::local);
  if (!storage) std::abort();
  auto filled = (*storage)->with_connection(
      [&](pellix::database::Connection& conn) -> std::expected<void, pellix::engine::EngineError> {
        // Row failures abort inside this call, so the check after it sees only errors from
        // with_connection itself.
        fill_rows(conn, capture_items);
        return {};
      });
  if (!filled) std::abort();
}

// Filling happens before the loop and is not timed; every iteration reopens the same library.
void BM_StorageOpen(benchmark::State& state) {
  pellix::database::ScratchDirectory dir;
  const std::filesystem::path library = dir.path() / "Pellix Dev";
  fill_library(library, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto storage = pellix::storage::open(library, AppEnvironment::local);
    if (!storage) {
      state.SkipWithError(storage.error().text().c_str());
      break;
    }
    // Closing and dropping the handle inside the loop counts both in the time, and the next
    // iteration starts with no storage held from this one.
    pellix::storage::close(**storage);
    storage->reset();
  }
}
// The argument sets the capture items only; the recordings stay at kRecordings in both runs.
BENCHMARK(BM_StorageOpen)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
