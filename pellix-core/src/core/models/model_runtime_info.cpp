/*
 * Builds the runtime description of a model from its table row, or from text-model defaults when
 * there is none, and answers whether a description supports an operation. Stored capabilities are
 * first resolved against the group's values, then copied with the signatures into a record that
 * owns its data. The remaining functions adjust such a record afterwards, from a list of
 * modalities or by adding document signatures.
 */
#include "core/models/model_runtime_info.h"

#include <algorithm>
#include <array>

#include "core/inference/inference_selection.h"
#include "core/providers/provider_ids.h"

namespace pellix::models {
namespace {

using records::ArtifactContract;
using records::Support;

// Fills the record by position, so its field order must match the capability order used in the
// table.
records::ModelCapabilities capabilities_of(const std::array<Support, kCapabilityCount>& c) {
  return {c[0], c[1], c[2], c[3], c[4], c[5], c[6]};
}

// Settles each stored override into a plain support level. For a claude row with kAgent, text is
// group_default and becomes supported through the group, while audio stays unsupported as stated.
std::array<Support, kCapabilityCount> resolve(const BuiltinModel& row) {
  const auto defaults = group_capabilities(row.group);
  std::array<Support, kCapabilityCount> out{};
  for (std::size_t i = 0; i < kCapabilityCount; ++i) {
    switch (row.capabilities[i]) {
      case CapabilityOverride::supported:
        out[i] = Support::supported;
        break;
      case CapabilityOverride::unsupported:
        out[i] = Support::unsupported;
        break;
      case CapabilityOverride::unknown:
        out[i] = Support::unknown;
        break;
      case CapabilityOverride::group_default:
        out[i] = defaults[i];
        break;
    }
  }
  return out;
}

std::vector<records::CapabilitySignature> signatures_of(std::span<const BuiltinSignature> list) {
  std::vector<records::CapabilitySignature> out;
  out.reserve(list.size());
  for (const auto& s : list) out.push_back({s.operation, s.input, s.output});
  return out;
}

// The pointers refer into c and are usable only while it lives. Their order must match
// kModalityNames, because update_modalities pairs the two by index.
std::array<Support*, 4> input_capabilities(records::ModelCapabilities& c) {
  return {&c.text_input, &c.image_input, &c.audio_input, &c.video_input};
}

constexpr std::array<std::string_view, 4> kModalityNames = {"text", "image", "audio", "video"};

bool listed(const std::vector<std::string>& modalities, std::string_view name) {
  return std::find(modalities.begin(), modalities.end(), name) != modalities.end();
}

// Shared walk over the four input fields; on_listed decides what happens to a listed one, and the
// others become unsupported. No list and an empty list differ: without a list text keeps its
// level, with an empty one all four are unsupported.
template <class Listed>
void update_modalities(records::ModelCapabilities& capabilities,
                       const std::optional<std::vector<std::string>>& modalities,
                       Listed on_listed) {
  const auto fields = input_capabilities(capabilities);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!modalities) {
      // Without a list only text keeps its level: a model is at least a text model.
      if (i != 0) *fields[i] = Support::unsupported;
    } else if (listed(*modalities, kModalityNames[i])) {
      on_listed(*fields[i]);
    } else {
      *fields[i] = Support::unsupported;
    }
  }
}

}  // namespace

// The id is kept as the caller wrote it, even when row was found through an alias: "gpt-5.6" keeps
// that id but takes the name "GPT-5.6 Sol".
records::ModelRuntimeInfo runtime_info(std::string_view model_id, const BuiltinModel* row) {
  records::ModelRuntimeInfo info;
  info.id = std::string(model_id);
  if (row != nullptr) {
    info.group = std::string(row->group);
    info.name = std::string(row->name);
    info.identity = row->identity;
    info.binding = row->binding;
    info.capabilities = capabilities_of(resolve(*row));
    info.signatures = signatures_of(row->signatures);
  } else {
    // Without a row the id doubles as the name, and the group's values give supported text with
    // the rest unknown.
    info.group = std::string(kUnclassifiedGroup);
    info.name = std::string(model_id);
    info.identity = records::ModelIdentity::named;
    info.binding = records::RuntimeBindingId::registered_text;
    info.capabilities = capabilities_of(group_capabilities(kUnclassifiedGroup));
    info.signatures = signatures_of(text_model_signatures());
  }
  info.state = records::AvailabilityState::available;
  info.reason.reset();
  info.languages = {records::RecognitionLanguage::Japanese, records::RecognitionLanguage::English};
  info.runtime_version.reset();
  info.catalog_version = kCatalogVersion;
  info.catalogue = records::CataloguePolicy::declared;
  info.supported_speeds = inference::standard_inference_speeds();
  return info;
}

// Tries the providers in turn, since no provider is given. An id that none of them lists still
// gets a description, the one for a null row.
records::ModelRuntimeInfo declared_runtime_info(std::string_view model_id) {
  const BuiltinModel* row = model_spec_for_provider(kAppleProvider, model_id);
  if (row == nullptr) row = model_spec_for_provider(providers::kCodexProvider, model_id);
  if (row == nullptr) row = model_spec_for_provider(providers::kClaudeCodeProvider, model_id);
  return runtime_info(model_id, row);
}

bool supports(const records::ModelRuntimeInfo& model, records::AIKind operation,
              records::ArtifactContract input, records::ArtifactContract output) {
  // Inputs other than image and audio, such as ocr_document or transcript, count as text.
  Support modality = model.capabilities.text_input;
  if (input == ArtifactContract::image) modality = model.capabilities.image_input;
  if (input == ArtifactContract::audio) modality = model.capabilities.audio_input;
  // Unknown is refused just like unsupported.
  if (modality != Support::supported) return false;
  // The exact triple must also be listed; a supported modality alone is not enough.
  const records::CapabilitySignature wanted{operation, input, output};
  return std::find(model.signatures.begin(), model.signatures.end(), wanted) !=
         model.signatures.end();
}

// A listed modality is raised to supported whatever it was before, so a list of text and image
// turns an unknown image level into supported.
void apply_advertised_modalities(records::ModelCapabilities& capabilities,
                                 const std::optional<std::vector<std::string>>& modalities) {
  update_modalities(capabilities, modalities, [](Support& s) { s = Support::supported; });
}

// Never raises a level: a listed modality keeps what it had, so unknown stays unknown even when
// listed.
void restrict_modalities(records::ModelCapabilities& capabilities,
                         const std::optional<std::vector<std::string>>& modalities) {
  update_modalities(capabilities, modalities, [](Support&) {});
}

// Lets a model that works on an ocr_document take a text_document for the same operation and
// output. A kFull model gains two signatures, plain translation and summary; aligned translation
// is not carried over.
void add_document_signatures(records::ModelRuntimeInfo& model) {
  // Only the signatures present before the call are extended; appended ones are text_document
  // signatures and would not match anyway.
  const std::size_t count = model.signatures.size();
  for (std::size_t i = 0; i < count; ++i) {
    // Taken by value because push_back below may reallocate the vector and would leave a reference
    // dangling.
    const auto s = model.signatures[i];
    if (s.input != ArtifactContract::ocr_document) continue;
    if (s.output != ArtifactContract::plain_translation && s.output != ArtifactContract::summary) {
      continue;
    }
    const records::CapabilitySignature text{s.operation, ArtifactContract::text_document, s.output};
    // Skipping signatures already present makes a second call change nothing.
    if (std::find(model.signatures.begin(), model.signatures.end(), text) ==
        model.signatures.end()) {
      model.signatures.push_back(text);
    }
  }
}

}  // namespace pellix::models
