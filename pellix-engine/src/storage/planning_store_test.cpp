/*
 * Exercises the planning store against a real library: plans, memberships, dependencies, job
 * states, queue counts and the reads that present jobs to the user. Small builders make plans, job
 * bodies and rows, the fixture supplies two live owners, "cap" and "rec", and each test writes
 * through the store or through plain SQL and then reads back. Plain SQL is used where the store
 * would refuse the write, such as a torn body or an owner that is not live. Several tests hold a
 * fast read against a slower reference: kept counts against joins, batch loads against one load
 * per owner, and column heads against loaded bodies. Row order matters in these, because the
 * latest job and the newest plan follow from the order of insertion.
 */
#include "storage/planning_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "records/codec.h"
#include "records/screen_result_records.h"
#include "records/summary_records.h"
#include "records/transcription_records.h"
#include "storage/analysis_job_rows.h"
#include "storage/job_states_before.h"
#include "storage/store_test_support.h"
#include "storage/visual_store.h"

namespace pellix::planning::store {
namespace {

using records::AIKind;
using records::AnalysisJobState;
using records::ArtifactContract;
using records::ExecutionPlan;
using records::InputBinding;
using records::PlannedJob;
using storage::testing::failure_of;

// The same inference selection goes into each job, so a test that compares jobs differs only in
// id, operation, input and output.
PlannedJob planned(std::string id, AIKind operation, InputBinding input, ArtifactContract output) {
  PlannedJob job;
  job.id = std::move(id);
  job.operation = operation;
  job.input = std::move(input);
  job.output = output;
  job.executor.selection = records::InferenceSelection{"codex", "gpt-5.5", std::nullopt, {}};
  return job;
}
// An input of this form is what insert_plan turns into a row of `analysis_dependencies`; an input
// made by from_source adds none.
InputBinding from_job(std::string id, ArtifactContract contract = ArtifactContract::ocr_document) {
  return InputBinding{InputBinding::JobOutput{std::move(id), contract}};
}
InputBinding from_source(std::string id) { return InputBinding{InputBinding::Source{std::move(id)}}; }

// Derives one output from each job, so the outputs come in job order and a test can index them
// like the jobs. A plan built with no jobs has no outputs. `live` keeps its default, which the
// waiting plan count treats as not live; a test that needs a live plan sets it afterwards.
ExecutionPlan plan(std::string id, std::string owner, std::vector<PlannedJob> jobs) {
  ExecutionPlan p;
  p.id = std::move(id);
  p.owner_id = std::move(owner);
  p.source.id = "src";
  p.source.owner_id = p.owner_id;
  p.source.contract = ArtifactContract::image;
  p.jobs = std::move(jobs);
  // Reads `p.jobs` because the parameter `jobs` was moved from just above.
  for (const auto& job : p.jobs) {
    p.outputs.push_back(records::PlannedOutput{job.output, job.id, "flow"});
  }
  p.template_id = "general";
  return p;
}

// A job row of the given work type with a state in the form its owner store writes.
JobRow row(std::string id, std::string owner, AnalysisJobState state,
           std::string work_type = "visual", std::optional<std::string> error = std::nullopt) {
  // write_json already puts the quotes around the state, while the error text gets its quotes by
  // hand on the next line. Nothing escapes the error, so a test must pass one without quotes or
  // backslashes.
  const std::string state_text = records::write_json(state);
  const std::string error_text = error ? "\"" + *error + "\"" : "null";
  std::string body;
  if (work_type == "transcription") {
    // A transcription body has its state and error at the top level; the other work types keep
    // them inside a "job" member. For a queued run this gives {"state":"Queued","error":null}, and
    // for a screen job the same object wrapped in "job". job_state has to read both shapes.
    body = R"({"state":)" + state_text + R"(,"error":)" + error_text + "}";
  } else {
    body = R"({"job":{"state":)" + state_text + R"(,"error":)" + error_text + "}}";
  }
  return JobRow{std::move(id), std::move(owner), std::move(work_type), std::move(body)};
}

// Gives each test a library with a capture item "cap" and a recording "rec", so that writes for
// these two owners are accepted. A job or plan for another owner needs its own row first, or must
// go in through plain SQL.
class PlanningStoreTest : public storage::testing::LibraryTest {
 protected:
  // The queue count test also calls this by hand to open its library again, so both puts must work
  // where the rows already exist.
  void SetUp() override {
    LibraryTest::SetUp();
    put_capture_item(storage::testing::capture_item("cap", records::MediaRetentionState::saved));
    put_recording_row(storage::testing::recording_snapshot("rec"));
  }
  // A failed assertion here returns from this helper only; the calling test is marked failed but
  // runs on.
  void save(const JobRow& r) { ASSERT_TRUE(save_job(storage(), r)) << r.id; }
  // The table name is pasted into the statement, so it must be a literal of the test and not data.
  std::int64_t count(std::string_view table) {
    return value<std::int64_t>("SELECT COUNT(*) FROM " + std::string(table));
  }
};

// Liveness needs two things: at least one row with the id among capture items, recordings and
// manual inputs, and no deleted row with that id in them.
TEST_F(PlanningStoreTest, OwnerIsLiveOnlyWhileNoDeletedRowCarriesItsId) {
  // "both" is a live capture item and a deleted recording at once; the deleted row wins, so the
  // owner counts as gone.
  put_capture_item(storage::testing::capture_item("both", records::MediaRetentionState::saved));
  put_recording_row(storage::testing::recording_snapshot("both"), /*deleted=*/true);
  // "manual" is live through its manual input alone. "rec2" has a live manual input too, but the
  // deleted recording put next makes it not live.
  sql("INSERT INTO manual_inputs(id,body,deleted) VALUES('manual','{}',0),('rec2','{}',0)");
  put_recording_row(storage::testing::recording_snapshot("rec2"), /*deleted=*/true);
  struct Case {
    std::string id;
    std::string failure;
  };
  const Case kCases[] = {{"cap", "<success>"},        {"rec", "<success>"},
                         {"manual", "<success>"},     {"both", "Not found: both"},
                         {"rec2", "Not found: rec2"}, {"nobody", "Not found: nobody"}};
  for (const auto& c : kCases) {
    auto live = storage().with_connection(
        [&](database::Connection& conn) { return analysis::owner_is_live(conn, c.id); });
    // failure_of yields "<success>" when there is no error, so one table column covers both
    // outcomes.
    EXPECT_EQ(failure_of(live), c.failure) << c.id;
  }
}

TEST_F(PlanningStoreTest, InsertPlanStoresMembershipsAndOneDependencyPerPair) {
  // Two jobs read the output of p1-0 and p1-0 reads the source: three memberships, but only the
  // pairs (p1-1, p1-0) and (p1-2, p1-0) as dependencies.
  auto first = plan("p1", "cap",
                    {planned("p1-0", AIKind::recognition, from_source("src"), ArtifactContract::ocr_document),
                     planned("p1-1", AIKind::translation, from_job("p1-0"), ArtifactContract::plain_translation),
                     planned("p1-2", AIKind::summary, from_job("p1-0"), ArtifactContract::summary)});
  ASSERT_TRUE(insert_plan(storage(), first));
  EXPECT_EQ(count("analysis_plan_jobs"), 3);
  EXPECT_EQ(count("analysis_dependencies"), 2);
  // A later plan listing a job again adds a membership but no second dependency.
  auto second = plan("p2", "cap", {first.jobs[1]});
  // The dependency is keyed by the pair of jobs and not by the plan. Memberships go from 3 to 4
  // while the pair (p1-1, p1-0) is already there, and inserting it again must not fail the plan.
  ASSERT_TRUE(insert_plan(storage(), second));
  EXPECT_EQ(count("analysis_plan_jobs"), 4);
  EXPECT_EQ(count("analysis_dependencies"), 2);
  // An existing plan id, or a deleted owner, changes nothing.
  EXPECT_FALSE(insert_plan(storage(), first));
  // Putting the recording again replaces its row, so "rec" turns from a live owner into a deleted
  // one.
  put_recording_row(storage::testing::recording_snapshot("rec"), /*deleted=*/true);
  EXPECT_EQ(failure_of(insert_plan(storage(), plan("p3", "rec", {first.jobs[0]}))),
            "Not found: rec");
  // Still p1 and p2: neither the repeated id nor the refused owner left a plan or a membership
  // behind.
  EXPECT_EQ(count("analysis_plans"), 2);
  EXPECT_EQ(count("analysis_plan_jobs"), 4);
  // Both refused inserts must have ended their transaction. One left open would take in the later
  // writes on this connection.
  EXPECT_TRUE(storage::testing::is_autocommit(storage()));
  EXPECT_EQ(load_plan(storage(), "p1")->jobs.size(), 3u);
  // The missing id comes back in the error text, which tells a plan that is absent from one whose
  // body cannot be read.
  EXPECT_EQ(failure_of(load_plan(storage(), "none")), "Not found: none");
}

// Each case builds the dependencies of one job called "job", which has no row itself:
// dependency_state looks at the jobs it waits for and not at the job.
TEST_F(PlanningStoreTest, DependencyStateFoldsTheDependenciesStates) {
  struct Case {
    const char* name;
    std::vector<std::optional<AnalysisJobState>> dependencies;  // none: the row is gone
    std::optional<AnalysisJobState> expected;
  };
  using S = AnalysisJobState;
  // The order inside a case matters. {Queued, AwaitingSetup} must give AwaitingSetup, so a pending
  // dependency seen first does not end the walk, and {WaitingForProvider, Queued} shows that one
  // seen later does not replace a waiting state either.
  const Case kCases[] = {
      {"no dependency", {}, std::nullopt},
      {"all succeeded", {S::Succeeded, S::Succeeded}, std::nullopt},
      {"one failed", {S::Succeeded, S::Failed}, S::Failed},
      {"waiting beats queued", {S::WaitingForProvider, S::Queued}, S::WaitingForProvider},
      {"later waiting wins", {S::Queued, S::AwaitingSetup}, S::AwaitingSetup},
      {"missing row", {std::nullopt}, S::AwaitingSetup},
      {"interrupted", {S::Interrupted}, S::AwaitingSetup},
      {"running", {S::Running}, S::Queued},
  };
  for (const auto& c : kCases) {
    // Every case starts from an empty dependency table, as all of them use the same ids "job",
    // "d0" and "d1". The new library must hold "cap" again, because save is refused for an owner
    // that is not live.
    fresh_library();
    std::vector<PlannedJob> jobs;
    std::string batch;
    for (std::size_t i = 0; i < c.dependencies.size(); ++i) {
      const std::string id = "d" + std::to_string(i);
      // An empty entry skips the save but still gets its dependency row below, which makes a
      // dependency whose job row is gone.
      if (c.dependencies[i]) save(row(id, "cap", *c.dependencies[i]));
      sql("INSERT INTO analysis_dependencies VALUES('job','" + id + "')");
    }
    auto state = dependency_state(storage(), "job");
    // Two layers are checked one after the other: this one that the read worked, the next one what
    // it answered, where an empty optional means that nothing blocks the job.
    ASSERT_TRUE(state) << c.name << ": " << failure_of(state);
    EXPECT_EQ(*state, c.expected) << c.name;
  }
}

// Covers both body shapes and keeps two kinds of failure apart: NotFound for a job without a row,
// Storage for a row whose state is absent or unknown.
TEST_F(PlanningStoreTest, JobStateReadsTheJobMemberOrTheBodyAndRefusesBadStates) {
  save(row("visual", "cap", AnalysisJobState::Running));
  save(row("run", "rec", AnalysisJobState::CatchingUp, "transcription"));
  // Written as plain SQL because the row builder can only produce states the enum has. "Paused" is
  // no known state and the second body names none.
  sql("INSERT INTO analysis_jobs(id,owner_id,work_type,body) VALUES"
      "('paused','rec','transcription','{\"state\":\"Paused\"}'),"
      "('stateless','rec','transcription','{}')");
  EXPECT_EQ(*job_state(storage(), "visual"), AnalysisJobState::Running);
  EXPECT_EQ(*job_state(storage(), "run"), AnalysisJobState::CatchingUp);
  EXPECT_EQ(failure_of(job_state(storage(), "none")), "Not found: none");
  EXPECT_TRUE(job_state(storage(), "paused").error().is<engine::EngineError::Storage>());
  EXPECT_TRUE(job_state(storage(), "stateless").error().is<engine::EngineError::Storage>());
  // A job saved again keeps its creation order; an unknown job has none.
  const auto sequence = *job_sequence(storage(), "visual");
  save(row("visual", "cap", AnalysisJobState::Succeeded));
  EXPECT_EQ(*job_sequence(storage(), "visual"), sequence);
  // Zero is an answer and not a failure, so a caller that needs the row to exist has to test for
  // it.
  EXPECT_EQ(*job_sequence(storage(), "none"), 0);
  // The row itself is well formed; only the missing owner makes the store refuse it.
  EXPECT_EQ(failure_of(save_job(storage(), row("orphan", "nobody", AnalysisJobState::Queued))),
            "Not found: nobody");
}

// The four outputs take the four ways to a state, in the order of the outputs: cancel mark, stored
// job state, missing job row, and an existing artifact.
TEST_F(PlanningStoreTest, OutputStatesFollowCancelMarksArtifactsAndMissingRows) {
  auto p = plan("p1", "cap",
                {planned("p1-0", AIKind::recognition, from_source("src"), ArtifactContract::ocr_document),
                 planned("p1-1", AIKind::translation, from_job("p1-0"), ArtifactContract::plain_translation),
                 planned("p1-2", AIKind::summary, from_job("p1-0"), ArtifactContract::summary)});
  // The job id carries the prefix "artifact:", so no job belongs to this output. The part after
  // the prefix, "a9", is the artifact that serves it.
  p.outputs.push_back(records::PlannedOutput{ArtifactContract::aligned_translation, "artifact:a9", "f"});
  ASSERT_TRUE(insert_plan(storage(), p));
  save(row("p1-0", "cap", AnalysisJobState::Succeeded));
  save(row("p1-1", "cap", AnalysisJobState::Failed, "visual", "AI failed: x"));
  // p1-2 never stored, but an artifact is on record for it.
  ASSERT_TRUE(storage().with_connection([](database::Connection& conn) {
    return analysis::store::record_job_output(conn, "p1-0", "doc1", ArtifactContract::ocr_document);
  }));
  ASSERT_TRUE(storage().with_connection([](database::Connection& conn) {
    return analysis::store::record_job_output(conn, "p1-2", "sum1", ArtifactContract::summary);
  }));
  ASSERT_TRUE(mark_output_cancelled(storage(), "p1", ArtifactContract::ocr_document));
  // Marking a second time must succeed and add nothing; the list read further down holds the
  // contract once.
  ASSERT_TRUE(mark_output_cancelled(storage(), "p1", ArtifactContract::ocr_document));

  auto plans = plan_output_states(storage(), "cap", std::nullopt);
  ASSERT_TRUE(plans) << failure_of(plans);
  ASSERT_EQ(plans->size(), 1u);
  const auto& outputs = plans->front().outputs;
  ASSERT_EQ(outputs.size(), 4u);
  // The mark outranks the stored state, since the job row says Succeeded. The artifact is still
  // reported beside it, so cancelling an output does not hide what was already made.
  EXPECT_EQ(outputs[0].state, AnalysisJobState::Cancelled);
  EXPECT_EQ(outputs[0].artifact_id, "doc1");
  EXPECT_EQ(outputs[1].state, AnalysisJobState::Failed);
  EXPECT_EQ(outputs[1].error, "AI failed: x");
  // An artifact on record does not stand in for the job row. Without the row the output is
  // Interrupted, and the artifact id is passed on next to the error.
  EXPECT_EQ(outputs[2].state, AnalysisJobState::Interrupted);
  EXPECT_EQ(outputs[2].error, "admission_interrupted");
  EXPECT_EQ(outputs[2].artifact_id, "sum1");
  EXPECT_EQ(outputs[3].state, AnalysisJobState::Succeeded);
  EXPECT_EQ(outputs[3].artifact_id, "a9");
  EXPECT_EQ(*cancelled_contracts(storage(), "p1"),
            (std::vector<ArtifactContract>{ArtifactContract::ocr_document}));
  // The stored text is the contract's JSON form, quotes included. A query that compares it with
  // the bare name would find nothing.
  EXPECT_EQ(value<std::string>("SELECT contract FROM analysis_cancelled_outputs"),
            "\"ocr_document\"");
  // A plan id the owner does not have gives an empty list and no NotFound, unlike load_plan.
  EXPECT_TRUE(plan_output_states(storage(), "cap", std::string_view("other"))->empty());

  // Running the output again lifts its mark and adds its jobs.
  ASSERT_TRUE(requeue_output(storage(), p, ArtifactContract::ocr_document,
                             {row("p1-0", "cap", AnalysisJobState::Queued)}, {"p1-0", "extra"}));
  // The requeue listed p1-0, which is already a member of the plan, and "extra", which has no job
  // row. Neither may make the transaction fail.
  EXPECT_TRUE(cancelled_contracts(storage(), "p1")->empty());
  // "extra" belongs to p1 alone. Seen from p0 that is another plan, seen from p1 it is not.
  EXPECT_TRUE(*job_in_other_plan(storage(), "extra", "p0"));
  EXPECT_FALSE(*job_in_other_plan(storage(), "extra", "p1"));
}

TEST_F(PlanningStoreTest, WaitingPlansCountOnlyPlansWithQueuedWorkAndNothingRunning) {
  struct Case {
    const char* name;
    bool live;
    std::vector<AnalysisJobState> states;
    std::uint64_t expected;
  };
  using S = AnalysisJobState;
  // The count is of plans and not of jobs, so two queued jobs give 1. A single running job takes
  // the whole plan out, and jobs that wait for a provider or for setup are not waiting to start,
  // while CatchingUp is.
  const Case kCases[] = {
      {"all queued", false, {S::Queued, S::Queued}, 1},
      {"one running", false, {S::Running, S::Queued}, 0},
      {"live", true, {S::Queued}, 0},
      {"settled", false, {S::Succeeded, S::Failed}, 0},
      {"waiting for provider", false, {S::WaitingForProvider, S::AwaitingSetup}, 0},
      {"catching up", false, {S::CatchingUp}, 1},
  };
  for (const auto& c : kCases) {
    fresh_library();
    std::vector<PlannedJob> jobs;
    for (std::size_t i = 0; i < c.states.size(); ++i) {
      jobs.push_back(planned("j" + std::to_string(i), AIKind::recognition, from_source("src"),
                             ArtifactContract::ocr_document));
      // The job rows go in before the plan here; the step table of the queue count test covers
      // members that are stored after it.
      save(row(jobs.back().id, "cap", c.states[i]));
    }
    auto p = plan("p", "cap", jobs);
    // Must be set before insert_plan, because the count reads `live` from the stored body.
    p.live = c.live;
    ASSERT_TRUE(insert_plan(storage(), p));
    EXPECT_EQ(*waiting_plan_count(storage()), c.expected) << c.name;
  }
}

// One unreadable plan must not fail the count for the whole library: it is left out, reported as
// damaged, and the intact plans are still counted.
TEST_F(PlanningStoreTest, WaitingPlanCountLeavesOutAndReportsAPlanOfBadBytes) {
  // job_id is used twice, for the row and for the planned job, and is therefore copied and not
  // moved.
  const auto one_job_plan = [&](std::string plan_id, std::string job_id, AnalysisJobState state) {
    save(row(job_id, "cap", state));
    ASSERT_TRUE(insert_plan(
        storage(), plan(std::move(plan_id), "cap",
                        {planned(job_id, AIKind::recognition, from_source("src"),
                                 ArtifactContract::ocr_document)})));
  };
  // Four plans with one queued job each would count as 4; the damage below takes three of them
  // out.
  one_job_plan("waiting", "w0", AnalysisJobState::Queued);
  one_job_plan("torn-plan", "t0", AnalysisJobState::Queued);
  one_job_plan("blob-plan", "b0", AnalysisJobState::Queued);
  one_job_plan("torn-job", "j0", AnalysisJobState::Queued);
  // What a lost sector or an older build can leave: a cut-off text, bytes that are no text, and
  // a job of the plan that can no longer be read.
  sql("UPDATE analysis_plans SET body='{\"live\":fa' WHERE id='torn-plan';"
      "UPDATE analysis_plans SET body=x'7b00ff' WHERE id='blob-plan';"
      "UPDATE analysis_jobs SET body='{\"job\":{\"sta' WHERE id='j0'");
  auto counted = waiting_plan_count(storage());
  ASSERT_TRUE(counted) << counted.error().text();
  // "torn-job" drops out for another reason than the two damaged plans: its plan can be read, but
  // its only job no longer tells a waiting state.
  EXPECT_EQ(*counted, 1u);
  std::vector<std::string> damaged;
  for (const auto& r : storage().damaged_rows().list()) damaged.push_back(r.table + "/" + r.id);
  // Only the plans whose own body is damaged are listed; the torn job row j0 is not reported by
  // this count. "blob-plan" comes first although it was stored later, so the expected order is not
  // that of insertion.
  EXPECT_EQ(damaged, (std::vector<std::string>{"analysis_plans/blob-plan", "analysis_plans/torn-plan"}));
}

// The shared queue's counts as the statements before the job state rows kept their places
// answered them, with a lookup per queued job: the answers the kept places must give.
constexpr std::string_view kJoinedAudioCountSql =
    "SELECT COUNT(*) FROM analysis_job_states s JOIN analysis_jobs j ON j.sequence=s.sequence "
    "WHERE s.state='Queued' AND s.work_type IN ('transcription','audio_summary') AND NOT "
    "EXISTS(SELECT 1 FROM analysis_jobs n WHERE n.owner_id=s.owner_id AND "
    "n.work_type=s.work_type AND n.sequence>s.sequence) AND NOT EXISTS(SELECT 1 FROM "
    "analysis_plan_jobs p WHERE p.job_id=j.id) AND EXISTS(SELECT 1 FROM recordings r WHERE "
    "r.id=s.owner_id AND r.deleted=0)";
// A queued manual job counts unless it belongs to a plan that is readable and not live. The
// json_valid test matters, since json_extract raises an error on malformed text. A job whose plan
// has a torn body therefore still counts here.
constexpr std::string_view kJoinedManualCountSql =
    "SELECT COUNT(*) FROM analysis_job_states s JOIN analysis_jobs v ON v.sequence=s.sequence "
    "WHERE s.state='Queued' AND s.work_type='visual' AND json_extract(v.body,'$.manual')=1 AND "
    "NOT EXISTS(SELECT 1 FROM analysis_plan_jobs pj JOIN analysis_plans p ON p.id=pj.plan_id "
    "WHERE pj.job_id=v.id AND json_valid(p.body) AND json_extract(p.body,'$.live')=0)";
// DISTINCT makes a plan with several waiting jobs count once. The CASE turns a torn plan body into
// "no match" without reaching json_extract, and the last condition drops a plan as soon as one
// member is running or cancelling.
constexpr std::string_view kJoinedWaitingPlansSql =
    "SELECT COUNT(DISTINCT p.id) FROM analysis_job_states ws JOIN analysis_jobs w ON "
    "w.sequence=ws.sequence JOIN analysis_plan_jobs wp ON wp.job_id=w.id JOIN analysis_plans p ON "
    "p.id=wp.plan_id WHERE ws.state IN ('Queued','WaitingForRecording','CatchingUp') AND CASE "
    "WHEN json_valid(p.body) THEN json_extract(p.body,'$.live')=0 ELSE 0 END AND NOT "
    "EXISTS(SELECT 1 FROM analysis_plan_jobs pj JOIN analysis_jobs j ON j.id=pj.job_id JOIN "
    "analysis_job_states js ON js.sequence=j.sequence WHERE pj.plan_id=p.id AND js.state IN "
    "('Running','Cancelling'))";

// The steps build on each other in one library, so their order is part of the test: many of them
// change or remove rows that earlier ones inserted.
TEST_F(PlanningStoreTest, QueueCountsKeptBesideTheJobStatesAnswerWhatTheJoinsAnswered) {
  // Each step changes one thing the counts depend on; every count is compared after each.
  struct Step {
    const char* name;
    const char* sql;
  };
  // The steps are plain SQL and call no store function, so the kept counts must follow any
  // statement that touches the tables. For the audio count the first seven give 2, 1, 2, 1, 2, 0,
  // 2: the newer summary s2 hides s1 even though s2 failed, its removal brings s1 back, failing s1
  // leaves only the run t1, queueing it again gives 2, and deleting the recording takes both out
  // until it is restored.
  const Step kSteps[] = {
      {"a queued summary and run of a live recording",
       "INSERT INTO recordings(id,snapshot,revision,deleted) VALUES('r1','{}',0,0);"
       "INSERT INTO analysis_jobs(id,owner_id,work_type,body) VALUES"
       "('s1','r1','audio_summary','{\"job\":{\"state\":\"Queued\"}}'),"
       "('t1','r1','transcription','{\"state\":\"Queued\"}')"},
      {"a newer summary supersedes it",
       "INSERT INTO analysis_jobs(id,owner_id,work_type,body) VALUES"
       "('s2','r1','audio_summary','{\"job\":{\"state\":\"Failed\"}}')"},
      {"the newer summary removed", "DELETE FROM analysis_jobs WHERE id='s2'"},
      {"the summary failed",
       "UPDATE analysis_jobs SET body='{\"job\":{\"state\":\"Failed\"}}' WHERE id='s1'"},
      {"and queued again",
       "UPDATE analysis_jobs SET body='{\"job\":{\"state\":\"Queued\"}}' WHERE id='s1'"},
      {"the recording deleted", "UPDATE recordings SET deleted=1 WHERE id='r1'"},
      {"and restored", "UPDATE recordings SET deleted=0 WHERE id='r1'"},
      {"a summary of a recording not stored",
       "INSERT INTO analysis_jobs(id,owner_id,work_type,body) VALUES"
       "('s3','r2','audio_summary','{\"job\":{\"state\":\"Queued\"}}')"},
      {"the recording stored",
       "INSERT INTO recordings(id,snapshot,revision,deleted) VALUES"
       "('r2','{}',0,0)"},
      {"the recording's row removed", "DELETE FROM recordings WHERE id='r2'"},
      {"a recording renamed to it",
       "INSERT INTO recordings(id,snapshot,revision,deleted) VALUES('r9','{}',0,0);"
       "UPDATE recordings SET id='r2' WHERE id='r9'"},
      {"a summary whose body is damaged",
       "INSERT INTO recordings(id,snapshot,revision,deleted) VALUES('r3','{}',0,0);"
       "INSERT INTO analysis_jobs(id,owner_id,work_type,body) VALUES"
       "('s4','r3','audio_summary','{\"job\":')"},
      {"a run settled without its body",
       "UPDATE analysis_job_states SET state='Cancelled',body_behind=1 WHERE "
       "sequence=(SELECT sequence FROM analysis_jobs WHERE id='t1')"},
      {"a summary in a plan that is not stored",
       "INSERT INTO analysis_plan_jobs(plan_id,job_id) VALUES('ghost','s3')"},
      {"newer runs of a recording",
       "INSERT INTO analysis_jobs(id,owner_id,work_type,body) VALUES"
       "('t2','r2','transcription','{\"state\":\"Queued\"}'),"
       "('t3','r2','transcription','{\"state\":\"Queued\"}')"},
      {"manual screen jobs and a plain one",
       "INSERT INTO analysis_jobs(id,owner_id,work_type,body) VALUES"
       "('m1','cap','visual','{\"job\":{\"state\":\"Queued\"},\"manual\":true}'),"
       "('m3','cap','visual','{\"job\":{\"state\":\"Queued\"},\"manual\":true}'),"
       "('v1','cap','visual','{\"job\":{\"state\":\"Queued\"},\"manual\":false}')"},
      {"a manual job in a plan that waits",
       "INSERT INTO analysis_plans(id,owner_id,body) VALUES('P1','cap','{\"live\":0}');"
       "INSERT INTO analysis_plan_jobs(plan_id,job_id) VALUES('P1','m1')"},
      {"the plan turns live", "UPDATE analysis_plans SET body='{\"live\":1}' WHERE id='P1'"},
      {"the plan's body torn", "UPDATE analysis_plans SET body='{\"live\":' WHERE id='P1'"},
      {"the plan waits again with a running member",
       "UPDATE analysis_plans SET body='{\"live\":0}' WHERE id='P1';"
       "INSERT INTO analysis_plan_jobs(plan_id,job_id) VALUES('P1','v1');"
       "UPDATE analysis_jobs SET body='{\"job\":{\"state\":\"Running\"}}' WHERE id='v1'"},
      {"the member cancelling",
       "UPDATE analysis_jobs SET body='{\"job\":{\"state\":\"Cancelling\"}}' WHERE id='v1'"},
      {"the member done",
       "UPDATE analysis_jobs SET body='{\"job\":{\"state\":\"Succeeded\"}}' WHERE id='v1'"},
      {"the manual job in a second plan",
       "INSERT INTO analysis_plans(id,owner_id,body) VALUES('P2','cap','{\"live\":0}');"
       "INSERT INTO analysis_plan_jobs(plan_id,job_id) VALUES('P2','m1')"},
      {"the second plan's own waiting job",
       "INSERT INTO analysis_jobs(id,owner_id,work_type,body) VALUES"
       "('m2','cap','visual','{\"job\":{\"state\":\"WaitingForRecording\"},\"manual\":true}');"
       "INSERT INTO analysis_plan_jobs(plan_id,job_id) VALUES('P2','m2');"
       "DELETE FROM analysis_plan_jobs WHERE plan_id='P2' AND job_id='m1'"},
      {"the manual job leaves its plan",
       "DELETE FROM analysis_plan_jobs WHERE plan_id='P1' AND job_id='m1'"},
      {"the manual job back in both plans",
       "INSERT INTO analysis_plan_jobs(plan_id,job_id) VALUES('P1','m1'),('P2','m1')"},
      {"a running job in both plans",
       "INSERT INTO analysis_jobs(id,owner_id,work_type,body) VALUES"
       "('v2','cap','visual','{\"job\":{\"state\":\"Running\"}}');"
       "INSERT INTO analysis_plan_jobs(plan_id,job_id) VALUES('P1','v2'),('P2','v2')"},
      {"the running job done",
       "UPDATE analysis_jobs SET body='{\"job\":{\"state\":\"Succeeded\"}}' WHERE id='v2'"},
      {"a plan whose member is not stored yet",
       "INSERT INTO analysis_plans(id,owner_id,body) VALUES('P3','cap','{\"live\":0}');"
       "INSERT INTO analysis_plan_jobs(plan_id,job_id) VALUES('P3','c1')"},
      {"the member stored",
       "INSERT INTO analysis_jobs(id,owner_id,work_type,body) VALUES"
       "('c1','cap','visual','{\"job\":{\"state\":\"CatchingUp\"}}')"},
      {"a manual job listed in a plan not stored yet",
       "INSERT INTO analysis_jobs(id,owner_id,work_type,body) VALUES"
       "('m4','cap','visual','{\"job\":{\"state\":\"Queued\"},\"manual\":true}');"
       "INSERT INTO analysis_plan_jobs(plan_id,job_id) VALUES('P5','m4')"},
      {"the plan stored",
       "INSERT INTO analysis_plans(id,owner_id,body) VALUES('P5','cap','{\"live\":0}')"},
      {"a plan renamed", "UPDATE analysis_plans SET id='P4' WHERE id='P2'"},
      {"its members renamed along",
       "UPDATE analysis_plan_jobs SET plan_id='P4' WHERE plan_id='P2'"},
      {"a plan removed", "DELETE FROM analysis_plans WHERE id='P3'"},
      {"a manual job rewritten as a plain one",
       "UPDATE analysis_jobs SET body='{\"job\":{\"state\":\"Queued\"},\"manual\":false}' WHERE "
       "id='m3'"},
      {"a member job removed", "DELETE FROM analysis_jobs WHERE id='m2'"},
      {"a screen job whose body is damaged",
       "INSERT INTO analysis_jobs(id,owner_id,work_type,body) VALUES('d1','cap','visual','{\"j')"},
  };
  struct Counts {
    std::uint64_t audio = 0;
    std::uint64_t manual = 0;
    std::uint64_t plans = 0;
    bool operator==(const Counts&) const = default;
  };
  // Reads the three counts through the store. A failed read turns into 12345, a number the few
  // rows here cannot reach, so it shows up as a mismatch and not as a plausible zero.
  const auto kept = [&](std::uint64_t limit) {
    Counts counts;
    counts.audio = storage()
                       .with_connection([&](database::Connection& conn) {
                         return analysis::store::queued_audio_jobs(conn, limit);
                       })
                       .value_or(12345);
    counts.manual = capture::store::queued_manual_visual_jobs(storage(), limit).value_or(12345);
    counts.plans = waiting_plan_count(storage(), limit).value_or(12345);
    return counts;
  };
  // The joins are run once per step and serve as the expected answer for both limits.
  const auto compare = [&](const std::string& when) {
    const Counts joined{static_cast<std::uint64_t>(value<std::int64_t>(kJoinedAudioCountSql)),
                        static_cast<std::uint64_t>(value<std::int64_t>(kJoinedManualCountSql)),
                        static_cast<std::uint64_t>(value<std::int64_t>(kJoinedWaitingPlansSql))};
    // The largest unsigned value lies above what a signed 64-bit SQLite integer can hold, so the
    // counts must cope with a limit they cannot bind as it stands. The limit 1 checks that
    // counting stops early.
    for (const std::uint64_t limit :
         {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1}}) {
      // The limit caps the answer: a true count of 3 becomes 1 under the limit 1, and a count of 0
      // stays 0.
      const Counts capped{std::min(joined.audio, limit), std::min(joined.manual, limit),
                          std::min(joined.plans, limit)};
      const Counts counted = kept(limit);
      EXPECT_EQ(counted.audio, capped.audio) << when << ", limit " << limit;
      EXPECT_EQ(counted.manual, capped.manual) << when << ", limit " << limit;
      EXPECT_EQ(counted.plans, capped.plans) << when << ", limit " << limit;
    }
    // Returns the uncapped counts, because the check for variation below needs the real rises and
    // falls.
    return joined;
  };
  std::vector<Counts> seen;
  for (const auto& step : kSteps) {
    sql(step.sql);
    seen.push_back(compare(step.name));
  }
  // The steps reach every count both ways: something counted, then not, then counted again.
  const auto varies = [&](auto member) {
    // Looks for a fall between two neighbouring steps and then for a rise. Without both, a kept
    // count that is stuck at one value could agree with the joins at every step.
    return std::adjacent_find(seen.begin(), seen.end(),
                              [&](const Counts& a, const Counts& b) {
                                return a.*member > b.*member;
                              }) != seen.end() &&
           std::adjacent_find(seen.begin(), seen.end(), [&](const Counts& a, const Counts& b) {
             return a.*member < b.*member;
           }) != seen.end();
  };
  // Falls from 2 to 1 when s2 supersedes s1 and rises again when s2 is removed.
  EXPECT_TRUE(varies(&Counts::audio));
  // Falls from 2 to 1 when m1 joins the waiting plan P1, and rises to 2 when that plan turns live.
  EXPECT_TRUE(varies(&Counts::manual));
  // Rises to 1 when P1 is stored with m1 as its member, and falls to 0 when the plan turns live.
  EXPECT_TRUE(varies(&Counts::plans));

