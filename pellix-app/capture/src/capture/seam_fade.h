#pragma once

// How audio that borders on a stretch where audio is missing is faded, by the capture layer and
// by the devices alike: one fade, so that every seam of a track sounds the same.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numbers>

namespace pellix::app::seam_fade {

// Short enough to keep nearly all of the audio as it came, long enough that a tone does not
// click.
inline constexpr std::uint32_t kFadeMs = 5;

// Zeros in a row that make silence, not a tone's crossing of zero.
inline constexpr std::size_t kSilentRunFrames = 8;

// Frame `i` of a raised cosine from silence to full over `length` frames.
inline float gain(std::size_t i, std::size_t length) {
  return static_cast<float>(
      0.5 - 0.5 * std::cos(std::numbers::pi * (static_cast<double>(i) + 0.5) / length));
}

// Whether a frame of interleaved 32-bit float audio is silent in every channel.
inline bool frame_silent(const std::uint8_t* frame, std::size_t channels) {
  for (std::size_t c = 0; c < channels; ++c) {
    float x = 0;
    std::memcpy(&x, frame + c * 4, 4);
    if (x != 0) return false;
  }
  return true;
}

// Scales a frame of interleaved 32-bit float audio by `by`.
inline void scale_frame(std::uint8_t* frame, std::size_t channels, float by) {
  for (std::size_t c = 0; c < channels; ++c) {
    float x = 0;
    std::memcpy(&x, frame + c * 4, 4);
    x *= by;
    std::memcpy(frame + c * 4, &x, 4);
  }
}

}  // namespace pellix::app::seam_fade
