#pragma once

// The result of a planning operation and the two ways its failures are written.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "base/engine_error.h"

namespace pellix::planning::service {

template <class T>
using Result = std::expected<T, engine::EngineError>;

inline std::unexpected<engine::EngineError> failed(engine::EngineError error) {
  return std::unexpected(std::move(error));
}

inline engine::EngineError invalid_state(std::string_view text) {
  return engine::EngineError::InvalidState{std::string(text)};
}

}  // namespace pellix::planning::service