  // A library of the revision before steps up to the same places for every row it holds.
  sql(storage::testing::kBackToBeforeQueuePlacesSql);
  // The library has to be closed before SetUp opens it again, since the step up happens on
  // opening.
  storage_.reset();
  SetUp();
  // Here the kept counts come from rows that were already stored, not from following single
  // changes, and must still equal the joins.
  compare("after the step up");
}

TEST_F(PlanningStoreTest, PlanListsAreNewestFirstAndBounded) {
  // A live owner without plans gets an empty answer and not NotFound; the refusal further down is
  // for an owner that was deleted.
  EXPECT_EQ(*latest_plan_id(storage(), "cap"), std::nullopt);
  // One more than the limit: p0 to p100 are 101 plans, so the newest 100 run from p100 down to p1
  // and p0 falls out.
  for (int i = 0; i < 101; ++i) {
    ASSERT_TRUE(insert_plan(storage(), plan("p" + std::to_string(i), "cap", {})));
  }
  auto recent = recent_plan_ids(storage(), "cap");
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 100u);
  EXPECT_EQ(recent->front(), "p100");
  EXPECT_EQ(recent->back(), "p1");
  EXPECT_EQ(*latest_plan_id(storage(), "cap"), "p100");
  // owner_plans runs the other way, oldest first, and has no such limit, so p0 is still there.
  EXPECT_EQ(owner_plans(storage(), "cap")->front().second.id, "p0");
  // The last argument marks the row as deleted, which makes "cap" an owner that is no longer live.
  put_capture_item(storage::testing::capture_item("cap", records::MediaRetentionState::saved), true);
  EXPECT_EQ(failure_of(latest_plan_id(storage(), "cap")), "Not found: cap");
  // Deleting does not ask whether the owner is live. It has to work on exactly such an owner, or
  // the plans of a deleted item could not be cleared away.
  ASSERT_TRUE(delete_owner_plans(storage(), "cap"));
  EXPECT_EQ(count("analysis_plans"), 0);
}

