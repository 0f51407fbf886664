#pragma once

// Defaults that run on this machine. The design starts a new user on the device's own speech
// recognition in Japanese and on-device translation and summaries done automatically. Here a new
// user starts on a language the recognizer has (as the readiness check says at run time), and
// with no automatic translation or summary of captures at all: that work starts only when the
// user turns it on. Connecting a provider never turns it on nor moves it there; a provider is
// offered, and preselected, only where the user asks for one piece of work.

#include <optional>
#include <vector>

#include "app/string_tables.h"
#include "bridge/analysis_records.h"
#include "bridge/screen_settings.h"
#include "models/ai_activity_model.h"
#include "records/ai_records.h"
#include "records/inference_records.h"

namespace pellix::app {

// Whether work of `kind` can run on the selection now: its model (the on-device one of the kind
// when none is named) is one of the provider's selectable targets, the device's own as the
// engine last reported them, a provider's only while it is connected.
bool selection_runs(const bridge::InferenceSelection& selection,
                    const std::vector<records::ProviderSnapshot>& providers,
                    const std::vector<records::InferenceTarget>& targets, records::AIKind kind);

// `selection` moved to the first connected provider (in the connections page's order) that has a
// default target for `kind`; none when no provider can do the work.
std::optional<bridge::InferenceSelection> connected_selection(
    const bridge::InferenceSelection& selection,
    const std::vector<records::ProviderSnapshot>& providers,
    const std::vector<records::InferenceTarget>& targets, records::AIKind kind);

// What a piece of work the user starts is offered on: `selection` while it can run, else the
// connected provider's selection above, else `selection` still (the work then says why not).
bridge::InferenceSelection offered_selection(
    const bridge::InferenceSelection& selection,
    const std::vector<records::ProviderSnapshot>& providers,
    const std::vector<records::InferenceTarget>& targets, records::AIKind kind);

// A switch that turns on automatic work of `kind` ("Summarize automatically", "Translate
// automatically") beside the picker of the provider that would do it. Work turned on for a
// provider that cannot run it is queued and never done, so the switch is turned on only while the
// chosen provider runs the work here; it can always be turned off. The note says why it cannot
// be turned on, or that work turned on earlier has no provider that does it.
struct AutomaticWorkSwitch {
  bool enabled = true;
  std::optional<TextRef> note;
  bool operator==(const AutomaticWorkSwitch&) const = default;
};
AutomaticWorkSwitch automatic_work_switch(bool on, const bridge::InferenceSelection& selection,
                                          const std::vector<records::ProviderSnapshot>& providers,
                                          const std::vector<records::InferenceTarget>& targets,
                                          records::AIKind kind);

// The screen settings for a user who never chose any: the design's, with the automatic
// translation and summary off. Their selections stay the design's, so the settings show what
// would be used once the user turns the work on.
bridge::ScreenSettings unchosen_screen_settings();

// The language to recognize: `language` while the device transcribes it or can set it up, else
// one it transcribes (English first), else `language` unchanged (nothing better exists).
bridge::RecognitionLanguage runnable_recognition_language(bridge::RecognitionLanguage language,
                                                          const AIReadiness& readiness);

// The analysis defaults a new user starts with: a recognition language the device can transcribe.
// The summary's selection is left alone: it is what a summary made after saving would use, and
// no provider is chosen for automatic work.
bridge::AnalysisSettings runnable_analysis_defaults(bridge::AnalysisSettings defaults,
                                                    const AIReadiness& readiness);

}  // namespace pellix::app
