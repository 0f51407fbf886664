// Opening an engine on a library of 10,000 recordings as the previous build left it: recording
// rows, each recording's folder with its saved track, and no capture items.
//
// BM_FirstOpen10kRecordings: the first open of such a library, which gives every recording its
// audio capture item, timed alone on a fresh library each iteration (the worst one is a counter
// of its own). Its anchor is one transaction inserting the same item rows with raw sqlite3 calls
// into another fresh copy; `vs_anchor` is the open's time over the anchor's. Aim: within 2.
//
// BM_LaterOpen10kRecordings: every open after the first (the items are there). Aim: under 100 ms.
// Its arguments add screenshots and manual inputs as the previous build left them: /2000/500 is
// the large library the sidebar's start is measured on.
//
// Where a later open of /2000/500 goes (timestamps in a scratch build, core 3 of a shared
// machine at load 13 to 20, medians of 25 opens): the recordings' snapshots read 14 to 18 ms,
// the check that every recording has its item 8.4 ms, the manual inputs' recovery 2.5 ms, the
// rest 10 ms. Most of the reads' time is not SQLite's work but faulting in the mapped file's
// pages, 20 to 30 us a fault on this virtual machine (a mapped page touched for the first time
// costs each new engine that): the check's keys lie scattered through the file. The check now
// walks the items' key once beside the sorted cache instead of a lookup per recording; the
// faults stay, 8.4 -> 8.3 ms. Tried, not kept: the open's recovery copying its pages through
// read calls and mapping the file again after it. With the check's change, this benchmark's
// open went 43.5 -> 32.3 ms (/2000/500, medians of five alternating rounds, core 3, load 10 to
// 12; /0/0 35.3 -> 29.4 ms) and the check to 3.9 ms,
// but the sidebar's first screen over the same library (BM_SidebarFirstScreen) got slower, large
// 66.5 -> 75.9 ms (nine rounds alternating, cores 2-5, load 4 to 15): the copies and their
// release cost the application's process more than the faults they saved.
// Looked at again with each step's thread CPU time (timestamps in a scratch build, cores 6-9,
// load 20 to 40, medians of 30 opens): the recordings' listing took as long when made a second
// time in the same open, its pages already mapped, so it is CPU; a third of it was the
// byte-by-byte UTF-8 check of each text read. With that check passing ASCII a word at a time the
// listing went 17.5 -> 9 ms, and the manual inputs' recovery 2.6 -> 1.7 ms (their folder listed
// once, not a failed open per input). Three alternating runs at load 35 to 41: /2000/500 open
// median 49.7 -> 43.6 ms (the load swung the /0/0 open from 32 to 65 ms).
// In a process of its own, as the application opens it (timestamps in a scratch build, cores
// 4-7, load 4 to 9, medians of 15 opens of /2000/500): the store's open 6 ms, the recordings'
// listing 20.6 ms and their cache 7 ms, the check that every recording has its item 4.7 ms, the
// manual inputs 1.8 ms, the rest (the runtime, the event bus, the providers) about 6 ms, as for an
// empty library. A third of the listing is the kernel faulting in the heap's new pages (2.8 us a
// 4 KiB page on this virtual machine), which a benchmark reopening in one process does not pay.
// The recordings are now read straight into the cache, with no list between, and the check walks
// the items' key beside them while the open still holds them, reading each id in place: 5486 ->
// 4403 page faults a process, the check 4.7 -> 0.85 ms; this benchmark's open /2000/500 30.5 ->
// 24.6 ms, /0/0 23.4 -> 25.0 ms (two runs of five alternating with the build before, cores 4-7,
// load 1.5 to 7); single opens in fresh processes 3 to 10 % quicker (medians of 25 to 31,
// alternating). The sidebar's start over the large library (BM_SidebarFirstScreen, cores 4-7)
// shows no difference beyond the load's: two runs of five alternating with the build before
// (load 1.5 to 7, thirty rounds each way): first screen large 43.5 -> 43.4 ms, pair ratio 1.44
// -> 1.43, settled large 148.9 -> 157.8 ms, empty 39.5 -> 41.2 ms (ratio 3.74 -> 3.79); three
// runs of the same program over the build before, the recordings' change alone and both (load
// 7 to 9, nine rounds each): settled large 178.9, 169.4, 168.7 ms, empty 52.2, 45.7, 44.1 ms,
// first screen large 52.8, 50.2, 44.8 ms. Tried, not kept: the listing read in four parts at once, each on a connection of
// its own (the store's for the newest part), so that no row is copied between threads: /2000/500
// 25.5, 22.0 -> 27.6, 33.0 ms, fresh processes 5 % quicker at best; the three connections' opens
// and threads cost what the parts saved.
// The index of the kind each item's body is written with (for a listing page's walk) is worked
// out at every insert of an item: BM_FirstOpen10kRecordings 255, 237 -> 302, 279 ms, vs_anchor
// 1.06, 1.00 -> 1.13, 1.10 (two runs alternating with the build before, cores 4-7, load about
// 2; the anchor's raw inserts have no such index): about 2 to 4 us an item inserted.
// Profiled again (perf, single opens of /2000/500 in fresh processes, cores 4-7, load 5 to 20):
// the recordings' listing 9.9 ms, the check that every recording has its item 3.2 ms, the store's
// open 3.1 ms (its schema check 2.2), the change feed's ring 2.4 ms, two more walks of the cache
// 2.6 ms, the saved recordings' ids 0.8 ms, the manual inputs 1.1 ms, the first random UUID
// 0.5 ms. The ring (32,768 slots, 2 MiB) was made twice, once for the state's default feed, and
// all of it faulted in each time: it now lies in zeroed memory that only a send writes. The
// listing's UTF-8 check of each text is left to the record reader, as the capture list's walk
// does (1.1 ms). The recordings to recover and the saved ones are noted as they are read instead
// of found in two walks of the map: the entries, read straight into the map, lie between each
// snapshot's strings, and a walk of 10,000 of them costs about a millisecond; the open's
// walks are what made a warm process's open slower after that change (median of 30 opens in one
// process, five alternating rounds, cores 4-7, load 3 to 5: /0/0 24.2 ms before it, 28.3 on
// main, 24.0 with these; /2000/500 28.0, 32.5, 28.2 ms). The UUID comes from getrandom, not from
// OpenSSL's generator, set up at its first use. Single opens in fresh processes, alternating with
// main's build (cores 4-7, load 4 to 20): /2000/500 median 42.7 -> 34.3 ms (25 each) and 40.6 ->
// 32.6 (15 each, before the UUID change), /0/0 38.2 -> 30.1 ms, the empty library 11.4 -> 8.2 and 9.5 -> 7.1 ms. Left:
// the check's walk of the map (about 1 ms of scattered entries) and the schema check.
// BM_SidebarFirstScreen with all four, alternating with main's build, twelve runs of three
// rounds each way (cores 4-7, load 3 to 14): settled large 134.0 -> 126.3 ms, empty 39.1 ->
// 39.0 ms (medians of 36 rounds), settled ratio 3.43 -> 3.23.
// In the application's start (BM_SidebarFirstScreen; timestamps with each thread's CPU time and
// page faults in a scratch build, cores 4-7, load 3 to 5, medians of 21 large starts) the open
// takes what it takes here, 29 ms: the store's open 3.5, the recordings' listing 17 (15 of CPU),
// the check that every recording has its item 3.6, the manual inputs 1.6, the rest 3. Its thread
// waited on no lock of ours (one voluntary switch an open) and faulted in 760 pages (240 here);
// the longer opens of other timelines were the machine's: other builds ran on the same cores
// (perf sched), and an open is preempted as often as anything else there. What is left to cut is
// the listing's CPU, a quarter of it SQLite's stepping and copying out of the rows, the rest
// the snapshots' reading and the map. The recordings' table is now stepped on a thread of its
// own, its rows' bytes copied into parts of 64 KiB that go back to it once read (the same few
// blocks over and over, no new pages), while the opening thread reads the snapshots stepped so
// far into the cache; the stepping thread then walks the items' key beside the ids it stepped,
// while the last snapshots are still read. Tried first, not kept: the snapshots read on the new
// thread and the opening thread stepping: that thread's heap is new at every open and faulted in
// 1,570 pages, and the listing was no quicker (the reading thread alone 10 to 16 ms). Side by
// side with main's build, alternating, cores 4-7 (load 2 to 6, other helpers' builds beside it),
// medians of five runs of three repetitions: /2000/500 25.8 -> 19.5 ms, /0/0 22.3 -> 17.7 ms
// (the listing alone: /2000/500 24.6 -> 19.9 ms in three runs). BM_SidebarFirstScreen, ten runs
// each way: settled large 97.1 -> 87.2 ms, empty 36.6 -> 37.3 ms (medians of the runs' medians),
// the settled ratio 2.64 -> 2.32; the first screen large 44.3 -> 37.4 ms, empty 30.5 -> 31.1 ms,
// its ratio 1.4 -> 1.2.
// The open then moved its thread once off the core it starts on, and the stepping thread off the
// opening thread's core, where a busy machine's kernel had left each beside its maker (see
// BM_SidebarFirstScreen); this open, on the benchmark's own thread, is no slower: four runs
// alternating with main's build, cores 4-7 (load about 5), /2000/500 median 20.2 -> 18.0 ms,
// /0/0 16.0 -> 15.0 ms.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "database/scratch_directory.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "pellix_testing/recording_library.h"

