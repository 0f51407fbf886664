#pragma once

// For tests that open the engine directly and lend it the application's services (the
// application lends them through the C interface): a service's failure as the engine's error,
// and a service's completion handed on to the engine's.

#include <expected>
#include <type_traits>
#include <utility>

#include "bridge/codec_adapters.h"
#include "core/errors/analysis_error.h"

namespace pellix::platform::media::testing {

inline core::AnalysisError engine_error_of(const bridge::AnalysisFailure& failure) {
  using K = bridge::AnalysisFailure::Kind;
  switch (failure.kind) {
    case K::unavailable:
      return core::AnalysisError::unavailable(failure.message);
    case K::context_limit:
      return core::AnalysisError::context_limit();
    case K::cancelled:
      return core::AnalysisError::cancelled();
    case K::failed:
      break;
  }
  return core::AnalysisError::failed(failure.message);
}

// The completion that answers the engine's `done` from a service's outcome: the value as
// `convert` makes it the engine's (nothing for a void outcome), the failure as the engine's error.
template <class T, class Done, class Convert>
auto to_engine(Done done, Convert convert) {
  return [done = std::move(done),
          convert = std::move(convert)](std::expected<T, bridge::AnalysisFailure> outcome) mutable {
    if (!outcome) {
      done(std::unexpected(engine_error_of(outcome.error())));
    } else if constexpr (std::is_void_v<T>) {
      done({});
    } else {
      done(convert(std::move(*outcome)));
    }
  };
}

inline constexpr auto kUnchanged = [](auto value) { return value; };

}  // namespace pellix::platform::media::testing
