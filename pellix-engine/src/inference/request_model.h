#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/planning_enums.h"

namespace pellix::inference {

// The facts of a resolved catalogue entry that building, sending and decoding one request use.
struct RequestModel {
  // The text sent as "model".
  std::string id;
  std::uint32_t max_output_tokens = 0;
  std::uint64_t max_image_base64_bytes = 0;
  std::uint32_t max_image_dimension = 0;
  // None for a listed model the engine has no wire format for.
  std::optional<records::Protocol> protocol;
  bool image = false;
  bool structured = false;
  bool operator==(const RequestModel&) const = default;
};

}  // namespace pellix::inference
