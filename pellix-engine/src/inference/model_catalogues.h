#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "core/errors/analysis_error.h"
#include "core/inference/text_generator.h"
#include "inference/inference_model.h"
#include "inference/request_model.h"
#include "records/inference_records.h"
#include "records/model_records.h"

// The built-in model catalogues of the two HTTP model services: the only source of which models
// exist, which wire protocol each speaks and what it accepts. Each document is compiled in and
// parsed once, on first use, from any thread.
//
// The two namespaces offer the same lookups; they differ only in the values of their service.

namespace pellix::inference::opencode_go {

inline constexpr std::string_view kRuntimeVersion = "opencode-go-api-v1";

// The parsed catalogue, in document order.
const records::GoCatalogue& catalogue();
// The enumeration value of a listed id (case-sensitive), or none.
std::optional<records::GoModel> model_from_id(std::string_view id);
// The entry of a listed id, or nullptr.
const records::GoCatalogueModel* catalogue_entry(std::string_view id);
// The entry a selection may use for a request: checks the selection, the provider, the speed,
// the protocol and the effort, in that order.
std::expected<const records::GoCatalogueModel*, core::AnalysisError> resolve_model(
    const records::InferenceSelection& selection);
// The model-list entry of an id; an unlisted id is listed under its own name.
InferenceModel inference_model(std::string_view id);
// The runtime description of an id; an unusable one is marked unsupported.
records::ModelRuntimeInfo model_runtime_info(std::string_view id);
std::optional<ModelImageLimits> image_limits(std::string_view id);
// Every catalogue model's list entry, in catalogue order.
std::vector<InferenceModel> models();
// The facts of an entry that request building reads.
RequestModel request_model(const records::GoCatalogueModel& entry);

}  // namespace pellix::inference::opencode_go

namespace pellix::inference::command_code {

inline constexpr std::string_view kRuntimeVersion = "command-code-api-v1";

const records::CommandCodeCatalogue& catalogue();
std::optional<records::CommandCodeModel> model_from_id(std::string_view id);
const records::CommandCodeCatalogueModel* catalogue_entry(std::string_view id);
std::expected<const records::CommandCodeCatalogueModel*, core::AnalysisError> resolve_model(
    const records::InferenceSelection& selection);
InferenceModel inference_model(std::string_view id);
records::ModelRuntimeInfo model_runtime_info(std::string_view id);
std::optional<ModelImageLimits> image_limits(std::string_view id);
std::vector<InferenceModel> models();
RequestModel request_model(const records::CommandCodeCatalogueModel& entry);

}  // namespace pellix::inference::command_code
