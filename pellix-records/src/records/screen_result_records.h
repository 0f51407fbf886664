#pragma once

// AI work on screen images: the request for it, its stored state, the translator's request, and
// the stored results of screen translations and summaries.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/ai_records.h"
#include "records/analysis_enums.h"
#include "records/capture_records.h"
#include "records/codec.h"
#include "records/inference_records.h"
#include "records/planning_enums.h"
#include "records/provenance_records.h"
#include "records/summary_records.h"
#include "records/text_records.h"
#include "records/translation_records.h"

namespace pellix::records {

// `source_text` is none where it is not kept: removing an item's media strips it from every
// stored result.
struct TranslatedBlock {
  std::string block_id;
  std::optional<std::string> source_text;
  std::string text;
  bool operator==(const TranslatedBlock&) const = default;
};
PELLIX_RECORD(TranslatedBlock,
              field("block_id", &TranslatedBlock::block_id),
              field("source_text", &TranslatedBlock::source_text).may_omit().skip_if_absent(),
              field("text", &TranslatedBlock::text))

// One result of AI work on a capture item. The capture store tells a translation from a summary
// by "summary" being null, and orders results by the job named in "job_id".
struct ScreenResult {
  std::optional<std::string> translation_fingerprint;
  std::string id;
  std::string job_id;
  std::string item_id;
  std::vector<std::string> document_ids;
  SummaryScope scope{};
  RecognitionLanguage language{};
  InferenceSelection inference;
  std::optional<std::string> runtime_version;
  GenerationUsage usage;
  std::vector<TranslatedBlock> translations;
  std::optional<std::string> translation_text;
  InputProvenance provenance;
  std::optional<std::string> summary;
  std::uint64_t created_at_ms = 0;
  std::string template_id;
  std::uint64_t template_version = 0;
  bool operator==(const ScreenResult&) const = default;
};
// Results stored without a selection, usage or provenance read with the on-device selection, no
// token counts and the empty provenance; null in those keys is still refused.
PELLIX_RECORD(ScreenResult,
              field("translation_fingerprint", &ScreenResult::translation_fingerprint)
                  .may_omit()
                  .skip_if_absent(),
              field("id", &ScreenResult::id),
              field("job_id", &ScreenResult::job_id),
              field("item_id", &ScreenResult::item_id),
              field("document_ids", &ScreenResult::document_ids),
              field("scope", &ScreenResult::scope),
              field("language", &ScreenResult::language),
              field("inference", &ScreenResult::inference)
                  .with_default(&default_inference_selection),
              field("runtime_version", &ScreenResult::runtime_version).may_omit(),
              field("usage", &ScreenResult::usage).or_default(),
              field("translations", &ScreenResult::translations),
              field("translation_text", &ScreenResult::translation_text).may_omit(),
              field("provenance", &ScreenResult::provenance)
                  .with_default(&empty_input_provenance),
              field("summary", &ScreenResult::summary),
              field("created_at_ms", &ScreenResult::created_at_ms),
              field("template_id", &ScreenResult::template_id),
              field("template_version", &ScreenResult::template_version))

// What the translator callback receives; "resolved_languages" is always written, [] when empty.
struct TranslationRequest {
  std::string request_id;
  RecognitionLanguage target_language{};
  std::vector<TextBlock> blocks;
  std::vector<TranslationLanguage> resolved_languages;
  bool operator==(const TranslationRequest&) const = default;
};
PELLIX_RECORD(TranslationRequest,
              field("request_id", &TranslationRequest::request_id),
              field("target_language", &TranslationRequest::target_language),
              field("blocks", &TranslationRequest::blocks),
              field("resolved_languages", &TranslationRequest::resolved_languages))

// A request for AI work on a screen capture. The reader takes `live` either way; submitting a live
// request is refused where requests are submitted.
struct VisualJobRequest {
  std::string owner_id;
  AIKind kind{};
  SummaryScope scope{};
  std::optional<ScreenFrame> frame;
  bool live = false;
  bool operator==(const VisualJobRequest&) const = default;
};
PELLIX_RECORD(VisualJobRequest,
              field("owner_id", &VisualJobRequest::owner_id),
              field("kind", &VisualJobRequest::kind),
              field("scope", &VisualJobRequest::scope),
              field("frame", &VisualJobRequest::frame),
              field("live", &VisualJobRequest::live))

// The whole stored state of one visual job (the body of its `visual_jobs` row). Library queries
// read "$.job.state", "$.job.error", "$.job.retry_at_ms", "$.plan_id" and "$.manual" out of it.
struct VisualWork {
  std::optional<SummarySnapshot> summary;
  std::optional<TranslationSnapshot> translation;
  std::optional<TranslationInputPlan> translation_input;
  AIJob job;
  VisualJobRequest request;
  std::vector<std::string> documents;  // ids of the screen documents the work reads
  RecognitionLanguage language{};
  std::string template_id;
  std::uint64_t template_version = 0;
  std::string prompt;
  std::uint64_t epoch = 0;  // compared with the capture item's epoch when the work commits
  bool manual = false;
  GenerationUsage usage;
  std::optional<std::string> runtime_version;
  std::optional<std::string> plan_id;
  std::optional<SourceSnapshot> source;
  std::optional<InputBinding> input;
  std::optional<ArtifactContract> output;
  std::optional<std::string> flow;
  bool operator==(const VisualWork&) const = default;
};
// Only "job" through "prompt" are required: a body without the others reads with none, 0, false
// or the empty usage, and the positional form may end right after "prompt". Absent optional
// values are still written as null.
PELLIX_RECORD(VisualWork,
              field("summary", &VisualWork::summary).may_omit(),
              field("translation", &VisualWork::translation).may_omit(),
              field("translation_input", &VisualWork::translation_input).may_omit(),
              field("job", &VisualWork::job),
              field("request", &VisualWork::request),
              field("documents", &VisualWork::documents),
              field("language", &VisualWork::language),
              field("template_id", &VisualWork::template_id),
              field("template_version", &VisualWork::template_version),
              field("prompt", &VisualWork::prompt),
              field("epoch", &VisualWork::epoch).or_default(),
              field("manual", &VisualWork::manual).or_default(),
              field("usage", &VisualWork::usage).or_default(),
              field("runtime_version", &VisualWork::runtime_version).may_omit(),
              field("plan_id", &VisualWork::plan_id).may_omit(),
              field("source", &VisualWork::source).may_omit(),
              field("input", &VisualWork::input).may_omit(),
              field("output", &VisualWork::output).may_omit(),
              field("flow", &VisualWork::flow).may_omit())

}  // namespace pellix::records
