// 200 summaries of manual inputs driven through the engine against a provider that answers every
// request after 1 ms, the queue kept topped up so that the engine is never short of work. Each
// answer's end and the next request's start are stamped at the provider: the gap between them is
// the engine's own cost per job (its commits, the next dispatch pass, event fan-out), which the
// anchor, the provider's own 1 ms, puts beside it.
//
// BM_ManualSummaries/0: every job on its own input; inputs share the "manual" source class, so
// each owner waits for the one before it to finish (they may not run side by side).
// BM_ManualSummaries/1: a summary and a translation of each input; the two kinds of one owner may
// run side by side.
// Counters: jobs_per_s, gap_p50_ms and gap_p90_ms (one answer's end to the next request's start),
// engine_ms_per_job (wall time per job less the provider's own time), provider_ms.
//
// The anchor, in the same run and on the same disk: the least a summary can cost. Per job, the
// two synced SQLite commits a summary must make (its start, then its result and end) around the
// same provider call, made with raw sqlite3 calls on one thread into a database beside the
// engine's library, with the library's own settings, no queue, no job and no event. Half of its
// jobs run before the engine's, half after, so that both meet the disk as it is during the run.
// anchor_ms_per_job is its wall time per job less the provider's own time, as engine_ms_per_job
// is; vs_anchor is the one over the other, engine_over_anchor_ms their difference. Aim:
// engine_ms_per_job/0 within twice the anchor.
//
// Every SQLite file of the process is opened through a VFS that counts the writes and the syncs
// made to write-ahead logs, whichever connection makes them: wal_writes_per_job and
// wal_syncs_per_job are the engine's while its jobs run, anchor_wal_writes_per_job and
// anchor_wal_syncs_per_job the anchor's. The same VFS reads each frame's header as it is written:
// wal_frames_per_job counts the pages logged, wal_frames_per_sync the pages each sync of the log
// carries (those of the unsynced commits before it included), since a sync's time grows with
// them. Every connection of the process also counts the statements it runs (those a trigger runs
// not counted again): statements_per_job. cpu_ms_per_job is the process's CPU time (every thread,
// user and system) per job while the jobs run, anchor_cpu_ms_per_job the anchor's: on one core
// the first bounds engine_ms_per_job from below whatever the disk. The benchmark's own check of
// what the jobs stored is counted in neither the CPU nor the statements. A run fails unless every
// input ends with its summary (and its translation) stored, and unless frames and statements were
// counted.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "database/scratch_directory.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "inference/provider_test_support.h"

namespace {

using namespace pellix;
using Clock = std::chrono::steady_clock;
using inference::testing::FakeProvider;

constexpr int kJobs = 200;
constexpr int kAhead = 8;  // requests kept queued beyond the one running
constexpr auto kAnswerTime = std::chrono::milliseconds(1);

// The provider's answer: what the fake provider gives the engine and the anchor calls directly.
inference::GenerationResult answer_for(const inference::GenerationRequest& request) {
  std::this_thread::sleep_for(kAnswerTime);
  return inference::GenerationOutput{
      "- summary of " + std::to_string(request.user_text.size()) + " characters",
      records::GenerationUsage{20, 7}, "fake-runtime-1"};
}

const records::InferenceSelection kSelection{"opencode-go", "fake-model", std::nullopt,
                                             records::InferenceSpeed::standard};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The provider's side: when each request came in and when its answer went out.
struct Stamps {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> calls;  // guarded by mutex

