#include "storage/space_reserve.h"

#include <random>
#include <string>

namespace pellix::storage {

namespace {

// Bytes no file system compresses away: a reserve of zeros would take no room on one that
// compresses, and give none back. Made only when a reserve is written (a library's first open,
// or after the disk filled up), and not kept: the process has no use for them after.
std::string reserve_bytes() {
  std::string made(kSpaceReserveBytes, '\0');
  std::mt19937_64 random(0x5eed);
  for (std::size_t at = 0; at + sizeof(std::uint64_t) <= made.size(); at += sizeof(std::uint64_t)) {
    const std::uint64_t value = random();
    for (std::size_t i = 0; i < sizeof(value); ++i) {
      made[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
  }
  return made;
}

}  // namespace

void SpaceReserve::keep() {
  std::lock_guard guard(mutex_);
  if (held_) return;
  auto size = file_system_->file_size(path_);
  if (size && *size == kSpaceReserveBytes) {
    held_ = true;
    return;
  }
  if (file_system_->write_file(path_, reserve_bytes())) {
    held_ = true;
    return;
  }
  // What a full disk let through would only make it fuller.
  (void)file_system_->remove_file(path_);
}

bool SpaceReserve::release() {
  std::lock_guard guard(mutex_);
  if (!held_) return false;
  held_ = false;
  return file_system_->remove_file(path_).has_value();
}

bool SpaceReserve::held() const {
  std::lock_guard guard(mutex_);
  return held_;
}

}  // namespace pellix::storage