// A source is fixed once stored, because plans refer to it by id: what a plan was built on must
// not change under it.
TEST_F(PlanningStoreTest, SourcesKeepTheirFirstBody) {
  records::SourceSnapshot source;
  source.id = "s1";
  source.owner_id = "cap";
  source.epoch = 1;
  ASSERT_TRUE(insert_source(storage(), source));
  source.epoch = 2;
  // The second insert with the same id reports success although its body is dropped, so a caller
  // cannot tell from the result which body is stored.
  ASSERT_TRUE(insert_source(storage(), source));
  EXPECT_EQ(load_source(storage(), "s1")->epoch, 1u);
  EXPECT_EQ(failure_of(load_source(storage(), "s2")), "Not found: s2");
}

TEST_F(PlanningStoreTest, OwnerTokenChangesWithStatesErrorsAndOutputsOnly) {
  // Even an owner without jobs has a token, so the first job that appears changes it like any
  // later one.
  EXPECT_EQ(*owner_job_states(storage(), "cap"), "[]/[]");
  save(row("j1", "cap", AnalysisJobState::Queued));
  const auto first = *owner_job_states(storage(), "cap");
  save(row("j1", "cap", AnalysisJobState::Queued));
  // Writing the same state again must keep the token. Otherwise a harmless save during the
  // assembly of a snapshot would look like a change.
  EXPECT_EQ(*owner_job_states(storage(), "cap"), first);
  save(row("j1", "cap", AnalysisJobState::Running));
  EXPECT_NE(*owner_job_states(storage(), "cap"), first);
}

