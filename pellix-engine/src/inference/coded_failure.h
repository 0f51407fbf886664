#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/errors/analysis_error.h"

namespace pellix::inference {

// Failed carrying its own copy of a fixed code: the one way the providers build coded failures.
inline core::AnalysisError coded_failure(std::string_view code) {
  return core::AnalysisError::failed(std::string(code));
}

// The same failure as the error side of a result.
inline std::unexpected<core::AnalysisError> coded_unexpected(std::string_view code) {
  return std::unexpected(coded_failure(code));
}

}  // namespace pellix::inference
