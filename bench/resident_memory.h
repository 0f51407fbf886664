#pragma once

// The process's resident memory, for the benchmarks that report what a start-up keeps.

#include <unistd.h>

#include <fstream>

namespace pellix::bench {

inline double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

}  // namespace pellix::bench