// Three body shapes go through one reader: a run that has no AIJob inside and gets its fields
// derived, a summary with its job nested, and a screen job whose fields are taken as stored.
TEST_F(PlanningStoreTest, LoadJobPresentsEveryWorkTypeAsAnAIJob) {
  records::TranscriptionRun run;
  run.id = "run1";
  run.recording_id = "rec";
  // The timing is the only thing in the run that says it is live, and the `live` flag of the
  // presented job is derived from it.
  run.timing = records::TranscriptionTiming::Live;
  run.state = AnalysisJobState::Running;
  save(JobRow{"run1", "rec", "transcription", records::write_json(run)});
  records::StoredSummary summary;
  summary.job.id = "sum1";
  summary.job.recording_id = "rec";
  summary.job.transcript_id = "t1";
  summary.job.state = AnalysisJobState::Queued;
  save(JobRow{"sum1", "rec", "audio_summary", records::write_json(summary)});
  records::VisualWork visual;
  visual.job.id = "vis1";
  visual.job.owner_id = "cap";
  visual.job.title = "as stored";
  save(JobRow{"vis1", "cap", "visual", records::write_json(visual)});

  auto transcription = load_job(storage(), "run1");
  ASSERT_TRUE(transcription) << failure_of(transcription);
  EXPECT_TRUE(transcription->live);
  // Built from the recording id with "audio:" in front, since a run reads the audio and has no
  // transcript to name. The summary job below names its transcript, "t1", in this field.
  EXPECT_EQ(transcription->input_version, "audio:rec");
  // "rec" has no capture item to take a title from, so the general title is used. The next test
  // shows the other case, where an item gives "Capture cap-rec".
  EXPECT_EQ(transcription->title, "Meeting");
  // The run names no model here; load_job fills it in.
  EXPECT_EQ(transcription->inference.model, "apple.speech.transcription");
  auto summary_job = load_job(storage(), "sum1");
  ASSERT_TRUE(summary_job) << failure_of(summary_job);
  EXPECT_FALSE(summary_job->live);
  EXPECT_EQ(summary_job->input_version, "t1");
  EXPECT_EQ(summary_job->kind, AIKind::summary);
  // A screen job keeps the title from its body and gets none derived from its owner.
  EXPECT_EQ(load_job(storage(), "vis1")->title, "as stored");
  EXPECT_EQ(failure_of(load_job(storage(), "none")), "Not found: none");
}

