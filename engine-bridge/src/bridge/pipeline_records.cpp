#include "bridge/pipeline_records.h"

#include <limits>

#include "bridge/json_transport.h"
#include "bridge/screen_settings.h"

namespace pellix::bridge {
namespace {

using json::Json;

// The engine's names, in the order of each enumeration here.
constexpr std::string_view kKinds[] = {"transcription", "recognition", "translation", "summary"};
constexpr std::string_view kContracts[] = {"image",
                                           "audio",
                                           "transcript",
                                           "summary",
                                           "text_document",
                                           "input_bundle",
                                           "ocr_document",
                                           "ocr_history",
                                           "plain_translation",
                                           "aligned_translation",
                                           "cumulative_summary"};
constexpr std::string_view kPlanScopes[] = {"current", "cumulative"};
constexpr std::string_view kPlanSpeeds[] = {"standard", "fast"};
constexpr std::string_view kPlanWordings[] = {"source", "natural"};
constexpr std::string_view kPlanVariants[] = {"unspecified", "united_states", "united_kingdom"};
constexpr std::string_view kActions[] = {"retry", "cancel"};
constexpr std::string_view kSupports[] = {"supported", "unsupported", "unknown"};
constexpr std::string_view kPolicies[] = {"runtime", "declared"};
constexpr std::string_view kAvailability[] = {"available", "needs_setup", "unsupported",
                                              "temporarily_unavailable"};

template <class E, std::size_t N>
std::string name_of(E value, const std::string_view (&names)[N]) {
  return std::string(names[static_cast<std::size_t>(value)]);
}

ArtifactContract contract_from(const Json& value) {
  return json::enum_at<ArtifactContract>(value, kContracts, "ArtifactContract");
}

template <class T, class Read>
std::optional<T> optional_at(const Json& object, std::string_view key, Read read) {
  const Json* value = json::optional(object, key);
  if (value == nullptr) return std::nullopt;
  return read(*value);
}

std::optional<bool> optional_bool_at(const Json& object, std::string_view key) {
  return optional_at<bool>(object, key, [&](const Json& v) {
    if (!v.is_boolean()) throw json::DecodeError("key \"" + std::string(key) + "\" must be a bool");
    return v.get<bool>();
  });
}

void put_optional(Json& object, std::string_view key, const std::optional<std::string>& value) {
  if (value) object[std::string(key)] = *value;
}

Json options_json(const TranslationOptions& o) {
  return {{"style_id", o.style_id},
          {"wording", name_of(o.wording, kPlanWordings)},
          {"english_variant", name_of(o.english_variant, kPlanVariants)}};
}

TranslationOptions options_from(const Json& j) {
  TranslationOptions o;
  o.style_id = json::string_at(j, "style_id");
  o.wording = json::enum_at<TranslationWording>(json::required(j, "wording"), kPlanWordings,
                                                "TranslationWording");
  o.english_variant = json::enum_at<EnglishVariant>(json::required(j, "english_variant"),
                                                    kPlanVariants, "EnglishVariant");
  return o;
}

TranslationConditions translation_conditions_from(const Json& j) {
  constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  TranslationConditions c;
  c.options = options_from(json::required(j, "options"));
  c.style_name = json::string_at(j, "style_name");
  c.style_version = json::u64_at(j, "style_version");
  c.policy_version = static_cast<std::uint32_t>(json::u64_at(j, "policy_version", kU32));
  c.has_hint = json::bool_at(j, "has_hint");
  c.has_additional_instruction = json::bool_at(j, "has_additional_instruction");
  return c;
}

TranslationStyle style_from(const Json& j) {
  return {json::string_at(j, "id"),
          json::string_at(j, "name"),
          json::string_at(j, "description"),
          json::bool_at(j, "is_builtin"),
          json::u64_at(j, "version"),
          json::list_at<RecognitionLanguage>(j, "languages", language_from),
          json::optional_string_at(j, "body")};
}

PlanOutputSnapshot output_from(const Json& j) {
  return {contract_from(json::required(j, "contract")), json::string_at(j, "flow"),
          json::string_at(j, "job_id"), job_state_from(json::required(j, "state")),
          json::optional_string_at(j, "error")};
}

AnalysisActionReference reference_from(const Json& j) {
  return {json::string_at(j, "owner_id"), json::string_at(j, "plan_id"),
          contract_from(json::required(j, "contract")), json::string_at(j, "job_id"),
          json::string_at(j, "token")};
}

AnalysisConditions conditions_from(const Json& j) {
  AnalysisConditions c;
  c.translation = optional_at<TranslationConditions>(j, "translation", translation_conditions_from);
  c.artifact_id = json::string_at(j, "artifact_id");
  c.job_id = json::string_at(j, "job_id");
  c.kind = ai_kind_from(json::required(j, "kind"));
  c.created_at_ms = json::optional_u64_at(j, "created_at_ms");
  c.language = optional_at<RecognitionLanguage>(j, "language", language_from);
  c.inference = optional_at<InferenceSelection>(j, "inference", inference_selection_from);
  c.template_id = json::optional_string_at(j, "template_id");
  c.template_name = json::optional_string_at(j, "template_name");
  c.template_version = json::optional_u64_at(j, "template_version");
  c.scope = optional_at<SummaryScope>(j, "scope", summary_scope_from);
  c.source_text_visible = optional_bool_at(j, "source_text_visible");
  return c;
}

CapabilitySupport support_at(const Json& j, std::string_view key) {
  return json::enum_at<CapabilitySupport>(json::required(j, key), kSupports, "CapabilitySupport");
}

ModelRuntimeInfo model_from(const Json& j) {
  constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  ModelRuntimeInfo m;
  m.id = json::string_at(j, "id");
  m.group = json::string_at(j, "group");
  m.name = json::string_at(j, "name");
  m.identity = json::string_at(j, "identity");
  m.binding = json::string_at(j, "binding");
  const Json& caps = json::required(j, "capabilities");
  m.capabilities = {support_at(caps, "text_input"),
                    support_at(caps, "image_input"),
                    support_at(caps, "audio_input"),
                    support_at(caps, "video_input"),
                    support_at(caps, "structured_generation"),
                    support_at(caps, "streaming_text"),
                    support_at(caps, "reasoning_control")};
  m.signatures = json::list_at<CapabilitySignature>(j, "signatures", [](const Json& s) {
    return CapabilitySignature{ai_kind_from(json::required(s, "operation")),
                               contract_from(json::required(s, "input")),
                               contract_from(json::required(s, "output"))};
  });
  m.state = json::enum_at<AvailabilityState>(json::required(j, "state"), kAvailability,
                                             "AvailabilityState");
  m.reason = json::optional_string_at(j, "reason");
  m.languages = json::list_at<RecognitionLanguage>(j, "languages", language_from);
  m.runtime_version = json::optional_string_at(j, "runtime_version");
  m.catalog_version = static_cast<std::uint32_t>(json::u64_at(j, "catalog_version", kU32));
  m.catalogue =
      json::enum_at<CataloguePolicy>(json::required(j, "catalogue"), kPolicies, "CataloguePolicy");
  m.supported_speeds = json::list_at<InferenceSpeed>(j, "supported_speeds", [](const Json& s) {
    return json::enum_at<InferenceSpeed>(s, kPlanSpeeds, "InferenceSpeed");
  });
  return m;
}

}  // namespace

std::string_view contract_name(ArtifactContract contract) {
  return kContracts[static_cast<std::size_t>(contract)];
}

std::optional<ArtifactContract> contract_named(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kContracts); ++i) {
    if (kContracts[i] == name) return static_cast<ArtifactContract>(i);
  }
  return std::nullopt;
}

