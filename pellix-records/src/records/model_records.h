#pragma once

// The models the engine can run: one catalogue entry with its capabilities and the operations it
// performs, and the built-in catalogues of the two HTTP model services.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/analysis_enums.h"
#include "records/codec.h"
#include "records/planning_enums.h"

namespace pellix::records {

// One operation of a model: the kind of AI work, the artifact it takes and the one it makes.
struct CapabilitySignature {
  AIKind operation{};
  ArtifactContract input{};
  ArtifactContract output{};
  bool operator==(const CapabilitySignature&) const = default;
};
PELLIX_RECORD(CapabilitySignature,
              field("operation", &CapabilitySignature::operation),
              field("input", &CapabilitySignature::input),
              field("output", &CapabilitySignature::output))

struct ModelCapabilities {
  Support text_input{};
  Support image_input{};
  Support audio_input{};
  Support video_input{};
  Support structured_generation{};
  Support streaming_text{};
  Support reasoning_control{};
  bool operator==(const ModelCapabilities&) const = default;
};
PELLIX_RECORD(ModelCapabilities,
              field("text_input", &ModelCapabilities::text_input),
              field("image_input", &ModelCapabilities::image_input),
              field("audio_input", &ModelCapabilities::audio_input),
              field("video_input", &ModelCapabilities::video_input),
              field("structured_generation", &ModelCapabilities::structured_generation),
              field("streaming_text", &ModelCapabilities::streaming_text),
              field("reasoning_control", &ModelCapabilities::reasoning_control))

// The speeds of a model whose entry predates speeds: only the standard one.
inline std::vector<InferenceSpeed> default_supported_speeds() {
  return {InferenceSpeed::standard};
}

// One model of the catalogue. Stored plans carry the entry of every chosen model, so entries
// written before "catalogue" and "supported_speeds" existed still have to read.
struct ModelRuntimeInfo {
  std::string id;
  std::string group;
  std::string name;
  ModelIdentity identity{};
  RuntimeBindingId binding{};
  ModelCapabilities capabilities;
  std::vector<CapabilitySignature> signatures;
  AvailabilityState state{};
  std::optional<std::string> reason;
  std::vector<RecognitionLanguage> languages;
  std::optional<std::string> runtime_version;
  // Spelt "catalog_version", unlike its neighbour "catalogue"; both spellings are the format.
  std::uint32_t catalog_version = 0;
  CataloguePolicy catalogue = CataloguePolicy::declared;
  std::vector<InferenceSpeed> supported_speeds = default_supported_speeds();
  bool operator==(const ModelRuntimeInfo&) const = default;
};
PELLIX_RECORD(ModelRuntimeInfo,
              field("id", &ModelRuntimeInfo::id),
              field("group", &ModelRuntimeInfo::group),
              field("name", &ModelRuntimeInfo::name),
              field("identity", &ModelRuntimeInfo::identity),
              field("binding", &ModelRuntimeInfo::binding),
              field("capabilities", &ModelRuntimeInfo::capabilities),
              field("signatures", &ModelRuntimeInfo::signatures),
              field("state", &ModelRuntimeInfo::state),
              field("reason", &ModelRuntimeInfo::reason),
              field("languages", &ModelRuntimeInfo::languages),
              field("runtime_version", &ModelRuntimeInfo::runtime_version),
              field("catalog_version", &ModelRuntimeInfo::catalog_version),
              field("catalogue", &ModelRuntimeInfo::catalogue)
                  .with_default(+[] { return CataloguePolicy::declared; }),
              field("supported_speeds", &ModelRuntimeInfo::supported_speeds)
                  .with_default(&default_supported_speeds))

// A model of the OpenCode Go catalogue. Only ids the program knows are accepted, so a catalogue
// can never route work to a model nobody has checked.
struct GoCatalogueModel {
  GoModel id{};
  std::string name;
  std::optional<Protocol> protocol;
  bool image = false;
  bool structured = false;
  std::vector<std::string> efforts;
  std::optional<std::string> default_effort;
  std::uint32_t max_output_tokens = 0;
  std::uint64_t max_image_base64_bytes = 0;
  std::uint32_t max_image_dimension = 0;
  bool operator==(const GoCatalogueModel&) const = default;
};
PELLIX_RECORD_NAMED(GoCatalogueModel, "Model",
                    field("id", &GoCatalogueModel::id),
                    field("name", &GoCatalogueModel::name),
                    field("protocol", &GoCatalogueModel::protocol),
                    field("image", &GoCatalogueModel::image),
                    field("structured", &GoCatalogueModel::structured),
                    field("efforts", &GoCatalogueModel::efforts),
                    field("default_effort", &GoCatalogueModel::default_effort).may_omit(),
                    field("max_output_tokens", &GoCatalogueModel::max_output_tokens),
                    field<Usize>("max_image_base64_bytes",
                                 &GoCatalogueModel::max_image_base64_bytes),
                    field("max_image_dimension", &GoCatalogueModel::max_image_dimension))

struct GoCatalogue {
  std::vector<GoCatalogueModel> models;
  bool operator==(const GoCatalogue&) const = default;
};
PELLIX_RECORD_NAMED(GoCatalogue, "Catalogue", field("models", &GoCatalogue::models))

// A model of the Command Code catalogue: the OpenCode Go keys plus two request switches, which
// come right after "name".
struct CommandCodeCatalogueModel {
  CommandCodeModel id{};
  std::string name;
  // Send the output limit as "max_completion_tokens" instead of "max_tokens".
  bool completion_token_limit = false;
  // Ask for automatic tool choice where a request would require a tool.
  bool automatic_tool_choice = false;
  std::optional<Protocol> protocol;
  bool image = false;
  bool structured = false;
  std::vector<std::string> efforts;
  std::optional<std::string> default_effort;
  std::uint32_t max_output_tokens = 0;
  std::uint64_t max_image_base64_bytes = 0;
  std::uint32_t max_image_dimension = 0;
  bool operator==(const CommandCodeCatalogueModel&) const = default;
};
PELLIX_RECORD_NAMED(CommandCodeCatalogueModel, "Model",
                    field("id", &CommandCodeCatalogueModel::id),
                    field("name", &CommandCodeCatalogueModel::name),
                    field("completion_token_limit",
                          &CommandCodeCatalogueModel::completion_token_limit),
                    field("automatic_tool_choice",
                          &CommandCodeCatalogueModel::automatic_tool_choice)
                        .or_default(),
                    field("protocol", &CommandCodeCatalogueModel::protocol),
                    field("image", &CommandCodeCatalogueModel::image),
                    field("structured", &CommandCodeCatalogueModel::structured),
                    field("efforts", &CommandCodeCatalogueModel::efforts),
                    field("default_effort", &CommandCodeCatalogueModel::default_effort)
                        .may_omit(),
                    field("max_output_tokens", &CommandCodeCatalogueModel::max_output_tokens),
                    field<Usize>("max_image_base64_bytes",
                                 &CommandCodeCatalogueModel::max_image_base64_bytes),
                    field("max_image_dimension",
                          &CommandCodeCatalogueModel::max_image_dimension))

struct CommandCodeCatalogue {
  std::vector<CommandCodeCatalogueModel> models;
  bool operator==(const CommandCodeCatalogue&) const = default;
};
PELLIX_RECORD_NAMED(CommandCodeCatalogue, "Catalogue",
                    field("models", &CommandCodeCatalogue::models))

}  // namespace pellix::records
