/*
 * Turns a selection into an executor in a fixed order: normalise for the kind of work, validate,
 * require a model, describe it, then settle binding and agent by provider. The first failing step
 * returns its error.
 */
#include "core/models/executor_binding.h"

#include <string>

#include "core/inference/inference_selection.h"
#include "core/models/known_model.h"
#include "core/models/model_runtime_info.h"
#include "core/providers/provider_ids.h"

namespace pellix::models {

std::expected<records::ExecutorSpec, core::AnalysisError> declared_executor(
    const records::InferenceSelection& selection, records::AIKind kind) {
  records::InferenceSelection normalised = inference::for_operation(selection, kind);
  if (auto valid = inference::validate(normalised); !valid) {
    return std::unexpected(valid.error());
  }
  if (!normalised.model) {
    return std::unexpected(core::AnalysisError::unavailable(std::string(kModelNotSelected)));
  }
  const std::string& model_id = *normalised.model;
  // An id that the provider has no row for yields a null row, and runtime_info then describes a
  // generic text model.
  records::ModelRuntimeInfo model =
      runtime_info(model_id, model_spec_for_provider(normalised.provider, model_id));
  std::optional<std::string> agent;
  // Looks the id up among the on-device rows whatever provider was selected, which is how a
  // mismatch is noticed.
  if (KnownModel::parse(kAppleProvider, model_id)) {
    // On-device models run only on the device; the row's own binding stays.
    if (normalised.provider != kAppleProvider) {
      return std::unexpected(core::AnalysisError::unavailable(std::string(kModelBindingMismatch)));
    }
  } else if (normalised.provider == providers::kCodexProvider) {
    // Needed for Codex ids without a row, which would otherwise stay unclassified with the
    // registered_text binding.
    model.binding = records::RuntimeBindingId::codex;
    model.group = "gpt";
    agent = std::string(providers::kCodexProvider);
  } else if (normalised.provider == providers::kClaudeCodeProvider) {
    model.binding = records::RuntimeBindingId::registered_text;
    agent = std::string(providers::kClaudeCodeProvider);
  } else {
    model.binding = records::RuntimeBindingId::registered_text;
  }
  // model_id refers into normalised, so it must not be used after this move.
  return records::ExecutorSpec{std::move(normalised), std::move(model), std::move(agent)};
}

}  // namespace pellix::models
