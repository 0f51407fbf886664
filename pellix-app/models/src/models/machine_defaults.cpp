/*
 * Works out which AI selections, screen settings and recognition language can serve as defaults,
 * given the providers, targets and readiness passed in. selection_runs is the shared test:
 * offered_selection keeps a selection that passes and otherwise tries connected_selection, and
 * automatic_work_switch builds its answer on it. offered_selection and the language choice hand
 * back their input when they find nothing better, so a returned value is not proof that it can
 * run.
 */
#include "models/machine_defaults.h"

#include <algorithm>

#include "models/inference_choices.h"
#include "models/provider_connections.h"
#include "models/screen_capture_model.h"

namespace pellix::app {

bool selection_runs(const bridge::InferenceSelection& selection,
                    const std::vector<records::ProviderSnapshot>& providers,
                    const std::vector<records::InferenceTarget>& targets, records::AIKind kind) {
  const auto selectable = selectable_targets(selection.provider, providers, targets, kind);
  std::optional<std::string> model = selection.model;
  // Only the on-device provider has a missing model filled in. For others, no model means that one
  // selectable target is enough.
  if (!model && selection.provider == kOnDeviceProvider) model = on_device_model(kind);
  if (!model) return !selectable.empty();
  return std::any_of(selectable.begin(), selectable.end(),
                     [&](const auto& target) { return target.model.id == *model; });
}

std::optional<bridge::InferenceSelection> connected_selection(
    const bridge::InferenceSelection& selection,
    const std::vector<records::ProviderSnapshot>& providers,
    const std::vector<records::InferenceTarget>& targets, records::AIKind kind) {
  for (const auto& provider : ordered_providers(providers)) {
    // On-device is skipped, so the result always names another provider: the first in
    // ordered_providers' order that has a default target.
    if (provider.id == kOnDeviceProvider) continue;
    if (auto target = default_target(provider.id, providers, targets, kind)) {
      return with_target(selection, *target);
    }
  }
  return std::nullopt;
}

bridge::InferenceSelection offered_selection(
    const bridge::InferenceSelection& selection,
    const std::vector<records::ProviderSnapshot>& providers,
    const std::vector<records::InferenceTarget>& targets, records::AIKind kind) {
  if (selection_runs(selection, providers, targets, kind)) return selection;
  return connected_selection(selection, providers, targets, kind).value_or(selection);
}

AutomaticWorkSwitch automatic_work_switch(bool on, const bridge::InferenceSelection& selection,
                                          const std::vector<records::ProviderSnapshot>& providers,
                                          const std::vector<records::InferenceTarget>& targets,
                                          records::AIKind kind) {
  if (selection_runs(selection, providers, targets, kind)) return {};
  // The text depends on the current state: a switch already on is told that the work cannot run,
  // one that is off that it needs a provider.
  if (on) return {true, text_ref("Settings", "settings.automaticCannotRun")};
  return {false, text_ref("Settings", "settings.automaticNeedsProvider")};
}

bridge::ScreenSettings unchosen_screen_settings() {
  bridge::ScreenSettings settings = bridge::default_screen_settings_record();
  settings.translate = false;
  settings.summarize = false;
  // The rule comes last so that it sees both flags already off.
  return apply_settings_rule(std::move(settings));
}

bridge::RecognitionLanguage runnable_recognition_language(bridge::RecognitionLanguage language,
                                                          const AIReadiness& readiness) {
  const auto usable = [&](bridge::RecognitionLanguage candidate) {
    return readiness.installed.contains(candidate) || readiness.can_install.contains(candidate);
  };
  if (usable(language)) return language;
  // Installed languages come before installable ones, and English before Japanese within each. If
  // Japanese is wanted but in neither set, and English is only installable, the result is English.
  for (const auto& offered : {readiness.installed, readiness.can_install}) {
    for (const auto candidate :
         {bridge::RecognitionLanguage::english, bridge::RecognitionLanguage::japanese}) {
      if (offered.contains(candidate)) return candidate;
    }
  }
  return language;
}

bridge::AnalysisSettings runnable_analysis_defaults(bridge::AnalysisSettings defaults,
                                                    const AIReadiness& readiness) {
  defaults.language = runnable_recognition_language(defaults.language, readiness);
  return defaults;
}

}  // namespace pellix::app
