#pragma once

// The records and the outcome of the video codec's requests, as the engine client hands them to
// the engine through the C interface.

#include <expected>

#include "bridge/codec_adapters.h"

namespace pellix::platform::media {

using bridge::AnalysisFailure;
using bridge::VideoAssembly;
using bridge::VideoConfiguration;
using bridge::VideoFragment;
template <class T>
using VideoResult = std::expected<T, AnalysisFailure>;
template <class T>
using VideoCompletion = bridge::VideoDone<T>;

}  // namespace pellix::platform::media
