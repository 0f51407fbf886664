#pragma once

// What the inference picker offers for one kind of AI work, worked out from the provider list and
// the inference targets alone: the providers and models that can be chosen (the on-device
// provider always), what a choice writes into the selection, the effort and speed choices, and
// the captions that say why something cannot be chosen. Also the sentences that turn a
// provider's error code, or a model's reason, into the user's language.

#include <QString>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/string_tables.h"
#include "bridge/analysis_records.h"
#include "records/ai_records.h"
#include "records/inference_records.h"

namespace pellix::app {

inline constexpr char kOnDeviceProvider[] = "apple";

// The on-device provider's model for `kind`, and its whole selection (no effort, standard speed).
std::string on_device_model(records::AIKind kind);
bridge::InferenceSelection on_device_selection(records::AIKind kind);

// The provider's targets whose model does `kind`, available or not, in the engine's order.
std::vector<records::InferenceTarget> provider_targets(
    const std::string& provider, const std::vector<records::InferenceTarget>& targets,
    records::AIKind kind);
// Of those, the available ones, and only for the on-device provider or a connected one.
std::vector<records::InferenceTarget> selectable_targets(
    const std::string& provider, const std::vector<records::ProviderSnapshot>& providers,
    const std::vector<records::InferenceTarget>& targets, records::AIKind kind);
// The selectable target marked default, else the first selectable one.
std::optional<records::InferenceTarget> default_target(
    const std::string& provider, const std::vector<records::ProviderSnapshot>& providers,
    const std::vector<records::InferenceTarget>& targets, records::AIKind kind);

// The selection with `target` applied: its provider, model and default effort (the first effort
// it lists where the default is not among them); fast survives only when the model has it.
bridge::InferenceSelection with_target(bridge::InferenceSelection selection,
                                       const records::InferenceTarget& target);
// What choosing a provider or a model writes; none when the choice cannot be satisfied (nothing
// is written then).
std::optional<bridge::InferenceSelection> choose_provider(
    const bridge::InferenceSelection& selection, const std::string& provider,
    const std::vector<records::ProviderSnapshot>& providers,
    const std::vector<records::InferenceTarget>& targets, records::AIKind kind);
std::optional<bridge::InferenceSelection> choose_model(
    const bridge::InferenceSelection& selection, const std::string& model,
    const std::vector<records::ProviderSnapshot>& providers,
    const std::vector<records::InferenceTarget>& targets, records::AIKind kind);

// One entry of a picker: a table text or a name shown as the engine gave it.
struct InferenceChoice {
  std::string value;
  std::optional<TextRef> text;
  QString verbatim;
  bool enabled = true;
  bool operator==(const InferenceChoice&) const = default;
};

// Everything the picker shows for a selection.
struct InferencePickerContent {
  std::vector<InferenceChoice> providers;
  // Why a listed provider cannot be chosen, by its id, shown beside it.
  std::map<std::string, TextRef> provider_reasons;
  std::string provider;
  std::vector<InferenceChoice> models;
  // Empty when no model is chosen.
  std::string model;
  // The effort and speed group with the remote caption (not for the on-device provider).
  bool advanced = false;
  TextRef remote_caption;
  std::optional<TextRef> status_caption;
  bool models_unavailable = false;
  // The effort picker, when the chosen model takes efforts.
  std::vector<InferenceChoice> efforts;
  std::string effort;
  // The speed picker, when the model has fast or fast is stored.
  bool speed_shown = false;
  bool fast_enabled = false;
  std::optional<TextRef> fast_reason;
};

InferencePickerContent inference_picker_content(
    const bridge::InferenceSelection& selection,
    const std::vector<records::ProviderSnapshot>& providers,
    const std::vector<records::InferenceTarget>& targets, records::AIKind kind);

// The label of an effort level; none for a level the table does not know (shown as it stands).
std::optional<TextRef> effort_title(const std::string& effort);

// The sentence for a provider's error text: the first rule whose code the text contains wins;
// a text with no provider code comes back as it stands.
QString provider_issue_message(const std::string& code, DisplayLanguage language);
// Why a model cannot be used.
TextRef availability_message(const records::ModelRuntimeInfo& model);

}  // namespace pellix::app
