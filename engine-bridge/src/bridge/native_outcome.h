#pragma once

// A failure of the application's platform services (which report the engine's AI error) as
// the bridge's provider failure, and their outcomes handed on to the bridge's completions. For
// the native providers' sources only: it reads an engine record, which the rest of the bridge
// never sees.

#include <type_traits>
#include <utility>

#include "bridge/codec_adapters.h"
#include "core/errors/analysis_error.h"

namespace pellix::bridge {

inline AnalysisFailure analysis_failure_of(const core::AnalysisError& error) {
  using K = core::AnalysisError::Kind;
  switch (error.kind()) {
    case K::Unavailable:
      return {AnalysisFailure::Kind::unavailable, error.message()};
    case K::ContextLimit:
      return {AnalysisFailure::Kind::context_limit, {}};
    case K::Cancelled:
      return {AnalysisFailure::Kind::cancelled, {}};
    case K::Failed:
      return {AnalysisFailure::Kind::failed, error.message()};
    default:
      return {AnalysisFailure::Kind::failed, error.text()};
  }
}

// The completion that hands a platform service's outcome to `done`: its value as `convert`
// makes it the bridge's (nothing for a void outcome), its failure as the provider failure.
template <class T, class Done, class Convert>
auto relay_outcome(Done done, Convert convert) {
  return [done = std::move(done), convert = std::move(convert)](auto outcome) mutable {
    if (!outcome) {
      done(std::unexpected(analysis_failure_of(outcome.error())));
    } else if constexpr (std::is_void_v<T>) {
      done({});
    } else {
      done(convert(std::move(*outcome)));
    }
  };
}

}  // namespace pellix::bridge
