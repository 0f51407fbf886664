/*
 * Turns a use case error into text: input and state errors prefix their own message, the others
 * delegate to the wrapped error.
 */
#include "core/errors/use_case_error.h"

namespace pellix::core {

std::string UseCaseError::text() const {
  switch (kind_) {
    case Kind::InvalidInput:
      return std::string(kInvalidInputPrefix) + message_;
    case Kind::InvalidState:
      return std::string(kInvalidStatePrefix) + message_;
    case Kind::Ai:
      return ai_.text();
    case Kind::Json:
      return json_.text();
  }
  return {};
}

}  // namespace pellix::core
