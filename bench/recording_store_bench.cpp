// Upserting and listing 10,000 recordings through the recording store, beside the same
// statements and the same file work done with raw sqlite3 calls in the same run. The counter
// "ratio" is store time / raw time: what the store's layers (locks, write guard, result types,
// the SQLite wrapper) cost on top of the work itself. Aim: within 1.1.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/domain/frame_rate.h"
#include "database/scratch_directory.h"
#include "records/codec.h"
#include "records/recording_records.h"
#include "storage/recording_store.h"
#include "storage/storage.h"

namespace {

namespace fs = std::filesystem;
using namespace pellix;
using Clock = std::chrono::steady_clock;

// Both benchmarks build their recordings from the indexes 0 to 9,999, so a run's rows have
// distinct ids and the expected list length is this number.
constexpr int kRecordings = 10000;

// An id that has no row yet yields no result row at all, which raw_upsert takes as permission to
// write, the same as a 0.
constexpr const char* kGuardRecordingSql = "SELECT deleted!=0 FROM recordings WHERE id=?1";
// Refuses when the capture item or its parent is deleted or its media is being removed or is gone.
// The LEFT JOIN keeps an item without a parent, whose p columns are then NULL; COALESCE turns that
// NULL, and a missing media_retention, into 0.
constexpr const char* kGuardItemSql =
    "SELECT c.deleted!=0 OR COALESCE(json_extract(c.body,'$.media_retention') IN "
    "('removing','discarded'),0) OR COALESCE(p.deleted!=0 OR "
    "json_extract(p.body,'$.media_retention') "
    "IN ('removing','discarded'),0) FROM capture_items c LEFT JOIN capture_items p ON "
    "p.id=json_extract(c.body,'$.parent_id') WHERE c.id=?1";
// On a conflict the row changes only if it is not deleted and its revision is not newer: stored 1
// and incoming 1 overwrites, stored 2 and incoming 1 leaves the row alone. Either way the
// statement ends in SQLITE_DONE, so the caller sees no difference.
constexpr const char* kUpsertSql =
    "INSERT INTO recordings(id,snapshot,revision) VALUES(?1,?2,?3) ON CONFLICT(id) DO UPDATE SET "
    "snapshot=excluded.snapshot,revision=excluded.revision WHERE recordings.deleted=0 AND "
    "recordings.revision<=excluded.revision";
// Lists the newest insert first. An upsert that updates a row keeps its rowid, and so its place in
// the list.
constexpr const char* kListSql =
    "SELECT snapshot FROM recordings WHERE deleted=0 ORDER BY rowid DESC";

// Depends on the index alone, so both sides can be given identical records. The id is a
// 24-character prefix plus twelve padded digits, 36 characters and a terminator in the 40-byte
// buffer; index 42 ends in 000000000042.
records::RecordingSnapshot sample(int i) {
  using namespace records;
  RecordingSnapshot r;
  char id[40];
  std::snprintf(id, sizeof id, "0b7c6f5e-3a1d-4c55-9f0e-%012d", i);
  r.id = id;
  r.title = "Weekly sync #" + std::to_string(i);
  r.started_at_ms = 1765600000000ULL + static_cast<std::uint64_t>(i);
  r.state = RecordingState::Ready;
  r.duration_frames = std::uint64_t{pellix::domain::kFrameRate} * 600;
  r.sources = {{AudioSource::Microphone, true, true, 1, "builtin-mic", "Built-in Microphone"},
               {AudioSource::SystemAudio, true, true, 1, "monitor", "Monitor of Speakers"}};
  r.changes = {{pellix::domain::kFrameRate, r.sources[0]}};
  r.used_sources = {AudioSource::Microphone, AudioSource::SystemAudio};
  r.tracks = {{TrackKind::Mix, "recordings/x/mix.m4a", 28800000, 4800000}};
  r.revision = 1;
  return r;
}

// Flushing a directory makes the entries in it durable, so a subfolder just created keeps its name
// after a crash.
void sync_folder(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ::fsync(fd);
  ::close(fd);
}

// The store's upsert without the store: the same folders, flushes and statements, each
// statement prepared once for the run.
struct RawStatements {
  // The flag tells SQLite that these statements will be kept and reused many times. The connection
  // must outlive this object.
  explicit RawStatements(sqlite3* db) {
    sqlite3_prepare_v3(db, kGuardRecordingSql, -1, SQLITE_PREPARE_PERSISTENT, &guard_recording, nullptr);
    sqlite3_prepare_v3(db, kGuardItemSql, -1, SQLITE_PREPARE_PERSISTENT, &guard_item, nullptr);
    sqlite3_prepare_v3(db, kUpsertSql, -1, SQLITE_PREPARE_PERSISTENT, &upsert, nullptr);
  }
  // Must run before the connection is closed, because sqlite3_close refuses while statements are
  // unfinalized.
  ~RawStatements() {
    sqlite3_finalize(guard_recording);
    sqlite3_finalize(guard_item);
    sqlite3_finalize(upsert);
  }
  sqlite3_stmt* guard_recording = nullptr;
  sqlite3_stmt* guard_item = nullptr;
  sqlite3_stmt* upsert = nullptr;
};

// Folders are made and synced before the row that depends on them is written. No transaction is
// opened here, so each upsert commits by itself and pays for its own flush.
void raw_upsert(RawStatements& statements, const fs::path& data_dir,
                const records::RecordingSnapshot& r) {
  const fs::path folder = data_dir / "recordings" / r.id;
  ::mkdir((data_dir / "recordings").c_str(), 0700);
  // Each new folder synced into its parent: the least that keeps a folder a row names.
  if (::mkdir(folder.c_str(), 0700) == 0) sync_folder(data_dir / "recordings");
  ::mkdir((folder / "work").c_str(), 0700);
  // Makes the entry for "work" durable; it runs on every call, even when the folder already
  // existed.
  sync_folder(folder);
  for (sqlite3_stmt* stmt : {statements.guard_recording, statements.guard_item}) {
    sqlite3_bind_text(stmt, 1, r.id.data(), static_cast<int>(r.id.size()), SQLITE_STATIC);
    // Only a row holding a nonzero value stops the run; finding no row passes.
    if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_int64(stmt, 0) != 0) std::abort();
    // Ends the read that a statement stopped on a row would hold open, and readies it for the next
    // bind.
    sqlite3_reset(stmt);
  }
  // Bound below with SQLITE_STATIC, so SQLite reads this buffer in place and it has to live until
  // the step is done.
  const std::string json = records::write_json(r);
  sqlite3_stmt* stmt = statements.upsert;
  sqlite3_bind_text(stmt, 1, r.id.data(), static_cast<int>(r.id.size()), SQLITE_STATIC);
  sqlite3_bind_text(stmt, 2, json.data(), static_cast<int>(json.size()), SQLITE_STATIC);
  sqlite3_bind_int64(stmt, 3, static_cast<sqlite3_int64>(r.revision));
  if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
  sqlite3_reset(stmt);
}

