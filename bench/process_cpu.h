#pragma once

// CPU time spent by every thread of this process: what a piece of work costs whatever the
// machine's load does to the wall time of its thread hand-offs.

#include <sys/resource.h>

namespace pellix::bench {

inline double cpu_seconds_of(int who) {
  rusage usage{};
  getrusage(who, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

inline double process_cpu_seconds() { return cpu_seconds_of(RUSAGE_SELF); }

// What the child processes this process has waited for spent, together.
inline double children_cpu_seconds() { return cpu_seconds_of(RUSAGE_CHILDREN); }

}  // namespace pellix::bench
