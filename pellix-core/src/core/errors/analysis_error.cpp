/*
 * Maps each kind of AI failure to its display text; two kinds append their message to a prefix,
 * the others are fixed.
 */
#include "core/errors/analysis_error.h"

namespace pellix::core {

std::string AnalysisError::text() const {
  switch (kind_) {
    case Kind::AuthenticationRequired:
      return std::string(kAuthenticationRequiredText);
    case Kind::ModelUnavailable:
      return std::string(kModelUnavailableText);
    case Kind::ServiceTierUnavailable:
      return std::string(kServiceTierUnavailableText);
    case Kind::RateLimited:
      return std::string(kRateLimitedText);
    case Kind::OutcomeUnknown:
      return std::string(kOutcomeUnknownText);
    case Kind::Unavailable:
      return std::string(kUnavailablePrefix) + message_;
    case Kind::Failed:
      return std::string(kFailedPrefix) + message_;
    case Kind::ContextLimit:
      return std::string(kContextLimitText);
    case Kind::Cancelled:
      return std::string(kCancelledText);
  }
  // Reached only if the kind holds no declared value; without a default case, compilers can warn
  // about a kind left out above.
  return {};
}

}  // namespace pellix::core
