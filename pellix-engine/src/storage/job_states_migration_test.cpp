// A library written before the jobs' states had a table of their own: its first open by this
// build moves every job's state out of the body, keeps every body as it was, and a process killed
// while it does so leaves a library that opens. Then the open's recovery of a long queue, which
// settles thousands of those states in one transaction whose log is copied into the database only
// at its end: killed before, during or after that copy, the process leaves a library whose next
// recovery leaves every job as an uninterrupted one would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "database/migrate.h"
#include "database/scratch_directory.h"
#include "records/codec.h"
#include "storage/analysis_store.h"
#include "storage/checkpoint_hold.h"
#include "storage/kill_test_support.h"
#include "storage/store_test_support.h"

namespace pellix::storage {
namespace {

using State = records::AnalysisJobState;

// The last revision before the jobs' states moved out of their bodies.
constexpr std::size_t kRevisionBefore = 13;

// How long after its first report a writer child is killed: at once, then ever later into its
// work, past its end even on a busy machine.
constexpr std::chrono::microseconds kKillPauses[] = {
    std::chrono::microseconds(0),   std::chrono::milliseconds(5),
    std::chrono::milliseconds(20),  std::chrono::milliseconds(60),
    std::chrono::milliseconds(150), std::chrono::milliseconds(400),
    std::chrono::milliseconds(1500)};

records::StoredSummary waiting_summary(std::string id, State state, std::string recording = "rec") {
  records::StoredSummary stored;
  stored.job.id = std::move(id);
  stored.job.recording_id = std::move(recording);
  stored.job.state = state;
  stored.job.template_id = "general";
  stored.job.inference.provider = "codex";
  stored.prompt = "Summarize.";
  return stored;
}

class JobStatesMigration : public ::testing::Test {
 protected:
  std::filesystem::path library() const { return dir_.path() / "library"; }
  std::filesystem::path database_file() const {
    return library() / std::string(kDatabaseFileName);
  }

