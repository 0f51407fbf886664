#pragma once

// An analysis on its way through planning: the request the UI layer submits, the stored plan
// with its typed jobs and executors, the plan state the UI layer is shown, the conditions an
// artifact was made under, and the frame image request handed to the UI side.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/ai_records.h"
#include "records/analysis_enums.h"
#include "records/capture_records.h"
#include "records/codec.h"
#include "records/inference_records.h"
#include "records/model_records.h"
#include "records/planning_enums.h"
#include "records/provenance_records.h"
#include "records/summary_records.h"
#include "records/translation_records.h"

namespace pellix::records {

// Who runs one planned job: the selection, the catalogue entry of its model as it was at
// planning time, and the command-line agent ("codex", "claude-code") when one runs it.
struct ExecutorSpec {
  InferenceSelection selection;
  ModelRuntimeInfo model;
  std::optional<std::string> agent;
  bool operator==(const ExecutorSpec&) const = default;
};
PELLIX_RECORD(ExecutorSpec,
              field("selection", &ExecutorSpec::selection),
              field("model", &ExecutorSpec::model),
              field("agent", &ExecutorSpec::agent))

// One job of a plan. A summary or translation job carries the policy frozen for it, so a resumed
// job works as it was planned even after the user changed the settings.
struct PlannedJob {
  std::optional<SummarySnapshot> summary;
  std::optional<TranslationSnapshot> translation;
  std::string id;
  AIKind operation{};
  InputBinding input;
  ArtifactContract output{};
  ExecutorSpec executor;
  bool operator==(const PlannedJob&) const = default;
};
PELLIX_RECORD(PlannedJob,
              field("summary", &PlannedJob::summary).may_omit().skip_if_absent(),
              field("translation", &PlannedJob::translation).may_omit().skip_if_absent(),
              field("id", &PlannedJob::id),
              field("operation", &PlannedJob::operation),
              field("input", &PlannedJob::input),
              field("output", &PlannedJob::output),
              field("executor", &PlannedJob::executor))

// One output of a plan: the job that produces it (or "artifact:<id>" when an existing artifact
// serves it) and the planning flow that asked for it.
struct PlannedOutput {
  ArtifactContract contract{};
  std::string job_id;
  std::string flow;
  bool operator==(const PlannedOutput&) const = default;
};
PELLIX_RECORD(PlannedOutput,
              field("contract", &PlannedOutput::contract),
              field("job_id", &PlannedOutput::job_id),
              field("flow", &PlannedOutput::flow))

// The body of an analysis_plans row. The store finds the plan holding a job by looking into
// "$.jobs[*].id" inside SQL, so plans are always stored in the object form.
struct ExecutionPlan {
  std::string id;
  std::string owner_id;
  std::uint32_t catalog_version = 0;
  SourceSnapshot source;
  // Artifacts given to the plan as context.
  std::vector<ArtifactRef> context;
  std::vector<PlannedJob> jobs;
  std::vector<PlannedOutput> outputs;
  RecognitionLanguage language{};
  SummaryScope scope{};
  std::string template_id;
  std::uint64_t template_version = 0;
  std::string prompt;
  bool live = false;
  std::uint64_t created_at_ms = 0;
  bool operator==(const ExecutionPlan&) const = default;
};
PELLIX_RECORD(ExecutionPlan,
              field("id", &ExecutionPlan::id),
              field("owner_id", &ExecutionPlan::owner_id),
              field("catalog_version", &ExecutionPlan::catalog_version),
              field("source", &ExecutionPlan::source),
              field("context", &ExecutionPlan::context).or_default(),
              field("jobs", &ExecutionPlan::jobs),
              field("outputs", &ExecutionPlan::outputs),
              field("language", &ExecutionPlan::language),
              field("scope", &ExecutionPlan::scope),
              field("template_id", &ExecutionPlan::template_id),
              field("template_version", &ExecutionPlan::template_version),
              field("prompt", &ExecutionPlan::prompt),
              field("live", &ExecutionPlan::live),
              field("created_at_ms", &ExecutionPlan::created_at_ms))

// One output the UI layer asks for, with the selection to make it with.
struct OutputRequest {
  ArtifactContract contract{};
  InferenceSelection selection;
  bool operator==(const OutputRequest&) const = default;
};
PELLIX_RECORD(OutputRequest,
              field("contract", &OutputRequest::contract),
              field("selection", &OutputRequest::selection))

// The request the UI layer submits to plan an analysis; only ever read.
struct AnalysisRequest {
  TranslationSpecification translation = default_translation_specification();
  std::string owner_id;
  ArtifactContract source{};
  std::vector<OutputRequest> outputs;
  SummaryScope scope{};
  RecognitionLanguage language{};
  std::string template_id;
  std::optional<ScreenFrame> frame;
  bool live = false;
  // Outputs to make anew even where a stored artifact could serve them.
  std::vector<ArtifactContract> force;
  bool operator==(const AnalysisRequest&) const = default;
};
PELLIX_RECORD(AnalysisRequest,
              field("translation", &AnalysisRequest::translation)
                  .with_default(&default_translation_specification),
              field("owner_id", &AnalysisRequest::owner_id),
              field("source", &AnalysisRequest::source),
              field("outputs", &AnalysisRequest::outputs),
              field("scope", &AnalysisRequest::scope),
              field("language", &AnalysisRequest::language),
              field("template_id", &AnalysisRequest::template_id),
              field("frame", &AnalysisRequest::frame).may_omit(),
              field("live", &AnalysisRequest::live).or_default(),
              field("force", &AnalysisRequest::force).or_default())

// The state of one output of a plan, for the UI layer.
struct PlanOutputSnapshot {
  ArtifactContract contract{};
  std::string flow;
  std::string job_id;
  AnalysisJobState state{};
  std::optional<std::string> error;
  bool operator==(const PlanOutputSnapshot&) const = default;
};
PELLIX_RECORD(PlanOutputSnapshot,
              field("contract", &PlanOutputSnapshot::contract),
              field("flow", &PlanOutputSnapshot::flow),
              field("job_id", &PlanOutputSnapshot::job_id),
              field("state", &PlanOutputSnapshot::state),
              field("error", &PlanOutputSnapshot::error))

// A plan as the UI layer is shown it; only ever written.
struct AnalysisPlanSnapshot {
  std::string id;
  std::string owner_id;
  std::string source_id;
  std::vector<PlanOutputSnapshot> outputs;
  std::vector<AIJob> jobs;
  bool operator==(const AnalysisPlanSnapshot&) const = default;
};
PELLIX_RECORD(AnalysisPlanSnapshot,
              field("id", &AnalysisPlanSnapshot::id),
              field("owner_id", &AnalysisPlanSnapshot::owner_id),
              field("source_id", &AnalysisPlanSnapshot::source_id),
              field("outputs", &AnalysisPlanSnapshot::outputs),
              field("jobs", &AnalysisPlanSnapshot::jobs))

// The translation policy an artifact was made with, as far as the UI layer shows it: the hint
// and the additional instruction themselves stay private, only their presence is told.
struct TranslationConditions {
  TranslationOptions options;
  std::string style_name;
  std::uint64_t style_version = 0;
  std::uint32_t policy_version = 0;
  bool has_hint = false;
  bool has_additional_instruction = false;
  bool operator==(const TranslationConditions&) const = default;
};
PELLIX_RECORD(TranslationConditions,
              field("options", &TranslationConditions::options),
              field("style_name", &TranslationConditions::style_name),
              field("style_version", &TranslationConditions::style_version),
              field("policy_version", &TranslationConditions::policy_version),
              field("has_hint", &TranslationConditions::has_hint),
              field("has_additional_instruction",
                    &TranslationConditions::has_additional_instruction))

// The conditions one artifact was produced under, to show them and to judge whether the
// artifact is out of date; only ever written. "translation" is left out, not null, when the
// artifact is no translation.
struct AnalysisConditions {
  std::optional<TranslationConditions> translation;
  std::string artifact_id;
  std::string job_id;
  AIKind kind{};
  std::optional<std::uint64_t> created_at_ms;
  std::optional<RecognitionLanguage> language;
  std::optional<InferenceSelection> inference;
  std::optional<std::string> template_id;
  std::optional<std::string> template_name;
  std::optional<std::uint64_t> template_version;
  std::optional<SummaryScope> scope;
  std::optional<bool> source_text_visible;
  bool operator==(const AnalysisConditions&) const = default;
};
PELLIX_RECORD(AnalysisConditions,
              field("translation", &AnalysisConditions::translation).may_omit().skip_if_absent(),
              field("artifact_id", &AnalysisConditions::artifact_id),
              field("job_id", &AnalysisConditions::job_id),
              field("kind", &AnalysisConditions::kind),
              field("created_at_ms", &AnalysisConditions::created_at_ms),
              field("language", &AnalysisConditions::language),
              field("inference", &AnalysisConditions::inference),
              field("template_id", &AnalysisConditions::template_id),
              field("template_name", &AnalysisConditions::template_name),
              field("template_version", &AnalysisConditions::template_version),
              field("scope", &AnalysisConditions::scope),
              field("source_text_visible", &AnalysisConditions::source_text_visible))

// What the UI side's model image provider is asked to prepare: a frame image for a model, no
// larger than the limits given, written to output_path.
struct ModelImageRequest {
  std::string request_id;
  ScreenFrame frame;
  // The media file holding the frame, when there is one.
  std::optional<std::string> media_path;
  std::string output_path;
  std::uint64_t maximum_bytes = 0;
  // Largest width or height allowed, when limited.
  std::optional<std::uint32_t> max_dimension;
  bool operator==(const ModelImageRequest&) const = default;
};
PELLIX_RECORD(ModelImageRequest,
              field("request_id", &ModelImageRequest::request_id),
              field("frame", &ModelImageRequest::frame),
              field("media_path", &ModelImageRequest::media_path),
              field("output_path", &ModelImageRequest::output_path),
              field("maximum_bytes", &ModelImageRequest::maximum_bytes),
              field("max_dimension", &ModelImageRequest::max_dimension))

}  // namespace pellix::records
