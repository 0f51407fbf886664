#pragma once

// Defaults that run on this machine. The design starts a new user on the device's own speech
// recognition in Japanese and on-device translation and summaries done automatically; where the
// device cannot do that (as the readiness check and the engine's targets say at run time), a new
// user starts on what can run: a language the recognizer has, a connected provider, or else no
// automatic AI work at all.

#include <optional>
#include <vector>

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

// The screen settings for a user who never chose any: `settings` with each automatic translation
// and summary whose selection cannot run moved to a connected provider, or turned off when none
// can do it. The selection of a kind turned off stays, so the settings show what would be used.
bridge::ScreenSettings runnable_screen_settings(
    bridge::ScreenSettings settings, const std::vector<records::ProviderSnapshot>& providers,
    const std::vector<records::InferenceTarget>& targets);

// The language to recognize: `language` while the device transcribes it or can set it up, else
// one it transcribes (English first), else `language` unchanged (nothing better exists).
bridge::RecognitionLanguage runnable_recognition_language(bridge::RecognitionLanguage language,
                                                          const AIReadiness& readiness);

// The analysis defaults a new user starts with: a recognition language the device can transcribe
// and, when the summary's selection cannot run and a provider is connected, that provider.
bridge::AnalysisSettings runnable_analysis_defaults(
    bridge::AnalysisSettings defaults, const AIReadiness& readiness,
    const std::vector<records::ProviderSnapshot>& providers,
    const std::vector<records::InferenceTarget>& targets);

}  // namespace pellix::app
