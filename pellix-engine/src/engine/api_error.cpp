/*
 * Converts an engine error by its variant position and picks the text each kind carries.
 */
#include "engine/api_error.h"

namespace pellix::engine {

ApiError to_api_error(const EngineError& error) {
  // The enum must keep the variant's order: index 1 becomes kNotFound.
  const auto kind = static_cast<ApiError::Kind>(error.kind().index());
  if (error.is<EngineError::Closed>()) return ApiError{kind, std::nullopt};
  if (error.is<EngineError::Codec>() || error.is<EngineError::Analysis>()) {
    return ApiError{kind, error.text()};
  }
  return ApiError{kind, std::string(error.message())};
}

}  // namespace pellix::engine