std::vector<records::RecordingSnapshot> raw_list(sqlite3* db) {
  std::vector<records::RecordingSnapshot> out;
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, kListSql, -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    // The text belongs to SQLite and is valid only until the next step, so the row is parsed
    // before the loop moves on.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0));
    auto r = records::read_json<records::RecordingSnapshot>(std::string_view(text, size));
    if (!r) std::abort();
    out.push_back(std::move(*r));
  }
  sqlite3_finalize(stmt);
  return out;
}

// A migrated, empty library in `dir`, left closed.
void make_library(const fs::path& dir) {
  auto opened = storage::open(dir, records::AppEnvironment::local);
  if (!opened) std::abort();
}

// Creating and opening the library happen before the clock starts; the time covers every upsert
// and one listing. The directory must be new, or the size check would count older rows too.
double store_run(const fs::path& dir, const std::vector<records::RecordingSnapshot>& snapshots) {
  make_library(dir);
  auto storage = *storage::open(dir, records::AppEnvironment::local);
  const auto start = Clock::now();
  for (const auto& r : snapshots) {
    if (!storage::upsert_recording(*storage, r)) std::abort();
  }
  auto listed = storage::list_recordings(*storage);
  if (!listed || listed->size() != snapshots.size()) std::abort();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double raw_run(const fs::path& dir, const std::vector<records::RecordingSnapshot>& snapshots) {
  // Creating the library through the store gives the raw side the same schema to work on.
  make_library(dir);
  sqlite3* db = nullptr;
  sqlite3_open_v2((dir / "recordings.sqlite3").c_str(), &db,
                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_busy_timeout(db, 5000);
  // In WAL mode, synchronous=FULL syncs the log at every commit. That setting and foreign_keys
  // belong to the connection, so they must be set again on this one.
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;",
               nullptr, nullptr, nullptr);
  double seconds = 0;
  {
    // The inner block finalizes the statements before the connection is closed, and after the time
    // has been taken.
    RawStatements statements(db);
    const auto start = Clock::now();
    for (const auto& r : snapshots) raw_upsert(statements, dir, r);
    if (raw_list(db).size() != snapshots.size()) std::abort();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  sqlite3_close(db);
  return seconds;
}

void BM_UpsertAndList10kStoreVsRaw(benchmark::State& state) {
  std::vector<records::RecordingSnapshot> snapshots;
  for (int i = 0; i < kRecordings; ++i) snapshots.push_back(sample(i));
  double store_total = 0;
  double raw_total = 0;
  // With three iterations, rounds 0 and 2 run the store first and round 1 runs the raw side first.
  int round = 0;
  for (auto _ : state) {
    database::ScratchDirectory scratch;
    // Alternate the order so neither side always runs on a warmer cache.
    if (round++ % 2 == 0) {
      store_total += store_run(scratch.path() / "store", snapshots);
      raw_total += raw_run(scratch.path() / "raw", snapshots);
    } else {
      raw_total += raw_run(scratch.path() / "raw", snapshots);
      store_total += store_run(scratch.path() / "store", snapshots);
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["store_s"] = store_total / n;
  state.counters["raw_s"] = raw_total / n;
  // A ratio of the summed times: 11 s against 10 s gives 1.1. The benchmark's own reported time
  // also includes both sides' setup, so the counters are what to compare.
  state.counters["ratio"] = store_total / raw_total;
}
BENCHMARK(BM_UpsertAndList10kStoreVsRaw)->Unit(benchmark::kSecond)->Iterations(3);

// The listing alone, on one library of 10,000 recordings.
void BM_List10kStoreVsRaw(benchmark::State& state) {
  // Declared before the storage handle, so the directory is destroyed after it.
  database::ScratchDirectory scratch;
  const fs::path dir = scratch.path() / "library";
  make_library(dir);
  {
    auto storage = *storage::open(dir, records::AppEnvironment::local);
    auto filled = storage->with_connection(
        [](database::Connection& conn) -> std::expected<void, engine::EngineError> {
          // One transaction lets all the inserts share a single commit instead of flushing for
          // each. Only rows are written, with no recording folders.
          auto tx = database::Transaction::begin(conn);
          for (int i = 0; i < kRecordings; ++i) {
            const auto r = sample(i);
            if (!conn.execute(kUpsertSql, {r.id, records::write_json(r), r.revision})) std::abort();
          }
          if (!tx->commit()) std::abort();
          return {};
        });
    if (!filled) std::abort();
  }
  auto storage = *storage::open(dir, records::AppEnvironment::local);
  sqlite3* db = nullptr;
  // A second, read-only connection to the same file, so both sides list the same rows.
  sqlite3_open_v2((dir / "recordings.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  double store_total = 0;
  double raw_total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto listed = storage::list_recordings(*storage);
    store_total += std::chrono::duration<double>(Clock::now() - start).count();
    start = Clock::now();
    auto raw = raw_list(db);
    raw_total += std::chrono::duration<double>(Clock::now() - start).count();
    // Keeps the results observable to the compiler. Both lists are freed after the clocks were
    // read, so freeing them counts for neither side.
    benchmark::DoNotOptimize(listed);
    benchmark::DoNotOptimize(raw);
  }
  sqlite3_close(db);
  const double n = static_cast<double>(state.iterations());
  state.counters["store_ms"] = store_total / n * 1000;
  state.counters["raw_ms"] = raw_total / n * 1000;
  state.counters["ratio"] = store_total / raw_total;
}
BENCHMARK(BM_List10kStoreVsRaw)->Unit(benchmark::kMillisecond);

}  // namespace
