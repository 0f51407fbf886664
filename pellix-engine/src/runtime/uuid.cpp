#include "runtime/uuid.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <span>

namespace pellix::runtime {
namespace {

constexpr std::size_t kUuidBytes = 16;

// Fills `out` from the kernel's random source. Not OpenSSL's generator: setting that up at its
// first use took more than half a millisecond of every engine's open, for one UUID.
bool fill_from_kernel(std::span<unsigned char> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

// The text of the version 4 UUID whose random bits are the 16 bytes at `bytes`.
std::string uuid_text(const unsigned char* bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < kUuidBytes; ++i) {
    unsigned char byte = bytes[i];
    if (i == 6) byte = static_cast<unsigned char>((byte & 0x0F) | 0x40);
    if (i == 8) byte = static_cast<unsigned char>((byte & 0x3F) | 0x80);
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 0x0F]);
  }
  return text;
}

}  // namespace

std::optional<std::string> random_uuid() {
  std::array<unsigned char, kUuidBytes> bytes{};
  if (!fill_from_kernel(bytes)) return std::nullopt;
  return uuid_text(bytes.data());
}

std::optional<std::string> RandomUuids::next() {
  if (used_ == bytes_.size()) {
    constexpr std::size_t kMostAtOnce = std::numeric_limits<int>::max() / kUuidBytes;
    bytes_.resize(std::min(batch_, kMostAtOnce) * kUuidBytes);
    if (!fill_from_kernel(bytes_)) {
      bytes_.clear();
      used_ = 0;
      return std::nullopt;
    }
    used_ = 0;
  }
  std::string text = uuid_text(bytes_.data() + used_);
  used_ += kUuidBytes;
  return text;
}

}  // namespace pellix::runtime