std::optional<AnalysisAction> analysis_action_named(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kActions); ++i) {
    if (kActions[i] == name) return static_cast<AnalysisAction>(i);
  }
  return std::nullopt;
}

std::string AnalysisActionReference::id() const {
  return owner_id + "/" + plan_id + "/" + std::string(contract_name(contract)) + "/" + job_id;
}

bool ModelRuntimeInfo::supports(AIKind kind) const {
  for (const auto& signature : signatures) {
    if (signature.operation == kind) return true;
  }
  return false;
}

AIKind ai_kind_from(const Json& value) { return json::enum_at<AIKind>(value, kKinds, "AIKind"); }

SummaryScope summary_scope_from(const Json& value) {
  return json::enum_at<SummaryScope>(value, kPlanScopes, "SummaryScope");
}

TranslationContext translation_context_from(const Json& j) {
  return {json::string_at(j, "hint"), json::string_at(j, "additional_instruction")};
}

AIJob ai_job_from(const Json& j) {
  AIJob job;
  job.id = json::string_at(j, "id");
  job.owner_id = json::string_at(j, "owner_id");
  job.title = json::string_at(j, "title");
  job.kind = ai_kind_from(json::required(j, "kind"));
  job.state = job_state_from(json::required(j, "state"));
  job.waiting_reason = json::optional_string_at(j, "waiting_reason");
  job.input_version = json::optional_string_at(j, "input_version");
  job.inference = inference_selection_from(json::required(j, "inference"));
  job.retry_at_ms = json::optional_u64_at(j, "retry_at_ms");
  job.live = json::bool_at(j, "live");
  job.created_at_ms = json::u64_at(j, "created_at_ms");
  job.error = json::optional_string_at(j, "error");
  return job;
}

