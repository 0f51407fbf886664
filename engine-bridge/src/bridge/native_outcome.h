#pragma once

// A failure of the application's platform services (which report the engine's AI error) as
// the bridge's provider failure. For the native providers' sources only: it reads an engine
// record, which the rest of the bridge never sees.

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

}  // namespace pellix::bridge
