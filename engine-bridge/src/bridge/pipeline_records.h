#pragma once

// The UI layer's records of analysis plans: the requests that ask the engine to plan an analysis
// of one owner's input, the plans and jobs it answers with, the conditions under which a result
// was made, the actions on a plan's executions and the model catalogue. They travel as JSON with
// the engine's snake_case keys: an absent optional value is left out, unknown keys are skipped,
// and an enumeration text outside its values fails the whole reply.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/analysis_records.h"
#include "bridge/engine_failure.h"
#include "bridge/screen_settings.h"

namespace pellix::bridge {

enum class AIKind : std::uint8_t { transcription, recognition, translation, summary };

// The kinds of artifact an analysis reads or produces, by their engine names.
enum class ArtifactContract : std::uint8_t {
  image,
  audio,
  transcript,
  summary,
  text_document,
  input_bundle,
  ocr_document,
  ocr_history,
  plain_translation,
  aligned_translation,
  cumulative_summary
};
std::string_view contract_name(ArtifactContract contract);
std::optional<ArtifactContract> contract_named(std::string_view name);

struct TranslationContext {
  std::string hint;
  std::string additional_instruction;
  bool operator==(const TranslationContext&) const = default;
};

struct TranslationSpecification {
  TranslationOptions options;
  TranslationContext context;
  bool operator==(const TranslationSpecification&) const = default;
};

// A named style, built into the engine (unchangeable) or the user's own; its id is what
// TranslationOptions carries as style_id.
struct TranslationStyle {
  std::string id;
  std::string name;
  std::string description;
  bool is_builtin = false;
  std::uint64_t version = 0;  // raised by the engine with every save
  std::vector<RecognitionLanguage> languages;
  std::optional<std::string> body;
  // The models tell a changed list by it.
  bool operator==(const TranslationStyle&) const = default;
};

// Only whether a hint or an instruction was given is kept, never its text.
struct TranslationConditions {
  TranslationOptions options;
  std::string style_name;
  std::uint64_t style_version = 0;
  std::uint32_t policy_version = 0;
  bool has_hint = false;
  bool has_additional_instruction = false;
};

struct ScreenFrame {
  std::string item_id;
  std::uint64_t epoch = 0;
  std::uint64_t sequence = 0;
  std::uint64_t time_ns = 0;
  std::string handle;  // the frame store's handle
  bool operator==(const ScreenFrame&) const = default;
};

struct AIJob {
  std::string id;
  std::string owner_id;
  std::string title;
  AIKind kind = AIKind::summary;
  AnalysisJobState state = AnalysisJobState::queued;
  std::optional<std::string> waiting_reason;
  std::optional<std::string> input_version;
  InferenceSelection inference;
  std::optional<std::uint64_t> retry_at_ms;
  bool live = false;
  std::uint64_t created_at_ms = 0;
  std::optional<std::string> error;
  bool operator==(const AIJob&) const = default;
};

struct AnalysisOutputRequest {
  ArtifactContract contract = ArtifactContract::summary;
  InferenceSelection selection;
  bool operator==(const AnalysisOutputRequest&) const = default;
};

struct AnalysisRequest {
  TranslationSpecification translation;
  std::string owner_id;
  ArtifactContract source = ArtifactContract::audio;
  std::vector<AnalysisOutputRequest> outputs;
  SummaryScope scope = SummaryScope::current;
  RecognitionLanguage language = RecognitionLanguage::japanese;
  std::string template_id;
  std::optional<ScreenFrame> frame;
  bool live = false;
  // Outputs to make anew instead of taking an earlier result.
  std::vector<ArtifactContract> force;
  bool operator==(const AnalysisRequest&) const = default;
};

struct PlanOutputSnapshot {
  ArtifactContract contract = ArtifactContract::summary;
  std::string flow;  // the engine's flow id, such as "image.ocr"
  std::string job_id;
  AnalysisJobState state = AnalysisJobState::queued;
  std::optional<std::string> error;
  bool operator==(const PlanOutputSnapshot&) const = default;
};

struct AnalysisPlanSnapshot {
  std::string id;
  std::string owner_id;
  std::string source_id;
  std::vector<PlanOutputSnapshot> outputs;
  std::vector<AIJob> jobs;
  bool operator==(const AnalysisPlanSnapshot&) const = default;
};

struct AnalysisConditions {
  std::optional<TranslationConditions> translation;
  std::string artifact_id;
  std::string job_id;
  AIKind kind = AIKind::summary;
  std::optional<std::uint64_t> created_at_ms;
  std::optional<RecognitionLanguage> language;
  std::optional<InferenceSelection> inference;
  std::optional<std::string> template_id;
  std::optional<std::string> template_name;
  std::optional<std::uint64_t> template_version;
  std::optional<SummaryScope> scope;
  std::optional<bool> source_text_visible;
};

// --- Actions on executions -------------------------------------------------------------------

enum class AnalysisAction : std::uint8_t { retry, cancel };
// "retry" or "cancel", matched exactly; any other text names no action.
std::optional<AnalysisAction> analysis_action_named(std::string_view name);

// Names one execution as a snapshot showed it; an action on a reference the engine no longer
// shows is refused as stale.
struct AnalysisActionReference {
  std::string owner_id;
  std::string plan_id;
  ArtifactContract contract = ArtifactContract::summary;
  std::string job_id;
  std::string token;
  bool operator==(const AnalysisActionReference&) const = default;

