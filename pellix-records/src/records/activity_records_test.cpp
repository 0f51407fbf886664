/*
 * Pins the JSON form of the job activity and analysis action records. Small builders supply sample
 * records, which the tests write and compare with exact text, send through a round trip, or expect
 * back from hand-written input. Refused input is checked by its full message, including the
 * column, so the lengths of the sample texts matter to the expectations.
 */
#include "records/activity_records.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "records/record_test_support.h"

namespace pellix::records {
namespace {

using testing::expect_failures;
using testing::expect_round_trip;
using testing::read_failure;

// Must stay equal, field by field, to kReferenceText: the tests write this record and expect that
// text, and read that text and expect this record.
AnalysisActionReference sample_reference() {
  return AnalysisActionReference{"rec-1", "plan-1", ArtifactContract::plain_translation, "job-1",
                                 "t1"};
}

// The text is 100 characters long. Several expected error columns count on that, so changing any
// value in it moves them.
constexpr std::string_view kReferenceText =
    R"({"owner_id":"rec-1","plan_id":"plan-1","contract":"plain_translation","job_id":"job-1",)"
    R"("token":"t1"})";

// Leaves the six optional fields unset, which lets the same record stand for both explicit nulls
// and keys left out.
AnalysisExecutionSnapshot sample_execution() {
  AnalysisExecutionSnapshot e;
  e.reference = sample_reference();
  e.order = 3;
  e.kind = AIKind::translation;
  e.scope = SummaryScope::cumulative;
  e.source_id = "src-1";
  e.state = AnalysisJobState::Running;
  e.is_reused_result = false;
  return e;
}

// Has a waiting reason but no title, target or children, the reverse of the running parent used
// with it below, so each of those keys is seen both filled and empty.
JobActivityEntry leaf_entry() {
  return JobActivityEntry{"child", std::nullopt, JobActivityKind::save_audio,
                          JobActivityPhase::waiting, JobActivityWait::capacity, std::nullopt,
                          {}};
}

TEST(JobActivityRecords, WriteEveryKeyWithAbsentValuesAsNull) {
  JobActivityEntry parent{"job-1",
                          "Summary",
                          JobActivityKind::summary,
                          JobActivityPhase::running,
                          std::nullopt,
                          JobActivityTarget{"rec-1", SourceClass::audio},
                          {leaf_entry()}};
  JobActivitySnapshot snapshot;
  snapshot.running = 1;
  snapshot.queued = 1;
  // The second group has no capacity, which must be written as null; a 0 would read as a limit of
  // none at all.
  snapshot.groups = {
      JobActivityGroupSnapshot{JobActivityGroup::analysis, 1, 1, 2, 1, {parent}},
      JobActivityGroupSnapshot{JobActivityGroup::media_cleanup, 0, 0, std::nullopt, 0, {}},
  };
  snapshot.source_resources = {
      SourceExecutionResource{SourceClass::manual, std::nullopt, AIKind::summary, 1, 0, 0}};
  snapshot.media_io_used = 0;
  snapshot.media_io_capacity = 4;

  // A child is written with all seven keys, like its parent.
  EXPECT_EQ(write_json(snapshot),
            R"({"running":1,"queued":1,"groups":[)"
            R"({"group":"analysis","running":1,"queued":1,"capacity":2,"used":1,"jobs":[)"
            R"({"id":"job-1","title":"Summary","kind":"summary","phase":"running",)"
            R"("waiting_reason":null,"target":{"owner_id":"rec-1","source":"audio"},"children":[)"
            R"({"id":"child","title":null,"kind":"save_audio","phase":"waiting",)"
            R"("waiting_reason":"capacity","target":null,"children":[]}]}]},)"
            R"({"group":"media_cleanup","running":0,"queued":0,"capacity":null,"used":0,)"
            R"("jobs":[]}],)"
            R"("source_resources":[{"source_class":"manual","owner_id":null,"kind":"summary",)"
            R"("capacity":1,"running":0,"queued":0}],"media_io_used":0,"media_io_capacity":4})");
  // A default snapshot still writes all its keys, with zeros and empty lists.
  EXPECT_EQ(write_json(JobActivitySnapshot{}),
            R"({"running":0,"queued":0,"groups":[],"source_resources":[],"media_io_used":0,)"
            R"("media_io_capacity":0})");
  EXPECT_EQ(write_json(JobExecutionSource{"job-1", SourceClass::image}),
            R"({"job_id":"job-1","source_class":"image"})");

  expect_round_trip(snapshot);
  expect_round_trip(JobExecutionSource{"job-1", SourceClass::video});
}

// Builds the nesting from the inside out and checks both sides of the limit.
TEST(JobActivityRecords, ChildrenNestToAnyDepthWithinTheReadingBudget) {
  // Every level of children is one list and one entry of the reading budget of 128.
  auto nested = [](int levels) {
    JobActivityEntry entry = leaf_entry();
    for (int i = 0; i < levels; ++i) {
      JobActivityEntry parent = leaf_entry();
      // The entry built so far moves into a new parent, which then takes its place, so each pass
      // adds one level on the outside without copying the tree.
      parent.children.push_back(std::move(entry));
      entry = std::move(parent);
    }
    return entry;
  };
  // 62 levels make 63 entries, each an object with a children list, the innermost list being
  // empty. That is 126 open brackets at the deepest point, while 63 levels reach 128 and are
  // refused.
  const JobActivityEntry deep = nested(62);
  expect_round_trip(deep);
  // The first 24 characters are exactly the expected message, which leaves out the position that
  // follows.
  EXPECT_EQ(read_failure<JobActivityEntry>(write_json(nested(63))).substr(0, 24),
            "recursion limit exceeded");
}

// Compares the order of keys as well as their values, then reads back one record with the optional
// fields filled and one with them empty.
TEST(AnalysisActionRecords, WriteTheExactForm) {
  EXPECT_EQ(write_json(sample_reference()), kReferenceText);
  EXPECT_EQ(write_json(sample_execution()),
            "{\"reference\":" + std::string(kReferenceText) +
                R"(,"order":3,"kind":"translation","scope":"cumulative","source_id":"src-1",)"
                R"("state":"Running","error":null,"artifact_id":null,"is_reused_result":false,)"
                R"("content_started":null,"attempt_id":null,"retry_block_reason":null,)"
                R"("cancel_block_reason":null})");

  AnalysisExecutionSnapshot full = sample_execution();
  full.error = "boom";
  full.artifact_id = "art-1";
  full.is_reused_result = true;
  // A present false has to come back as false and not as none, since none means that nothing was
  // reported.
  full.content_started = false;
  full.attempt_id = "att-1";
  full.retry_block_reason = "analysis_retry_blocked";
  full.cancel_block_reason = "analysis_cancel_blocked";
  expect_round_trip(full);
  expect_round_trip(sample_execution());
  expect_round_trip(AnalysisActionRequest{sample_reference(), AnalysisAction::cancel});
}

// Covers the looser forms a reader accepts, then the messages for those it refuses.
TEST(AnalysisActionRecords, ReadRequestsFromTheBindingSurface) {
  const std::string request = "{\"reference\":" + std::string(kReferenceText) +
                              R"(,"action":"retry"})";
  EXPECT_EQ(read_json<AnalysisActionRequest>(request).value(),
            (AnalysisActionRequest{sample_reference(), AnalysisAction::retry}));
  // Array forms, an undeclared key and a one-key enumeration object read alike.
  EXPECT_EQ(read_json<AnalysisActionRequest>(
                R"([["rec-1","plan-1","plain_translation","job-1","t1"],{"cancel":null}])")
                .value(),
            (AnalysisActionRequest{sample_reference(), AnalysisAction::cancel}));
  // The keys come in the reverse of the declared order and an unknown one holds a list, so the
  // reader must match by name and skip a whole unknown value.
  EXPECT_EQ(read_json<AnalysisActionReference>(
                R"({"note":[1],"token":"t1","job_id":"job-1","contract":"plain_translation",)"
                R"("plan_id":"plan-1","owner_id":"rec-1"})")
                .value(),
            sample_reference());

  // A missing field is reported at the closing brace of the object that lacks it: column 18 for
  // the whole request, column 29 for the inner reference. The bad action is reported at the end of
  // its value: 13 characters before the reference, 100 for it and 17 up to the closing quote of
  // "Retry" give 130. An array of the wrong length is reported at its closing bracket.
  expect_failures({
      {&read_failure<AnalysisActionRequest>, R"({"action":"retry"})",
       "missing field `reference` at line 1 column 18"},
      {&read_failure<AnalysisActionRequest>,
       "{\"reference\":" + std::string(kReferenceText) + R"(,"action":"Retry"})",
       "unknown variant `Retry`, expected `retry` or `cancel` at line 1 column 130"},
      {&read_failure<AnalysisActionRequest>, R"({"reference":{"owner_id":"a"},"action":"retry"})",
       "missing field `plan_id` at line 1 column 29"},
      {&read_failure<AnalysisActionRequest>, R"([])",
       "invalid length 0, expected struct AnalysisActionRequest with 2 elements at line 1 "
       "column 2"},
      {&read_failure<AnalysisActionReference>, R"(["a","b","summary","c"])",
       "invalid length 4, expected struct AnalysisActionReference with 5 elements at line 1 "
       "column 23"},
      {&read_failure<AnalysisActionReference>, R"(null)",
       "invalid type: null, expected struct AnalysisActionReference at line 1 column 4"},
  });
}

// Shows that absence is allowed by key but not by position.
TEST(AnalysisActionRecords, ExecutionSnapshotPresence) {
  const std::string required = "{\"reference\":" + std::string(kReferenceText) +
                               R"(,"order":3,"kind":"translation","scope":"cumulative",)"
                               R"("source_id":"src-1","state":"Running","is_reused_result":false})";
  // The six optional keys may be left out of the object form.
  EXPECT_EQ(read_json<std::vector<AnalysisExecutionSnapshot>>("[" + required + "]").value(),
            std::vector{sample_execution()});

  // Holds every element but the last, the cancel block reason. That field may be missing from an
  // object, yet an array has to supply all 13 elements, even as null.
  const std::string twelve = R"([["a","b","summary","c","d"],1,"summary","current","s",)"
                             R"("Queued",null,null,false,null,null,null])";
  // Drops the closing bracket and appends the thirteenth element, so the two inputs differ in
  // nothing else.
  const std::string thirteen = twelve.substr(0, twelve.size() - 1) + ",null]";
  EXPECT_TRUE(read_json<AnalysisExecutionSnapshot>(thirteen));
  // The second input also lacks all six optional keys, but only is_reused_result is reported, as
  // it is the one that is required. In the third, the negative order is refused at its last digit,
  // column 124, before the keys missing after it are noticed.
  expect_failures({
      {&read_failure<AnalysisExecutionSnapshot>, twelve,
       "invalid length 12, expected struct AnalysisExecutionSnapshot with 13 elements at line 1 "
       "column 95"},
      {&read_failure<AnalysisExecutionSnapshot>,
       "{\"reference\":" + std::string(kReferenceText) +
           R"(,"order":3,"kind":"translation","scope":"cumulative","source_id":"s","state":"Running"})",
       "missing field `is_reused_result` at line 1 column 200"},
      {&read_failure<AnalysisExecutionSnapshot>,
       "{\"reference\":" + std::string(kReferenceText) +
           R"(,"order":-3})",
       "invalid value: integer `-3`, expected u64 at line 1 column 124"},
  });
}

}  // namespace
}  // namespace pellix::records
