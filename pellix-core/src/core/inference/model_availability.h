#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/inference/text_generator.h"
#include "core/models/known_model.h"
#include "records/inference_records.h"
#include "records/model_records.h"

// The rules that decide which input budget a selection gets and whether a resolved model is
// available from its provider.
namespace pellix::inference {

inline constexpr std::uint64_t kFallbackInputBudget = 24000;
inline constexpr std::string_view kProviderModelUnavailable = "provider_model_unavailable";
inline constexpr std::string_view kProviderAuthenticationRequired =
    "provider_authentication_required";
inline constexpr std::string_view kDeclaredCatalogueMissing = "declared_catalogue_missing";

// The input budget in characters of a selection: its built-in row's, else that of the generator
// registered under its provider (nullptr when none is), else 24000.
std::uint64_t input_budget(const records::InferenceSelection& selection,
                           const TextGenerationCapabilities* generator);

// Whether a provider's current model list carries the selection's model, byte for byte. A
// selection without a model is never listed. `Model` is any model record with an `id`.
template <class Model>
bool model_listed(std::span<const Model> models, const records::InferenceSelection& selection) {
  if (!selection.model) return false;
  return std::any_of(models.begin(), models.end(),
                     [&](const Model& m) { return m.id == *selection.model; });
}

// Target resolution is more forgiving than the generation check: two ids also match when they
// lead to the same built-in row of the provider (an alias and its model).
template <class Model>
bool target_model_listed(std::span<const Model> models, std::string_view provider,
                         std::string_view model_id) {
  const auto row = models::KnownModel::parse(provider, model_id);
  return std::any_of(models.begin(), models.end(), [&](const Model& m) {
    if (m.id == model_id) return true;
    return row && models::KnownModel::parse(provider, m.id) == row;
  });
}

// Sets the state and reason of a resolved target's model from its provider's snapshot state
// word and whether the provider lists the model.
void apply_provider_availability(records::ModelRuntimeInfo& model, std::string_view provider_state,
                                 bool listed);

// A generator that can align translations makes its model support aligned translations of
// recognised documents: the signature is appended once.
void add_aligned_translation(records::ModelRuntimeInfo& model,
                             const TextGenerationCapabilities& generator);

}  // namespace pellix::inference
