// The analysis and planning calls of the engine tried as a caller outside it would: a second
// call, callers racing each other or the shutdown, ids that name nothing or are built to hurt,
// and rows of the library whose bytes cannot be read.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "planning/planning_test_support.h"
#include "analysis/analysis_service.h"
#include "storage/analysis_store.h"
#include "storage/planning_store.h"
#include "storage/kill_test_support.h"
#include "storage/store_test_support.h"
#include "test_main/child_program.h"

namespace pellix::planning::testing {
namespace {

using engine::EngineError;
using records::AIKind;
using records::AudioSource;

class AnalysisCallsTest : public PlanningTest {
 protected:
  // A Ready recording the engine holds, with a published transcript.
  void add_transcribed_recording(const std::string& id) {
    auto snapshot = storage::testing::recording_snapshot(id);
    snapshot.state = records::RecordingState::Ready;
    snapshot.used_sources = {AudioSource::Microphone};
    sql("INSERT INTO recordings(id,snapshot,revision,deleted) VALUES(?1,?2,1,0)",
        {id, records::write_json(snapshot)});
    records::TranscriptionRun run;
    run.id = id + "-run";
    run.recording_id = id;
    run.language = records::RecognitionLanguage::English;
    run.timing = records::TranscriptionTiming::AfterSave;
    run.state = AnalysisJobState::Running;
    run.sources = {{AudioSource::Microphone, AnalysisJobState::Running, id + "-mic", 0, false, {}}};
    ASSERT_TRUE(analysis::store::insert_run(library(), run));
    ASSERT_TRUE(analysis::store::save_segment(library(), run.id, id + "-mic", AudioSource::Microphone,
                                              analysis::RecognitionEvent{0, 0, 48'000, "hello", true}));
    ASSERT_TRUE(analysis::store::update_transcription_run(
        library(), run.id,
        analysis::store::finish_source(AudioSource::Microphone, id + "-mic", {}, false,
                                       AnalysisJobState::Succeeded)));
    auto published = analysis::store::publish_transcript(library(), run.id);
    ASSERT_TRUE(published && *published);
    state().with_table([&](engine::EngineTable& table) { table.snapshots[id] = snapshot; });
  }
  // The recording's summaries through the fake provider, in English, of its stored transcript.
  void use_fake_summaries(const std::string& id) {
    auto settings = engine_->analysis_defaults();
    ASSERT_TRUE(settings);
    settings->summary_inference = ai::testing::kFakeSelection;
    settings->language = records::RecognitionLanguage::English;
    settings->include_source_text = false;
    ASSERT_TRUE(engine_->set_analysis_settings(id, *settings));
  }

  void sql(const std::string& statement, std::vector<std::string> values = {}) {
    auto done = library().with_connection([&](database::Connection& conn) {
      switch (values.size()) {
        case 0: return storage::stored(conn.execute(statement));
        case 1: return storage::stored(conn.execute(statement, {values[0]}));
        default: return storage::stored(conn.execute(statement, {values[0], values[1]}));
      }
    });
    ASSERT_TRUE(done) << done.error().text();
  }
  std::int64_t count(const std::string& query) {
    auto counted = library().with_connection(
        [&](database::Connection& conn) { return storage::stored(conn.query_value<std::int64_t>(query, {})); });
    EXPECT_TRUE(counted) << counted.error().text();
    return counted.value_or(-1);
  }
  // The killed caller of AKilledCallerReopensWithEveryJobSettledOrWaiting: summarizes,
  // transcribes and cancels "rec" over and over, reporting each round, until it is killed.
  [[noreturn]] void caller(int fd) {
    provider_->otherwise([](const inference::GenerationRequest& request) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return echo_answer(request);
    });
    open();
    if (!engine_) ::_exit(2);
    for (std::uint64_t i = 0;; ++i) {
      // A full queue refuses a request now and then; the caller goes on.
      auto job = engine_->summarize("rec", std::nullopt, i % 3 == 2);
      if (job && i % 2 == 1) (void)engine_->request_cancel_ai_job(job->id);
      (void)engine_->transcribe("rec", false);
      storage::testing::report(fd, i);
    }
  }
  // The same count read from the library's file once the engine has closed it, with every row
  // in the failure message.
  std::int64_t count_on_disk(const std::string& query) {
    auto conn = database::Connection::open(
        (dir_.path() / "library" / std::string(storage::kDatabaseFileName)).string(),
        SQLITE_OPEN_READONLY);
    EXPECT_TRUE(conn) << conn.error().message;
    if (!conn) return -1;
    auto counted = conn->query_value<std::int64_t>(query, {});
    EXPECT_TRUE(counted) << counted.error().message;
    if (counted && *counted != 0) {
      ADD_FAILURE() << "rows:\n"
                    << conn->query_value<std::string>(
                              "SELECT group_concat(id || ': ' || body, char(10)) FROM analysis_jobs", {})
                              .value_or("");
    }
    return counted.value_or(-1);
  }
  std::optional<AnalysisJobState> state_of_summary(const std::string& id) {
    auto stored = analysis::store::load_summary_job(library(), id);
    if (!stored) return std::nullopt;
    return stored->job.state;
  }
  std::int64_t rows_of_owner(const std::string& owner) {
    return count("SELECT (SELECT COUNT(*) FROM analysis_plans WHERE owner_id='" + owner +
                 "')+(SELECT COUNT(*) FROM analysis_jobs WHERE owner_id='" + owner + "')");
  }
};

// Jobs left running or cancelling: after a shutdown, nobody is there to settle them.
const std::string kUnsettledJobs =
    "SELECT COUNT(*) FROM analysis_jobs WHERE json_extract(body,'$.job.state') IN "
    "('Running','Cancelling') OR json_extract(body,'$.state') IN ('Running','Cancelling')";

// Ids a caller may send: none of them names anything, and none may reach a path, crash the call
// or leave a row behind.
const std::string kHostileIds[] = {
    "",
    "no-such-id",
    "../../../../etc/passwd",
    "rec/../rec",
    "'; DROP TABLE analysis_plans; --",
    std::string("\xff\xfe\xc3\x28", 4),
    std::string("a\0b", 3),
    std::string(200'000, 'x'),
};

TEST_F(AnalysisCallsTest, IdsThatNameNothingAreRefusedAndStoreNothing) {
  add_transcribed_recording("rec");
  const auto before = count("SELECT COUNT(*) FROM analysis_plans") +
                      count("SELECT COUNT(*) FROM analysis_jobs");
  struct Call {
    const char* name;
    std::function<bool(const std::string&)> refused;
  };
  const Call kCalls[] = {
      {"summarize", [&](const std::string& id) { return !engine_->summarize(id, std::nullopt, false); }},
      {"summarize again", [&](const std::string& id) { return !engine_->summarize(id, std::nullopt, true); }},
      {"summarize with a template", [&](const std::string& id) { return !engine_->summarize("rec", id, false); }},
      {"transcribe", [&](const std::string& id) { return !engine_->transcribe(id, false); }},
      {"transcribe again", [&](const std::string& id) { return !engine_->transcribe(id, true); }},
      {"retry a job", [&](const std::string& id) { return !engine_->retry_ai_job(id); }},
      {"cancel a job", [&](const std::string& id) { return !engine_->request_cancel_ai_job(id); }},
      {"plan snapshot", [&](const std::string& id) { return !engine_->analysis_plan_snapshot(id); }},
      {"retry an output",
       [&](const std::string& id) { return !engine_->retry_plan_output(id, ArtifactContract::summary); }},
      {"cancel an output",
       [&](const std::string& id) { return !engine_->cancel_plan_output(id, ArtifactContract::summary); }},
      {"latest plan", [&](const std::string& id) {
         auto latest = engine_->latest_analysis_plan(id);
         return !latest || !*latest;
       }},
      {"plans", [&](const std::string& id) {
         auto plans = engine_->analysis_plans(id);
         return !plans || plans->empty();
       }},
      {"conditions", [&](const std::string& id) {
         auto conditions = engine_->analysis_conditions("rec", id);
         return !conditions || !*conditions;
       }},
      {"delete a recording", [&](const std::string& id) { return !engine_->delete_recording(id); }},
  };
  for (const auto& call : kCalls) {
    for (const auto& id : kHostileIds) {
      EXPECT_TRUE(call.refused(id)) << call.name << " of an id of " << id.size() << " bytes";
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_plans") + count("SELECT COUNT(*) FROM analysis_jobs"),
            before);
  EXPECT_TRUE(engine_->analysis("rec"));
}

TEST_F(AnalysisCallsTest, ASecondCallFindsWhatTheFirstStarted) {
  add_transcribed_recording("rec");
  use_fake_summaries("rec");
  // Nothing it starts finishes: the summary stays on its way.
  provider_->hold_generations(true);
  auto summary = engine_->summarize("rec", std::nullopt, false);
  ASSERT_TRUE(summary) << summary.error().text();
  const auto after_first = rows_of_owner("rec");
  struct Case {
    const char* name;
    std::function<std::expected<std::string, EngineError>()> call;
    std::string expected;
  };
  const auto id_of = [](auto&& result) -> std::expected<std::string, EngineError> {
    if (!result) return std::unexpected(result.error());
    return result->id;
  };
  const Case kCases[] = {
      {"summarize", [&] { return id_of(engine_->summarize("rec", std::nullopt, false)); }, summary->id},
      {"summarize with retry", [&] { return id_of(engine_->summarize("rec", std::nullopt, true)); },
       summary->id},
      {"retry of a queued job", [&] { return id_of(engine_->retry_ai_job(summary->id)); }, summary->id},
  };
  for (const auto& c : kCases) {
    auto id = c.call();
    ASSERT_TRUE(id) << c.name << ": " << id.error().text();
    EXPECT_EQ(*id, c.expected) << c.name;
    EXPECT_EQ(rows_of_owner("rec"), after_first) << c.name << " stored more";
  }
  // Cancelled twice: the second finds it settled, or settling, and changes nothing.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(engine_->request_cancel_ai_job(summary->id)) << i;
    EXPECT_TRUE(ai::testing::eventually(
        [&] { return state_of_summary(summary->id) == AnalysisJobState::Cancelled; }))
        << i;
  }
  // Retried twice: the second finds it on its way again.
  for (int i = 0; i < 2; ++i) {
    auto retried = engine_->retry_ai_job(summary->id);
    ASSERT_TRUE(retried) << i << ": " << retried.error().text();
    EXPECT_TRUE(retried->state == AnalysisJobState::Queued ||
                retried->state == AnalysisJobState::Running)
        << i << ": " << records::to_name(retried->state);
  }
  EXPECT_EQ(rows_of_owner("rec"), after_first);
  provider_->hold_generations(false);
  provider_->release_all();
}

TEST_F(AnalysisCallsTest, ACancelledSummaryThatWaitsForItsTranscriptionCanBeRetried) {
  add_transcribed_recording("rec");
  // The summary also asks for a transcript of its own, which no transcriber can make here: the
  // summary waits for it, naming the transcription's job until its transcript exists.
  auto settings = engine_->analysis_defaults();
  ASSERT_TRUE(settings);
  settings->summary_inference = ai::testing::kFakeSelection;
  settings->include_source_text = true;
  ASSERT_TRUE(engine_->set_analysis_settings("rec", *settings));
  auto summary = engine_->summarize("rec", std::nullopt, false);
  ASSERT_TRUE(summary) << summary.error().text();
  ASSERT_TRUE(summary->transcript_id);
  ASSERT_TRUE(engine_->request_cancel_ai_job(summary->id));
  ASSERT_TRUE(ai::testing::eventually(
      [&] { return state_of_summary(summary->id) == AnalysisJobState::Cancelled; }));
  for (int i = 0; i < 2; ++i) {
    auto retried = engine_->retry_ai_job(summary->id);
    ASSERT_TRUE(retried) << i << ": " << retried.error().text();
    EXPECT_NE(retried->state, AnalysisJobState::Cancelled) << i;
  }
}

TEST_F(AnalysisCallsTest, CallersRacingEachOtherGetOneJob) {
  add_transcribed_recording("rec");
  use_fake_summaries("rec");
  // The first caller's job must still be on its way when the last caller looks: one that has
  // settled (a transcription with no transcriber fails at once) is replaced by design. The
  // provider holds its generations, and a hold like a live pass's keeps a transcription waiting
  // for the transcriber.
  provider_->hold_generations(true);
  auto transcriber_held = analysis::service_of(state())->transcription_lock().try_lock_shared();
  ASSERT_TRUE(transcriber_held);
  struct Case {
    const char* name;
    std::function<std::expected<std::string, EngineError>()> call;
    std::string work_type;
  };
  const Case kCases[] = {
      {"summarize",
       [&]() -> std::expected<std::string, EngineError> {
         auto job = engine_->summarize("rec", std::nullopt, false);
         if (!job) return std::unexpected(job.error());
         return job->id;
       },
       "audio_summary"},
      {"transcribe",
       [&]() -> std::expected<std::string, EngineError> {
         auto run = engine_->transcribe("rec", false);
         if (!run) return std::unexpected(run.error());
         return run->id;
       },
       "transcription"},
  };
  constexpr int kCallers = 8;
  for (const auto& c : kCases) {
    const auto before = count("SELECT COUNT(*) FROM analysis_jobs WHERE work_type='" + c.work_type + "'");
    std::atomic<int> ready{0};
    std::vector<std::expected<std::string, EngineError>> ids(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kCallers) std::this_thread::yield();
        ids[static_cast<std::size_t>(i)] = c.call();
      });
    }
    for (auto& caller : callers) caller.join();
    std::set<std::string> distinct;
    for (const auto& id : ids) {
      ASSERT_TRUE(id) << c.name << ": " << id.error().text();
      distinct.insert(*id);
    }
    EXPECT_EQ(distinct.size(), 1u) << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_jobs WHERE work_type='" + c.work_type + "'"),
              before + 1)
        << c.name;
  }
  transcriber_held.reset();
  provider_->hold_generations(false);
  provider_->release_all();
}

TEST_F(AnalysisCallsTest, CallsRacingTheShutdownAnswerClosedOrFinishAndLeaveNothingRunning) {
  add_transcribed_recording("rec");
  use_fake_summaries("rec");
  provider_->hold_generations(true);
  auto first = engine_->summarize("rec", std::nullopt, false);
  ASSERT_TRUE(first) << first.error().text();
  auto plan = engine_->latest_analysis_plan("rec");
  ASSERT_TRUE(plan && *plan);
  const std::string plan_id = (*plan)->id;
  const std::function<bool()> kCalls[] = {
      [&] { return engine_->summarize("rec", std::nullopt, false).has_value(); },
      [&] { return engine_->summarize("rec", std::nullopt, true).has_value(); },
      [&] { return engine_->transcribe("rec", false).has_value(); },
      [&] { return engine_->retry_ai_job(first->id).has_value(); },
      [&] { return engine_->request_cancel_ai_job(first->id).has_value(); },
      [&] { return engine_->cancel_plan_output(plan_id, ArtifactContract::summary).has_value(); },
      [&] { return engine_->analysis("rec").has_value(); },
      [&] { return engine_->latest_analysis_plan("rec").has_value(); },
      [&] { return engine_->delete_recording("other").has_value(); },
  };
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::vector<std::thread> callers;
  for (const auto& call : kCalls) {
    callers.emplace_back([&] {
      while (!stop.load()) {
        (void)call();
        calls.fetch_add(1);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  engine_->shutdown();
  // After the shutdown every call answers at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop = true;
  for (auto& caller : callers) caller.join();
  EXPECT_GT(calls.load(), 0);
  for (const auto& call : kCalls) EXPECT_FALSE(call());

  provider_->hold_generations(false);
  provider_->release_all();
  engine_.reset();
  // The shutdown settled what it stopped: nothing is left running or cancelling by nobody.
  EXPECT_EQ(count_on_disk(kUnsettledJobs), 0);
  // The next open may start an interrupted transcription again, which then waits for a
  // transcriber; whatever it starts settles.
  open();
  ASSERT_TRUE(engine_);
  EXPECT_TRUE(ai::testing::eventually([&] { return count(kUnsettledJobs) == 0; }));
}

TEST_F(AnalysisCallsTest, CallsWhileTheShutdownWaitsAnswerClosedAndLeaveNothingUnsettled) {
  add_transcribed_recording("rec");
  use_fake_summaries("rec");
  // The provider holds the summary and ignores its cancellation, so the shutdown waits for it.
  provider_->hold_generations(true, false);
  auto summary = engine_->summarize("rec", std::nullopt, false);
  ASSERT_TRUE(summary) << summary.error().text();
  ASSERT_TRUE(ai::testing::eventually([&] { return provider_->generations() > 0; }));
  auto plan = engine_->latest_analysis_plan("rec");
  ASSERT_TRUE(plan && *plan);
  const std::string plan_id = (*plan)->id;
  std::thread closing([&] { engine_->shutdown(); });
  EXPECT_TRUE(ai::testing::eventually([&] { return state().ai().closing(); }));
  // A cancel let through now would write a state nothing settles any more; any call let through
  // is a task or a write the shutdown has to wait for, however often a caller repeats it.
  auto failure = [](const auto& result) {
    return result ? std::string("it succeeded") : result.error().text();
  };
  auto closed = [](const auto& result) {
    return !result && result.error().template is<EngineError::Closed>();
  };
  struct Case {
    const char* name;
    std::function<std::pair<bool, std::string>()> call;
  };
  auto answer = [&](auto result) { return std::pair{closed(result), failure(result)}; };
  const Case kCases[] = {
      {"cancel the job", [&] { return answer(engine_->request_cancel_ai_job(summary->id)); }},
      {"cancel its plan output",
       [&] { return answer(engine_->cancel_plan_output(plan_id, ArtifactContract::summary)); }},
      {"cancel a job that is not there",
       [&] { return answer(engine_->request_cancel_ai_job("no-such-job")); }},
      {"summarize", [&] { return answer(engine_->summarize("rec", std::nullopt, false)); }},
      {"transcribe", [&] { return answer(engine_->transcribe("rec", false)); }},
      {"retry the job", [&] { return answer(engine_->retry_ai_job(summary->id)); }},
      {"read the analysis", [&] { return answer(engine_->analysis("rec")); }},
      {"read the latest plan", [&] { return answer(engine_->latest_analysis_plan("rec")); }},
      {"delete a recording", [&] { return answer(engine_->delete_recording("other")); }},
      {"read a manual input", [&] { return answer(engine_->manual_snapshot("no-such-input")); }},
      {"save a translation style",
       [&] { return answer(engine_->save_translation_style(std::nullopt, "Plain", "Keep it plain.")); }},
      {"delete a translation style",
       [&] { return answer(engine_->delete_translation_style("no-such-style")); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto [refused, text] = c.call();
    EXPECT_TRUE(refused) << text;
  }
  provider_->release_all();
  closing.join();
  engine_.reset();
  EXPECT_EQ(count_on_disk(kUnsettledJobs), 0);
}

TEST_F(AnalysisCallsTest, ATornRowHidesNeitherTheOthersNorTheLibrary) {
  provider_->otherwise(echo_answer);
  add_transcribed_recording("rec");
  use_fake_summaries("rec");
  auto summary = engine_->summarize("rec", std::nullopt, false);
  ASSERT_TRUE(summary) << summary.error().text();
  auto plan = engine_->latest_analysis_plan("rec");
  ASSERT_TRUE(plan && *plan);
  const std::string plan_id = (*plan)->id;
  ASSERT_TRUE(output_reaches(plan_id, ArtifactContract::summary, AnalysisJobState::Succeeded));
  // One torn row at a time beside the good ones, as text that is no record and as bytes that
  // are not even text.
  struct Case {
    const char* name;
    std::string insert;
  };
  const Case kCases[] = {
      {"plan, cut short",
       "INSERT INTO analysis_plans(id,owner_id,body) VALUES('torn','rec','{\"id\":')"},
      {"plan, bytes", "INSERT INTO analysis_plans(id,owner_id,body) VALUES('torn','rec',x'ff00fe')"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    sql(c.insert);
    engine_->shutdown();
    engine_.reset();
    open();
    ASSERT_TRUE(engine_);
    auto snapshot = engine_->analysis_plan_snapshot(plan_id);
    EXPECT_TRUE(snapshot) << snapshot.error().text();
    auto plans = engine_->analysis_plans("rec");
    EXPECT_TRUE(plans) << plans.error().text();
    EXPECT_FALSE(engine_->retry_ai_job("torn"));
    (void)engine_->request_cancel_ai_job("torn");
    EXPECT_FALSE(engine_->analysis_plan_snapshot("torn"));
    // The owner's plans a summary's retry looks through for the one that holds its job.
    auto owned = store::owner_plans(library(), "rec");
    ASSERT_TRUE(owned) << owned.error().text();
    EXPECT_TRUE(std::any_of(owned->begin(), owned->end(),
                            [&](const auto& row) { return row.second.id == plan_id; }));
    auto damaged = engine_->damaged_rows();
    EXPECT_TRUE(std::any_of(damaged.begin(), damaged.end(), [](const storage::DamagedRow& row) {
      return row.id == "torn";
    }));
    sql("DELETE FROM analysis_plans WHERE id='torn'");
    sql("DELETE FROM analysis_jobs WHERE id='torn'");
  }
}

// A process killed while a caller summarizes, transcribes, cancels and retries reopens with
// every job of the recording settled or waiting to run, none left running or cancelling.
TEST_F(AnalysisCallsTest, AKilledCallerReopensWithEveryJobSettledOrWaiting) {
  add_transcribed_recording("rec");
  use_fake_summaries("rec");
  engine_->shutdown();
  engine_.reset();
  constexpr int kIterations = 3;
  std::mt19937 random(std::random_device{}());
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    SCOPED_TRACE(iteration);
    const int reports = std::uniform_int_distribution<int>(1, 6)(random);
    const auto pause = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40'000)(random));
    const auto values = storage::testing::run_and_kill_child("analysis_calls_kill_child",
                                                             dir_.path(), {}, reports, pause);
    ASSERT_FALSE(values.empty()) << "the child stalled or failed";
    provider_->hold_generations(true);
    open();
    ASSERT_TRUE(engine_);
    // What runs now was started by the reopened engine, which holds it. A run of the reopened
    // engine may end between the read and the look at its handle, so only a row that stays
    // running without one is a fault.
    const auto orphans = [&] {
      auto active = library().with_connection([&](database::Connection& conn) {
        return storage::query_columns<std::string>(
            conn,
            "SELECT id FROM analysis_jobs WHERE owner_id='rec' AND "
            "COALESCE(json_extract(body,'$.job.state'),json_extract(body,'$.state')) IN "
            "('Running','Cancelling')",
            {});
      });
      EXPECT_TRUE(active) << active.error().text();
      std::vector<std::string> left;
      for (const auto& id : active.value_or(std::vector<std::string>{})) {
        if (!analysis::service_of(state())->job_has_active_handle(id)) left.push_back(id);
      }
      return left;
    };
    EXPECT_TRUE(ai::testing::eventually([&] { return orphans().empty(); },
                                        std::chrono::seconds(5)))
        << ::testing::PrintToString(orphans()) << " left running by nobody";
    EXPECT_GT(count("SELECT COUNT(*) FROM analysis_jobs WHERE owner_id='rec' AND "
                    "work_type='audio_summary'"),
              0);
    EXPECT_TRUE(engine_->analysis("rec"));
    provider_->hold_generations(false);
    provider_->release_all();
    engine_->shutdown();
    engine_.reset();
  }
}

// The writer of the test above, in a process of its own (storage::testing::run_and_kill_child).
class AnalysisCallsKillChild final : public AnalysisCallsTest {
 public:
  void run(const std::vector<std::string>& /*arguments*/) {
    SetUp();
    caller(pellix::testing::kChildReportFd);
  }

 private:
  void TestBody() override {}
};

}  // namespace
}  // namespace pellix::planning::testing

namespace pellix::child_programs::analysis_calls_kill_child {
int run(int argc, char** argv) {
  return storage::testing::run_kill_child<pellix::planning::testing::AnalysisCallsKillChild>(argc, argv);
}
}  // namespace pellix::child_programs::analysis_calls_kill_child
PELLIX_CHILD_PROGRAM(analysis_calls_kill_child)
