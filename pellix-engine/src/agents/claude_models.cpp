/*
 * Turns the model list a Claude Code child reports into the engine's own models and checks a
 * selection against them. The pins decide which row of the core table a bare alias stands for, so
 * the child and the discovery must get the same pins or the list would name models the child
 * doesn't run. Discovery reads one answer, merging joins the lists of several pin sets, and
 * validation looks a selection up in such a list. Nothing is kept between calls, and failures come
 * back as values.
 */
#include "agents/claude_models.h"

#include <algorithm>
#include <optional>
#include <string>

#include "core/inference/inference_selection.h"
#include "core/models/known_model.h"
#include "core/providers/provider_ids.h"
#include "inference/coded_failure.h"
#include "inference/json_fields.h"

namespace pellix::inference::claude::models {

namespace {

using core::AnalysisError;
using Json = nlohmann::json;

constexpr std::string_view kLongContext = "[1m]";
constexpr std::string_view kInvalidModels = "provider_invalid_models";
constexpr std::string_view kUnsupportedProvider = "unsupported_provider";
constexpr std::array<std::string_view, 5> kEfforts = {"low", "medium", "high", "xhigh", "max"};
constexpr std::size_t kSonnet46Index = 3;

// An index past the built-in rows counts as unknown too, so a result always fits the pins and the
// comparisons with the row constants.
std::optional<std::size_t> built_in(std::string_view id) {
  const auto index = ::pellix::models::KnownModel::parse(providers::kClaudeCodeProvider, id);
  if (!index || *index >= kBuiltInCount) return std::nullopt;
  return index;
}

}  // namespace

std::expected<ModelPins, AnalysisError> ModelPins::for_selection(
    const records::InferenceSelection& selection) {
  const auto index = selection.model ? built_in(*selection.model) : std::nullopt;
  if (!index) return std::unexpected(AnalysisError::model_unavailable());
  ModelPins pins;
  // Rows 0 to 2 are already the default pins and row 6 has no alias to pin, so only the older rows
  // move one. Row 4 gives {0, 4, 2}.
  if (*index == 3) pins.sonnet = 3;
  if (*index == 4) pins.opus = 4;
  if (*index == 5) pins.fable = 5;
  return pins;
}

DefaultModels ModelPins::defaults() const {
  using ::pellix::models::KnownModel;
  return {std::string(KnownModel::id(sonnet)), std::string(KnownModel::id(opus)),
          std::string(KnownModel::id(fable))};
}

std::expected<std::vector<InferenceModel>, AnalysisError> discover_models(const Json& answer,
                                                                          const ModelPins& pins) {
  const Json* listed = json::member(answer, "models");
  // The limit counts raw entries, before disabled, unknown and repeated ones are dropped. An empty
  // array passes and gives an empty list.
  if (listed == nullptr || !listed->is_array() || listed->size() > kMaxListedModels) {
    return std::unexpected(coded_failure(kInvalidModels));
  }
  std::vector<InferenceModel> out;
  for (const auto& entry : *listed) {
    const Json* disabled = json::member(entry, "disabled");
    if (disabled != nullptr && disabled->is_boolean() && disabled->get<bool>()) continue;
    const auto* value = json::text_at(json::member(entry, "value"));
    if (value == nullptr) continue;
    std::string_view base = *value;
    // The suffix comes off so that aliases and full ids compare alike, and goes back on for the
    // id: "opus[1m]" with opus pinned to row 4 becomes "claude-opus-4-8[1m]".
    const bool long_context = base.ends_with(kLongContext);
    if (long_context) base.remove_suffix(kLongContext.size());
    std::optional<std::size_t> index;
    if (base == "opus") {
      index = pins.opus;
    } else if (base == "fable") {
      index = pins.fable;
    } else if (base == "haiku") {
      index = kHaikuIndex;
    } else if (base == "sonnet") {
      index = pins.sonnet;
    } else {
      index = built_in(base);
    }
    if (!index) continue;
    const auto& row = ::pellix::models::KnownModel::spec(*index);
    InferenceModel model;
    model.id = std::string(row.id) + (long_context ? std::string(kLongContext) : "");
    // An alias and a full id can name the same row; the first entry wins, with its effort levels.
    if (std::any_of(out.begin(), out.end(), [&](const auto& m) { return m.id == model.id; })) continue;
    if (const Json* levels = json::member(entry, "supportedEffortLevels");
        levels != nullptr && levels->is_array() && *index != kHaikuIndex) {
      for (const auto& level : *levels) {
        if (!level.is_string()) continue;
        const auto& text = level.get_ref<const std::string&>();
        if (std::find(kEfforts.begin(), kEfforts.end(), text) == kEfforts.end()) continue;
        // This row never offers "xhigh", even when the agent lists it.
        if (*index == kSonnet46Index && text == "xhigh") continue;
        model.efforts.push_back(text);
      }
    }
    if (std::find(model.efforts.begin(), model.efforts.end(), "medium") != model.efforts.end()) {
      model.default_effort = "medium";
    } else {
      // Without "medium" the default is the first level kept, in the agent's order, or empty when
      // none was.
      model.default_effort = model.efforts.empty() ? std::string() : model.efforts.front();
    }
    model.name = std::string(row.name) + (long_context ? " (1M)" : "");
    model.input_modalities = std::vector<std::string>{"text", "image"};
    model.supported_speeds = standard_inference_speeds();
    model.is_default = *index == 0;
    out.push_back(std::move(model));
  }
  return out;
}

void merge_models(std::vector<InferenceModel>& merged, const std::vector<InferenceModel>& more) {
  for (const auto& model : more) {
    const bool known =
        std::any_of(merged.begin(), merged.end(), [&](const auto& m) { return m.id == model.id; });
    if (!known) merged.push_back(model);
  }
}

std::expected<void, AnalysisError> validate_selection(const records::InferenceSelection& selection,
                                                      const std::vector<InferenceModel>& models) {
  if (auto valid = validate(selection); !valid) return valid;
  if (selection.provider != providers::kClaudeCodeProvider) {
    return std::unexpected(coded_failure(kUnsupportedProvider));
  }
  const auto entry = std::find_if(models.begin(), models.end(), [&](const auto& m) {
    // A selection without a model matches no entry and ends as an unavailable model.
    return selection.model && m.id == *selection.model;
  });
  if (entry == models.end()) return std::unexpected(AnalysisError::model_unavailable());
  // An effort is required exactly when the entry lists some: leaving it out fails there, and
  // giving one fails for an entry without levels.
  const bool effort_ok =
      selection.effort
          ? std::find(entry->efforts.begin(), entry->efforts.end(), *selection.effort) != entry->efforts.end()
          : entry->efforts.empty();
  if (!effort_ok) return std::unexpected(AnalysisError::model_unavailable());
  if (std::find(entry->supported_speeds.begin(), entry->supported_speeds.end(), selection.speed) ==
      entry->supported_speeds.end()) {
    return std::unexpected(AnalysisError::service_tier_unavailable());
  }
  return {};
}

}  // namespace pellix::inference::claude::models
