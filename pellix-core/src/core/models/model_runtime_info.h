#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/known_model.h"
#include "records/model_records.h"

// Runtime descriptions of models, built from the built-in table or for models it does not know,
// and the capability rules the planner and the providers' catalogue code apply to them.
namespace pellix::models {

// The catalogue version every description built here carries.
inline constexpr std::uint32_t kCatalogVersion = 7;
inline constexpr std::string_view kUnclassifiedGroup = "unclassified";

// The description of `model_id` from its row, or of a text model the table does not know. The
// id is kept as the caller has it (an alias stays an alias).
records::ModelRuntimeInfo runtime_info(std::string_view model_id, const BuiltinModel* row);

// The description of a model known by its id alone: the on-device row, else the Codex row
// (alias included), else the Claude Code row (long-context suffix included), else none.
records::ModelRuntimeInfo declared_runtime_info(std::string_view model_id);

// True when the model takes the input's modality (image, audio, or text for every other
// contract) and declares exactly this operation.
bool supports(const records::ModelRuntimeInfo& model, records::AIKind operation,
              records::ArtifactContract input, records::ArtifactContract output);

// Input capabilities from the modality names a provider advertises ("text", "image", "audio",
// "video"): each one listed becomes supported, every other unsupported. Without a list, image,
// audio and video become unsupported and text is left alone.
void apply_advertised_modalities(records::ModelCapabilities& capabilities,
                                 const std::optional<std::vector<std::string>>& modalities);

// Like apply_advertised_modalities, but a listed modality keeps the level it had.
void restrict_modalities(records::ModelCapabilities& capabilities,
                         const std::optional<std::vector<std::string>>& modalities);

// A model that translates or summarises recognised documents also does so for text documents:
// appends (operation, text_document, output) for each such signature it lacks.
void add_document_signatures(records::ModelRuntimeInfo& model);

}  // namespace pellix::models