// The latest audio jobs of the whole library in one statement answer what a read per owner
// (its latest run and summary job found, then each loaded) answers: the same jobs, or none for an
// owner with one that cannot be loaded.
TEST_F(PlanningStoreTest, LatestAudioJobsOfTheLibraryAnswerWhatEachOwnersLoadAnswers) {
  // The owners differ in what stands behind their id: a recording with an item, a deleted
  // recording, a recording alone, one with a torn item, a manual input alone, and for "nobody" no
  // row at all.
  put_capture_item(storage::testing::capture_item("cap-rec", records::MediaRetentionState::saved));
  put_recording_row(storage::testing::recording_snapshot("cap-rec"));
  put_recording_row(storage::testing::recording_snapshot("gone"), /*deleted=*/true);
  put_recording_row(storage::testing::recording_snapshot("only-run"));
  put_recording_row(storage::testing::recording_snapshot("torn"));
  put_recording_row(storage::testing::recording_snapshot("torn-item"));
  // Plain SQL, as the body is cut off and no record could produce it. The recording of this owner
  // is fine, so only the item can make its jobs unloadable.
  sql("INSERT INTO capture_items(id,body,deleted) VALUES('torn-item','{\"title\":',0)");
  sql("INSERT INTO manual_inputs(id,body,deleted) VALUES('manual','{}',0)");
  const auto run = [](std::string id, std::string owner, AnalysisJobState state,
                      std::uint64_t created) {
    records::TranscriptionRun made;
    made.id = id;
    made.recording_id = owner;
    made.state = state;
    made.created_at_ms = created;
    return JobRow{std::move(id), std::move(owner), "transcription", records::write_json(made)};
  };
  const auto summary = [](std::string id, std::string owner, AnalysisJobState state,
                          std::uint64_t created) {
    records::StoredSummary made;
    made.job.id = id;
    made.job.recording_id = owner;
    made.job.transcript_id = "t-" + id;
    made.job.state = state;
    made.job.created_at_ms = created;
    // Only a failed job carries an error, so the comparison of whole jobs also covers that field.
    made.job.error =
        state == AnalysisJobState::Failed ? std::optional<std::string>("quota") : std::nullopt;
    return JobRow{std::move(id), std::move(owner), "audio_summary", records::write_json(made)};
  };
  // Rows straight into the table: some owners are no longer live.
  const auto insert = [&](const JobRow& r) {
    auto done = storage().with_connection([&](database::Connection& conn) {
      return storage::store_execute(
          conn, "INSERT INTO analysis_jobs(id,owner_id,work_type,body) VALUES(?1,?2,?3,?4)",
          {r.id, r.owner_id, r.work_type, r.body});
    });
    ASSERT_TRUE(done) << r.id;
  };
  using S = AnalysisJobState;
  // The order of the rows is the creation order, and the latest job is picked per work type. For
  // "rec" that is the run rec-r2 and the summary rec-s3, although other rows stand between them.
  // "cap" has a screen job only and so no audio job at all.
  const JobRow kRows[] = {
      run("rec-r1", "rec", S::Succeeded, 1),
      summary("rec-s1", "rec", S::Failed, 2),
      run("rec-r2", "rec", S::Running, 3),
      summary("rec-s2", "rec", S::Queued, 4),
      summary("cap-s1", "cap-rec", S::Queued, 5),
      run("cap-r1", "cap-rec", S::Succeeded, 6),
      summary("cap-s2", "cap-rec", S::Cancelled, 7),
      run("gone-r1", "gone", S::Queued, 8),
      run("only-run-r1", "only-run", S::Failed, 9),
      summary("torn-s1", "torn", S::Queued, 10),
      run("torn-r1", "torn", S::Queued, 11),
      summary("item-s1", "torn-item", S::Queued, 12),
      summary("man-s1", "manual", S::Queued, 13),
      run("nobody-r1", "nobody", S::Queued, 14),
      row("cap-v1", "cap", S::Queued),
      summary("rec-s3", "rec", S::WaitingForRecording, 15),
  };
  for (const auto& r : kRows) insert(r);
  // The newest summary of "torn" cannot be read; the one of "rec" had its state settled without
  // its body.
  sql("INSERT INTO analysis_jobs(id,owner_id,work_type,body) VALUES('torn-s2','torn',"
      "'audio_summary','{\"job\":')");
  // The body of rec-s3 still says WaitingForRecording. body_behind marks that the state row is
  // ahead of it, so both ways of reading must answer Cancelled.
  sql("UPDATE analysis_job_states SET state='Cancelled',body_behind=1 WHERE sequence=(SELECT "
      "sequence FROM analysis_jobs WHERE id='rec-s3')");

  using Jobs = std::optional<std::vector<records::AIJob>>;
  // The slow reference: finds the latest run and summary of one owner and loads each with
  // load_job. An owner without audio jobs gives an empty list, an owner with a job that is refused
  // gives none; the two must not be mixed up.
  const auto one_by_one = [&](const std::string& owner) -> Jobs {
    auto ids = storage().with_connection([&](database::Connection& conn) {
      return analysis::store::latest_audio_jobs(conn, owner);
    });
    EXPECT_TRUE(ids) << owner;
    std::vector<records::AIJob> jobs;
    // The run goes first, which is the order the batch read promises.
    for (const auto& id : {ids->transcription, ids->summary}) {
      if (!id) continue;
      auto job = load_job(storage(), *id);
      // One refused job drops the whole owner, also when the other job was loaded before it.
      if (!job) return std::nullopt;
      jobs.push_back(std::move(*job));
    }
    return jobs;
  };
  auto all = latest_audio_ai_jobs(storage());
  ASSERT_TRUE(all) << failure_of(all);
  for (const std::string owner :
       {"rec", "cap-rec", "gone", "only-run", "torn", "torn-item", "manual", "nobody", "cap"}) {
    SCOPED_TRACE(owner);
    const Jobs expected = one_by_one(owner);
    const auto found = all->find(owner);
    // An owner missing from the map has no audio job, which the reference expresses as an empty
    // list. std::in_place makes that list; a default Jobs would be none and would mean a job that
    // cannot be loaded.
    const Jobs listed = found == all->end() ? Jobs(std::in_place) : found->second;
    EXPECT_EQ(listed, expected);
    auto alone = latest_audio_ai_jobs(storage(), owner);
    ASSERT_TRUE(alone) << failure_of(alone);
    const auto only = alone->find(owner);
    EXPECT_EQ(only == alone->end() ? Jobs(std::in_place) : only->second, expected);
    // Naming an owner must narrow the read to it: one entry, or no entry for an owner such as
    // "cap".
    EXPECT_LE(alone->size(), 1u);
  }
  // The table holds what the answers must tell apart.
  EXPECT_EQ(one_by_one("rec")->size(), 2u);
  // The last job is the summary rec-s3, with the state from its state row and not from its body.
  EXPECT_EQ(one_by_one("rec")->back().state, S::Cancelled);
  EXPECT_EQ(one_by_one("cap-rec")->front().title, "Capture cap-rec");
  // Its older summary torn-s1 and its run can be read, but the newest summary counts and cannot,
  // and there is no falling back to an older one.
  EXPECT_FALSE(one_by_one("torn"));
  EXPECT_FALSE(one_by_one("torn-item"));
  EXPECT_FALSE(one_by_one("gone"));
  // A manual input without a recording is enough for the jobs of its owner to load.
  EXPECT_EQ(one_by_one("manual")->size(), 1u);
}

