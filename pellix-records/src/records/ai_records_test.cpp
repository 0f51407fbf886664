/*
 * Pins the JSON form of the AI work records in both directions. Two builder functions supply a
 * queued job and a running preview, and the tests change copies of them or compare them with
 * literal text. Writing is checked character by character, so key order and explicit nulls count,
 * while reading is checked to be looser: keys may be absent, unknown keys are skipped, and a
 * record may come as an array in field order. The last test fixes the error texts, including the
 * column where reading stopped. A changed field in the header therefore usually needs a matching
 * change in several of these literals.
 */
#include "records/ai_records.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/record_test_support.h"

namespace pellix::records {
namespace {

using testing::expect_failures;
using testing::expect_round_trip;
using testing::read_failure;

// The baseline job, with every optional left empty and the default inference selection. It must
// stay equal to kQueuedJobText and to the shortened job texts below, so a change here has to be
// made in those too. The initializer is positional and follows the member order of AIJob.
AIJob queued_job() {
  return AIJob{"job-1",
               "cap-1",
               "Meeting",
               AIKind::summary,
               AnalysisJobState::Queued,
               std::nullopt,
               std::nullopt,
               default_inference_selection(),
               std::nullopt,
               false,
               1700000000000,
               std::nullopt};
}

// The exact text written for queued_job(): no spaces, keys in the order of the PELLIX_RECORD list,
// null for each empty optional. It also spells out the default inference selection, so changing
// that default breaks the tests that use this text.
constexpr std::string_view kQueuedJobText =
    R"({"id":"job-1","owner_id":"cap-1","title":"Meeting","kind":"summary","state":"Queued",)"
    R"("waiting_reason":null,"input_version":null,"inference":{"provider":"apple",)"
    R"("model":"apple.foundation.system-default","effort":null,"speed":"standard"},)"
    R"("retry_at_ms":null,"live":false,"created_at_ms":1700000000000,"error":null})";

// One block holds multi-byte text and the other holds none, so a round trip covers both non-ASCII
// strings and an empty optional inside a nested list.
AIJobPreview running_preview() {
  return AIJobPreview{"job-1", "att-2", "v3", AIKind::translation, SummaryScope::cumulative,
                      "so far", {PreviewBlock{"b1", "こんにちは"}, PreviewBlock{"b2", std::nullopt}}};
}

TEST(AIRecords, RoundTripThroughTextAndParsedValue) {
  // Fills each optional that queued_job() leaves empty and replaces the default inference, so the
  // two job round trips together cover both the present and the absent form of those fields.
  AIJob waiting = queued_job();
  waiting.state = AnalysisJobState::WaitingForProvider;
  waiting.waiting_reason = "rate_limited";
  waiting.input_version = "v1";
  waiting.inference = InferenceSelection{"codex", "gpt-5.5", "high", InferenceSpeed::fast};
  waiting.retry_at_ms = 1700000060000;
  waiting.live = true;
  waiting.error = "429";
  expect_round_trip(queued_job());
  expect_round_trip(waiting);
  expect_round_trip(AnalysisHeader{AnalysisJobState::Running, AIKind::recognition, "x",
                                   default_inference_selection()});
  expect_round_trip(AICapability{AIKind::transcription, AvailabilityState::needs_setup, "assets"});
  expect_round_trip(AIResource{AIKind::summary, 2, 1, 7});
  // The revision is the largest unsigned 64-bit value. It would be lost if a number passed through
  // a signed integer or a double on the way.
  expect_round_trip(AIProgressSnapshot{18446744073709551615ULL, {running_preview()}});
}

TEST(AIRecords, WritesEveryKeyWithNullForAbsentValues) {
  // Being allowed to omit a key matters only for reading: retry_at_ms is marked may_omit, yet it
  // is still written as null.
  EXPECT_EQ(write_json(queued_job()), kQueuedJobText);
  EXPECT_EQ(write_json(AICapability{AIKind::summary, AvailabilityState::available, std::nullopt}),
            R"({"kind":"summary","state":"available","reason":null})");
  EXPECT_EQ(write_json(AIResource{AIKind::recognition, 4, 1, 0}),
            R"({"kind":"recognition","capacity":4,"running":1,"queued":0})");
  EXPECT_EQ(write_json(AIJobPreview{"j", "a", "v", AIKind::summary, SummaryScope::current,
                                    std::nullopt, {}}),
            R"({"job_id":"j","attempt_id":"a","input_version":"v","kind":"summary",)"
            R"("scope":"current","text":null,"blocks":[]})");
  EXPECT_EQ(write_json(PreviewBlock{"b", std::nullopt}), R"({"block_id":"b","text":null})");
  EXPECT_EQ(write_json(AIProgressSnapshot{}), R"({"revision":0,"previews":[]})");
  EXPECT_EQ(write_json(AIOverview{}),
            R"({"source_resources":[],"job_sources":[],"models":[],"capabilities":[],)"
            R"("resources":[],"jobs":[],"providers":[]})");
  // Embeds kQueuedJobText unchanged in the expected text, which shows that a job nested in the
  // overview is written just as it is on its own.
  AIOverview overview;
  overview.jobs = {queued_job()};
  overview.resources = {AIResource{AIKind::summary, 1, 0, 1}};
  EXPECT_EQ(write_json(overview),
            R"({"source_resources":[],"job_sources":[],"models":[],"capabilities":[],)"
            R"("resources":[{"kind":"summary","capacity":1,"running":0,"queued":1}],"jobs":[)" +
                std::string(kQueuedJobText) + R"(],"providers":[]})");
}

TEST(AIRecords, AbsentKeysTakeTheirDefaults) {
  // Leaves out waiting_reason, input_version, inference, retry_at_ms and error. The four optionals
  // become empty and inference takes its default, which gives queued_job() again through both the
  // text reader and the parsed-value reader.
  const std::string minimal_job =
      R"({"id":"job-1","owner_id":"cap-1","title":"Meeting","kind":"summary","state":"Queued",)"
      R"("live":false,"created_at_ms":1700000000000})";
  EXPECT_EQ(read_json<AIJob>(minimal_job).value(), queued_job());
  EXPECT_EQ(read_json_value<AIJob>(*parse_json(minimal_job)).value(), queued_job());
  // The same job as an array, where position replaces the key, so all 12 values stand in field
  // order. The nested inference names only provider and model; effort and speed fall back to null
  // and standard, as the equality with queued_job() requires.
  EXPECT_EQ(read_json<AIJob>(R"(["job-1","cap-1","Meeting","summary","Queued",null,null,)"
                             R"({"provider":"apple","model":"apple.foundation.system-default"},)"
                             R"(null,false,1700000000000,null])")
                .value(),
            queued_job());

  // The header reads out of a whole job body, skipping what it does not declare.
  EXPECT_EQ(read_json<AnalysisHeader>(kQueuedJobText).value(),
            (AnalysisHeader{AnalysisJobState::Queued, AIKind::summary, std::nullopt,
                            default_inference_selection()}));
  const AnalysisHeader bare{AnalysisJobState::Queued, std::nullopt, std::nullopt,
                            default_inference_selection()};
  EXPECT_EQ(read_json<AnalysisHeader>(R"({"state":"Queued"})").value(), bare);
  // Three values suffice for four fields, because the missing last one, inference, has a default.
  // The two nulls are still needed: in array form an ordinary optional can't simply be left off
  // the end.
  EXPECT_EQ(read_json<AnalysisHeader>(R"(["Queued",null,null])").value(), bare);
  // An enum value may also come as an object with the name as its single key and null as its
  // value.
  EXPECT_EQ(read_json_value<AnalysisHeader>(Json::parse(R"({"state":{"Queued":null}})")).value(),
            bare);

  // Mixes the accepted spellings in one list: reason absent, reason null, and the array form. The
  // first two must read as equal records.
  EXPECT_EQ(read_json<std::vector<AICapability>>(
                R"([{"kind":"summary","state":"available"},)"
                R"({"kind":"summary","state":"available","reason":null},)"
                R"(["translation","needs_setup",null]])")
                .value(),
            (std::vector<AICapability>{
                {AIKind::summary, AvailabilityState::available, std::nullopt},
                {AIKind::summary, AvailabilityState::available, std::nullopt},
                {AIKind::translation, AvailabilityState::needs_setup, std::nullopt}}));
  EXPECT_EQ(read_json<std::vector<AICapability>>("[]").value(), std::vector<AICapability>{});
  EXPECT_EQ(read_json<AIProgressSnapshot>(R"({"revision":0,"previews":[]})").value(),
            AIProgressSnapshot{});
  // The unknown key "x" is skipped and the absent text becomes empty. The key "blocks" has to be
  // there even when the list is empty.
  EXPECT_EQ(read_json<AIJobPreview>(R"({"job_id":"j","attempt_id":"a","input_version":"v",)"
                                    R"("kind":"summary","scope":"current","blocks":[],"x":1})")
                .value(),
            (AIJobPreview{"j", "a", "v", AIKind::summary, SummaryScope::current, std::nullopt,
                          {}}));
  // For an optional, an absent key in an object and a null in an array mean the same.
  for (const std::string_view text : {R"({"block_id":"b"})", R"(["b",null])"}) {
    EXPECT_EQ(read_json<PreviewBlock>(text).value(), (PreviewBlock{"b", std::nullopt})) << text;
  }
}

// Each entry pairs a reader and an input with the full message. A missing field is reported at the
// closing brace, and only the first one in field order is named: the first input also lacks title
// and state, but the message speaks of id alone.
TEST(AIRecords, ReportsReadFailures) {
  // In array form the reported length is the index of the first field that can't be filled in. The
  // seven-element job reports 9, not 7, because inference at index 7 and retry_at_ms at index 8
  // may be absent, and live at index 9 may not. A default covers absence only, so an explicit null
  // for inference is refused. Repeating the unknown key "x" is accepted, while a second job_id
  // fails at column 34, the end of the repeated key, before its value is read.
  expect_failures({
      {read_failure<AIJob>, R"({"owner_id":"o","kind":"summary"})",
       "missing field `id` at line 1 column 33"},
      {read_failure<AIJob>, R"({"id":"j","inference":null})",
       "invalid type: null, expected struct InferenceSelection at line 1 column 26"},
      {read_failure<AIJob>, R"(["j","o","t","summary","Queued",null,null])",
       "invalid length 9, expected struct AIJob with 12 elements at line 1 column 42"},
      {read_failure<AIJob>, "null", "invalid type: null, expected struct AIJob at line 1 column 4"},
      {read_failure<AnalysisHeader>, R"({"state":"queued"})",
       "unknown variant `queued`, expected one of `Queued`, `Running`, `WaitingForRecording`, "
       "`WaitingForProvider`, `AwaitingSetup`, `CatchingUp`, `Cancelling`, `Cancelled`, "
       "`Interrupted`, `Failed`, `Succeeded` at line 1 column 17"},
      {read_failure<AnalysisHeader>, R"({"state":"Queued","inference":null})",
       "invalid type: null, expected struct InferenceSelection at line 1 column 34"},
      {read_failure<AnalysisHeader>, R"(["Queued",null])",
       "invalid length 2, expected struct AnalysisHeader with 4 elements at line 1 column 15"},
      {read_failure<AICapability>, R"(["translation","needs_setup"])",
       "invalid length 2, expected struct AICapability with 3 elements at line 1 column 29"},
      {read_failure<std::vector<AICapability>>, R"([{"kind":"ocr","state":"available"}])",
       "unknown variant `ocr`, expected one of `transcription`, `recognition`, `translation`, "
       "`summary` at line 1 column 14"},
      {read_failure<AIProgressSnapshot>, R"({"previews":[]})",
       "missing field `revision` at line 1 column 15"},
      {read_failure<AIProgressSnapshot>, R"({"revision":-1,"previews":[]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 14"},
      {read_failure<AIJobPreview>, R"({"job_id":"j","attempt_id":"a","input_version":"v",)"
                                   R"("kind":"summary","scope":"current"})",
       "missing field `blocks` at line 1 column 86"},
      {read_failure<AIJobPreview>, R"({"blocks":null})",
       "invalid type: null, expected a sequence at line 1 column 14"},
      {read_failure<AIJobPreview>, R"({"job_id":"j","x":1,"x":2,"job_id":"k"})",
       "duplicate field `job_id` at line 1 column 34"},
      {read_failure<PreviewBlock>, R"(["b"])",
       "invalid length 1, expected struct PreviewBlock with 2 elements at line 1 column 5"},
  });
}

}  // namespace
}  // namespace pellix::records