AnalysisPlanSnapshot plan_from(const Json& j) {
  return {json::string_at(j, "id"), json::string_at(j, "owner_id"), json::string_at(j, "source_id"),
          json::list_at<PlanOutputSnapshot>(j, "outputs", output_from),
          json::list_at<AIJob>(j, "jobs", ai_job_from)};
}

AnalysisExecutionSnapshot execution_from(const Json& j) {
  AnalysisExecutionSnapshot e;
  e.reference = reference_from(json::required(j, "reference"));
  e.order = json::u64_at(j, "order");
  e.kind = ai_kind_from(json::required(j, "kind"));
  e.scope = summary_scope_from(json::required(j, "scope"));
  e.source_id = json::string_at(j, "source_id");
  e.state = job_state_from(json::required(j, "state"));
  e.error = json::optional_string_at(j, "error");
  e.artifact_id = json::optional_string_at(j, "artifact_id");
  e.is_reused_result = json::bool_at(j, "is_reused_result");
  e.content_started = optional_bool_at(j, "content_started");
  e.attempt_id = json::optional_string_at(j, "attempt_id");
  e.retry_block_reason = json::optional_string_at(j, "retry_block_reason");
  e.cancel_block_reason = json::optional_string_at(j, "cancel_block_reason");
  return e;
}

Json to_json(AIKind kind) { return name_of(kind, kKinds); }

Json to_json(SummaryScope scope) { return name_of(scope, kPlanScopes); }

Json to_json(const TranslationContext& context) {
  return {{"hint", context.hint}, {"additional_instruction", context.additional_instruction}};
}

Json to_json(const ScreenFrame& frame) {
  return {{"item_id", frame.item_id},
          {"epoch", frame.epoch},
          {"sequence", frame.sequence},
          {"time_ns", frame.time_ns},
          {"handle", frame.handle}};
}

