#pragma once

// Summaries of recordings: the summary job with its prompt and fixed inputs as the job row keeps
// them, the published result, and the user's templates. Queries over the job table read
// "$.job.state", "$.job.retry_at_ms" and "$.job.error" inside stored bodies, so the job must stay
// an object under "job" with these key names. Writers put every key, absent values as null.

#include <cstdint>
#include <optional>
#include <string>

#include "records/analysis_enums.h"
#include "records/codec.h"
#include "records/inference_records.h"
#include "records/planning_enums.h"
#include "records/provenance_records.h"

namespace pellix::records {

// The inputs and instructions fixed for one summary when it is prepared.
struct SummarySnapshot {
  // Layout version of the snapshot.
  std::uint32_t version = 0;
  // Input characters per summary step.
  std::uint64_t input_characters = 0;
  SummaryInputStyle style{};
  RuntimeBindingId binding{};
  RecognitionLanguage language{};
  std::string task_prompt;
  // Instructions of the passes over the input chunks.
  std::string map_instructions;
  std::string final_instructions;
  bool operator==(const SummarySnapshot&) const = default;
};
PELLIX_RECORD(SummarySnapshot, field("version", &SummarySnapshot::version),
              field<Usize>("input_characters", &SummarySnapshot::input_characters),
              field("style", &SummarySnapshot::style), field("binding", &SummarySnapshot::binding),
              field("language", &SummarySnapshot::language),
              field("task_prompt", &SummarySnapshot::task_prompt),
              field("map_instructions", &SummarySnapshot::map_instructions),
              field("final_instructions", &SummarySnapshot::final_instructions))

// One summary of a recording's transcript. Provenance, inference and usage are always held: a body
// written before they existed reads with their defaults, but a stored null is damage.
struct SummaryJob {
  std::string id;
  std::string recording_id;
  std::optional<std::string> transcript_id;
  std::optional<InputBinding> input;
  InputProvenance provenance;
  RecognitionLanguage language{};
  AnalysisJobState state{};
  std::string template_id;
  std::string template_name;
  std::uint64_t template_version = 0;
  InferenceSelection inference = default_inference_selection();
  // Earliest retry while the job waits for its provider.
  std::optional<std::uint64_t> retry_at_ms;
  std::optional<std::string> runtime_version;
  GenerationUsage usage;
  std::uint64_t completed_chunks = 0;
  std::uint64_t created_at_ms = 0;
  std::optional<std::string> error;
  bool operator==(const SummaryJob&) const = default;
};
PELLIX_RECORD(SummaryJob, field("id", &SummaryJob::id),
              field("recording_id", &SummaryJob::recording_id),
              field("transcript_id", &SummaryJob::transcript_id),
              field("input", &SummaryJob::input).may_omit(),
              field("provenance", &SummaryJob::provenance).with_default(&empty_input_provenance),
              field("language", &SummaryJob::language), field("state", &SummaryJob::state),
              field("template_id", &SummaryJob::template_id),
              field("template_name", &SummaryJob::template_name),
              field("template_version", &SummaryJob::template_version),
              field("inference", &SummaryJob::inference).with_default(&default_inference_selection),
              field("retry_at_ms", &SummaryJob::retry_at_ms).may_omit(),
              field("runtime_version", &SummaryJob::runtime_version).may_omit(),
              field("usage", &SummaryJob::usage).or_default(),
              field("completed_chunks", &SummaryJob::completed_chunks),
              field("created_at_ms", &SummaryJob::created_at_ms),
              field("error", &SummaryJob::error))

// The body of an audio summary job row, replaced whole at every change of the job.
struct StoredSummary {
  std::optional<SummarySnapshot> snapshot;
  SummaryJob job;
  std::string prompt;
  // The state an engine's stop found the job in, while the job stays Interrupted by it: a job
  // stopped before it ever ran sent nothing, so a later open resumes it instead of calling its
  // outcome unknown. Written only while present, so the bodies of other jobs keep their form.
  std::optional<AnalysisJobState> interrupted_from;
  bool operator==(const StoredSummary&) const = default;
};
PELLIX_RECORD(
    StoredSummary, field("snapshot", &StoredSummary::snapshot).may_omit(),
    field("job", &StoredSummary::job), field("prompt", &StoredSummary::prompt),
    field("interrupted_from", &StoredSummary::interrupted_from).may_omit().skip_if_absent())

// One published summary of a recording, with what made it.
struct SummaryResult {
  std::string id;
  // The summary job that made it; the store ranks a recording's results by that job's row.
  std::string job_id;
  std::string recording_id;
  std::optional<std::string> transcript_id;
  InputProvenance provenance;
  RecognitionLanguage language{};
  std::string template_id;
  // The template's name and version at generation time.
  std::string template_name;
  std::uint64_t template_version = 0;
  InferenceSelection inference = default_inference_selection();
  std::optional<std::string> runtime_version;
  GenerationUsage usage;
  std::string markdown;
  std::uint64_t created_at_ms = 0;
  // The provider id that generated the text.
  std::string provider;
  bool operator==(const SummaryResult&) const = default;
};
PELLIX_RECORD(
    SummaryResult, field("id", &SummaryResult::id), field("job_id", &SummaryResult::job_id),
    field("recording_id", &SummaryResult::recording_id),
    field("transcript_id", &SummaryResult::transcript_id),
    field("provenance", &SummaryResult::provenance).with_default(&empty_input_provenance),
    field("language", &SummaryResult::language), field("template_id", &SummaryResult::template_id),
    field("template_name", &SummaryResult::template_name),
    field("template_version", &SummaryResult::template_version),
    field("inference", &SummaryResult::inference).with_default(&default_inference_selection),
    field("runtime_version", &SummaryResult::runtime_version).may_omit(),
    field("usage", &SummaryResult::usage).or_default(), field("markdown", &SummaryResult::markdown),
    field("created_at_ms", &SummaryResult::created_at_ms),
    field("provider", &SummaryResult::provider))

// A summary template. Only user templates are stored; the built-ins are answered in code.
struct SummaryTemplate {
  std::string id;
  std::string name;
  std::string description;
  bool is_builtin = false;
  // 1 when made, one more at every save.
  std::uint64_t version = 0;
  // The task prompt of a user template; none for the built-ins.
  std::optional<std::string> body;
  bool operator==(const SummaryTemplate&) const = default;
};
PELLIX_RECORD(SummaryTemplate, field("id", &SummaryTemplate::id),
              field("name", &SummaryTemplate::name),
              field("description", &SummaryTemplate::description),
              field("is_builtin", &SummaryTemplate::is_builtin),
              field("version", &SummaryTemplate::version), field("body", &SummaryTemplate::body))

}  // namespace pellix::records