// The stored body of a transcription run and of a summary job with the fields the job heads
// are read from.
std::string run_body_of(const std::string& id, AnalysisJobState state, std::uint64_t created) {
  // The recording id stays unset in the body; the heads find the owner through the owner id column
  // of the row.
  records::TranscriptionRun made;
  made.id = id;
  made.state = state;
  made.created_at_ms = created;
  return records::write_json(made);
}
std::string summary_body_of(const std::string& id, AnalysisJobState state, std::uint64_t created) {
  records::StoredSummary made;
  made.job.id = id;
  made.job.transcript_id = "t-" + id;
  made.job.state = state;
  made.job.created_at_ms = created;
  return records::write_json(made);
}

// What the columns beside the bodies tell of an owner's latest audio jobs is what loading them
// answers, field for field; where a body, the item or the owner's liveness leaves a doubt, they
// tell nothing and the bodies are read.
TEST_F(PlanningStoreTest, AudioJobHeadsTellWhatLoadingTheJobsAnswersOrNothing) {
  using S = AnalysisJobState;
  // One owner per reason for which the columns may or may not speak for the bodies. Trailing
  // fields can be left out, so an entry is told unless it ends in false.
  struct Owner {
    const char* id;
    bool item = true;           // a live capture item carries its id
    bool deleted_recording = false;
    bool manual = false;
    std::vector<std::pair<std::string, std::string>> jobs;  // work type, body
    bool told = true;           // the columns tell its jobs
  };
  // The doubts in turn: a body that is cut off, a body naming another id than its row, a creation
  // time stored as text, an unknown state, no capture item, a deleted recording, and an item body
  // that is torn further down. In each of these the heads must be none and not a guess.
  const Owner kOwners[] = {
      {"fine", true, false, false,
       {{"transcription", run_body_of("fine-r", S::Succeeded, 3)}, {"audio_summary", summary_body_of("fine-s", S::Queued, 4)}}},
      {"run-only", true, false, false, {{"transcription", run_body_of("run-only-r", S::Running, 5)}}},
      {"also-manual", true, false, true, {{"audio_summary", summary_body_of("also-manual-s", S::Failed, 6)}}},
      {"torn-job", true, false, false, {{"audio_summary", R"({"job":)"}}, false},
      {"other-id", true, false, false, {{"audio_summary", summary_body_of("someone-else", S::Queued, 7)}}, false},
      {"text-time", true, false, false,
       {{"transcription", R"({"id":"text-time-r","state":"Queued","created_at_ms":"8"})"}}, false},
      {"odd-state", true, false, false,
       {{"transcription", R"({"id":"odd-state-r","state":"Dreaming","created_at_ms":9})"}}, false},
      {"no-item", false, false, false, {{"audio_summary", summary_body_of("no-item-s", S::Queued, 10)}}, false},
      {"gone", true, true, false, {{"audio_summary", summary_body_of("gone-s", S::Queued, 11)}}, false},
      {"torn-item", true, false, false, {{"audio_summary", summary_body_of("torn-item-s", S::Queued, 12)}}, false},
  };
  for (const auto& owner : kOwners) {
    put_recording_row(storage::testing::recording_snapshot(owner.id), owner.deleted_recording);
    if (owner.item) put_capture_item(storage::testing::capture_item(owner.id, records::MediaRetentionState::saved));
    if (owner.manual) {
      sql(std::string("INSERT INTO manual_inputs(id,body,deleted) VALUES('") + owner.id + "','{}',0)");
    }
    int n = 0;
    for (const auto& [work_type, body] : owner.jobs) {
      // The row's id is the one the body names where it names one of this owner's.
      std::string id = std::string(owner.id) + (work_type == "transcription" ? "-r" : "-s");
      if (std::string(owner.id) == "other-id") id = "other-id-s";
      // Inserted past save_job, which would refuse "gone" because its recording is deleted.
      auto done = storage().with_connection([&](database::Connection& conn) {
        return storage::store_execute(
            conn, "INSERT INTO analysis_jobs(id,owner_id,work_type,body) VALUES(?1,?2,?3,?4)",
            {id, std::string(owner.id), work_type, body});
      });
      ASSERT_TRUE(done) << owner.id << ++n;
    }
  }
  // Done after the loop, because the item was put there with a full body; only now does its JSON
  // become unreadable.
  sql("UPDATE capture_items SET body='{\"title\":' WHERE id='torn-item'");
  // A state written without its body: the state row tells it.
  sql("UPDATE analysis_job_states SET state='Cancelled',body_behind=1 WHERE sequence=(SELECT "
      "sequence FROM analysis_jobs WHERE id='fine-s')");

  auto heads = latest_audio_job_heads(storage());
  ASSERT_TRUE(heads) << failure_of(heads);
  for (const auto& owner : kOwners) {
    SCOPED_TRACE(owner.id);
    const auto found = heads->find(owner.id);
    // An owner in doubt still has an entry, with none as its value. Leaving it out would say that
    // it has no audio jobs, and nobody would read its bodies.
    ASSERT_NE(found, heads->end());
    auto alone = latest_audio_job_heads(storage(), std::string_view(owner.id));
    ASSERT_TRUE(alone) << failure_of(alone);
    ASSERT_EQ(alone->size(), 1u);
    EXPECT_EQ(alone->begin()->second.has_value(), found->second.has_value());
    EXPECT_EQ(found->second.has_value(), owner.told);
    // For an owner in doubt there is nothing to compare field by field; how its bodies load is
    // checked at the end of the test.
    if (!found->second) continue;
    auto loaded = latest_audio_ai_jobs(storage(), std::string_view(owner.id));
    ASSERT_TRUE(loaded) << failure_of(loaded);
    const auto& jobs = loaded->at(owner.id);
    ASSERT_TRUE(jobs);
    ASSERT_EQ(found->second->jobs.size(), jobs->size());
    // Both lists have the run first, so equal positions mean the same job.
    for (std::size_t i = 0; i < jobs->size(); ++i) {
      const auto& head = found->second->jobs[i];
      const auto& job = (*jobs)[i];
      EXPECT_EQ(head.id, job.id);
      EXPECT_EQ(head.kind, job.kind);
      EXPECT_EQ(head.state, job.state);
      EXPECT_EQ(head.created_at_ms, job.created_at_ms);
    }
    EXPECT_EQ(found->second->capture_kind, records::CaptureKind::audio);
    EXPECT_EQ(found->second->manual, owner.manual);
  }
  // The body of fine-s still says Queued; the state row was set to Cancelled after it and decides.
  EXPECT_EQ(heads->at("fine")->jobs.back().state, S::Cancelled);
  // The owners the columns leave in doubt are those a read of their bodies refuses, or one whose
  // title or liveness depends on rows the columns do not cover.
  auto named = latest_audio_ai_jobs_of(storage(), {"torn-job", "gone", "torn-item", "no-item", "fine"});
  ASSERT_TRUE(named) << failure_of(named);
  EXPECT_FALSE(named->at("torn-job"));
  EXPECT_FALSE(named->at("gone"));
  EXPECT_FALSE(named->at("torn-item"));
  // None from the heads does not mean that loading fails. "no-item" has readable bodies and loads,
  // which is why the caller must read them before giving up on an owner.
  EXPECT_TRUE(named->at("no-item"));
  EXPECT_EQ(named->at("fine")->size(), 2u);
  // Every owner named has an entry here, the three that cannot be loaded included.
  EXPECT_EQ(named->size(), 5u);
}

