#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/agent_launch.h"
#include "core/errors/analysis_error.h"
#include "inference/inference_model.h"
#include "records/inference_records.h"

// Claude Code's models: the engine offers only the seven built-in Claude models, pins the agent's
// "sonnet", "opus" and "fable" aliases of every child to built-in models, and keeps of the
// agent's own list only what maps to them.
namespace pellix::inference::claude::models {

// Built-in Claude models are the rows 0 to 6 of the core model table.
inline constexpr std::size_t kBuiltInCount = 7;
inline constexpr std::size_t kHaikuIndex = 6;
inline constexpr std::size_t kMaxListedModels = 500;

// What the three aliases of one child stand for: built-in indices.
struct ModelPins {
  std::size_t sonnet = 0;
  std::size_t opus = 1;
  std::size_t fable = 2;

  // The pins of a generation: each alias points at its family's newest model, except that the
  // selected model's own family points at the selected model (an older one included).
  static std::expected<ModelPins, core::AnalysisError> for_selection(
      const records::InferenceSelection& selection);
  // The model ids the child gets through its environment.
  DefaultModels defaults() const;
  bool operator==(const ModelPins&) const = default;
};

// The two pin sets a model refresh lists under, in order.
inline constexpr std::array<ModelPins, 2> kRefreshPins = {ModelPins{0, 1, 2}, ModelPins{3, 4, 5}};

// The model list of an initialize answer under the given pins.
std::expected<std::vector<InferenceModel>, core::AnalysisError> discover_models(
    const nlohmann::json& answer, const ModelPins& pins);

// Appends the models of `more` whose ids `merged` does not hold yet (the first one wins).
void merge_models(std::vector<InferenceModel>& merged, const std::vector<InferenceModel>& more);

// A generation's selection against the list its child reported.
std::expected<void, core::AnalysisError> validate_selection(
    const records::InferenceSelection& selection, const std::vector<InferenceModel>& models);

}  // namespace pellix::inference::claude::models
