/*
 * Pins the exact JSON of the planning records: the text they are written as, the shorter or older
 * inputs they still read, and the error text for input they refuse. Small builder functions make
 * one consistent set of values, in which a recognition job feeds a summary job inside one plan.
 * The tests turn these into text, compare it literally, or read text back and compare the result
 * with the built value. Because the ids, the key text and the expected columns depend on each
 * other, changing one builder or constant usually means changing expectations further down.
 */
#include "records/plan_records.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/record_test_support.h"

namespace pellix::records {
namespace {

using testing::expect_failures;
using testing::expect_round_trip;
using testing::read_failure;

// The one signature turns an ocr_document into a summary, which fits summary_job().
// recognition_job() carries the same model, so these tests do not need a job's operation to match
// its model's signatures.
ModelRuntimeInfo foundation_model() {
  ModelRuntimeInfo m;
  m.id = "apple.foundation.system-default";
  m.group = "apple";
  m.name = "On-device model";
  m.identity = ModelIdentity::system_managed;
  m.binding = RuntimeBindingId::foundation_models;
  m.signatures = {{AIKind::summary, ArtifactContract::ocr_document, ArtifactContract::summary}};
  m.languages = {RecognitionLanguage::Japanese};
  m.catalog_version = 4;
  return m;
}

// No agent is set, which the writer shows as "agent":null rather than leaving the key out.
ExecutorSpec on_device() {
  return ExecutorSpec{default_inference_selection(), foundation_model(), std::nullopt};
}

// The numbers 1, 2 and 3 land in epoch, sequence and time_ns. As they differ, swapping two of
// these fields would break the exact text expected for ModelImageRequest.
ScreenFrame frame() { return ScreenFrame{"cap-1", 1, 2, 3, "h"}; }

// The initialiser is positional and follows the member order of PlannedJob, where the two optional
// policies come before the id. The id "plan-1-0" is the one summary_job() names as its input, so
// the two must change together.
PlannedJob recognition_job() {
  return PlannedJob{std::nullopt,
                    std::nullopt,
                    "plan-1-0",
                    AIKind::recognition,
                    InputBinding{InputBinding::Source{"src-1"}},
                    ArtifactContract::ocr_document,
                    on_device()};
}

// Takes the output of job "plan-1-0" as its input, with the same contract that recognition_job()
// produces. It is the builder whose summary policy is present, so its text begins with "summary"
// instead of "id".
PlannedJob summary_job() {
  return PlannedJob{SummarySnapshot{1, 1200, SummaryInputStyle::screen,
                                    RuntimeBindingId::foundation_models,
                                    RecognitionLanguage::Japanese, "Summarise", "map", "final"},
                    std::nullopt,
                    "plan-1-1",
                    AIKind::summary,
                    InputBinding{InputBinding::JobOutput{"plan-1-0", ArtifactContract::ocr_document}},
                    ArtifactContract::summary,
                    on_device()};
}

// The empty braces after the source are the context list, so a test must fill it before indexing
// into it. The single output names "plan-1-1", the second job; the recognition job is only an
// intermediate step and has no output entry.
ExecutionPlan plan() {
  return ExecutionPlan{
      "plan-1",
      "cap-1",
      4,
      SourceSnapshot{"src-1", "cap-1", ArtifactContract::image, 1, 2, 3, frame(), std::nullopt},
      {},
      {recognition_job(), summary_job()},
      {PlannedOutput{ArtifactContract::summary, "plan-1-1", "image.summary.ocr"}},
      RecognitionLanguage::Japanese,
      SummaryScope::current,
      "general",
      2,
      "",
      true,
      1700000000000};
}

// Leaves translation, frame, live and force at their member defaults. It is the value expected
// when those keys are absent from the text, so the fields set here must agree with
// kMinimalRequestKeys.
AnalysisRequest minimal_request() {
  AnalysisRequest r;
  r.owner_id = "cap-1";
  r.source = ArtifactContract::image;
  r.outputs = {OutputRequest{ArtifactContract::ocr_document, default_inference_selection()}};
  r.scope = SummaryScope::current;
  r.language = RecognitionLanguage::English;
  r.template_id = "general";
  return r;
}

// Holds the members without the enclosing braces, so that request_text() can add more. It is 213
// characters long, and the columns expected for failures in an added member count on that length.
constexpr std::string_view kMinimalRequestKeys =
    R"("owner_id":"cap-1","source":"image","outputs":[{"contract":"ocr_document",)"
    R"("selection":{"provider":"apple","model":"apple.foundation.system-default"}}],)"
    R"("scope":"current","language":"English","template_id":"general")";

// Puts the extra members after the minimal ones. The opening brace, 213 characters and a comma
// fill columns 1 to 215, so an extra member starts at column 216: "live":null is 11 characters
// long and its failure is reported at column 226.
std::string request_text(std::string_view extra = {}) {
  std::string text = "{";
  text += kMinimalRequestKeys;
  // The comma is written only when something follows it, since JSON allows no trailing comma.
  if (!extra.empty()) {
    text += ',';
    text += extra;
  }
  text += '}';
  return text;
}

TEST(PlanRecords, RoundTripThroughTextAndParsedValue) {
  ExecutionPlan with_context = plan();
  // Must come before the job input is set below, which copies context[0]; indexing the empty list
  // that plan() returns would be undefined behaviour.
  with_context.context = {ArtifactRef{"t", "cap-1", ArtifactContract::ocr_document, "src-0"}};
  with_context.jobs[0].translation = TranslationSnapshot{};
  with_context.jobs[0].executor.agent = "codex";
  with_context.jobs[0].input = InputBinding{InputBinding::Artifact{with_context.context[0]}};
  expect_round_trip(plan());
  expect_round_trip(with_context);
  // Moves each field that minimal_request() leaves at its default away from it, so a value lost in
  // writing or reading cannot be hidden by the default.
  AnalysisRequest full = minimal_request();
  full.translation.context.hint = "slides";
  full.frame = frame();
  full.live = true;
  full.force = {ArtifactContract::ocr_document, ArtifactContract::summary};
  expect_round_trip(minimal_request());
  expect_round_trip(full);
}

TEST(PlanRecords, WritesTheStoredAndShownForms) {
  // Reused below as the tail of the expected job text, so the job check does not spell out the
  // model's layout again.
  const std::string executor = write_json(on_device());
  EXPECT_TRUE(executor.ends_with(R"(,"agent":null})")) << executor;
  EXPECT_EQ(executor, R"({"selection":)" + write_json(default_inference_selection()) +
                          R"(,"model":)" + write_json(foundation_model()) + R"(,"agent":null})");
  // A job without policies has exactly five keys, starting with "id".
  EXPECT_EQ(write_json(recognition_job()),
            R"({"id":"plan-1-0","operation":"recognition","input":{"kind":"source",)"
            R"("source_id":"src-1"},"output":"ocr_document","executor":)" +
                executor + "}");
  // Keys are written in the order the record lists its fields, so a policy that is present comes
  // ahead of "id".
  EXPECT_TRUE(write_json(summary_job()).starts_with(R"({"summary":{"version":1,)"));
  EXPECT_EQ(write_json(PlannedOutput{ArtifactContract::summary, "artifact:a1", "ocr.summary"}),
            R"({"contract":"summary","job_id":"artifact:a1","flow":"ocr.summary"})");
  // Only the beginning and the end are compared. The jobs in between are covered by the checks on
  // single jobs above.
  const std::string plan_text = write_json(plan());
  EXPECT_TRUE(plan_text.starts_with(
      R"({"id":"plan-1","owner_id":"cap-1","catalog_version":4,"source":{"id":"src-1",)"))
      << plan_text;
  EXPECT_TRUE(plan_text.ends_with(
      R"("outputs":[{"contract":"summary","job_id":"plan-1-1","flow":"image.summary.ocr"}],)"
      R"("language":"Japanese","scope":"current","template_id":"general","template_version":2,)"
      R"("prompt":"","live":true,"created_at_ms":1700000000000})"))
      << plan_text;

  // The job's own text is spliced into the expectation with write_json(job), so this check fixes
  // where jobs appear in the plan state, not how an AIJob is laid out.
  AIJob job;
  job.id = "plan-1-0";
  job.owner_id = "cap-1";
  EXPECT_EQ(write_json(AnalysisPlanSnapshot{
                "plan-1", "cap-1", "src-1",
                {PlanOutputSnapshot{ArtifactContract::ocr_document, "image.ocr", "plan-1-0",
                                    AnalysisJobState::Failed, "provider_failed"}},
                {job}}),
            R"({"id":"plan-1","owner_id":"cap-1","source_id":"src-1","outputs":[{)"
            R"("contract":"ocr_document","flow":"image.ocr","job_id":"plan-1-0",)"
            R"("state":"Failed","error":"provider_failed"}],"jobs":[)" +
                write_json(job) + "]}");

  // With nothing optional set, "translation" disappears from the text while the other optional
  // fields stay as null. A reader of this form can therefore count on those keys being there.
  AnalysisConditions conditions;
  conditions.artifact_id = "a1";
  conditions.job_id = "j1";
  conditions.kind = AIKind::recognition;
  EXPECT_EQ(write_json(conditions),
            R"({"artifact_id":"a1","job_id":"j1","kind":"recognition","created_at_ms":null,)"
            R"("language":null,"inference":null,"template_id":null,"template_name":null,)"
            R"("template_version":null,"scope":null,"source_text_visible":null})");
  // The same object is carried on, so artifact_id and job_id keep their values. The positional 3
  // and 2 are the style version and the policy version, and true and false tell that there is a
  // hint but no additional instruction.
  conditions.kind = AIKind::translation;
  conditions.translation = TranslationConditions{default_translation_options(), "Standard", 3, 2,
                                                 true, false};
  conditions.source_text_visible = true;
  EXPECT_EQ(write_json(conditions),
            R"({"translation":{"options":{"style_id":"standard","wording":"natural",)"
            R"("english_variant":"unspecified"},"style_name":"Standard","style_version":3,)"
            R"("policy_version":2,"has_hint":true,"has_additional_instruction":false},)"
            R"("artifact_id":"a1","job_id":"j1","kind":"translation","created_at_ms":null,)"
            R"("language":null,"inference":null,"template_id":null,"template_name":null,)"
            R"("template_version":null,"scope":null,"source_text_visible":true})");

  EXPECT_EQ(write_json(ModelImageRequest{"r1", frame(), std::nullopt, "/tmp/out.png", 5000000,
                                         std::nullopt}),
            R"({"request_id":"r1","frame":{"item_id":"cap-1","epoch":1,"sequence":2,)"
            R"("time_ns":3,"handle":"h"},"media_path":null,"output_path":"/tmp/out.png",)"
            R"("maximum_bytes":5000000,"max_dimension":null})");
}

TEST(PlanRecords, AbsentKeysTakeTheirDefaults) {
  EXPECT_EQ(read_json<AnalysisRequest>(request_text()).value(), minimal_request());
  // An explicit null counts as an absent frame because the field is optional. The fields live and
  // force also have defaults but refuse null, as the failure table shows.
  EXPECT_EQ(read_json<AnalysisRequest>(request_text(R"("frame":null)")).value(),
            minimal_request());
  EXPECT_EQ(read_json_value<AnalysisRequest>(*parse_json(request_text())).value(),
            minimal_request());
  // Seven elements: frame, live and force left off; translation is the first element.
  const std::string seven =
      R"([{"options":{"style_id":"standard","wording":"natural","english_variant":"unspecified"},)"
      R"("context":{"hint":"","additional_instruction":""}},"cap-1","image",[["ocr_document",)"
      R"(["apple","apple.foundation.system-default",null]]],"current","English","general"])";
  EXPECT_EQ(read_json<AnalysisRequest>(seven).value(), minimal_request());

  // A plan without "context" reads with an empty one and writes it back as [].
  std::string text = write_json(plan());
  // The comma belongs to the removed piece, so the rest remains valid JSON. If the writer ever
  // left out an empty context, find() would return npos and erase() would throw std::out_of_range.
  const std::string context_key = R"("context":[],)";
  text.erase(text.find(context_key), context_key.size());
  EXPECT_EQ(read_json<ExecutionPlan>(text).value(), plan());
  EXPECT_EQ(read_json_value<ExecutionPlan>(*parse_json(text)).value(), plan());

  // The writer omits absent policies, but null is read as absent too. The input has "source_id"
  // ahead of "kind", so the tag need not come first.
  const auto job = read_json<PlannedJob>(
      R"({"summary":null,"translation":null,"id":"plan-1-0","operation":"recognition",)"
      R"("input":{"source_id":"src-1","kind":"source"},"output":"ocr_document","executor":)" +
      write_json(on_device()) + "}");
  ASSERT_TRUE(job) << job.error().text();
  EXPECT_EQ(*job, recognition_job());
  // The key "agent" is missing altogether here and still reads as no agent, although its field is
  // not marked may_omit().
  const auto no_agent = read_json<ExecutorSpec>(
      R"({"selection":{"provider":"apple"},"model":)" + write_json(foundation_model()) + "}");
  ASSERT_TRUE(no_agent) << no_agent.error().text();
  EXPECT_EQ(no_agent->agent, std::nullopt);
}

TEST(PlanRecords, ReportsReadFailures) {
  // Each row gives a reader, its input and the full error text. A wrong value is reported at its
  // end, a repeated key at the end of the second key, and a missing field at the closing brace of
  // its object. For arrays, the length given is the index of the first element that is missing and
  // has no default: "[]" gives 1 for AnalysisRequest, whose translation has a default, and 2 for
  // PlannedJob, whose two policies may be left off. The number 4294967296 is one more than a u32
  // holds, while 4294967295 passes and that row fails later on owner_id.
  expect_failures({
      {read_failure<AnalysisRequest>, request_text(R"("translation":null)"),
       "invalid type: null, expected struct TranslationSpecification at line 1 column 233"},
      {read_failure<AnalysisRequest>, request_text(R"("live":null)"),
       "invalid type: null, expected a boolean at line 1 column 226"},
      {read_failure<AnalysisRequest>, request_text(R"("force":null)"),
       "invalid type: null, expected a sequence at line 1 column 227"},
      {read_failure<AnalysisRequest>, request_text(R"("frame":null,"frame":null)"),
       "duplicate field `frame` at line 1 column 235"},
      {read_failure<AnalysisRequest>,
       request_text(R"("translation":{"options":{"style_id":"s","wording":"natural",)"
                    R"("english_variant":"unspecified"}})"),
       "missing field `context` at line 1 column 309"},
      {read_failure<AnalysisRequest>, "[]",
       "invalid length 1, expected struct AnalysisRequest with 10 elements at line 1 column 2"},
      {read_failure<AnalysisRequest>, R"([{"options":{},"context":{}}])",
       "missing field `style_id` at line 1 column 14"},
      {read_failure<AnalysisRequest>, R"({"scope":"current","template_id":"t"})",
       "missing field `owner_id` at line 1 column 37"},
      {read_failure<OutputRequest>, R"({"contract":"summary"})",
       "missing field `selection` at line 1 column 22"},
      {read_failure<ExecutionPlan>, R"({"context":null})",
       "invalid type: null, expected a sequence at line 1 column 15"},
      {read_failure<ExecutionPlan>, R"({"catalog_version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 29"},
      {read_failure<ExecutionPlan>, R"({"catalog_version":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 21"},
      {read_failure<ExecutionPlan>, R"({"catalog_version":4294967295,"id":"p"})",
       "missing field `owner_id` at line 1 column 39"},
      {read_failure<ExecutionPlan>, R"({"language":"japanese"})",
       "unknown variant `japanese`, expected `Japanese` or `English` at line 1 column 22"},
      {read_failure<ExecutionPlan>, R"({"scope":"Cumulative"})",
       "unknown variant `Cumulative`, expected `current` or `cumulative` at line 1 column 21"},
      {read_failure<ExecutionPlan>, R"({"live":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 14"},
      {read_failure<ExecutionPlan>, R"({"jobs":[],"jobs":[]})",
       "duplicate field `jobs` at line 1 column 17"},
      {read_failure<ExecutionPlan>,
       R"({"id":"p","owner_id":"o","catalog_version":1,"source":["s","o","image",1,2,3]})",
       "missing field `jobs` at line 1 column 78"},
      {read_failure<ExecutionPlan>, R"(["p","o",1,["s","o","image",1,2,3]])",
       "invalid length 5, expected struct ExecutionPlan with 14 elements at line 1 column 35"},
      {read_failure<ExecutionPlan>,
       R"(["p","o",1,["s","o","image",1,2,3],[],[],[],"Japanese","current","t",1,"",true])",
       "invalid length 13, expected struct ExecutionPlan with 14 elements at line 1 column 79"},
      {read_failure<PlannedJob>, "[]",
       "invalid length 2, expected struct PlannedJob with 7 elements at line 1 column 2"},
      {read_failure<PlannedJob>, R"([null,null,"j","summary"])",
       "invalid length 4, expected struct PlannedJob with 7 elements at line 1 column 25"},
      {read_failure<PlannedJob>, R"({"input":{"kind":"job_output","job_id":"j"}})",
       "missing field `contract` at line 1 column 43"},
      {read_failure<PlannedJob>, R"({"input":{"source_id":"s"}})",
       "missing field `kind` at line 1 column 26"},
      {read_failure<PlannedJob>, R"({"input":{"kind":"Source","source_id":"s"}})",
       "unknown variant `Source`, expected one of `source`, `artifact`, `job_output` at line 1 "
       "column 25"},
      {read_failure<PlannedJob>, R"({"input":null})",
       "invalid type: null, expected internally tagged enum InputBinding at line 1 column 13"},
      {read_failure<PlannedOutput>, R"({"contract":"summary","job_id":"j","flow":null})",
       "invalid type: null, expected a string at line 1 column 46"},
      {read_failure<PlannedOutput>, R"({"contract":"summary","job_id":"j"})",
       "missing field `flow` at line 1 column 35"},
      {read_failure<ExecutorSpec>, R"({"agent":"codex"})",
       "missing field `selection` at line 1 column 17"},
      {read_failure<ExecutorSpec>, R"({"selection":null})",
       "invalid type: null, expected struct InferenceSelection at line 1 column 17"},
  });
}

}  // namespace
}  // namespace pellix::records
