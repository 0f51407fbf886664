#pragma once

// The picture the screen tests' windows show, shared by the window program and the tests that
// read it back: a counter of painted frames as a row of black and white blocks at the top left,
// and four flat colours, one per quadrant of the rest.

#include <cstdint>

namespace pellix::platform::screen::testing {

inline constexpr int kCounterBits = 16;
inline constexpr int kCounterBlock = 16;
inline constexpr int kCounterTop = 8;
inline constexpr int kCounterLeft = 8;
inline constexpr int kPatternTop = kCounterTop + kCounterBlock + 8;

// Colours as 0xRRGGBB; away from the range's ends so that a round trip through limited-range
// YUV keeps them.
inline constexpr std::uint32_t kPatterns[][4] = {
    {0xC83C28, 0x3CB450, 0x2850C8, 0xDCC83C},
    {0x8C3CA0, 0x3CA0A0, 0xA06428, 0x646464},
};

// The quadrant colour at (x, y) of a window of the given size showing `pattern`; none (0) in the
// counter band.
inline std::uint32_t pattern_colour(int pattern, int width, int height, int x, int y) {
  if (y < kPatternTop) return 0;
  const int middle = kPatternTop + (height - kPatternTop) / 2;
  const int quadrant = (x >= width / 2 ? 1 : 0) + (y >= middle ? 2 : 0);
  return kPatterns[pattern][quadrant];
}

}  // namespace pellix::platform::screen::testing