// The heads listed in owner order are those the lookup by owner answers, each owner once and in
// byte order of the ids (as the recording table holds them), also over owners whose rows leave a
// doubt and ids that sort otherwise as letters.
TEST_F(PlanningStoreTest, AudioJobHeadsInOrderAreTheLookupsHeadsOwnerForOwner) {
  using S = AnalysisJobState;
  struct Owner {
    std::string id;
    bool item;
    std::optional<std::string> run_body;      // none: no run
    std::optional<std::string> summary_body;  // none: no summary
  };
  // Starts with a byte above those of the ASCII letters, so it sorts last in byte order, while a
  // sort by letters would put it before "zeta".
  const std::string kAccented = "\xc3\xa9t\xc3\xa9";
  // Listed out of order on purpose. By bytes the ids run "Zeta", "alpha", "alpha 2", "alpha-2",
  // "zeta" and then the accented one: upper case before lower case, and the space before the
  // hyphen.
  const Owner kOwners[] = {
      {"zeta", true, run_body_of("zeta-r", S::Running, 3), std::nullopt},
      {"Zeta", true, std::nullopt, summary_body_of("Zeta-s", S::Queued, 4)},
      {kAccented, true, run_body_of(kAccented + "-r", S::Succeeded, 5),
       summary_body_of(kAccented + "-s", S::Failed, 6)},
      {"alpha", true, run_body_of("alpha-r", S::Queued, 7), R"({"job":)"},
      {"alpha-2", false, std::nullopt, summary_body_of("alpha-2-s", S::Queued, 8)},
      {"alpha 2", true, R"({"id":"alpha 2-r","state":"Dreaming","created_at_ms":9})", std::nullopt},
  };
  for (const auto& owner : kOwners) {
    put_recording_row(storage::testing::recording_snapshot(owner.id));
    if (owner.item)
      put_capture_item(
          storage::testing::capture_item(owner.id, records::MediaRetentionState::saved));
    // The tuples hold pointers to the optional bodies, so `*body` asks whether there is a body and
    // `**body` is its text.
    for (const auto& [work_type, body, suffix] :
         {std::tuple{"transcription", &owner.run_body, "-r"},
          std::tuple{"audio_summary", &owner.summary_body, "-s"}}) {
      if (!*body) continue;
      ASSERT_TRUE(storage().with_connection([&](database::Connection& conn) {
        return storage::store_execute(
            conn, "INSERT INTO analysis_jobs(id,owner_id,work_type,body) VALUES(?1,?2,?3,?4)",
            {owner.id + suffix, owner.id, std::string(work_type), **body});
      })) << owner.id;
    }
  }
  sql("INSERT INTO manual_inputs(id,body,deleted) VALUES('Zeta','{}',0)");
  const auto same = [](const std::optional<AudioJobHeads>& a,
                       const std::optional<AudioJobHeads>& b) {
    // Two owners in doubt count as equal; one in doubt and one told do not.
    if (!a || !b) return a.has_value() == b.has_value();
    if (a->capture_kind != b->capture_kind || a->manual != b->manual ||
        a->jobs.size() != b->jobs.size()) {
      return false;
    }
    // Indexing `b` by the size of `a` relies on the size comparison above.
    for (std::size_t i = 0; i < a->jobs.size(); ++i) {
      const auto& x = a->jobs[i];
      const auto& y = b->jobs[i];
      if (x.id != y.id || x.kind != y.kind || x.state != y.state ||
          x.created_at_ms != y.created_at_ms) {
        return false;
      }
    }
    return true;
  };
  auto by_owner = latest_audio_job_heads(storage());
  auto in_order = latest_audio_job_heads_in_order(storage());
  ASSERT_TRUE(by_owner && in_order);
  // Together with the strict order checked below, equal sizes show that no owner is missing or
  // listed twice.
  ASSERT_EQ(in_order->size(), by_owner->size());
  ASSERT_EQ(in_order->size(), std::size(kOwners));
  for (std::size_t i = 0; i < in_order->size(); ++i) {
    const auto& [owner, heads] = (*in_order)[i];
    SCOPED_TRACE(owner);
    if (i > 0) {
      // std::string compares its characters as unsigned bytes, the same order the list promises.
      // Less-than and not less-or-equal also rules out an owner that appears twice.
      EXPECT_LT((*in_order)[i - 1].owner_id, owner);
    }
    ASSERT_TRUE(by_owner->contains(owner));
    EXPECT_TRUE(same(heads, by_owner->at(owner)));
    // Each owner is read alone as well, so narrowing to one id must not change its heads, the
    // doubtful ones included.
    auto alone = latest_audio_job_heads_in_order(storage(), std::string_view(owner));
    ASSERT_TRUE(alone);
    ASSERT_EQ(alone->size(), 1u);
    EXPECT_EQ(alone->front().owner_id, owner);
    EXPECT_TRUE(same(alone->front().heads, heads));
  }
  // What the fixture must tell apart: a run and a summary, the run first; a manual owner; doubts.
  const auto at = [&](std::string_view owner) {
    return std::find_if(in_order->begin(), in_order->end(),
                        [&](const auto& e) { return e.owner_id == owner; })
        ->heads;
  };
  ASSERT_TRUE(at(kAccented));
  EXPECT_EQ(at(kAccented)->jobs.size(), 2u);
  EXPECT_EQ(at(kAccented)->jobs.front().kind, AIKind::transcription);
  EXPECT_EQ(at(kAccented)->jobs.back().state, S::Failed);
  ASSERT_TRUE(at("Zeta"));
  EXPECT_TRUE(at("Zeta")->manual);
  // The run of "alpha" is fine but its summary is torn, and one doubtful job puts the whole owner
  // in doubt.
  EXPECT_FALSE(at("alpha"));
  EXPECT_FALSE(at("alpha-2"));
  EXPECT_FALSE(at("alpha 2"));
  // An owner without audio jobs gives an empty list, not an entry holding none.
  EXPECT_EQ(latest_audio_job_heads_in_order(storage(), std::string_view("nobody"))->size(), 0u);
}