  std::size_t answered() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
};

// The write-ahead log traffic of every connection in the process.
struct WalTraffic {
  std::uint64_t writes = 0;
  std::uint64_t syncs = 0;
  std::uint64_t frames = 0;
  std::uint64_t statements = 0;
  double cpu_s = 0;
};
std::atomic<std::uint64_t> wal_writes_seen{0};
std::atomic<std::uint64_t> wal_syncs_seen{0};
std::atomic<std::uint64_t> wal_frames_seen{0};
std::atomic<std::uint64_t> statements_seen{0};

// A frame of the log goes out as its 24-byte header, then its page.
constexpr int kWalFrameHeaderBytes = 24;

double process_cpu_s() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

WalTraffic wal_traffic() {
  return {wal_writes_seen.load(), wal_syncs_seen.load(), wal_frames_seen.load(),
          statements_seen.load(), process_cpu_s()};
}

// A file of the counting VFS: the real file lives right behind it.
struct CountedFile {
  sqlite3_file base;
  bool wal;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
sqlite3_vfs* counted_real_vfs = nullptr;

CountedFile* counted(sqlite3_file* file) { return reinterpret_cast<CountedFile*>(file); }
const sqlite3_io_methods& real_methods(sqlite3_file* file) {
  return *counted(file)->real()->pMethods;
}

const sqlite3_io_methods kCountedMethods = {
    3,
    [](sqlite3_file* f) { return real_methods(f).xClose(counted(f)->real()); },
    [](sqlite3_file* f, void* data, int n, sqlite3_int64 at) {
      return real_methods(f).xRead(counted(f)->real(), data, n, at);
    },
    [](sqlite3_file* f, const void* data, int n, sqlite3_int64 at) {
      if (counted(f)->wal) {
        wal_writes_seen.fetch_add(1);
        if (n == kWalFrameHeaderBytes) wal_frames_seen.fetch_add(1);
      }
      return real_methods(f).xWrite(counted(f)->real(), data, n, at);
    },
    [](sqlite3_file* f, sqlite3_int64 size) {
      return real_methods(f).xTruncate(counted(f)->real(), size);
    },
    [](sqlite3_file* f, int flags) {
      if (counted(f)->wal) wal_syncs_seen.fetch_add(1);
      return real_methods(f).xSync(counted(f)->real(), flags);
    },
    [](sqlite3_file* f, sqlite3_int64* size) {
      return real_methods(f).xFileSize(counted(f)->real(), size);
    },
    [](sqlite3_file* f, int level) { return real_methods(f).xLock(counted(f)->real(), level); },
    [](sqlite3_file* f, int level) { return real_methods(f).xUnlock(counted(f)->real(), level); },
    [](sqlite3_file* f, int* out) {
      return real_methods(f).xCheckReservedLock(counted(f)->real(), out);
    },
    [](sqlite3_file* f, int op, void* arg) {
      return real_methods(f).xFileControl(counted(f)->real(), op, arg);
    },
    [](sqlite3_file* f) { return real_methods(f).xSectorSize(counted(f)->real()); },
    [](sqlite3_file* f) { return real_methods(f).xDeviceCharacteristics(counted(f)->real()); },
    [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
      return real_methods(f).xShmMap(counted(f)->real(), region, size, extend, out);
    },
    [](sqlite3_file* f, int offset, int n, int flags) {
      return real_methods(f).xShmLock(counted(f)->real(), offset, n, flags);
    },
    [](sqlite3_file* f) { real_methods(f).xShmBarrier(counted(f)->real()); },
    [](sqlite3_file* f, int remove) {
      return real_methods(f).xShmUnmap(counted(f)->real(), remove);
    },
    [](sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
      return real_methods(f).xFetch(counted(f)->real(), at, n, out);
    },
    [](sqlite3_file* f, sqlite3_int64 at, void* page) {
      return real_methods(f).xUnfetch(counted(f)->real(), at, page);
    },
};

// The default VFS with its files wrapped; the unix VFS's other methods never look at the VFS
// they are called through, so they are taken over as they are.
sqlite3_vfs counting_vfs() {
  counted_real_vfs = sqlite3_vfs_find(nullptr);
  sqlite3_vfs vfs = *counted_real_vfs;
  vfs.pNext = nullptr;
  vfs.zName = "pellix-bench-counting";
  vfs.szOsFile = static_cast<int>(sizeof(CountedFile)) + counted_real_vfs->szOsFile;
  vfs.xOpen = [](sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags,
                 int* out_flags) {
    auto* wrapper = counted(file);
    wrapper->wal = (flags & SQLITE_OPEN_WAL) != 0;
    const int rc =
        counted_real_vfs->xOpen(counted_real_vfs, name, wrapper->real(), flags, out_flags);
    wrapper->base.pMethods = wrapper->real()->pMethods != nullptr ? &kCountedMethods : nullptr;
    return rc;
  };
  return vfs;
}

// Told of each statement a connection starts; a trigger's statements come as text beginning
// with "--" and belong to the statement that fired them.
int count_statement(unsigned, void*, void*, void* text) {
  const char* sql = static_cast<const char*>(text);
  if (sql == nullptr || sql[0] != '-' || sql[1] != '-') statements_seen.fetch_add(1);
  return 0;
}

// Run by SQLite for every connection the process opens, the engine's own included.
int trace_statements(sqlite3* db, char**, const sqlite3_api_routines*) {
  return sqlite3_trace_v2(db, SQLITE_TRACE_STMT, count_statement, nullptr);
}

// Made the default once, before any connection of the run opens.
bool count_wal_traffic() {
  static sqlite3_vfs vfs = counting_vfs();
  static const bool registered =
      sqlite3_vfs_register(&vfs, 1) == SQLITE_OK &&
      sqlite3_auto_extension(reinterpret_cast<void (*)()>(&trace_statements)) == SQLITE_OK;
  return registered;
}

// Waits until the library at `path` holds `expected` manual results, read on a connection of its
// own that is not counted among the statements; false when the deadline passes first.
bool results_stored(const std::filesystem::path& path, std::size_t expected,
                    Clock::time_point deadline) {
  sqlite3* db = nullptr;
  sqlite3_stmt* count = nullptr;
  bool stored = false;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_trace_v2(db, 0, nullptr, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM manual_results", -1, &count, nullptr) ==
          SQLITE_OK) {
    while (!stored && Clock::now() < deadline) {
      stored = sqlite3_step(count) == SQLITE_ROW &&
               static_cast<std::size_t>(sqlite3_column_int64(count, 0)) >= expected;
      sqlite3_reset(count);
      if (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  sqlite3_finalize(count);
  sqlite3_close(db);
  return stored;
}

bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// One synced commit writing `body` as the job's row.
bool commit_job(sqlite3* db, sqlite3_stmt* write, const std::string& id, const std::string& body) {
  if (!exec(db, "BEGIN")) return false;
  sqlite3_bind_text(write, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
  sqlite3_bind_text(write, 2, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
  const bool written = sqlite3_step(write) == SQLITE_DONE;
  sqlite3_reset(write);
  return written && exec(db, "COMMIT");
}

// The anchor's database: WAL, synced commits, as the library's.
struct AnchorDatabase {
  sqlite3* db = nullptr;
  sqlite3_stmt* write = nullptr;
  explicit AnchorDatabase(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
        !exec(db,
              "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
              "PRAGMA cache_size=-32768; PRAGMA mmap_size=268435456;") ||
        !exec(db, "CREATE TABLE jobs(id TEXT PRIMARY KEY, body TEXT NOT NULL)") ||
        sqlite3_prepare_v2(db,
                           "INSERT INTO jobs(id,body) VALUES(?1,?2) ON CONFLICT(id) DO UPDATE "
                           "SET body=excluded.body",
                           -1, &write, nullptr) != SQLITE_OK) {
      close();
    }
  }
  ~AnchorDatabase() { close(); }
  AnchorDatabase(const AnchorDatabase&) = delete;
  AnchorDatabase& operator=(const AnchorDatabase&) = delete;
  void close() {
    sqlite3_finalize(std::exchange(write, nullptr));
    sqlite3_close(std::exchange(db, nullptr));
  }
};

// `jobs` anchor jobs numbered from `first`: their wall time and the provider's share of it, or
// none when a commit failed.
std::optional<std::pair<double, double>> anchor_jobs(AnchorDatabase& anchor, int first, int jobs) {
  if (anchor.db == nullptr) return std::nullopt;
  // A body the size of a stored manual job's.
  const std::string padding(600, 'x');
  double provider_s = 0;
  const auto start = Clock::now();
  for (int i = first; i < first + jobs; ++i) {
    const std::string id = "job-" + std::to_string(i);
    if (!commit_job(anchor.db, anchor.write, id,
                    "{\"state\":\"Running\",\"pad\":\"" + padding + "\"}")) {
      return std::nullopt;
    }
    inference::GenerationRequest request{id, kSelection, "Summarize.",
                                         "We agreed to ship on Friday.", std::nullopt};
    const auto calling = Clock::now();
    auto answer = answer_for(request);
    provider_s += std::chrono::duration<double>(Clock::now() - calling).count();
    if (!answer ||
        !commit_job(anchor.db, anchor.write, id,
                    "{\"state\":\"Succeeded\",\"text\":\"" + answer->text + padding + "\"}")) {
      return std::nullopt;
    }
  }
  return std::pair{std::chrono::duration<double>(Clock::now() - start).count(), provider_s};
}

void BM_ManualSummaries(benchmark::State& state) {
  const bool with_translation = state.range(0) == 1;
  const int outputs_per_input = with_translation ? 2 : 1;
  double total_s = 0;
  double provider_s = 0;
  std::vector<double> gaps;
  std::size_t jobs = 0;
  double anchor_s = 0;
  double anchor_provider_s = 0;
  std::size_t anchor_count = 0;
  WalTraffic engine_wal;
  WalTraffic anchor_wal;
  auto add_since = [](WalTraffic& total, const WalTraffic& before) {
    const WalTraffic now = wal_traffic();
    total.writes += now.writes - before.writes;
    total.syncs += now.syncs - before.syncs;
    total.frames += now.frames - before.frames;
    total.statements += now.statements - before.statements;
    total.cpu_s += now.cpu_s - before.cpu_s;
  };
  if (!count_wal_traffic()) {
    state.SkipWithError("the counting VFS was refused");
    return;
  }
  for (auto _ : state) {
    database::ScratchDirectory dir;
    AnchorDatabase anchor(dir.path() / "anchor.sqlite3");
    auto anchor_half = [&](int first) {
      const WalTraffic before = wal_traffic();
      auto timed = anchor_jobs(anchor, first, kJobs / 2);
      add_since(anchor_wal, before);
      if (!timed) return false;
      anchor_s += timed->first;
      anchor_provider_s += timed->second;
      anchor_count += kJobs / 2;
      return true;
    };
    if (!anchor_half(0)) {
      state.SkipWithError("an anchor commit failed");
      return;
    }
    auto stamps = std::make_shared<Stamps>();
    auto provider = std::make_shared<FakeProvider>();
    provider->otherwise([stamps](const inference::GenerationRequest& request) {
      const auto start = Clock::now();
      inference::GenerationResult answer = answer_for(request);
      {
        std::lock_guard lock(stamps->mutex);
        stamps->calls.emplace_back(start, Clock::now());
      }
      stamps->changed.notify_all();
      return answer;
    });
    engine::EngineHooks hooks;
    hooks.providers = [provider](asio::any_io_executor, std::shared_ptr<scheduling::Scheduler>,
                                      asio::thread_pool&) {
      return std::vector<inference::ProviderEntry>{FakeProvider::entry(provider)};
    };
    auto engine = engine::Engine::open(engine::testing::config_for(dir.path() / "library"),
                                       std::make_shared<engine::testing::UnusedAudioCodec>(),
                                       nullptr, nullptr, std::move(hooks));
    if (!engine) {
      state.SkipWithError(engine.error().text().c_str());
      return;
    }
    const int inputs = kJobs / outputs_per_input;
    std::vector<std::string> ids;
    for (int i = 0; i < inputs; ++i) {
      auto input = engine->create_manual_input();
      if (!input) {
        state.SkipWithError(input.error().text().c_str());
        return;
      }
      records::ManualInputUpdate update;
      update.revision = input->revision;
      update.title = "Meeting " + std::to_string(i);
      update.blocks.push_back(
          records::TextBlock{"b1",
                             "We agreed to ship on Friday and to review the budget next week.",
                             {},
                             1.0,
                             std::nullopt,
                             std::nullopt});
      if (auto updated = engine->update_manual_input(input->id, update); !updated) {
        state.SkipWithError(updated.error().text().c_str());
        return;
      }
      ids.push_back(input->id);
    }
    auto request_for = [&](const std::string& id) {
      records::AnalysisRequest request;
      request.owner_id = id;
      request.source = records::ArtifactContract::input_bundle;
      request.language = records::RecognitionLanguage::English;
      request.template_id = "general";
      request.outputs.push_back({records::ArtifactContract::summary, kSelection});
      if (with_translation) {
        request.outputs.push_back({records::ArtifactContract::plain_translation, kSelection});
      }
      return request;
    };
    const WalTraffic engine_before = wal_traffic();
    const auto start = Clock::now();
    std::size_t submitted = 0;
    for (const auto& id : ids) {
      // Topped up as answers come back; the queue limit refuses more than that.
      {
        std::unique_lock lock(stamps->mutex);
        stamps->changed.wait(
            lock, [&] { return submitted < stamps->calls.size() + kAhead * outputs_per_input; });
      }
      auto admitted = engine->submit_analysis(request_for(id));
      if (!admitted) {
        state.SkipWithError(admitted.error().text().c_str());
        return;
      }
      submitted += static_cast<std::size_t>(outputs_per_input);
    }
    {
      std::unique_lock lock(stamps->mutex);
      if (!stamps->changed.wait_for(lock, std::chrono::seconds(120),
                                    [&] { return stamps->calls.size() >= submitted; })) {
        state.SkipWithError("the jobs did not finish");
        return;
      }
    }
    total_s += std::chrono::duration<double>(Clock::now() - start).count();
    // The last jobs may still be storing theirs when the provider's last answer is out. Their
    // rows are counted straight from the library, on a connection whose statements are not the
    // engine's, so that the check below, which reads every input through the engine, is not
    // counted as the jobs' own statements and CPU.
    if (!results_stored(dir.path() / "library" / "recordings.sqlite3",
                        ids.size() * static_cast<std::size_t>(outputs_per_input),
                        Clock::now() + std::chrono::seconds(30))) {
      state.SkipWithError("the jobs did not store their results");
      return;
    }
    const WalTraffic jobs_done = wal_traffic();
    // Answered is not stored: a run whose jobs did not keep their summaries measured nothing.
    const auto stored_by = Clock::now() + std::chrono::seconds(30);
    for (const auto& id : ids) {
      for (;;) {
        auto snapshot = engine->manual_snapshot(id);
        const bool stored = snapshot &&
                            std::count_if(snapshot->results.begin(), snapshot->results.end(),
                                          [](const records::ManualResult& result) {
                                            return result.kind == records::AIKind::summary;
                                          }) == 1 &&
                            snapshot->results.size() == static_cast<std::size_t>(outputs_per_input);
        if (stored) break;
        if (Clock::now() > stored_by) {
          state.SkipWithError("a job did not store its summary");
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    // The log's traffic is taken after the shutdown as well, so that the last job's end is
    // counted: the shutdown's own few writes are shared by all the jobs. Its CPU is not theirs,
    // and neither are the check's statements and CPU.
    const WalTraffic checked = wal_traffic();
    engine->shutdown();
    add_since(engine_wal, engine_before);
    const WalTraffic shut = wal_traffic();
    engine_wal.statements -= checked.statements - jobs_done.statements;
    engine_wal.cpu_s -= shut.cpu_s - jobs_done.cpu_s;
    if (!anchor_half(kJobs / 2)) {
      state.SkipWithError("an anchor commit failed");
      return;
    }
    std::lock_guard lock(stamps->mutex);
    auto calls = stamps->calls;
    std::sort(calls.begin(), calls.end());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      provider_s += std::chrono::duration<double>(calls[i].second - calls[i].first).count();
      if (i > 0) gaps.push_back(ms(calls[i].first - calls[i - 1].second));
    }
    jobs += calls.size();
  }
  // Counters read from a VFS or a trace that was never called would report a job as free.
  if (engine_wal.frames == 0 || engine_wal.statements == 0) {
    state.SkipWithError("no frame of the log or no statement was counted");
    return;
  }
  std::sort(gaps.begin(), gaps.end());
  auto at = [&](double q) {
    return gaps.empty() ? 0.0 : gaps[static_cast<std::size_t>(q * (gaps.size() - 1))];
  };
  state.counters["jobs_per_s"] = static_cast<double>(jobs) / total_s;
  state.counters["gap_p50_ms"] = at(0.5);
  state.counters["gap_p90_ms"] = at(0.9);
  state.counters["provider_ms"] = provider_s * 1000 / static_cast<double>(jobs);
  const double engine_ms = (total_s - provider_s) * 1000 / static_cast<double>(jobs);
  const double anchor_ms =
      (anchor_s - anchor_provider_s) * 1000 / static_cast<double>(anchor_count);
  state.counters["engine_ms_per_job"] = engine_ms;
  state.counters["anchor_ms_per_job"] = anchor_ms;
  state.counters["vs_anchor"] = engine_ms / anchor_ms;
  state.counters["engine_over_anchor_ms"] = engine_ms - anchor_ms;
  auto per_job = [](std::uint64_t count, std::size_t jobs_counted) {
    return jobs_counted == 0 ? 0.0 : static_cast<double>(count) / static_cast<double>(jobs_counted);
  };
  state.counters["wal_writes_per_job"] = per_job(engine_wal.writes, jobs);
  state.counters["wal_syncs_per_job"] = per_job(engine_wal.syncs, jobs);
  state.counters["anchor_wal_writes_per_job"] = per_job(anchor_wal.writes, anchor_count);
  state.counters["anchor_wal_syncs_per_job"] = per_job(anchor_wal.syncs, anchor_count);
  state.counters["wal_frames_per_job"] = per_job(engine_wal.frames, jobs);
  state.counters["wal_frames_per_sync"] = per_job(engine_wal.frames, engine_wal.syncs);
  state.counters["anchor_wal_frames_per_job"] = per_job(anchor_wal.frames, anchor_count);
  state.counters["statements_per_job"] = per_job(engine_wal.statements, jobs);
  state.counters["anchor_statements_per_job"] = per_job(anchor_wal.statements, anchor_count);
  state.counters["cpu_ms_per_job"] = engine_wal.cpu_s * 1000 / static_cast<double>(jobs);
  state.counters["anchor_cpu_ms_per_job"] =
      anchor_wal.cpu_s * 1000 / static_cast<double>(anchor_count);
}
BENCHMARK(BM_ManualSummaries)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
