#pragma once

#include <chrono>
#include <cstdint>

namespace pellix::runtime {

// The wall clock in milliseconds since the Unix epoch, as records store it; 0 while the clock
// reads earlier than the epoch.
inline std::uint64_t unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace pellix::runtime