TEST_F(PlanningStoreTest, ConditionsTraceAnArtifactToTheOldestJobAndPlan) {
  auto summary_job = planned("p1-0", AIKind::summary, from_source("src"), ArtifactContract::summary);
  auto recognition = planned("p1-1", AIKind::recognition, from_source("src"), ArtifactContract::ocr_document);
  auto p = plan("p1", "cap", {summary_job, recognition});
  // The builder makes an image source; a transcript is set here because the summary scope read
  // below depends on it.
  p.source.contract = ArtifactContract::transcript;
  p.template_version = 3;
  p.language = records::RecognitionLanguage::English;
  ASSERT_TRUE(insert_plan(storage(), p));
  // The creation time is negative and the record's field is unsigned, so -5 must come out as no
  // time and not wrap around to a huge one.
  save(JobRow{"p1-0", "cap", "visual",
              R"({"job":{"state":"Succeeded","created_at_ms":-5,"template_name":"General"}})"});
  save(JobRow{"p1-1", "cap", "visual", R"({"job":{"state":"Succeeded","created_at_ms":42}})"});
  ASSERT_TRUE(storage().with_connection([](database::Connection& conn) {
    if (auto done = analysis::store::record_job_output(conn, "p1-0", "sum", ArtifactContract::summary);
        !done) {
      // Hands on the first failure, so the second output is recorded only after the first one
      // worked.
      return done;
    }
    return analysis::store::record_job_output(conn, "p1-1", "doc", ArtifactContract::ocr_document);
  }));
  auto summary = analysis_conditions(storage(), "cap", "sum");
  // The read can fail, and it can succeed without finding a job; both layers must hold before the
  // fields are looked at.
  ASSERT_TRUE(summary && *summary) << failure_of(summary);
  EXPECT_EQ((*summary)->created_at_ms, std::nullopt);
  EXPECT_EQ((*summary)->template_name, "General");
  // The version comes from the plan, while the template name above comes from the body of the job.
  EXPECT_EQ((*summary)->template_version, 3u);
  EXPECT_EQ((*summary)->scope, std::nullopt);  // a transcript source has no summary scope
  EXPECT_EQ((*summary)->source_text_visible, std::nullopt);
  auto document = analysis_conditions(storage(), "cap", "doc");
  ASSERT_TRUE(document && *document);
  EXPECT_EQ((*document)->created_at_ms, 42u);
  // The plan has English set, yet the language is not reported for this document.
  EXPECT_EQ((*document)->language, std::nullopt);
  EXPECT_EQ((*document)->source_text_visible, true);
  // An artifact that no job has on record is a normal empty answer and not an error.
  EXPECT_EQ(*analysis_conditions(storage(), "cap", "unknown"), std::nullopt);
}

}  // namespace
}  // namespace pellix::planning::store
