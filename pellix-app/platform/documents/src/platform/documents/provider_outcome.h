#pragma once

// The outcome of a request to the application's readers, in the failure the engine client hands
// the engine through the C interface.

#include <expected>
#include <functional>

#include "bridge/codec_adapters.h"

namespace pellix::platform::documents {

using bridge::AnalysisFailure;
template <class T>
using AnalysisResult = std::expected<T, AnalysisFailure>;
template <class T>
using AnalysisCompletion = std::move_only_function<void(AnalysisResult<T>)>;

}  // namespace pellix::platform::documents