  // A database the catalogue up to `revision` built, then `rows` as that older build wrote them
  // (through the jobs' views, the state inside each body).
  void build_old_library(std::string_view rows, std::size_t revision = kRevisionBefore) {
    std::filesystem::create_directories(library());
    auto conn = database::Connection::open(database_file().string(),
                                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE(database::migrate(*conn, database::migrations().first(revision)));
    ASSERT_TRUE(conn->execute("INSERT INTO recordings(id,snapshot,revision,deleted) "
                              "VALUES('rec',?1,0,0)",
                              {records::write_json(testing::recording_snapshot("rec"))}));
    auto written = conn->execute_batch(rows);
    ASSERT_TRUE(written) << written.error().message;
  }

  // The database as it stands, kept beside the library, and put back (without any log) before
  // each kill.
  std::filesystem::path keep_copy() const {
    const auto copy = dir_.path() / "pristine.sqlite3";
    std::filesystem::copy_file(database_file(), copy);
    return copy;
  }
  void restore(const std::filesystem::path& copy) const {
    std::filesystem::copy_file(copy, database_file(),
                               std::filesystem::copy_options::overwrite_existing);
    for (const char* suffix : {"-wal", "-shm"}) {
      std::filesystem::remove(database_file().string() + suffix);
    }
  }

  template <class T>
  T value(Storage& storage, std::string_view query) {
    auto read = testing::with_db(
        storage, [&](database::Connection& conn) { return conn.query_value<T>(query); });
    EXPECT_TRUE(read) << read.error().text() << " in " << query;
    return read ? *read : T{};
  }

  // Kills a process that opens the library as it stands (migrating it) at each of kKillPauses,
  // then opens it here and runs `check` on it.
  void kill_opens_and_check(const std::function<void(Storage&)>& check) {
    const auto pristine = keep_copy();
    int killed_before_the_open_ended = 0;
    for (const auto pause : kKillPauses) {
      SCOPED_TRACE(pause.count());
      restore(pristine);
      const auto reports = testing::run_and_kill(
          [&](int fd) {
            testing::report(fd, 1);
            auto child = storage::open(library(), records::AppEnvironment::local);
            if (!child) return;
            testing::report(fd, 2);
            for (;;) ::pause();
          },
          1, pause);
      ASSERT_FALSE(reports.empty()) << "the child stalled";
      if (reports.size() == 1) ++killed_before_the_open_ended;

      auto opened = storage::open(library(), records::AppEnvironment::local);
      ASSERT_TRUE(opened) << opened.error().text();
      check(**opened);
      storage::close(**opened);
    }
    // Not asserted (the machine's speed decides it), but shown: how many kills fell inside.
    RecordProperty("killed_before_the_open_ended", killed_before_the_open_ended);
  }

  database::ScratchDirectory dir_;
};

TEST_F(JobStatesMigration, EveryJobKeepsItsBodyAndGetsTheStateItNamedAndDamagedOnesNone) {
  const std::string older = records::write_json(waiting_summary("older", State::Queued));
  const std::string newest =
      records::write_json(waiting_summary("newest", State::WaitingForProvider));
  build_old_library(
      "INSERT INTO summary_jobs(id,recording_id,body) VALUES('torn','rec','{\"job\":{\"state\":');"
      "INSERT INTO summary_jobs(id,recording_id,body) VALUES('older','rec','" +
      older +
      "');"
      "INSERT INTO summary_jobs(id,recording_id,body) VALUES('newest','rec','" +
      newest +
      "');"
      "INSERT INTO transcription_runs(id,recording_id,body) VALUES('run','rec',"
      "'{\"id\":\"run\",\"state\":\"Succeeded\"}');"
      "INSERT INTO visual_jobs(id,item_id,body) VALUES('visual','item',"
      "'{\"job\":{\"state\":\"Running\"}}');"
      "INSERT INTO visual_jobs(id,item_id,body) VALUES('blob','item',x'7b00ff');");
  const std::string kBodies =
      "SELECT group_concat(id||':'||hex(body),'/') FROM (SELECT id,body FROM analysis_jobs ORDER "
      "BY sequence)";
  std::string bodies_before;
  {
    auto conn = database::Connection::open(database_file().string(), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(conn);
    bodies_before = conn->query_value<std::string>(kBodies).value_or("");
  }

  auto opened = storage::open(library(), records::AppEnvironment::local);
  ASSERT_TRUE(opened) << opened.error().text();
  auto& lib = **opened;
  EXPECT_EQ(value<std::int64_t>(lib, "PRAGMA user_version"),
            static_cast<std::int64_t>(database::migrations().back().revision));
  EXPECT_EQ(value<std::string>(lib, kBodies), bodies_before);
  EXPECT_EQ(value<std::string>(
                lib,
                "SELECT group_concat(j.id||'='||COALESCE(s.state,'-')||s.body_behind,' ') FROM "
                "(SELECT * FROM analysis_jobs ORDER BY sequence) j JOIN analysis_job_states s ON "
                "s.sequence=j.sequence"),
            "torn=-0 older=Queued0 newest=WaitingForProvider0 run=Succeeded0 visual=Running0 "
            "blob=-0");

  // The open's recovery settles the older job as before; the damaged one is reported.
  ASSERT_TRUE(analysis::store::recover_interrupted(lib));
  EXPECT_EQ(analysis::store::load_summary_job(lib, "older")->job.state, State::Cancelled);
  EXPECT_EQ(analysis::store::load_summary_job(lib, "newest")->job.state, State::WaitingForProvider);
  std::vector<std::string> damaged;
  for (const auto& row : lib.damaged_rows().list()) {
    damaged.push_back(row.table + "/" + row.id);
  }
  EXPECT_EQ(damaged, std::vector<std::string>{"summary_jobs/torn"});
  storage::close(lib);
}

// The migration is one transaction: killed at any moment of it, the process leaves the library
// either as the older build wrote it or migrated, and the next open finds every job's state.
TEST_F(JobStatesMigration, AProcessKilledWhileTheStatesMoveLeavesALibraryThatOpens) {
  constexpr int kJobs = 20'000;
  build_old_library(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<" +
      std::to_string(kJobs - 1) +
      ") INSERT INTO summary_jobs(id,recording_id,body) SELECT 'job-'||i,'rec',"
      "json_object('job',json_object('id','job-'||i,'state',CASE i%3 WHEN 0 THEN 'Queued' WHEN 1 "
      "THEN 'Failed' ELSE 'Succeeded' END),'prompt',hex(zeroblob(250))) FROM n;");
  kill_opens_and_check([&](Storage& lib) {
    EXPECT_EQ(value<std::int64_t>(lib,
                                  "SELECT count(*) FROM analysis_jobs j JOIN analysis_job_states s "
                                  "ON s.sequence=j.sequence WHERE s.state IS "
                                  "json_extract(j.body,'$.job.state') AND s.body_behind=0"),
              kJobs);
    EXPECT_EQ(value<std::int64_t>(lib, "SELECT count(*) FROM analysis_job_states"), kJobs);
  });
}

// The index of settled visual jobs is built in the open's migration transaction too: killed at
// any moment of it, the process leaves a library that opens with the index whole.
TEST_F(JobStatesMigration, AProcessKilledWhileTheSettledJobsAreIndexedLeavesALibraryThatOpens) {
  constexpr int kJobs = 20'000;
  build_old_library(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<" +
          std::to_string(kJobs - 1) +
          ") INSERT INTO analysis_jobs(id,owner_id,work_type,body) SELECT 'job-'||i,'item',"
          "CASE i%4 WHEN 0 THEN 'audio_summary' ELSE 'visual' END,json_object('job',"
          "json_object('id','job-'||i,'state',CASE i%3 WHEN 0 THEN 'Queued' WHEN 1 THEN 'Failed' "
          "ELSE 'Succeeded' END),'prompt',hex(zeroblob(250))) FROM n;",
      kRevisionBefore + 1);
  const std::string kSettledVisual =
      "SELECT count(*) FROM analysis_job_states s INDEXED BY analysis_job_states_settled_visual "
      "WHERE s.work_type='visual' AND s.state NOT IN ('Queued','Running','Cancelling')";
  const std::string kExpected =
      "SELECT count(*) FROM analysis_jobs WHERE work_type='visual' AND "
      "json_extract(body,'$.job.state') IN ('Failed','Succeeded')";

  kill_opens_and_check([&](Storage& lib) {
    EXPECT_EQ(value<std::string>(lib, "PRAGMA integrity_check"), "ok");
    const auto expected = value<std::int64_t>(lib, kExpected);
    EXPECT_GT(expected, 0);
    EXPECT_EQ(value<std::int64_t>(lib, kSettledVisual), expected);
  });
}

constexpr int kQueueRecordings = 400;
constexpr int kQueuedPerRecording = 100;

std::string queue_recording(int i) { return "rec-" + std::to_string(i); }

records::TranscriptionRun queue_run(const std::string& id, const std::string& recording) {
  records::TranscriptionRun run;
  run.id = id;
  run.recording_id = recording;
  run.language = records::RecognitionLanguage::English;
  run.timing = records::TranscriptionTiming::AfterSave;
  run.state = State::Running;
  run.sources = {records::TranscriptionSource{
      records::AudioSource::Microphone, State::Running, id + "-mic", 0, false, {}}};
  return run;
}

// The library as the build that moved the states left it, with a long queue in it.
class QueueRecoveryKill : public JobStatesMigration {
 protected:
  // Every recording with two running transcription runs and a long queue of summary jobs, as a
  // stop in the middle of a provider's outage leaves it: enough for the recovery's log to pass the
  // mark at which it is copied.
  void build_queue() {
    auto opened = open(library(), records::AppEnvironment::local);
    ASSERT_TRUE(opened) << opened.error().text();
    auto written =
        testing::with_db(**opened, [&](database::Connection& conn) -> database::DbResult<void> {
          if (auto begun = conn.execute_batch("BEGIN"); !begun) return begun;
          for (int i = 0; i < kQueueRecordings; ++i) {
            const std::string recording = queue_recording(i);
            if (auto done = conn.execute(
                    "INSERT INTO recordings(id,snapshot,revision,deleted) VALUES(?1,?2,0,0)",
                    {recording, records::write_json(testing::recording_snapshot(recording))});
                !done) {
              return std::unexpected(done.error());
            }
            for (const char* run : {"older", "newest"}) {
              const std::string id = recording + "-" + run;
              if (auto done = conn.execute(
                      "INSERT INTO transcription_runs(id,recording_id,body) VALUES(?1,?2,?3)",
                      {id, recording, records::write_json(queue_run(id, recording))});
                  !done) {
                return std::unexpected(done.error());
              }
            }
            for (int j = 0; j < kQueuedPerRecording; ++j) {
              const std::string id = recording + "-job-" + std::to_string(j);
              if (auto done = conn.execute(
                      "INSERT INTO summary_jobs(id,recording_id,body) VALUES(?1,?2,?3)",
                      {id, recording,
                       records::write_json(waiting_summary(id, State::Queued, recording))});
                  !done) {
                return std::unexpected(done.error());
              }
            }
          }
          return conn.execute_batch("COMMIT");
        });
    ASSERT_TRUE(written) << written.error().text();
    close(**opened);
  }
};

// The recovery's long log is copied into the database file beside the library's connection,
// which reads on meanwhile, and the close waits for the copy: the file alone holds every change.
TEST_F(QueueRecoveryKill, TheRecoverysLogIsCopiedBesideTheLibraryAndTheCloseWaitsForIt) {
  build_queue();
  auto opened = open(library(), records::AppEnvironment::local);
  ASSERT_TRUE(opened) << opened.error().text();
  auto& lib = **opened;
  ASSERT_TRUE(hold_checkpoints(lib));
  ASSERT_TRUE(analysis::store::recover_interrupted(lib));
  const auto log = std::filesystem::path(database_file().string() + "-wal");
  // Past SQLite's mark of 1,000 pages (with their frame headers), which the copy waits for.
  ASSERT_GT(std::filesystem::file_size(log), 1000u * (4096u + 24u));
  ASSERT_TRUE(release_checkpoints(lib));
  const std::string kCancelled =
      "SELECT count(*) FROM analysis_job_states WHERE state='Cancelled' AND "
      "work_type='audio_summary'";
  const std::int64_t settled = kQueueRecordings * (kQueuedPerRecording - 1);
  EXPECT_EQ(value<std::int64_t>(lib, kCancelled), settled);
  close(lib);

  // The library's own connection is still open (and has committed nothing since): the file as
  // it stands, without its log, is what the copy wrote.
  const auto alone = dir_.path() / "alone.sqlite3";
  std::filesystem::copy_file(database_file(), alone);
  auto conn = database::Connection::open(alone.string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(conn) << conn.error().message;
  EXPECT_EQ(conn->query_value<std::int64_t>(kCancelled).value_or(-1), settled);
  EXPECT_EQ(conn->query_value<std::string>("PRAGMA integrity_check").value_or(""), "ok");
}

TEST_F(QueueRecoveryKill, AProcessKilledWhileALongQueueSettlesLeavesALibraryThatFinishesIt) {
  build_queue();
  const auto pristine = keep_copy();

  int killed_before_the_copy_ended = 0;
  for (const auto pause : kKillPauses) {
    SCOPED_TRACE(pause.count());
    restore(pristine);
    const auto reports = testing::run_and_kill(
        [&](int fd) {
          testing::report(fd, 1);
          auto child = open(library(), records::AppEnvironment::local);
          if (!child || !hold_checkpoints(**child)) return;
          if (!analysis::store::recover_interrupted(**child)) return;
          testing::report(fd, 2);
          if (!release_checkpoints(**child)) return;
          testing::report(fd, 3);
          for (;;) ::pause();
        },
        1, pause);
    ASSERT_FALSE(reports.empty()) << "the child stalled";
    if (reports.back() < 3) ++killed_before_the_copy_ended;

    auto opened = open(library(), records::AppEnvironment::local);
    ASSERT_TRUE(opened) << opened.error().text();
    auto& lib = **opened;
    // What the child committed is there whole, or nothing of it.
    const auto cancelled =
        value<std::int64_t>(lib,
                            "SELECT count(*) FROM analysis_job_states WHERE state='Cancelled' AND "
                            "work_type='audio_summary'");
    const std::int64_t settled = kQueueRecordings * (kQueuedPerRecording - 1);
    if (reports.back() >= 2) {
      EXPECT_EQ(cancelled, settled);
    } else {
      EXPECT_TRUE(cancelled == 0 || cancelled == settled) << cancelled;
    }
    auto recovered = analysis::store::recover_interrupted(lib);
    ASSERT_TRUE(recovered) << recovered.error().text();
    EXPECT_EQ(value<std::string>(lib, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(value<std::string>(
                  lib,
                  "SELECT group_concat(state||':'||n,' ') FROM (SELECT s.state,count(*) AS n "
                  "FROM analysis_job_states s JOIN analysis_jobs j ON j.sequence=s.sequence "
                  "GROUP BY j.work_type,s.state ORDER BY j.work_type,s.state)"),
              // The summaries' superseded jobs, their newest ones, then the runs.
              "Cancelled:" + std::to_string(settled) +
                  " Interrupted:" + std::to_string(kQueueRecordings) +
                  " Cancelled:" + std::to_string(kQueueRecordings) +
                  " Interrupted:" + std::to_string(kQueueRecordings));
    for (int i : {0, kQueueRecordings - 1}) {
      const std::string recording = queue_recording(i);
      auto newest = analysis::store::load_summary_job(
          lib, recording + "-job-" + std::to_string(kQueuedPerRecording - 1));
      ASSERT_TRUE(newest) << newest.error().text();
      EXPECT_EQ(newest->job.state, State::Interrupted);
      EXPECT_TRUE(analysis::store::interrupted_unsent(*newest));
      auto older = analysis::store::load_summary_job(lib, recording + "-job-0");
      ASSERT_TRUE(older) << older.error().text();
      EXPECT_EQ(older->job.state, State::Cancelled);
      auto run = analysis::store::load_transcription_run(lib, recording + "-older");
      ASSERT_TRUE(run) << run.error().text();
      EXPECT_EQ(run->state, State::Cancelled);
    }
    close(lib);
  }
  // Not asserted (the machine's speed decides it), but shown: how many kills fell inside.
  RecordProperty("killed_before_the_copy_ended", killed_before_the_copy_ended);
}

}  // namespace
}  // namespace pellix::storage
