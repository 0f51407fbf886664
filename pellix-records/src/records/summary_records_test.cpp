/*
 * Fixes the stored JSON form of the summary records by comparing whole texts, whole records and
 * exact error messages. Two sample jobs feed the tests: running_job fills its optional fields,
 * while bare_job holds what a reader must produce from kRequiredJobKeys alone. The tests cover
 * writing and reading back, the written keys, the defaults for absent keys in object and array
 * form, and the refusals. A changed key name, field order or default therefore shows up here.
 */
#include "records/summary_records.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "records/record_test_support.h"

namespace pellix::records {
namespace {

using testing::expect_failures;
using testing::expect_round_trip;
using testing::read_failure;

// The nine keys a summary job body cannot do without.
constexpr std::string_view kRequiredJobKeys =
    R"("id":"job-1","recording_id":"rec-1","language":"English","state":"Queued",)"
    R"("template_id":"general","template_name":"General","template_version":1,)"
    R"("completed_chunks":0,"created_at_ms":5)";

// The ten keys a summary result body cannot do without.
constexpr std::string_view kRequiredResultKeys =
    R"("id":"sum-1","job_id":"job-1","recording_id":"rec-1","language":"Japanese",)"
    R"("template_id":"general","template_name":"General","template_version":1,)"
    R"("markdown":"# 要約","created_at_ms":5,"provider":"codex")";

std::string object(std::string_view keys, std::string_view extra = "") {
  // The extra text is appended as it stands, so it must bring its own leading comma.
  return "{" + std::string(keys) + std::string(extra) + "}";
}

SummarySnapshot audio_snapshot() {
  // Values are given by position in member order. The last three are all strings, so swapping the
  // task, map and final texts would still compile.
  return {1,
          24000,
          SummaryInputStyle::audio,
          RuntimeBindingId::foundation_models,
          RecognitionLanguage::Japanese,
          "Summarize the meeting.",
          "Keep decisions.",
          "Write Markdown."};
}

SummaryJob running_job() {
  // Every optional field has a value here, so no null hides a field that fails to survive. The
  // state is WaitingForProvider, which gives retry_at_ms a meaning: 1700000060000 is 60000 ms, one
  // minute, after created_at_ms. Designated initializers must keep the declaration order of
  // SummaryJob.
  return {
      .id = "job-1",
      .recording_id = "rec-1",
      .transcript_id = "t-1",
      .input = InputBinding{InputBinding::JobOutput{"plan-job-2", ArtifactContract::transcript}},
      .provenance = {"src-1",
                     {{"art-1", "rec-1", ArtifactContract::transcript, "src-1"}},
                     "audio_summary"},
      .language = RecognitionLanguage::Japanese,
      .state = AnalysisJobState::WaitingForProvider,
      .template_id = "meeting",
      .template_name = "会議",
      .template_version = 3,
      .inference = {"codex", "gpt-5.5", "high", InferenceSpeed::fast},
      .retry_at_ms = 1700000060000,
      .runtime_version = "0.9.1",
      .usage = {100, 20},
      .completed_chunks = 2,
      .created_at_ms = 1700000000000,
      .error = "rate limited"};
}

// A job that holds only its required fields; everything else as a reader fills it in.
SummaryJob bare_job() {
  // The values set below must stay equal to those in kRequiredJobKeys, because
  // AbsentKeysTakeTheirDefaults compares the two. The key completed_chunks is required in the
  // text, but its 0 is also the member's default, so it needs no assignment here.
  SummaryJob job;
  job.id = "job-1";
  job.recording_id = "rec-1";
  job.language = RecognitionLanguage::English;
  job.state = AnalysisJobState::Queued;
  job.template_id = "general";
  job.template_name = "General";
  job.template_version = 1;
  job.created_at_ms = 5;
  return job;
}

TEST(SummaryRecords, RoundTripThroughTextAndValue) {
  expect_round_trip(StoredSummary{audio_snapshot(), running_job(), "prompt\ntext", std::nullopt});
  // This is the one case that fills interrupted_from, a key written only while present. The job
  // itself is Queued, not Interrupted: the record format does not tie the two fields together.
  expect_round_trip(StoredSummary{std::nullopt, bare_job(), "", AnalysisJobState::Queued});
  // The usage is half filled, with 7 input tokens and no output count, so each count must keep its
  // own absence.
  expect_round_trip(SummaryResult{"sum-1",
                                  "job-1",
                                  "rec-1",
                                  std::nullopt,
                                  running_job().provenance,
                                  RecognitionLanguage::English,
                                  "general",
                                  "General",
                                  2,
                                  default_inference_selection(),
                                  "26.0",
                                  {7, std::nullopt},
                                  "- point",
                                  9,
                                  "apple.foundation-models"});
  expect_round_trip(SummaryTemplate{"general", "General", "", true, 1, std::nullopt});
  expect_round_trip(SummaryTemplate{"0b6c", "Mine", "カスタム", false, 4, "List the risks."});
}

TEST(SummaryRecords, WritesEveryKeyWithNullForAbsentValues) {
  // Two kinds of absence meet here. The missing snapshot is written as null, while the missing
  // interrupted_from leaves no key at all, so the text ends right after the prompt. The default
  // inference is spelled out in full, so a change of that default also fails this comparison.
  EXPECT_EQ(write_json(StoredSummary{std::nullopt, bare_job(), "p", std::nullopt}),
            R"({"snapshot":null,"job":{"id":"job-1","recording_id":"rec-1","transcript_id":null,)"
            R"("input":null,"provenance":{"source_id":"","artifacts":[],"flow":null},)"
            R"("language":"English","state":"Queued","template_id":"general",)"
            R"("template_name":"General","template_version":1,"inference":{"provider":"apple",)"
            R"("model":"apple.foundation.system-default","effort":null,"speed":"standard"},)"
            R"("retry_at_ms":null,"runtime_version":null,)"
            R"("usage":{"input_tokens":null,"output_tokens":null},"completed_chunks":0,)"
            R"("created_at_ms":5,"error":null},"prompt":"p"})");
  EXPECT_EQ(write_json(audio_snapshot()),
            R"({"version":1,"input_characters":24000,"style":"audio",)"
            R"("binding":"foundation_models","language":"Japanese",)"
            R"("task_prompt":"Summarize the meeting.","map_instructions":"Keep decisions.",)"
            R"("final_instructions":"Write Markdown."})");
  // Only the input is looked for, since the other keys are compared above. It is a tagged record,
  // so its kind comes first and the variant's own fields follow in the same object.
  const std::string job = write_json(running_job());
  EXPECT_NE(job.find(R"("input":{"kind":"job_output","job_id":"plan-job-2",)"
                     R"("contract":"transcript"})"),
            std::string::npos)
      << job;
  EXPECT_EQ(write_json(SummaryTemplate{"general", "General", "d", true, 1, std::nullopt}),
            R"({"id":"general","name":"General","description":"d","is_builtin":true,)"
            R"("version":1,"body":null})");
}

TEST(SummaryRecords, AbsentKeysTakeTheirDefaults) {
  const auto job = read_json<SummaryJob>(object(kRequiredJobKeys));
  ASSERT_TRUE(job) << job.error().text();
  EXPECT_EQ(*job, bare_job());
  // The comparison above would still hold if the member initializer and the reader's default
  // changed together; this one ties both to default_inference_selection.
  EXPECT_EQ(job->inference, default_inference_selection());

  // An explicit null reads like an absent key for these three fields, and the unknown key x is
  // ignored. Provenance and usage are left out because a null is refused for them.
  const auto nulls = read_json<SummaryJob>(object(
      kRequiredJobKeys, R"(,"input":null,"retry_at_ms":null,"runtime_version":null,"x":[])"));
  ASSERT_TRUE(nulls) << nulls.error().text();
  EXPECT_EQ(*nulls, bare_job());

  const auto result = read_json<SummaryResult>(object(kRequiredResultKeys));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->provenance, InputProvenance{});
  EXPECT_EQ(result->inference, default_inference_selection());
  EXPECT_EQ(result->usage, GenerationUsage{});
  EXPECT_FALSE(result->transcript_id || result->runtime_version);

