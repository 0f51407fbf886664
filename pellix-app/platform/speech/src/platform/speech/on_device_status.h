#pragma once

// What the on-device services of this platform can do, as the UI layer reports it to the engine
// and shows it: English speech recognition when its model is installed; no on-device language
// model for summaries and no on-device translator exist here, so those kinds are unsupported and
// the engine routes that work to the configured providers.

#include <string_view>
#include <vector>

#include "platform/speech/sphinx_recognizer.h"
#include "records/ai_records.h"

namespace pellix::platform::speech {

inline constexpr std::string_view kSpeechAssetsReason = "speech_assets";
inline constexpr std::string_view kSummaryModelReason = "on_device_model_unavailable";
inline constexpr std::string_view kTranslationPairReason = "language_pair";

std::vector<records::AICapability> on_device_capabilities(
    const SpeechModel& model = SpeechModel::english());

}  // namespace pellix::platform::speech
