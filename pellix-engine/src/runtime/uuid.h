#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace pellix::runtime {

// A random (version 4) UUID in lower-case hyphenated form, from the system's cryptographic
// random source; none when that source fails (callers decide whether that is fatal).
std::optional<std::string> random_uuid();

// Hands out random UUIDs as random_uuid() does, drawing the random bytes for `batch` of them at a
// time: a pass that needs thousands asks the random source once per batch instead of once each.
// Not shared between threads.
class RandomUuids {
 public:
  explicit RandomUuids(std::size_t batch = 256) : batch_(batch == 0 ? 1 : batch) {}
  std::optional<std::string> next();

 private:
  std::size_t batch_;
  std::vector<unsigned char> bytes_;
  std::size_t used_ = 0;
};

}  // namespace pellix::runtime
