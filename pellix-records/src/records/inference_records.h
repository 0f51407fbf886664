#pragma once

// The provider and model chosen for an AI task, what one generation consumed, and the provider
// state the UI layer shows (written only: the engine never stores it).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/codec.h"
#include "records/planning_enums.h"

namespace pellix::records {

struct InferenceSelection {
  std::string provider;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  InferenceSpeed speed = InferenceSpeed::standard;
  bool operator==(const InferenceSelection&) const = default;
};
// Bodies written before speeds existed have no "speed"; they ran at the standard speed.
PELLIX_RECORD(InferenceSelection,
              field("provider", &InferenceSelection::provider),
              field("model", &InferenceSelection::model),
              field("effort", &InferenceSelection::effort),
              field("speed", &InferenceSelection::speed)
                  .with_default(+[] { return InferenceSpeed::standard; }))

// The on-device summary selection: what a stored job, result or setting runs with when its body
// names no selection. Stored bodies rely on it, so it never changes.
inline InferenceSelection default_inference_selection() {
  return InferenceSelection{"apple", "apple.foundation.system-default", std::nullopt,
                            InferenceSpeed::standard};
}

// Token counts of one generation; a provider that reports none leaves both absent.
struct GenerationUsage {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  bool operator==(const GenerationUsage&) const = default;
};
PELLIX_RECORD(GenerationUsage,
              field("input_tokens", &GenerationUsage::input_tokens),
              field("output_tokens", &GenerationUsage::output_tokens))

}  // namespace pellix::records
