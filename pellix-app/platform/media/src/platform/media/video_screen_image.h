#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace pellix::platform::media {

// One captured screen image as the capture side hands it to the video codec: 32-bit BGRA
// pixels (byte order B, G, R, A; alpha ignored), top row first, `stride` bytes per row, in a
// buffer of `size` bytes. The pixels are shared, never copied: the codec keeps the image until a
// newer one replaces it, so the producer must not write into them afterwards (the aliasing
// constructor of shared_ptr lets the pointer live inside any owner, such as a shared-memory
// segment).
struct ScreenImage {
  std::shared_ptr<const std::uint8_t> pixels;
  std::size_t size = 0;  // bytes readable from `pixels` on
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;

  // Whether the buffer holds every row the image declares; the codec takes no other.
  bool usable() const {
    return pixels != nullptr && width > 0 && height > 0 &&
           std::uint64_t{stride} >= std::uint64_t{width} * 4 &&
           std::uint64_t{size} >= std::uint64_t{stride} * height;
  }
};

}  // namespace pellix::platform::media
