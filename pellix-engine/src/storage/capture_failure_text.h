#pragma once

// What a capture item stores of the error that ended it.

#include <string>
#include <string_view>

#include "base/engine_error.h"

namespace pellix::capture::edits {

inline constexpr std::string_view kVideoCodecFailedPrefix = "Video codec failed: ";

// The error's display text, but the video codec's own words for the codec's failure. The codec
// answers in the shape of an AI failure (the binding's error of every foreign provider), and a
// capture is no AI work: a stored "AI failed" would send the user looking for a provider. An
// unavailable codec is said by its own text, as a start without a codec stores it.
std::string failure_text(const engine::EngineError& error);

}  // namespace pellix::capture::edits
