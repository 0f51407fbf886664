#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/engine_error.h"

namespace pellix::engine {

// The error as the binding surface hands it to the UI layer: the kind, and the message without
// the engine's display prefix (none for Closed).
struct ApiError {
  enum class Kind : std::uint8_t {
    kClosed,
    kNotFound,
    kInvalidInput,
    kInvalidState,
    kInputInterrupted,
    kStorage,
    kCodec,
    kAnalysis,
  };
  Kind kind = Kind::kClosed;
  std::optional<std::string> message;
  bool operator==(const ApiError&) const = default;
};

// Kind for kind: the carried message for the middle five, the inner error's display text for
// Codec and Analysis.
ApiError to_api_error(const EngineError& error);

}  // namespace pellix::engine
