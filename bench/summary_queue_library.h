#pragma once

// The libraries of the summary queue's benchmarks, as a long outage of their provider leaves
// them: recordings with their published transcripts and queued summary jobs, stored before an
// open or queued into a running engine, and a queue written straight into a migrated library.

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/work_signal.h"
#include "database/scratch_directory.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "inference/provider_test_support.h"
#include "pellix_testing/recording_library.h"
#include "records/codec.h"
#include "scheduling/scheduler.h"
#include "storage/analysis_store.h"
#include "storage/job_states_before.h"
#include "storage/storage.h"
#include "storage/visual_store.h"

namespace pellix::bench {

using Clock = std::chrono::steady_clock;
using inference::testing::FakeProvider;
using State = records::AnalysisJobState;

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline std::string uuid(char kind, int i, int j) {
  char text[37];
  std::snprintf(text, sizeof text, "%08x-000%c-4000-8000-%012x", i, kind, j);
  return text;
}

inline std::shared_ptr<FakeProvider> make_provider() {
  auto provider = std::make_shared<FakeProvider>();
  records::ModelRuntimeInfo model;
  model.id = "fake-model";
  model.name = "Model fake-model";
  model.state = records::AvailabilityState::available;
  // Served by the provider: left at the first binding, the model would be the on-device one,
  // which is not installed here, and every job of it would wait for a setup.
  model.binding = records::RuntimeBindingId::registered_text;
  model.signatures = {{records::AIKind::summary, records::ArtifactContract::transcript,
                       records::ArtifactContract::summary}};
  provider->set_catalogue_model(model);
  // A generation given to it would keep running until the shutdown cancels it (the library's
  // summaries fail before they send one).
  provider->hold_generations(true);
  return provider;
}

inline engine::EngineHooks hooks_for(const std::shared_ptr<FakeProvider>& provider) {
  engine::EngineHooks hooks;
  hooks.providers = [provider](asio::any_io_executor, std::shared_ptr<scheduling::Scheduler>,
                                      asio::thread_pool&) {
    return std::vector<inference::ProviderEntry>{FakeProvider::entry(provider)};
  };
  return hooks;
}

// Each recording's published transcript, with the finished run it came from and that run's two
// segments: a summary of it reaches its provider.
inline bool write_transcripts(database::Connection& conn, int recordings) {
  for (int i = 0; i < recordings; ++i) {
    const std::string recording = sample_library::recording_uuid(i);
    records::TranscriptVersion transcript{uuid('t', i, 0), uuid('r', i, 0), recording,
                                          records::RecognitionLanguage::English,
                                          1'700'000'000'000, 2, "apple.speech"};
    records::TranscriptionRun run;
    run.id = transcript.run_id;
    run.recording_id = recording;
    run.language = transcript.language;
    run.state = State::Succeeded;
    run.created_at_ms = transcript.created_at_ms;
    if (!conn.execute("INSERT INTO transcription_runs(id,recording_id,body) VALUES(?1,?2,?3)",
                      {run.id, recording, records::write_json(run)}) ||
        !conn.execute("INSERT INTO transcripts(id,recording_id,body) VALUES(?1,?2,?3)",
                      {transcript.id, recording, records::write_json(transcript)})) {
      return false;
    }
    for (std::int64_t k = 0; k < 2; ++k) {
      if (!conn.execute("INSERT INTO transcript_segments(run_id,source,id,start,end,text) "
                        "VALUES(?1,?2,?3,?4,?5,?6)",
                        {run.id, std::int64_t{0}, "segment-" + std::to_string(k), k * 48'000,
                         (k + 1) * 48'000, std::string("We agreed to ship on Friday.")})) {
        return false;
      }
    }
  }
  return true;
}

// `per_recording` queued summary jobs of each recording's transcript; job (i, 0) of every tenth
// recording failed instead, to be retried, or, with `newest_failed`, the newest job of every
// recording.
inline bool write_jobs(database::Connection& conn, int recordings, int per_recording,
                       bool newest_failed) {
  for (int i = 0; i < recordings; ++i) {
    const std::string recording = sample_library::recording_uuid(i);
    for (int j = 0; j < per_recording; ++j) {
      records::StoredSummary stored;
      auto& job = stored.job;
      job.id = uuid('s', i, j);
      job.recording_id = recording;
      job.transcript_id = uuid('t', i, 0);
      job.language = records::RecognitionLanguage::English;
      job.state = State::Queued;
      job.template_id = "general";
      job.template_name = "General";
      job.template_version = 1;
      job.inference = records::InferenceSelection{"opencode-go", "fake-model", std::nullopt,
                                                  records::InferenceSpeed::standard};
      job.created_at_ms = 1'700'000'000'000 + static_cast<std::uint64_t>(i * per_recording + j);
      if (newest_failed ? j == per_recording - 1 : j == 0 && i % 10 == 0) {
        job.state = State::Failed;
        job.error = "provider_unavailable";
      }
      stored.prompt = "Organize the material into decisions and actions.";
      if (!conn.execute("INSERT INTO summary_jobs(id,recording_id,body) VALUES(?1,?2,?3)",
                        {job.id, recording, records::write_json(stored)})) {
        return false;
      }
    }
  }
  return true;
}

// Runs `write` in one transaction of `storage`.
template <class Write>
bool in_one_transaction(storage::Storage& storage, const Write& write) {
  auto done = storage.with_connection(
      [&](database::Connection& conn) -> std::expected<bool, engine::EngineError> {
        if (!conn.execute_batch("BEGIN")) return false;
        if (!write(conn)) {
          (void)conn.execute_batch("ROLLBACK");
          return false;
        }
        return conn.execute_batch("COMMIT").has_value();
      });
  return done.value_or(false);
}

// The recordings of sample_library::fill_library with their transcripts and, unless the jobs are
// queued later into a running engine, their summary jobs (see write_jobs).
inline bool fill_jobs(const std::filesystem::path& dir, int recordings, int per_recording,
                      bool newest_failed, bool with_jobs) {
  auto storage = storage::open(dir, records::AppEnvironment::local);
  if (!storage) return false;
  const bool done = in_one_transaction(**storage, [&](database::Connection& conn) {
    return write_transcripts(conn, recordings) &&
           (!with_jobs || write_jobs(conn, recordings, per_recording, newest_failed));
  });
  storage::close(**storage);
  return done;
}

// A library built once per shape: recordings, their capture items (the first open adds them),
// transcripts and jobs, as it stands before the first open that sees the jobs.
struct Library {
  database::ScratchDirectory dir;
  std::filesystem::path path = dir.path() / "library";
  std::string error;

  int recordings;
  int per_recording;
  bool newest_failed;

  // Without `with_jobs` the library holds the transcripts alone, for jobs queued into a running
  // engine (queue_jobs).
  Library(int count, int per, bool newest, bool with_jobs)
      : recordings(count), per_recording(per), newest_failed(newest) {
    if (!sample_library::fill_library(path, recordings, records::AppEnvironment::local)) {
      error = "could not fill the library";
      return;
    }
    {
      auto first = engine::Engine::open(engine::testing::config_for(path),
                                        std::make_shared<engine::testing::UnusedAudioCodec>());
      if (!first) {
        error = first.error().text();
        return;
      }
      first->shutdown();
    }
    if (!fill_jobs(path, recordings, per_recording, newest_failed, with_jobs)) {
      error = "could not store the jobs";
      return;
    }
    std::filesystem::copy_file(file(), pristine());
  }

  std::filesystem::path file() const { return path / std::string(storage::kDatabaseFileName); }
  std::filesystem::path pristine() const { return dir.path() / "pristine.sqlite3"; }
  std::filesystem::path older() const { return dir.path() / "older.sqlite3"; }

  // The library as it was before any open saw its jobs.
  void restore() const { restore_from(pristine()); }
  void restore_from(const std::filesystem::path& copy) const {
    std::filesystem::copy_file(copy, file(), std::filesystem::copy_options::overwrite_existing);
    for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(file().string() + suffix);
  }
  // The same, as the build before the jobs' states had a table of their own left it.
  bool make_older() const {
    if (std::filesystem::exists(older())) return true;
    std::filesystem::copy_file(pristine(), older());
    sqlite3* db = nullptr;
    const std::string back = std::string(storage::testing::kBackToBeforeQueuePlacesSql) +
                             std::string(storage::testing::kBackToBeforeJobStatesSql);
    bool done =
        sqlite3_open_v2(older().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_exec(db, back.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    if (!done) std::filesystem::remove(older());
    return done;
  }

  std::expected<engine::Engine, engine::EngineError> open(
      const std::shared_ptr<FakeProvider>& provider) const {
    return engine::Engine::open(engine::testing::config_for(path),
                                std::make_shared<engine::testing::UnusedAudioCodec>(), nullptr,
                                nullptr, hooks_for(provider));
  }
};

// How many summary jobs of the library are in the state: the shutdown must leave a queued job
// queued.
inline double jobs_in_state(const Library& lib, const char* state) {
  sqlite3* db = nullptr;
  double count = -1;
  if (sqlite3_open_v2(lib.file().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT count(*) FROM analysis_job_states WHERE "
                       "work_type='audio_summary' AND state=?1",
                       -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, state, -1, SQLITE_STATIC);
    if (sqlite3_step(stmt) == SQLITE_ROW) count = static_cast<double>(sqlite3_column_int64(stmt, 0));
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return count;
}

inline Library& library(int recordings, int per_recording, bool newest_failed = false,
                        bool with_jobs = true) {
  static std::map<std::tuple<int, int, bool, bool>, std::unique_ptr<Library>> built;
  auto& slot = built[{recordings, per_recording, newest_failed, with_jobs}];
  if (!slot) {
    slot = std::make_unique<Library>(recordings, per_recording, newest_failed, with_jobs);
  }
  return *slot;
}

// One engine open on a library for the retry, cancel, overview and queue benchmarks.
struct OpenLibrary {
  std::shared_ptr<FakeProvider> provider = make_provider();
  std::optional<engine::Engine> engine;
  std::string error;
  Library& lib;

  explicit OpenLibrary(Library& library) : lib(library) {
    if (!lib.error.empty()) {
      error = lib.error;
      return;
    }
    auto opened = lib.open(provider);
    if (!opened) {
      error = opened.error().text();
      return;
    }
    engine.emplace(std::move(*opened));
  }
  ~OpenLibrary() {
    if (engine) engine->shutdown();
  }

  // Queues the library's jobs into the running engine, as a long outage of the provider leaves
  // them (an open would interrupt jobs stored queued, and they would wait for the user): the
  // first started summary holds the provider and, one recording holding the audio class at a
  // time, every other stays queued.
  void queue_jobs() {
    if (!engine) return;
    auto& state = *engine->state();
    if (!in_one_transaction(*state.storage(), [&](database::Connection& conn) {
          return write_jobs(conn, lib.recordings, lib.per_recording, lib.newest_failed);
        })) {
      error = "could not queue the jobs";
      return;
    }
    jobs::WorkSignal(state.jobs()->work_signal()).notify();
    // The first recording's one job failed instead: a library of it alone (or of none) queues
    // nothing.
    const bool queued = lib.per_recording > 1 || lib.recordings > 1;
    if (queued &&
        !FakeProvider::eventually([&] { return provider->held() > 0; }, std::chrono::minutes(5))) {
      error = "no queued summary reached the provider";
    }
  }
};

// The engine over `recordings` recordings whose summary jobs were queued into it.
inline OpenLibrary& open_library(int recordings) {
  static std::map<int, std::unique_ptr<OpenLibrary>> opened;
  auto& slot = opened[recordings];
  if (!slot) {
    slot = std::make_unique<OpenLibrary>(library(recordings, 1, false, false));
    slot->queue_jobs();
  }
  return *slot;
}

// Job ids every run of a benchmark takes its next one from, so that no repetition acts on a job

// A library of `queued` waiting requests in the three kinds the queue counts, written straight
// into a migrated library.
struct QueueLibrary {
  database::ScratchDirectory dir;
  std::shared_ptr<storage::Storage> storage;
  std::string error;

  explicit QueueLibrary(int queued) {
    auto opened = storage::open(dir.path() / "library", records::AppEnvironment::local);
    if (!opened) {
      error = opened.error().text();
      return;
    }
    storage = std::move(*opened);
    // Bodies about the size the stores write, so that what a count reads of them shows.
    const std::string pad(1'000, 'x');
    const auto job = [&](const std::string& state, const char* extra) {
      return std::string(R"({"job":{"state":")") + state + R"("},"pad":")" + pad + "\"" + extra +
             "}";
    };
    auto filled = storage->with_connection(
        [&](database::Connection& conn) -> std::expected<bool, engine::EngineError> {
          const auto run = [&](std::string_view sql, database::Params params) {
            return conn.execute(sql, params).has_value();
          };
          const char* kJob =
              "INSERT INTO analysis_jobs(id,owner_id,work_type,body) VALUES(?1,?2,?3,?4)";
          if (!conn.execute_batch("BEGIN")) return false;
          for (int i = 0; i < queued; ++i) {
            const std::string owner = uuid('o', i, 0);
            bool done = true;
            switch (i % 3) {
              case 0:
                done = run("INSERT INTO recordings(id,snapshot,revision,deleted) VALUES(?1,?2,0,0)",
                           {owner, R"({"pad":")" + pad + "\"}"}) &&
                       run(kJob, {uuid('s', i, 0), owner, "audio_summary", job("Succeeded", "")}) &&
                       run(kJob, {uuid('s', i, 1), owner, "audio_summary", job("Queued", "")});
                break;
              case 1:
                done = run(kJob,
                           {uuid('m', i, 0), owner, "visual", job("Queued", R"(,"manual":true)")});
                break;
              default:
                done = run("INSERT INTO analysis_plans(id,owner_id,body) VALUES(?1,?2,?3)",
                           {uuid('p', i, 0), owner, R"({"live":0,"pad":")" + pad + "\"}"});
                for (int j = 0; done && j < 2; ++j) {
                  done = run(kJob, {uuid('v', i, j), owner, "visual",
                                    job(j == 0 ? "Succeeded" : "Queued", "")}) &&
                         run("INSERT INTO analysis_plan_jobs(plan_id,job_id) VALUES(?1,?2)",
                             {uuid('p', i, 0), uuid('v', i, j)});
                }
                break;
            }
            if (!done) return false;
          }
          return conn.execute_batch("COMMIT").has_value();
        });
    if (!filled.value_or(false)) error = "could not store the queue";
  }
  ~QueueLibrary() {
    if (storage) storage::close(*storage);
  }
};

inline QueueLibrary& queue_library(int queued) {
  static std::map<int, std::unique_ptr<QueueLibrary>> built;
  auto& slot = built[queued];
  if (!slot) slot = std::make_unique<QueueLibrary>(queued);
  return *slot;
}
}  // namespace pellix::bench
