#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/errors/use_case_error.h"

namespace pellix::translation {

// The AI failure ("AI failed: <code>") through which the translation rules report a bad source,
// plan or answer.
inline core::UseCaseError ai_failure(std::string_view code) {
  return core::AnalysisError::failed(std::string(code));
}

inline core::UseCaseError invalid_state(std::string_view code) {
  return core::UseCaseError::invalid_state(std::string(code));
}

inline std::unexpected<core::UseCaseError> refuse(std::string_view code) {
  return std::unexpected(invalid_state(code));
}

}  // namespace pellix::translation
