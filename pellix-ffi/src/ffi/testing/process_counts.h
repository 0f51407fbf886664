#pragma once

// What the process holds, as the kernel counts it: its threads and its resident memory.

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

namespace pellix::ffi::testing {

inline std::size_t process_threads() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

inline std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

}  // namespace pellix::ffi::testing
