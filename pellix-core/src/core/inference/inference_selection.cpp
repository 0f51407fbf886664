/*
 * Applies the shared rules for choosing a provider, model, effort and speed. validate() only
 * judges a selection, while for_operation() returns a normalised copy and checks nothing, so a
 * caller that needs both has to call both. The on-device defaults and the normalisation take their
 * model ids from one switch over the kind of work, which keeps them in agreement. Nothing here
 * holds state.
 */
#include "core/inference/inference_selection.h"

#include <string>

#include "core/models/known_model.h"
#include "core/providers/provider_ids.h"
#include "records/model_records.h"

namespace pellix::inference {
namespace {

// The limits count bytes of the string, not characters, and are inclusive: a three-character
// Japanese name in UTF-8 uses 9 of the 200 model bytes.
constexpr std::size_t kMaxProviderBytes = 80;
constexpr std::size_t kMaxModelBytes = 200;
constexpr std::size_t kMaxEffortBytes = 80;

// Upper case is refused, so "Codex" is malformed rather than another spelling of "codex".
bool is_provider_id_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// Accepts a model of any kind of work, because a selection does not say which kind it will serve.
bool is_on_device_model(std::string_view model) {
  return models::KnownModel::parse(models::kAppleProvider, model).has_value();
}

bool length_within(std::string_view value, std::size_t max) {
  return !value.empty() && value.size() <= max;
}

}  // namespace

std::string_view on_device_model_id(records::AIKind kind) {
  switch (kind) {
    case records::AIKind::transcription:
      return kAppleTranscriptionModel;
    case records::AIKind::recognition:
      return kAppleRecognitionModel;
    case records::AIKind::translation:
      return kAppleTranslationModel;
    case records::AIKind::summary:
      return kAppleSummaryModel;
  }
  // Reached only for a value outside the enumerators; without it the function would end without a
  // result.
  return kAppleSummaryModel;
}

records::InferenceSelection default_for(records::AIKind kind) {
  return records::InferenceSelection{std::string(models::kAppleProvider),
                                     std::string(on_device_model_id(kind)), std::nullopt,
                                     records::InferenceSpeed::standard};
}

bool is_apple(const records::InferenceSelection& selection) {
  return selection.provider == models::kAppleProvider;
}

bool same_content_configuration(const records::InferenceSelection& a,
                                const records::InferenceSelection& b) {
  // A missing model or effort equals only another missing one, so "no effort" differs from "low".
  return a.provider == b.provider && a.model == b.model && a.effort == b.effort;
}

std::expected<void, core::AnalysisError> validate(const records::InferenceSelection& selection) {
  const auto invalid = [] {
    return std::unexpected(
        core::AnalysisError::unavailable(std::string(kInvalidInferenceSelection)));
  };
  // The on-device services have no fast tier; this is told apart from a malformed selection.
  if (selection.speed == records::InferenceSpeed::fast && is_apple(selection)) {
    return std::unexpected(core::AnalysisError::service_tier_unavailable());
  }
  // The character loop below would pass an empty id, since it has nothing to refuse.
  if (selection.provider.empty()) return invalid();
  // On-device selections are settled here and skip the length rules: no effort is allowed, and the
  // model may be missing because for_operation() fills it in.
  if (is_apple(selection)) {
    if (selection.effort) return invalid();
    if (selection.model && !is_on_device_model(*selection.model)) return invalid();
    return {};
  }
  if (selection.provider.size() > kMaxProviderBytes) return invalid();
  for (const char c : selection.provider) {
    if (!is_provider_id_character(c)) return invalid();
  }
  // Any other provider has no default model to fall back on, so one has to be named.
  if (!selection.model || !length_within(*selection.model, kMaxModelBytes)) return invalid();
  if (selection.effort && !length_within(*selection.effort, kMaxEffortBytes)) return invalid();
  return {};
}

records::InferenceSelection for_operation(const records::InferenceSelection& selection,
                                          records::AIKind kind) {
  records::InferenceSelection normalised = selection;
  if (is_apple(normalised) && !normalised.model) {
    normalised.model = std::string(on_device_model_id(kind));
  }
  // An id without a built-in row stays as it is, so models unknown to the table still reach the
  // provider.
  if (normalised.provider == providers::kCodexProvider && normalised.model) {
    if (const auto row = models::KnownModel::parse(providers::kCodexProvider, *normalised.model)) {
      normalised.model = std::string(models::KnownModel::id(*row));
    }
  }
  return normalised;
}

std::vector<records::InferenceSpeed> standard_inference_speeds() {
  return records::default_supported_speeds();
}

}  // namespace pellix::inference
