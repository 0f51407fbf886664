/*
 * Runs the planner on small requests and checks the jobs, their inputs and the flow chosen for
 * each output. Helpers build a request and a source that agree on owner and contract, and a fixed
 * executor list stands for what the engine resolved. Most tests go through plan_ok, which plans
 * under the id "P", so expected job ids are "P-0", "P-1" and so on. The last two tests cover
 * refusals and the flow table itself.
 */
#include "core/planning/plan_builder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/inference/inference_selection.h"
#include "core/models/executor_binding.h"

namespace pellix::planning {
namespace {

using records::AIKind;
using records::ArtifactContract;
using records::InputBinding;

// Executors are matched by comparing whole selections, so a request built with this helper finds
// the executor built with the same model name.
records::InferenceSelection codex(std::string model) {
  return {"codex", std::move(model), std::nullopt, records::InferenceSpeed::standard};
}

records::ExecutorSpec executor(const records::InferenceSelection& selection, AIKind kind) {
  auto spec = models::declared_executor(selection, kind);
  EXPECT_TRUE(spec.has_value());
  return *spec;
}

// The executors the engine would resolve: the on-device recognizer and transcriber, a full
// Codex model (image input) and a text-only Codex model.
const std::vector<records::ExecutorSpec>& executors() {
  // Tests refer to entries by position: 0 is the recognizer, 1 the transcriber, 2 the model that
  // takes images, 3 the text-only one. Keep the order when adding entries. The list is static, so
  // it is built once and the references stay valid.
  static const std::vector<records::ExecutorSpec> list = {
      executor(inference::default_for(AIKind::recognition), AIKind::recognition),
      executor(inference::default_for(AIKind::transcription), AIKind::transcription),
      executor(codex("gpt-5.5"), AIKind::translation),
      executor(codex("gpt-5.3-codex-spark"), AIKind::translation),
  };
  return list;
}

// The ids are fixed: "owner-1" must equal the request's owner or planning is refused, and "src-1"
// is what stored artifacts are matched against.
records::SourceSnapshot source(ArtifactContract contract,
                               std::optional<records::ArtifactRef> artifact = std::nullopt) {
  records::SourceSnapshot s;
  s.id = "src-1";
  s.owner_id = "owner-1";
  s.contract = contract;
  s.artifact = std::move(artifact);
  return s;
}

// Sets the fields the planner copies into the plan to recognisable values, so the first test can
// see them arrive.
records::AnalysisRequest request(ArtifactContract source_contract,
                                 std::vector<records::OutputRequest> outputs) {
  records::AnalysisRequest r;
  r.owner_id = "owner-1";
  r.source = source_contract;
  r.outputs = std::move(outputs);
  r.scope = records::SummaryScope::current;
  r.language = records::RecognitionLanguage::English;
  r.template_id = "general";
  r.live = true;
  return r;
}

InputBinding from_source() { return {InputBinding::Source{"src-1"}}; }
InputBinding from_job(std::string id, ArtifactContract contract) {
  return {InputBinding::JobOutput{std::move(id), contract}};
}

// The error text is only read when the expectation fails. An empty plan is then returned, so the
// caller's size assertions stop the test before it indexes into jobs.
records::ExecutionPlan plan_ok(const records::AnalysisRequest& r, records::SourceSnapshot s,
                               bool text_only = false,
                               std::vector<records::ArtifactRef> artifacts = {}) {
  auto plan = build_plan_with_policy(r, std::move(s), artifacts, executors(), "P", text_only);
  EXPECT_TRUE(plan.has_value()) << plan.error().text();
  return plan ? *plan : records::ExecutionPlan{};
}

// Also the one test that checks the plan's copied and fixed fields; the others look at jobs and
// outputs.
TEST(PlanBuilder, ImageTranslationRunsDirectlyOnAnImageModel) {
  const auto r =
      request(ArtifactContract::image, {{ArtifactContract::plain_translation, codex("gpt-5.5")}});
  const auto plan = plan_ok(r, source(ArtifactContract::image));
  EXPECT_EQ(plan.id, "P");
  EXPECT_EQ(plan.owner_id, "owner-1");
  EXPECT_EQ(plan.catalog_version, 1u);
  EXPECT_EQ(plan.source, source(ArtifactContract::image));
  EXPECT_TRUE(plan.context.empty());
  EXPECT_EQ(plan.template_id, "general");
  EXPECT_EQ(plan.template_version, 0u);
  EXPECT_TRUE(plan.prompt.empty());
  EXPECT_TRUE(plan.live);
  EXPECT_EQ(plan.created_at_ms, 0u);
  ASSERT_EQ(plan.jobs.size(), 1u);
  EXPECT_EQ(plan.jobs[0].id, "P-0");
  EXPECT_EQ(plan.jobs[0].operation, AIKind::translation);
  // The source has no artifact, so the first job is bound to the source id.
  EXPECT_EQ(plan.jobs[0].input, from_source());
  EXPECT_EQ(plan.jobs[0].output, ArtifactContract::plain_translation);
  // Entry 2 is gpt-5.5, the executor whose selection equals the requested one.
  EXPECT_EQ(plan.jobs[0].executor, executors()[2]);
  EXPECT_FALSE(plan.jobs[0].summary || plan.jobs[0].translation);
  EXPECT_EQ(plan.outputs,
            (std::vector<records::PlannedOutput>{
                {ArtifactContract::plain_translation, "P-0", "image.translation.direct"}}));
}

// The same request as in the direct test, but the policy passes over the direct flow even though
// gpt-5.5 takes images.
TEST(PlanBuilder, TextInputsOnlyRecognizesTheImageFirst) {
  const auto r =
      request(ArtifactContract::image, {{ArtifactContract::plain_translation, codex("gpt-5.5")}});
  const auto plan = plan_ok(r, source(ArtifactContract::image), true);
  ASSERT_EQ(plan.jobs.size(), 2u);
  EXPECT_EQ(plan.jobs[0].operation, AIKind::recognition);
  // No ocr_document output was requested, so the recognition step falls back to the default
  // recognizer, entry 0.
  EXPECT_EQ(plan.jobs[0].executor, executors()[0]);
  // The translation reads the result of the recognition job instead of the source.
  EXPECT_EQ(plan.jobs[1].input, from_job("P-0", ArtifactContract::ocr_document));
  EXPECT_EQ(plan.outputs[0].flow, "image.translation.text");
  EXPECT_EQ(plan.outputs[0].job_id, "P-1");
}

// Spark takes no images, so both outputs need recognition first, with the same default recognizer
// and the same source.
TEST(PlanBuilder, SharedRecognitionStandsOnce) {
  const auto r = request(ArtifactContract::image,
                         {{ArtifactContract::plain_translation, codex("gpt-5.3-codex-spark")},
                          {ArtifactContract::summary, codex("gpt-5.3-codex-spark")}});
  const auto plan = plan_ok(r, source(ArtifactContract::image));
  // Two flows of two steps would make four jobs; the second recognition equals the first and is
  // shared, leaving three.
  ASSERT_EQ(plan.jobs.size(), 3u);
  EXPECT_EQ(plan.jobs[0].id, "P-0");
  EXPECT_EQ(plan.jobs[0].operation, AIKind::recognition);
  EXPECT_EQ(plan.jobs[1].operation, AIKind::translation);
  EXPECT_EQ(plan.jobs[2].operation, AIKind::summary);
  EXPECT_EQ(plan.jobs[1].input, from_job("P-0", ArtifactContract::ocr_document));
  EXPECT_EQ(plan.jobs[2].input, from_job("P-0", ArtifactContract::ocr_document));
  EXPECT_EQ(plan.outputs[0].flow, "image.translation.text");
  EXPECT_EQ(plan.outputs[1].flow, "image.summary.ocr");
  // The summary is the third job, as sharing adds none and uses up no number.
  EXPECT_EQ(plan.outputs[1].job_id, "P-2");
}

TEST(PlanBuilder, RecognitionRunsWithTheRequestedRecognizer) {
  // The recognition step of the translation uses the ocr_document output's selection, so the
  // job planned for that output is reused.
  const auto r =
      request(ArtifactContract::image,
              {{ArtifactContract::ocr_document, inference::default_for(AIKind::recognition)},
               {ArtifactContract::plain_translation, codex("gpt-5.3-codex-spark")}});
  const auto plan = plan_ok(r, source(ArtifactContract::image));
  // Recognition is planned for the first output as "P-0", and the translation adds only "P-1".
  ASSERT_EQ(plan.jobs.size(), 2u);
  EXPECT_EQ(plan.outputs[0],
            (records::PlannedOutput{ArtifactContract::ocr_document, "P-0", "image.ocr"}));
  EXPECT_EQ(plan.outputs[1].job_id, "P-1");
}

TEST(PlanBuilder, StoredArtifactsAreReusedUnlessForced) {
  const records::ArtifactRef stored{"a1", "owner-1", ArtifactContract::transcript, "src-1"};
  // The first two entries differ from the wanted one in owner or source alone. They stand ahead of
  // it, so a lookup that left out either check would pick the wrong artifact.
  const std::vector<records::ArtifactRef> artifacts = {
      {"other-owner", "owner-2", ArtifactContract::transcript, "src-1"},
      {"other-source", "owner-1", ArtifactContract::transcript, "src-2"},
      stored,
  };
  auto r = request(ArtifactContract::audio,
                   {{ArtifactContract::transcript, inference::default_for(AIKind::transcription)}});
  auto plan = plan_ok(r, source(ArtifactContract::audio), false, artifacts);
  // The flow's single step is met from storage, so nothing is left to run and the output names the
  // artifact itself.
  EXPECT_TRUE(plan.jobs.empty());
  EXPECT_EQ(plan.outputs[0].job_id, "artifact:a1");
  EXPECT_EQ(plan.outputs[0].flow, "audio.transcript");

  // With the contract forced, the same stored transcript is ignored and the audio is transcribed
  // again.
  r.force = {ArtifactContract::transcript};
  plan = plan_ok(r, source(ArtifactContract::audio), false, artifacts);
  ASSERT_EQ(plan.jobs.size(), 1u);
  EXPECT_EQ(plan.jobs[0].operation, AIKind::transcription);
  EXPECT_EQ(plan.outputs[0].job_id, "P-0");
}

// A stored artifact can also meet a step in the middle of a flow: transcription disappears and the
// summary reads "t1" directly.
TEST(PlanBuilder, SummaryOfAudioReusesTheStoredTranscript) {
  const std::vector<records::ArtifactRef> artifacts = {
      {"t1", "owner-1", ArtifactContract::transcript, "src-1"}};
  // Spark takes no audio, so the direct flow is passed over in favour of the one with a
  // transcript.
  const auto r =
      request(ArtifactContract::audio, {{ArtifactContract::summary, codex("gpt-5.3-codex-spark")}});
  const auto plan = plan_ok(r, source(ArtifactContract::audio), false, artifacts);
  ASSERT_EQ(plan.jobs.size(), 1u);
  EXPECT_EQ(plan.jobs[0].operation, AIKind::summary);
  EXPECT_EQ(plan.jobs[0].input, (InputBinding{InputBinding::Artifact{artifacts[0]}}));
  EXPECT_EQ(plan.outputs[0].flow, "audio.summary.transcript");
}

// The document's source id is "src-0" while the snapshot is "src-1". A source's own artifact is
// bound as given, without the owner and source match that stored artifacts go through.
TEST(PlanBuilder, SourceArtifactFeedsTheFirstJob) {
  const records::ArtifactRef document{"doc-1", "owner-1", ArtifactContract::ocr_document, "src-0"};
  const auto r =
      request(ArtifactContract::ocr_document, {{ArtifactContract::summary, codex("gpt-5.5")}});
  const auto plan = plan_ok(r, source(ArtifactContract::ocr_document, document));
  ASSERT_EQ(plan.jobs.size(), 1u);
  EXPECT_EQ(plan.jobs[0].input, (InputBinding{InputBinding::Artifact{document}}));
  EXPECT_EQ(plan.outputs[0].flow, "ocr.summary");
}

// Each case is refused at one particular check, and the full message tells which.
TEST(PlanBuilder, RefusesRequestsItCannotPlan) {
  const auto summary = records::OutputRequest{ArtifactContract::summary, codex("gpt-5.5")};
  struct Case {
    const char* name;
    records::AnalysisRequest request;
    ArtifactContract source;
    std::string error;
  };
  auto other_owner = request(ArtifactContract::image, {summary});
  // The snapshot keeps "owner-1", so the two owners disagree.
  other_owner.owner_id = "owner-2";
  auto fast = codex("gpt-5.5");
  // The speed is part of the selection, and the executors were built with standard speed, so none
  // equals this one.
  fast.speed = records::InferenceSpeed::fast;
  // The order of checks shows in the results. Seven copies of the same output are also duplicates,
  // but the count is tested first, so the error is the general one. The duplicate case uses two
  // different models to show that the contract alone counts.
  const Case kCases[] = {
      {"no outputs", request(ArtifactContract::image, {}), ArtifactContract::image,
       "Invalid input: Invalid analysis request"},
      {"seven outputs", request(ArtifactContract::image, std::vector(7, summary)),
       ArtifactContract::image, "Invalid input: Invalid analysis request"},
      {"owner", other_owner, ArtifactContract::image, "Invalid input: Invalid analysis request"},
      {"contract", request(ArtifactContract::image, {summary}), ArtifactContract::audio,
       "Invalid input: Invalid analysis request"},
      {"duplicate",
       request(ArtifactContract::image,
               {summary, {ArtifactContract::summary, codex("gpt-5.3-codex-spark")}}),
       ArtifactContract::image, "Invalid input: Duplicate requested output"},
      {"no flow",
       request(ArtifactContract::ocr_document,
               {{ArtifactContract::transcript, inference::default_for(AIKind::transcription)}}),
       ArtifactContract::ocr_document, "Invalid input: No declared flow for the requested output"},
      {"text document source", request(ArtifactContract::text_document, {summary}),
       ArtifactContract::text_document, "Invalid input: No declared flow for the requested output"},
      // No executor takes audio, and none summarises transcripts with this selection's speed.
      {"no executor", request(ArtifactContract::audio, {{ArtifactContract::summary, fast}}),
       ArtifactContract::audio, "AI unavailable: model_capability_not_supported"},
  };
  for (const auto& c : kCases) {
    const auto plan = build_plan(c.request, source(c.source), {}, executors(), "P");
    // Asserted, not expected, because reading the error of a successful result would be invalid.
    ASSERT_FALSE(plan.has_value()) << c.name;
    EXPECT_EQ(plan.error().text(), c.error) << c.name;
  }
}

// Guards the grouping of flows by pair, which is kept as a separate table from the flow list.
TEST(PlanBuilder, CandidateTablesCoverEveryDeclaredFlowOnce) {
  std::size_t listed = 0;
  for (const auto& flow : declared_flows()) {
    const auto candidates = candidate_flows(flow.source, flow.output);
    ASSERT_FALSE(candidates.empty()) << flow.id;
    // Compares addresses, not contents: candidates point at the very elements declared_flows
    // returns, so a flow counts only when its own entry is listed.
    listed += std::count(candidates.begin(), candidates.end(), &flow);
  }
  // Equal totals mean no flow is missing from its pair, and none is listed twice to hide a gap
  // without the sum changing elsewhere.
  EXPECT_EQ(listed, declared_flows().size());
  const auto image_summary = candidate_flows(ArtifactContract::image, ArtifactContract::summary);
  ASSERT_EQ(image_summary.size(), 2u);
  // The order matters as much as the membership: the direct flow has to be offered before the one
  // that recognizes first.
  EXPECT_EQ(image_summary[0]->id, "image.summary.direct");
  EXPECT_EQ(image_summary[1]->id, "image.summary.ocr");
}

}  // namespace
}  // namespace pellix::planning
