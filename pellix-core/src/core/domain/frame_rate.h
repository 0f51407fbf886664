#pragma once

#include <cstdint>

namespace pellix::domain {

// Frames per second of every audio position the system stores or exchanges: recording
// durations, source changes, journal blocks, transcript segments and the codecs' PCM.
inline constexpr std::uint32_t kFrameRate = 48000;

}  // namespace pellix::domain
