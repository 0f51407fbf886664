#pragma once

#include <optional>
#include <string>
#include <vector>

#include "records/planning_enums.h"

namespace pellix::inference {

// One entry of a provider's model list: what the user can pick and how default choices are made.
struct InferenceModel {
  std::string id;
  std::string name;
  std::vector<std::string> efforts;
  std::optional<std::string> default_effort;
  // The provider's default model.
  bool is_default = false;
  // "text", "image", "audio", "video"; none when the provider does not say.
  std::optional<std::vector<std::string>> input_modalities;
  std::vector<records::InferenceSpeed> supported_speeds;
  bool operator==(const InferenceModel&) const = default;
};

}  // namespace pellix::inference