Json to_json(const AnalysisRequest& r) {
  Json outputs = Json::array();
  for (const auto& o : r.outputs) {
    outputs.push_back({{"contract", contract_name(o.contract)},
                       {"selection", inference_selection_json(o.selection)}});
  }
  Json force = Json::array();
  for (const auto c : r.force) force.push_back(contract_name(c));
  Json j{{"translation",
          {{"options", options_json(r.translation.options)},
           {"context", to_json(r.translation.context)}}},
         {"owner_id", r.owner_id},
         {"source", contract_name(r.source)},
         {"outputs", std::move(outputs)},
         {"scope", name_of(r.scope, kPlanScopes)},
         {"language", json_name(r.language)},
         {"template_id", r.template_id},
         {"live", r.live},
         {"force", std::move(force)}};
  if (r.frame) j["frame"] = to_json(*r.frame);
  return j;
}

Json to_json(const AnalysisActionRequest& r) {
  return {{"reference",
           {{"owner_id", r.reference.owner_id},
            {"plan_id", r.reference.plan_id},
            {"contract", contract_name(r.reference.contract)},
            {"job_id", r.reference.job_id},
            {"token", r.reference.token}}},
          {"action", name_of(r.action, kActions)}};
}

Json to_json(const AIJob& job) {
  Json j{{"id", job.id},
         {"owner_id", job.owner_id},
         {"title", job.title},
         {"kind", name_of(job.kind, kKinds)},
         {"state", json_name(job.state)},
         {"inference", inference_selection_json(job.inference)},
         {"live", job.live},
         {"created_at_ms", job.created_at_ms}};
  put_optional(j, "waiting_reason", job.waiting_reason);
  put_optional(j, "input_version", job.input_version);
  if (job.retry_at_ms) j["retry_at_ms"] = *job.retry_at_ms;
  put_optional(j, "error", job.error);
  return j;
}

EngineResult<AIJob> decode_ai_job(std::string_view text) {
  return json::decode<AIJob>(text, ai_job_from);
}

EngineResult<TranslationStyle> decode_translation_style(std::string_view text) {
  return json::decode<TranslationStyle>(text, style_from);
}

EngineResult<std::vector<TranslationStyle>> decode_translation_styles(std::string_view text) {
  return json::decode<std::vector<TranslationStyle>>(
      text, [](const Json& j) { return json::list_of<TranslationStyle>(j, style_from); });
}

EngineResult<AnalysisPlanSnapshot> decode_plan(std::string_view text) {
  return json::decode<AnalysisPlanSnapshot>(text, plan_from);
}

EngineResult<std::optional<AnalysisPlanSnapshot>> decode_optional_plan(std::string_view text) {
  return json::decode<std::optional<AnalysisPlanSnapshot>>(
      text, [](const Json& j) -> std::optional<AnalysisPlanSnapshot> {
        if (j.is_null()) return std::nullopt;
        return plan_from(j);
      });
}

EngineResult<std::vector<AnalysisPlanSnapshot>> decode_plans(std::string_view text) {
  return json::decode<std::vector<AnalysisPlanSnapshot>>(
      text, [](const Json& j) { return json::list_of<AnalysisPlanSnapshot>(j, plan_from); });
}

EngineResult<std::optional<AnalysisConditions>> decode_conditions(std::string_view text) {
  return json::decode<std::optional<AnalysisConditions>>(
      text, [](const Json& j) -> std::optional<AnalysisConditions> {
        if (j.is_null()) return std::nullopt;
        return conditions_from(j);
      });
}

EngineResult<std::vector<AnalysisExecutionSnapshot>> decode_executions(std::string_view text) {
  return json::decode<std::vector<AnalysisExecutionSnapshot>>(text, [](const Json& j) {
    return json::list_of<AnalysisExecutionSnapshot>(j, execution_from);
  });
}

EngineResult<std::vector<ModelRuntimeInfo>> decode_model_catalog(std::string_view text) {
  return json::decode<std::vector<ModelRuntimeInfo>>(
      text, [](const Json& j) { return json::list_of<ModelRuntimeInfo>(j, model_from); });
}

}  // namespace pellix::bridge