  const std::string job_text = object(kRequiredJobKeys);
  const StoredSummary stored{std::nullopt, bare_job(), "p", std::nullopt};
  // The same record is read from three forms: without the snapshot key, with the keys in another
  // order, and as an array. The array has three elements for four fields, which is enough because
  // the last one, interrupted_from, may be omitted.
  for (const std::string& text : {R"({"job":)" + job_text + R"(,"prompt":"p"})",
                                  R"({"snapshot":null,"prompt":"p","job":)" + job_text + "}",
                                  R"([null,)" + job_text + R"(,"p"])"}) {
    const auto read = read_json<StoredSummary>(text);
    ASSERT_TRUE(read) << text << ": " << read.error().text();
    EXPECT_EQ(*read, stored) << text;
  }
  // The missing body reads as absent. The parentheses around the expected template keep the macro
  // from splitting the braced list at its commas.
  EXPECT_EQ(read_json<SummaryTemplate>(
                R"({"id":"a","name":"n","description":"d","is_builtin":false,"version":2})")
                .value(),
            (SummaryTemplate{"a", "n", "d", false, 2, std::nullopt}));
  // Reading from an already parsed value must fill in the same defaults as reading from text.
  EXPECT_EQ(read_json_value<SummaryJob>(Json::parse(object(kRequiredJobKeys))).value(), bare_job());
}

// A wrong value or a repeated key is reported as soon as it is met, so those inputs need no other
// required keys; a missing field is reported only when its object closes. For example, the second
// error key ends at character 21 and fails there, before its value is read, while an empty
// snapshot object is reported at its closing brace, character 14.
TEST(SummaryRecords, RefusesBadBodiesWithExactTexts) {
  // For a short array, the reported length is the index of the first field that has neither an
  // element nor a default, not the number of elements given. Three job elements fill indexes 0 to
  // 2, input and provenance at 3 and 4 can be left out, and language at 5 cannot, hence length 5.
  // A plain optional such as error may be absent as a key but still needs its array element, hence
  // length 16. Column 192 depends on the length of kRequiredJobKeys and moves when that text is
  // edited.
  expect_failures({
      {read_failure<StoredSummary>, "{}", "missing field `job` at line 1 column 2"},
      {read_failure<StoredSummary>, "[]",
       "invalid length 1, expected struct StoredSummary with 4 elements at line 1 column 2"},
      {read_failure<StoredSummary>, R"({"snapshot":{}})",
       "missing field `version` at line 1 column 14"},
      {read_failure<SummaryJob>, R"({"provenance":null})",
       "invalid type: null, expected struct InputProvenance at line 1 column 18"},
      {read_failure<SummaryJob>, R"({"usage":null})",
       "invalid type: null, expected struct GenerationUsage at line 1 column 13"},
      {read_failure<SummaryJob>, R"({"state":"queued"})",
       "unknown variant `queued`, expected one of `Queued`, `Running`, `WaitingForRecording`, "
       "`WaitingForProvider`, `AwaitingSetup`, `CatchingUp`, `Cancelling`, `Cancelled`, "
       "`Interrupted`, `Failed`, `Succeeded` at line 1 column 17"},
      {read_failure<SummaryJob>, R"({"retry_at_ms":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 17"},
      {read_failure<SummaryJob>, R"({"error":null,"error":"x"})",
       "duplicate field `error` at line 1 column 21"},
      {read_failure<SummaryJob>, R"({"input":{"kind":"job_output","job_id":"j"}})",
       "missing field `contract` at line 1 column 43"},
      {read_failure<SummaryJob>, R"(["j","r",null])",
       "invalid length 5, expected struct SummaryJob with 17 elements at line 1 column 14"},
      {read_failure<SummaryJob>,
       R"(["j","r",null,null,{"source_id":"","artifacts":[]},)"
       R"("English","Queued","t","n",1,{"provider":"p"},null])",
       "invalid length 14, expected struct SummaryJob with 17 elements at line 1 column 102"},
      {read_failure<SummaryJob>,
       R"(["j","r",null,null,{"source_id":"","artifacts":[]},"English","Queued","t","n"])",
       "invalid length 9, expected struct SummaryJob with 17 elements at line 1 column 78"},
      {read_failure<SummaryJob>,
       R"(["j","r",null,null,{"source_id":"","artifacts":[]},"English","Queued","t","n",1,)"
       R"({"provider":"p"},null,null,{},0,5])",
       "invalid length 16, expected struct SummaryJob with 17 elements at line 1 column 114"},
      {read_failure<StoredSummary>, "[null]",
       "invalid length 1, expected struct StoredSummary with 4 elements at line 1 column 6"},
      {read_failure<StoredSummary>, "[null," + object(kRequiredJobKeys) + "]",
       "invalid length 2, expected struct StoredSummary with 4 elements at line 1 column 192"},
      {read_failure<SummarySnapshot>, R"({"version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {read_failure<SummarySnapshot>, R"({"version":1,"input_characters":1.5})",
       "invalid type: floating point `1.5`, expected usize at line 1 column 35"},
      {read_failure<SummarySnapshot>,
       R"({"version":1,"input_characters":18446744073709551615,)"
       R"("style":"Audio"})",
       "unknown variant `Audio`, expected one of `manual`, `audio`, `screen` at line 1 "
       "column 68"},
      {read_failure<SummarySnapshot>, R"([1,2,"audio","codex","English","t","m"])",
       "invalid length 7, expected struct SummarySnapshot with 8 elements at line 1 column 39"},
      {read_failure<SummaryResult>, R"({"language":"english"})",
       "unknown variant `english`, expected `Japanese` or `English` at line 1 column 21"},
      {read_failure<SummaryResult>,
       R"({"id":"s","job_id":"j","recording_id":"r","language":"English","template_id":"t",)"
       R"("template_name":"n","template_version":1,"created_at_ms":1})",
       "missing field `markdown` at line 1 column 140"},
      {read_failure<SummaryResult>,
       R"(["s","j","r",null,{"source_id":"","artifacts":[],"flow":null},"English","t","n",1,)"
       R"({"provider":"p"}])",
       "invalid length 12, expected struct SummaryResult with 15 elements at line 1 column 99"},
      {read_failure<SummaryResult>,
       R"(["s","j","r",null,{"source_id":"","artifacts":[]},"English","t","n",1,)"
       R"({"provider":"p"},null,{},"md",1])",
       "invalid length 14, expected struct SummaryResult with 15 elements at line 1 column 102"},
      {read_failure<SummaryTemplate>, R"({"is_builtin":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 20"},
      {read_failure<SummaryTemplate>, R"({"version":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 14"},
      {read_failure<SummaryTemplate>, R"(["a","n","d",true,1])",
       "invalid length 5, expected struct SummaryTemplate with 6 elements at line 1 column 20"},
  });
}

}  // namespace
}  // namespace pellix::records