namespace {

using namespace pellix;
using Clock = std::chrono::steady_clock;

constexpr int kRecordings = 10'000;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool fill_library(const std::filesystem::path& dir) {
  return sample_library::fill_library(dir, kRecordings, records::AppEnvironment::local);
}

using Rows = std::vector<std::pair<std::string, std::string>>;

Rows capture_rows(const std::filesystem::path& dir) {
  Rows rows;
  sqlite3* db = nullptr;
  sqlite3_open_v2((dir / "recordings.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT id,body FROM capture_items", -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                      reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// The least the first open's writing can take: the same rows in one transaction.
double insert_in_one_transaction(const std::filesystem::path& dir, const Rows& rows) {
  sqlite3* db = nullptr;
  sqlite3_open_v2((dir / "recordings.sqlite3").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
  const auto start = Clock::now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO capture_items(id,body) VALUES(?1,?2)", -1, &stmt, nullptr);
  for (const auto& [id, body] : rows) {
    sqlite3_bind_text(stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
    sqlite3_step(stmt);
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  const double ms = ms_since(start);
  sqlite3_close(db);
  return ms;
}

void BM_FirstOpen10kRecordings(benchmark::State& state) {
  auto codec = std::make_shared<engine::testing::UnusedAudioCodec>();
  double open_ms = 0;
  double anchor_ms = 0;
  double worst_ms = 0;
  for (auto _ : state) {
    database::ScratchDirectory dir;
    const auto library = dir.path() / "library";
    const auto anchor = dir.path() / "anchor";
    if (!fill_library(library) || !fill_library(anchor)) {
      state.SkipWithError("could not fill the library");
      return;
    }
    const auto start = Clock::now();
    auto engine = engine::Engine::open(engine::testing::config_for(library), codec);
    const double ms = ms_since(start);
    if (!engine || engine->recordings().size() != kRecordings) {
      state.SkipWithError("open failed");
      return;
    }
    engine->shutdown();
    const Rows rows = capture_rows(library);
    if (rows.size() != kRecordings) {
      state.SkipWithError("the open did not give every recording its item");
      return;
    }
    // The anchor's copy was made the same way, so it is as fresh as the library was.
    anchor_ms += insert_in_one_transaction(anchor, rows);
    open_ms += ms;
    worst_ms = std::max(worst_ms, ms);
    state.SetIterationTime(ms / 1000);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["first_open_ms"] = open_ms / n;
  state.counters["worst_first_open_ms"] = worst_ms;
  state.counters["anchor_ms"] = anchor_ms / n;
  state.counters["vs_anchor"] = open_ms / anchor_ms;
}
BENCHMARK(BM_FirstOpen10kRecordings)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_LaterOpen10kRecordings(benchmark::State& state) {
  database::ScratchDirectory dir;
  const auto library = dir.path() / "library";
  const auto screenshots = static_cast<int>(state.range(0));
  const auto inputs = static_cast<int>(state.range(1));
  if (!fill_library(library) ||
      (screenshots + inputs > 0 &&
       !sample_library::add_captures_and_inputs(library, screenshots, inputs,
                                                records::AppEnvironment::local))) {
    state.SkipWithError("could not fill the library");
    return;
  }
  auto codec = std::make_shared<engine::testing::UnusedAudioCodec>();
  {
    auto first = engine::Engine::open(engine::testing::config_for(library), codec);
    if (!first) {
      state.SkipWithError("first open failed");
      return;
    }
    first->shutdown();
  }
  double open_ms = 0;
  double shutdown_ms = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto engine = engine::Engine::open(engine::testing::config_for(library), codec);
    open_ms += ms_since(start);
    if (!engine || engine->recordings().size() != kRecordings) {
      state.SkipWithError("open failed");
      return;
    }
    const auto closing = Clock::now();
    engine->shutdown();
    shutdown_ms += ms_since(closing);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["open_ms"] = open_ms / n;
  state.counters["shutdown_ms"] = shutdown_ms / n;
}
BENCHMARK(BM_LaterOpen10kRecordings)
    ->Args({0, 0})
    ->Args({2000, 500})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace
