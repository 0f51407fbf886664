// The library's capture list on its way to the window at start-up, over 10,000 recordings, 2,000
// screenshots and 500 manual inputs, through the engine's shared library as the application links
// it:
//   BM_CaptureList/0  the engine's reply as the UI side takes it: the items listed as JSON,
//                     handed over the C interface and lifted into the UI side's text
//   BM_CaptureList/1  the same reply read on into the engine client's typed items, as the
//                     window's first listing does
//   BM_CaptureList/2  that read alone, of one reply taken before the iterations
//   BM_CaptureList/3  the reply handed over in parts of 1 MiB, each read into the client's
//                     items while the engine writes the next (the window's first listing now)
//   BM_ScreenPageBehindRecordings  the screen section's first page (50 rows), whose items lie
//                     behind all 10,000 recordings' items, through the same shared library
//   BM_SidebarFirstPage/0  the screen section's first page as the sidebar asks for it at the
//                     start (100 rows), behind the recordings' items
//   BM_SidebarFirstPage/1  the recordings section's own first page (100 rows), the newest items
//   BM_CaptureListMissingFiles  the list's road into the client's items (as /3) over a library
//                     of 10,000 recordings of which kListMissingFiles lost their file: every kept
//                     recording's files are looked at on the way, and the list must name exactly
//                     the files removed (else the run fails: nothing was looked at)
// Counters: the reply's size, the items listed, and the process's resident memory after the
// iterations (it must not grow with a change to the reply's road).
//
// Before the list was written as its rows are read (a list of items moved into a second list,
// each audio item's whole recording copied, the text grown, copied into the reply and repaired
// byte by byte on the UI side), on a busy machine, medians of five runs alternating with it:
// /0 578 ms -> 108 ms, /1 572 ms -> 77 ms; the reply (11.8 MB) is the same text.
// Each item's stored text passed through as read rather than written again (only an audio item
// whose recording has moved on is written), pinned to two cores of a shared machine (load 12 to
// 34), runs alternating with the build before: /0 58.5, 58.7 -> 40.1, 45.1 ms. /1 read 64.6 to
// 81.0 -> 82.0 to 88.8 ms in the same runs: the same text, read the same way, while the process
// faulted in about 9,000 more fresh pages per iteration (perf stat over a run: 399k -> 536k page
// faults), the heap's memory given back and taken again between the engine's share and the read.
// The page's walk telling a row's kind from the opening its writer gives every body, before any
// parse (a body spelt otherwise is still looked at by the parser): BM_ScreenPageBehindRecordings
// CPU 13.8, 14.6, 14.2 -> 6.75, 6.68, 6.66 ms (alternating, two cores, load about 30).
// The reply read into items in four parts at once, each part a list of its own: /1 62.6, 91.6,
// 93.9 -> 39.0, 38.3, 41.2 ms (cores 8-11 of a shared machine, load 3 to 7, runs alternating with
// the build before); /0 is the same text and did not change. Tried, not kept: the engine's walk
// copying the rows out while the library is held and reading them on four threads once it is let
// go: /0 29.3, 38.1 -> 48.8, 50.7 ms, the copies and threads costing more than the reads saved.
// Where /0 went then (perf, CPU per iteration, 39 ms): the item reader 13.7, SQLite's steps 6.6
// (a third of it copying each body out of its page), the recordings' listing 2.6 and their
// lookup 2.1 (a string compare at every step of a binary search), the text's UTF-8 checked before
// the reader 1.6, the reply copied at each doubling and once more into the C interface's buffer
// 1.5 and more, the UI side's copy and check 1.7. The reply grown in place by realloc and handed
// over as it is, the recordings looked up by their ids' first eight bytes as a number with the
// ids end to end in one text, and each stored text read once with its UTF-8 left to the reader:
// pinned to cores 4-7 of a shared machine (load 4 to 9), two sets of five runs alternating with
// the build before: /0 39.0 -> 25.8 and 37.8 -> 31.2 ms, /1 48.0 -> 34.5 and 49.0 -> 39.3 ms
// (medians of each set). Tried, not kept: the page's look at a
// body's opening with a plain loop instead of find_first_of (its memchr calls left the profile,
// BM_ScreenPageBehindRecordings stayed at 5.3 ms: the walk's time is SQLite's copy of each of the
// 10,000 bodies it passes, which any reference to the column makes).
// Each part's items then made into the client's items on the thread that read it (the records
// let go there too, the settings shared across the parts afterwards), rather than one after the
// other once every part had read: /2 15.1, 13.5, 20.2, 14.2, 16.0 -> 11.1, 11.0, 15.6, 20.6,
// 10.6 ms (median 15.1 -> 11.1), pinned to cores 4-7 of a shared machine (load about 3.5), runs
// alternating with the build before. What is left of the read beside the parts is their items
// moved into one list (about a third of the calling thread's samples).
// A page's walk then went through an index of the kind each body is written with (its opening,
// worked out by SQLite), so that a page reaches only the items of the kinds it asks for and those
// whose body is spelt otherwise: BM_SidebarFirstPage/0 4.53 to 7.62 ms (median 6.64) -> 0.29 to
// 0.66 ms (median 0.39), /1 0.18 to 0.42 ms (median 0.32) -> 0.23 to 0.42 ms (median 0.33),
// pinned to cores 4-7 of a shared machine (load 2 to 13), five runs alternating with the build
// before; BM_ScreenPageBehindRecordings 5.3 to 6.9 -> 0.27 to 0.33 ms in three such runs.
// The reply handed over in parts of 1 MiB as the engine writes it (a new entry of the C
// interface), each part read into the client's items by one of four readers while the engine
// writes the next: the list's road into the client's items, /1 before -> /3 after, pinned to
// cores 4-7 of a shared machine (load 3 to 5), five runs alternating with the build before:
// 37.6 to 47.8 ms (median 42.1) -> 29.0 to 36.1 ms and one run at 60.3 (median 33.4); /0, the
// engine's reply alone, 29.1 -> 29.5 ms: what is left of the road is the engine's walk.
// That walk then copied its rows, as the library's steps hand them, into batches of about 128 KiB
// (one block each, kept from batch to batch), judged on two threads made for the walk while it
// steps on, and written into the reply by the walking thread in the walk's order: pinned to cores
// 4-7 of a shared machine (load 2.5 to 5.8), ten runs alternating with main's build: /0 21.5 to
// 34.8 ms (median 29.7) -> 14.9 to 27.3 ms (median 20.0), /3 22.4 to 41.6 (median 30.4) -> 17.7
// to 29.0 ms (median 24.0). Timed inside the engine, the walk then took 9 to 13 ms, nearly all of
// it the walking thread's (SQLite's steps about 6, the copies and the reply's writing about 3 to
// 4): the judges kept up with it and the walking thread judged at most a few of 93 batches itself.
// The judges then read every row into one item each batch keeps (no item made and let go per
// row), the recordings' copy was made by the first judge while the walk steps its first rows
// (the walk waits only until the copy holds the table's lock, never for the lock while it holds
// the library), and the binding took each part in one copy without checking again the UTF-8 the
// engine's reader had judged. CPU per list under perf (cpu-clock, /3, 45 lists each, the two
// builds back to back on cores 0-3, load 15 to 18; perf inflates it): the walking thread 28.6 ->
// 20.3 ms, the judges 22.7 -> 18.8 ms with the copy. Side by side with main's build, alternating,
// pinned to cores 0-3 (load 4 to 7), three runs of three rounds: /3 28.6, 24.8, 29.7 -> 21.2,
// 22.5, 22.7 ms (the calling thread's CPU 20.7, 19.3, 20.6 -> 16.1, 16.2, 14.8 ms); /0 17.5,
// 17.0, 17.4 -> 17.6, 19.2, 13.0 ms. Tried, not kept: the library stepped on a thread of its
// own while the calling thread wrote the judged batches and handed the parts (the stepper's CPU
// 10 ms a list, but every batch then waited for a wake of the writer): /3 24.9 to 31.0 -> 36.4
// to 42.2 ms in three alternating runs (load 2 to 18); with the writer woken only every four
// batches, /3 29.0, 17.7 -> 34.6, 28.3 ms; with a ring of 32 batches, /0 15 to 21 -> 41 to 46 ms
// (each call's ring faulted in 8 MB afresh); batches of 256 KiB instead of 128 (three runs
// alternating, load 12 to 20): /0 24.4, 24.8, 21.4 -> 23.1, 22.2, 20.7 ms, /3 32.8, 35.2, 30.9
// -> 30.7, 29.3, 32.2 ms, within the spread.
// The client's read of the parts then made each record into its item as soon as it was read (one
// record read into again, no list of records gathered and moved, each item made where its vector
// places it), a part whose parts before it were all joined read straight onto the list, and a
// capture item's settings, written byte for byte as the item before on that thread wrote them,
// taken as read then (the engine's judges read them with the same reader). Pinned to cores 4-7
// of a shared machine (load 10 to 18), three runs alternating with main's build: /2 14.8 to 16.0
// ms (median 15.1) -> 8.35 to 9.99 ms (median 9.81), /3 32.4 to 34.1 ms (median 32.4) -> 22.9 to
// 26.6 ms (median 23.2). Under perf (dwarf stacks, a run of /3), the reading threads' samples
// 762 -> 599 with the items made as read alone; of what was left, the parts' join took a third,
// more than half of that faulting in the fresh pages of the list as it grew.
// Where the walking thread waited, on a virtual machine of 15 cores whose host takes 5 to 20 % of
// them (timestamps in a scratch build, cores 8-11, eight lists each): a wake of a sleeping thread
// costs the thread that wakes it about 0.1 ms there, and one told again before the first one told
// had woken makes it wait for that one to be scheduled. Of a list's 17 to 24 ms, the walking
// thread spent 1.4 to 12.9 ms (median 5.5) telling the judges of its 93 batches (/0), and in /3 2.2
// to 7.8 ms (median 6.2) more in the client's reader taking its 22 parts, almost all of it the
// telling of the reading threads. Each is now told only while one waits and none is being woken
// (a thread woken, or one not waiting, takes all it finds; the walking thread judges what no
// judge has claimed, and the reader's end reads what is left, so a telling spared loses nothing):
// the judges told 15 to 44 times a list, the walking thread's telling 1.0 to 5.5 ms (median 2.8),
// the parts' taking 0.9 to 4.4 ms (median 2.4, 0.7 of it starting the reading threads). The wall
// times of /0 and /3 move within their spread of 20 to 33 ms on this machine. Tried, not kept: the
// older half of the table walked on a read-only connection of its own and a thread, beside the
// newer half on the library's (both halves read under the library's connection, so one moment
// of the library): /0 27.1 -> 12.2 ms in a quiet moment, then 31.6, 29.3, 29.3 -> 32.9, 27.2,
// 28.1 ms and /3 37.1, 37.3, 39.5 -> 36.2, 25.7, 35.8 ms alternating; at start-up each half took
// as long as the whole walk had (the start's other work on the same cores), and the settled start
// did not move (app_startup_bench).
// Every kept recording's files then looked at as the list is judged (one stat a file, on the
// judging threads), so that a row can say which file went from the library: pinned to cores 11
// and 12 of a shared machine (load 13 to 17), five runs alternating with main's build, medians:
// /0 34.3 -> 62.6 ms, /3 38.9 -> 72.1 ms; BM_CaptureListMissingFiles 62.9 ms. A stat costs about
// 5 us on this virtual machine (10,000 of them 50 to 65 ms on one core, whether by whole path,
// relative to the folder or as faccessat), so the look is nearly all of the growth; the list is
// read once per start, off the window's thread, after the first page (which looks at its 100
// rows' files alone).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "bindings/engine_handle.h"
#include "bridge/capture_records.h"
#include "bridge/codec_adapters.h"
#include "database/scratch_directory.h"
#include "pellix_testing/recording_library.h"
#include "platform/media/native_codecs.h"
#include "resident_memory.h"

namespace {

using namespace pellix;

constexpr int kListRecordings = 10'000;
constexpr int kListScreenshots = 2'000;
constexpr int kListInputs = 500;

// Of every this many recordings of the missing files' library, one lost its file.
constexpr int kListMissingEvery = 400;
constexpr int kListMissingFiles = kListRecordings / kListMissingEvery;

// A large sample library of kListRecordings recordings, `screenshots` screenshots and `inputs`
// manual inputs, opened once by the engine (the first open gives every recording its item), and
// the engine open on it for every benchmark of the run. With `missing_every`, one of every that
// many recordings lost its file before the open (`removed`, where it was).
struct CaptureListLibrary {
  CaptureListLibrary(int screenshots, int inputs, int missing_every) {
    const auto library = dir.path() / "library";
    constexpr auto kEnvironment = records::AppEnvironment::dev;
    if (!sample_library::fill_library(library, kListRecordings, kEnvironment) ||
        !sample_library::add_captures_and_inputs(library, screenshots, inputs, kEnvironment)) {
      return;
    }
    for (int i = 0; missing_every > 0 && i < kListRecordings; i += missing_every) {
      const auto file = library / "recordings" / sample_library::recording_uuid(i) / "mix.m4a";
      std::error_code failed;
      if (!std::filesystem::remove(file, failed)) return;
      removed.push_back(file.string());
    }
    auto opened = bindings::EngineHandle::create(
        wire::FfiEngineConfig{library.string(), wire::FfiAppEnvironment::Dev, std::nullopt},
        std::make_shared<bridge::CodecAdapter>(platform::media::make_native_audio_codec()));
    if (opened) engine = std::move(*opened);
  }
  // The engine closes before its library goes: a run leaves no library of 125 MB behind.
  ~CaptureListLibrary() {
    if (!engine) return;
    std::promise<void> down;
    engine->shutdown([&](auto) { down.set_value(); });
    down.get_future().wait();
    engine.reset();
  }

  database::ScratchDirectory dir;
  std::vector<std::string> removed;
  std::unique_ptr<bindings::EngineHandle> engine;
};

CaptureListLibrary& capture_list_library() {
  static CaptureListLibrary library(kListScreenshots, kListInputs, 0);
  return library;
}

// Lists the library in parts into the client's items, as the window's first listing does; with
// `missing`, the files the list must name as missing, and the run fails when it names others.
void capture_list_in_parts(benchmark::State& state, bindings::EngineHandle& engine,
                           const std::vector<std::string>* missing = nullptr) {
  std::size_t listed = 0;
  std::size_t parts = 0;
  std::vector<std::string> named;
  for (auto _ : state) {
    bridge::CaptureListReader reader;
    parts = 0;
    auto handed = engine.capture_items_in_parts(std::uint64_t{1} << 19,
                                                [&](std::string part, std::uint64_t items_at_most) {
                                                  ++parts;
                                                  reader.take(std::move(part), items_at_most);
                                                });
    if (!handed) {
      state.SkipWithError("the engine refused the list");
      return;
    }
    auto items = reader.finish();
    if (!items || !*items) {
      state.SkipWithError("the list could not be read");
      return;
    }
    listed = (*items)->size();
    benchmark::DoNotOptimize((*items)->data());
    if (missing) {
      named.clear();
      for (const bridge::CaptureItem& item : **items) {
        named.insert(named.end(), item.missing_files.begin(), item.missing_files.end());
      }
    }
  }
  if (missing) {
    std::sort(named.begin(), named.end());
    std::vector<std::string> expected = *missing;
    std::sort(expected.begin(), expected.end());
    if (named != expected) {
      state.SkipWithError(("the list named " + std::to_string(named.size()) + " missing files of " +
                           std::to_string(expected.size()) + " removed")
                              .c_str());
      return;
    }
    state.counters["missing"] = static_cast<double>(named.size());
  }
  state.counters["items"] = static_cast<double>(listed);
  state.counters["parts"] = static_cast<double>(parts);
  state.counters["rss_mb"] = bench::resident_mb();
}

// Arg 0: the reply as the UI side takes it; 1: read on into the engine client's typed items.
// 2: that read alone, of one reply taken before the iterations. 3: the list's road into the
// client's items as the client takes it, in parts of 512 KiB each read as it comes.
// The parts then joined into the list by the readers as they come, rather than all once the last
// had been read, side by side with main's build, alternating, pinned to cores 4-7 of a shared
// machine (load 4 to 7), three runs of three rounds: /3 median 36.5, 35.0, 40.7 -> 23.9, 27.0,
// 33.2 ms (the calling thread's CPU 33.6 -> 17.8 ms). Parts of 1 MiB, 512 and 256 KiB then, seven
// runs each, alternating: medians 24.4, 22.7 and 22.9 ms. With parts of 512 KiB, against main's
// build in four more alternating runs (a quieter machine): /3 median 23.9 -> 19.6 ms, /0 (the
// walk alone, unchanged) 15.6 -> 14.4 ms.
// The reader then let each part's text go once it had read rather than at the list's end: in
// this benchmark, whose lists follow each other in one process over a heap grown once, no
// difference (/3 15.2 to 21.1 -> 16.1 to 25.4 ms over five alternating runs of three rounds; the
// process's page faults over a run 400.9k, 403.2k -> 400.3k, 403.3k); in a fresh process, as the
// application's start lists the library, about 2,100 pages fewer faulted in
// (app_startup_bench's BM_SidebarStartInFreshProcesses).
void BM_CaptureList(benchmark::State& state) {
  auto& library = capture_list_library();
  if (!library.engine) {
    state.SkipWithError("could not open the library");
    return;
  }
  if (state.range(0) == 3) {
    capture_list_in_parts(state, *library.engine);
    return;
  }
  const bool to_records = state.range(0) != 0;
  const bool read_alone = state.range(0) == 2;
  std::size_t bytes = 0;
  std::size_t listed = 0;
  using Reply = decltype(library.engine->capture_items());
  const Reply taken = read_alone ? library.engine->capture_items() : Reply{};
  for (auto _ : state) {
    Reply listed_now;
    if (!read_alone) listed_now = library.engine->capture_items();
    const Reply& reply = read_alone ? taken : listed_now;
    if (!reply) {
      state.SkipWithError("the engine refused the list");
      return;
    }
    bytes = reply->size();
    if (!to_records) continue;
    auto items = bridge::decode_capture_items(*reply);
    if (!items) {
      state.SkipWithError("the list could not be read");
      return;
    }
    listed = items->size();
    benchmark::DoNotOptimize(items->data());
  }
  state.counters["reply_kb"] = static_cast<double>(bytes) / 1e3;
  if (to_records) state.counters["items"] = static_cast<double>(listed);
  state.counters["rss_mb"] = bench::resident_mb();
}
BENCHMARK(BM_CaptureList)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15);

void BM_CaptureListMissingFiles(benchmark::State& state) {
  static CaptureListLibrary library(0, 0, kListMissingEvery);
  if (!library.engine || library.removed.size() != static_cast<std::size_t>(kListMissingFiles)) {
    state.SkipWithError("could not make the library");
    return;
  }
  capture_list_in_parts(state, *library.engine, &library.removed);
}
BENCHMARK(BM_CaptureListMissingFiles)->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace

namespace {

// Times the engine's answer to one page request of `kinds`, `limit` items from the listing's
// start, over the large library; the reply's size is a counter.
void time_first_page(benchmark::State& state, const std::vector<bridge::CaptureKind>& kinds,
                     std::uint64_t limit) {
  auto& library = capture_list_library();
  if (!library.engine) {
    state.SkipWithError("could not open the library");
    return;
  }
  const std::string request = bridge::encode_capture_page_request(kinds, limit, std::nullopt);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto page = library.engine->capture_item_page(request);
    if (!page) {
      state.SkipWithError("the engine refused the page");
      return;
    }
    bytes = page->size();
    benchmark::DoNotOptimize(page->data());
  }
  state.counters["reply_kb"] = static_cast<double>(bytes) / 1e3;
}

// The screen section's first page, whose newest items lie behind the 10,000 recordings' items.
void BM_ScreenPageBehindRecordings(benchmark::State& state) {
  time_first_page(state, {bridge::CaptureKind::snapshot, bridge::CaptureKind::screen}, 50);
}
BENCHMARK(BM_ScreenPageBehindRecordings)->Unit(benchmark::kMillisecond)->Iterations(30);

// Arg 0: the screen section's first page as the sidebar's start reads it (its page size), behind
// the recordings' items; 1: the recordings section's own, the newest items of the library.
void BM_SidebarFirstPage(benchmark::State& state) {
  constexpr std::uint64_t kSidebarPage = 100;
  if (state.range(0) == 0) {
    time_first_page(state, {bridge::CaptureKind::snapshot, bridge::CaptureKind::screen},
                    kSidebarPage);
  } else {
    time_first_page(state, {bridge::CaptureKind::audio}, kSidebarPage);
  }
}
BENCHMARK(BM_SidebarFirstPage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
