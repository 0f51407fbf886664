#pragma once

// CPU time spent by every thread of this process: what a piece of work costs whatever the
// machine's load does to the wall time of its thread hand-offs.

#include <sys/resource.h>

namespace pellix::bench {

inline double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace pellix::bench