  // The key of an action in flight: owner, plan, contract and job joined by "/" as they are,
  // never split back. The token is left out, so two views of one job share it yet differ.
  std::string id() const;
};

struct AnalysisActionRequest {
  AnalysisActionReference reference;
  AnalysisAction action = AnalysisAction::retry;
};

struct AnalysisExecutionSnapshot {
  AnalysisActionReference reference;
  std::uint64_t order = 0;
  AIKind kind = AIKind::summary;
  SummaryScope scope = SummaryScope::current;
  std::string source_id;
  AnalysisJobState state = AnalysisJobState::queued;
  std::optional<std::string> error;
  std::optional<std::string> artifact_id;
  bool is_reused_result = false;
  std::optional<bool> content_started;  // none when not reported
  std::optional<std::string> attempt_id;
  std::optional<std::string> retry_block_reason;
  std::optional<std::string> cancel_block_reason;
  bool operator==(const AnalysisExecutionSnapshot&) const = default;
};

// --- Model catalogue -------------------------------------------------------------------------

enum class CapabilitySupport : std::uint8_t { supported, unsupported, unknown };
enum class CataloguePolicy : std::uint8_t { runtime, declared };
enum class AvailabilityState : std::uint8_t {
  available,
  needs_setup,
  unsupported,
  temporarily_unavailable
};

struct ModelCapabilities {
  CapabilitySupport text_input = CapabilitySupport::unknown;
  CapabilitySupport image_input = CapabilitySupport::unknown;
  CapabilitySupport audio_input = CapabilitySupport::unknown;
  CapabilitySupport video_input = CapabilitySupport::unknown;
  CapabilitySupport structured_generation = CapabilitySupport::unknown;
  CapabilitySupport streaming_text = CapabilitySupport::unknown;
  CapabilitySupport reasoning_control = CapabilitySupport::unknown;
};

struct CapabilitySignature {
  AIKind operation = AIKind::summary;
  ArtifactContract input = ArtifactContract::audio;
  ArtifactContract output = ArtifactContract::summary;
};

struct ModelRuntimeInfo {
  std::string id;
  std::string group;
  std::string name;
  std::string identity;
  std::string binding;
  ModelCapabilities capabilities;
  std::vector<CapabilitySignature> signatures;
  AvailabilityState state = AvailabilityState::unsupported;
  std::optional<std::string> reason;
  std::vector<RecognitionLanguage> languages;
  std::optional<std::string> runtime_version;
  std::uint32_t catalog_version = 0;
  CataloguePolicy catalogue = CataloguePolicy::runtime;
  std::vector<InferenceSpeed> supported_speeds;

  // Whether one of its operations is of `kind`.
  bool supports(AIKind kind) const;
};

// --- JSON ------------------------------------------------------------------------------------

nlohmann::json to_json(const AnalysisRequest& request);
nlohmann::json to_json(const ScreenFrame& frame);
nlohmann::json to_json(const AnalysisActionRequest& request);
nlohmann::json to_json(const TranslationContext& context);
nlohmann::json to_json(const AIJob& job);
nlohmann::json to_json(AIKind kind);
nlohmann::json to_json(SummaryScope scope);

// Readers of one parsed value; they throw json::DecodeError.
AIKind ai_kind_from(const nlohmann::json& value);
SummaryScope summary_scope_from(const nlohmann::json& value);
TranslationContext translation_context_from(const nlohmann::json& object);
AIJob ai_job_from(const nlohmann::json& object);
AnalysisPlanSnapshot plan_from(const nlohmann::json& object);
AnalysisExecutionSnapshot execution_from(const nlohmann::json& object);

// Whole reply texts.
EngineResult<AIJob> decode_ai_job(std::string_view text);
EngineResult<TranslationStyle> decode_translation_style(std::string_view text);
EngineResult<std::vector<TranslationStyle>> decode_translation_styles(std::string_view text);
EngineResult<AnalysisPlanSnapshot> decode_plan(std::string_view text);
// The text null is none.
EngineResult<std::optional<AnalysisPlanSnapshot>> decode_optional_plan(std::string_view text);
EngineResult<std::vector<AnalysisPlanSnapshot>> decode_plans(std::string_view text);
EngineResult<std::optional<AnalysisConditions>> decode_conditions(std::string_view text);
EngineResult<std::vector<AnalysisExecutionSnapshot>> decode_executions(std::string_view text);
EngineResult<std::vector<ModelRuntimeInfo>> decode_model_catalog(std::string_view text);

}  // namespace pellix::bridge
