#pragma once

// A still screen image as the screen side passes it around: a frame of a running capture on its
// way to the video encoder, a screenshot, a window thumbnail. 32-bit BGRA (byte order B, G, R, A;
// alpha ignored), top row first, `stride` bytes a row. The pixels are shared and never written
// once the image is made, so an image may be read from any thread; a frame may still point into
// the capture's shared-memory segment, which is why anything kept beyond the next frame is a
// deep copy.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace pellix::platform::screen {

inline constexpr const char* kCouldNotCreateScreenshotText = "Could not create the screenshot";
inline constexpr const char* kCouldNotEncodeScreenshotText = "Could not encode the screenshot";
inline constexpr const char* kFrameCopyFailedText = "The screen image could not be copied";

struct ScreenImage {
  std::shared_ptr<const std::uint8_t> pixels;
  std::size_t size = 0;  // bytes readable from `pixels` on
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;

  // Whether the buffer holds every row the image declares.
  bool usable() const {
    return pixels != nullptr && width > 0 && height > 0 &&
           std::uint64_t{stride} >= std::uint64_t{width} * 4 &&
           std::uint64_t{size} >= std::uint64_t{stride} * height;
  }
  // The pixel at (x, y) as 0xRRGGBB; the image must be usable and the point inside it.
  std::uint32_t rgb(std::uint32_t x, std::uint32_t y) const;
};

// A new image with rows of exactly width * 4 bytes that shares nothing with this one. Fails
// (kFrameCopyFailedText) for an unusable image or when the memory cannot be had.
std::expected<ScreenImage, std::string> deep_copy(const ScreenImage& image);

// A copy of the rectangle (clipped to the image) in image pixels; empty when nothing is left.
std::expected<ScreenImage, std::string> crop(const ScreenImage& image, std::int64_t x,
                                             std::int64_t y, std::uint32_t width,
                                             std::uint32_t height);

// The image scaled to `width` x `height` (area averaging); fails for an unusable image or size.
std::expected<ScreenImage, std::string> scaled(const ScreenImage& image, std::uint32_t width,
                                               std::uint32_t height);

// The image as PNG bytes (RGB, 8 bits a channel). Fails with kCouldNotCreateScreenshotText for an
// unusable image and kCouldNotEncodeScreenshotText when the encoder fails.
std::expected<std::vector<std::uint8_t>, std::string> png_data(const ScreenImage& image);

}  // namespace pellix::platform::screen
