/*
 * Turns one check of the speech model into a list with one entry per kind, of which only
 * transcription depends on the model.
 */
#include "platform/speech/on_device_status.h"

#include <string>

namespace pellix::platform::speech {

std::vector<records::AICapability> on_device_capabilities(const SpeechModel& model) {
  using records::AIKind;
  using records::AvailabilityState;
  // Checked once, so state and reason agree: available carries no reason, needs_setup carries one.
  const bool speech = model.installed();
  return {
      {AIKind::transcription,
       speech ? AvailabilityState::available : AvailabilityState::needs_setup,
       speech ? std::nullopt : std::optional<std::string>(std::string(kSpeechAssetsReason))},
      {AIKind::summary, AvailabilityState::unsupported, std::string(kSummaryModelReason)},
      {AIKind::translation, AvailabilityState::unsupported, std::string(kTranslationPairReason)},
  };
}

}  // namespace pellix::platform::speech
