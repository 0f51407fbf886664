#pragma once

// The device's own AI services as this machine has them, with the English speech model
// installed, whatever the machine running the tests has.

#include <optional>
#include <string>
#include <vector>

#include "models/ai_activity_model.h"

namespace pellix::app::testing {

inline OnDeviceServices english_speech_only() {
  OnDeviceServices s;
  s.transcriber_available = [] { return true; };
  s.supported_locale = [](const std::string& locale) -> std::optional<std::string> {
    if (locale == "en-US") return locale;
    return std::nullopt;
  };
  s.installed_locales = [] { return std::vector<std::string>{"en-US"}; };
  s.summary_model = [] { return SummaryModelState::device_not_eligible; };
  s.translation_capability = [] {
    return records::AICapability{records::AIKind::translation,
                                 records::AvailabilityState::unsupported, "language_pair"};
  };
  return s;
}

}  // namespace pellix::app::testing
