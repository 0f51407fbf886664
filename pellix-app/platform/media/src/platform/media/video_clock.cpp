/*
 * Joins the seconds and nanoseconds of CLOCK_MONOTONIC into one count: 2 s and 5 ns give
 * 2'000'000'005.
 */
#include "platform/media/video_clock.h"

#include <time.h>

namespace pellix::platform::media {

std::uint64_t MonotonicVideoClock::now_ns() const {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace pellix::platform::media
