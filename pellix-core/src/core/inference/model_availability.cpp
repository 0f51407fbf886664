/*
 * Works out the input budget of a selection and adjusts a resolved model's record to what its
 * provider reports. The budget is a pure lookup, while the other two functions change the caller's
 * record in place. They touch separate fields, state and reason in one and signatures in the
 * other, so their order does not matter.
 */
#include "core/inference/model_availability.h"

#include <string>

#include "core/providers/provider_snapshot_rules.h"

namespace pellix::inference {

std::uint64_t input_budget(const records::InferenceSelection& selection,
                           const TextGenerationCapabilities* generator) {
  if (selection.model) {
    if (const auto* row = models::model_spec_for_provider(selection.provider, *selection.model)) {
      return row->input_characters;
    }
  }
  if (generator != nullptr) return generator->input_budget;
  return kFallbackInputBudget;
}

void apply_provider_availability(records::ModelRuntimeInfo& model, std::string_view provider_state,
                                 bool listed) {
  // Checked before the listing, so even a listed model needs setup.
  if (provider_state != providers::kAvailableState) {
    model.state = records::AvailabilityState::needs_setup;
    model.reason = std::string(kProviderAuthenticationRequired);
    return;
  }
  // A missing declared catalogue keeps its more specific reason; any other reason is overwritten.
  if (listed || model.reason == kDeclaredCatalogueMissing) return;
  model.state = records::AvailabilityState::temporarily_unavailable;
  model.reason = std::string(kProviderModelUnavailable);
}

void add_aligned_translation(records::ModelRuntimeInfo& model,
                             const TextGenerationCapabilities& generator) {
  if (!generator.aligned_output) return;
  const records::CapabilitySignature aligned{records::AIKind::translation,
                                             records::ArtifactContract::ocr_document,
                                             records::ArtifactContract::aligned_translation};
  if (std::find(model.signatures.begin(), model.signatures.end(), aligned) ==
      model.signatures.end()) {
    model.signatures.push_back(aligned);
  }
}

}  // namespace pellix::inference
