#pragma once

#include <expected>
#include <string_view>

#include "core/errors/analysis_error.h"
#include "records/analysis_enums.h"
#include "records/inference_records.h"
#include "records/plan_records.h"

namespace pellix::models {

inline constexpr std::string_view kModelNotSelected = "model_not_selected";
inline constexpr std::string_view kModelBindingMismatch = "model_binding_mismatch";

// Binds a selection to the executor of a kind of work: the normalised selection, the model's
// description from the built-in table and the command-line agent that runs it. Fails with the
// selection's validation error, "model_not_selected", or "model_binding_mismatch" when an
// on-device model is asked of another provider.
std::expected<records::ExecutorSpec, core::AnalysisError> declared_executor(
    const records::InferenceSelection& selection, records::AIKind kind);

}  // namespace pellix::models
