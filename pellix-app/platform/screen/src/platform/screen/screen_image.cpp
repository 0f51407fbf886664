/*
 * Copies, crops, scales and PNG-encodes BGRA images without writing to the source. Each operation
 * checks usable() first, because the pointer arithmetic after it relies on the declared rows being
 * there. Results get a buffer of their own with rows of exactly width * 4 bytes, and the encoder
 * builds on that packed layout. Failures come back as fixed texts in the expected's error.
 */
#include "platform/screen/screen_image.h"

#include <png.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <new>

namespace pellix::platform::screen {

// Coordinates are widened to size_t before multiplying, so a large offset does not wrap at 32
// bits. With a stride of 24, pixel (3, 2) starts at byte 2 * 24 + 3 * 4 = 60. The alpha byte p[3]
// is left out.
std::uint32_t ScreenImage::rgb(std::uint32_t x, std::uint32_t y) const {
  const std::uint8_t* p = pixels.get() + std::size_t{y} * stride + std::size_t{x} * 4;
  return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

namespace {

// The caller must pass a usable image and a non-empty rectangle inside it; nothing is checked
// here. A usable image has width * 4 <= stride, so the new row length fits the 32-bit stride.
std::expected<ScreenImage, std::string> copy_rows(const ScreenImage& image, std::size_t x,
                                                  std::size_t y, std::uint32_t width,
                                                  std::uint32_t height) {
  const std::size_t row = std::size_t{width} * 4;
  std::shared_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[row * height]);
  if (!buffer) return std::unexpected(kFrameCopyFailedText);
  const std::uint8_t* source = image.pixels.get() + y * image.stride + x * 4;
  // Row by row, because the source may have padding after its pixels; the copy drops it.
  for (std::uint32_t r = 0; r < height; ++r) {
    std::memcpy(buffer.get() + r * row, source + std::size_t{r} * image.stride, row);
  }
  return ScreenImage{.pixels = std::shared_ptr<const std::uint8_t>(buffer, buffer.get()),
                     .size = row * height,
                     .width = width,
                     .height = height,
                     .stride = static_cast<std::uint32_t>(row)};
}

}  // namespace

std::expected<ScreenImage, std::string> deep_copy(const ScreenImage& image) {
  if (!image.usable()) return std::unexpected(kFrameCopyFailedText);
  return copy_rows(image, 0, 0, image.width, image.height);
}

std::expected<ScreenImage, std::string> crop(const ScreenImage& image, std::int64_t x,
                                             std::int64_t y, std::uint32_t width,
                                             std::uint32_t height) {
  if (!image.usable()) return std::unexpected(kFrameCopyFailedText);
  const std::int64_t left = std::max<std::int64_t>(x, 0);
  const std::int64_t top = std::max<std::int64_t>(y, 0);
  // The right and bottom edges come from the unclipped x and y, so a part cut off at the left or
  // top is lost, not shifted: x = -5 with width 10 gives columns 0 to 4.
  const std::int64_t right = std::min<std::int64_t>(x + width, image.width);
  const std::int64_t bottom = std::min<std::int64_t>(y + height, image.height);
  if (right <= left || bottom <= top) return ScreenImage{};
  return copy_rows(image, static_cast<std::size_t>(left), static_cast<std::size_t>(top),
                   static_cast<std::uint32_t>(right - left),
                   static_cast<std::uint32_t>(bottom - top));
}

std::expected<ScreenImage, std::string> scaled(const ScreenImage& image, std::uint32_t width,
                                               std::uint32_t height) {
  if (!image.usable() || width == 0 || height == 0) return std::unexpected(kFrameCopyFailedText);
  // Nothing to average at the same size; a plain copy still gives the caller pixels of its own.
  if (width == image.width && height == image.height) return deep_copy(image);
  SwsContext* scaler =
      sws_getContext(static_cast<int>(image.width), static_cast<int>(image.height), AV_PIX_FMT_BGRA,
                     static_cast<int>(width), static_cast<int>(height), AV_PIX_FMT_BGRA, SWS_AREA,
                     nullptr, nullptr, nullptr);
  if (scaler == nullptr) return std::unexpected(kFrameCopyFailedText);
  const std::size_t row = std::size_t{width} * 4;
  // The scaler's vector code may write a little past the last row.
  std::shared_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[row * height + 64]);
  if (!buffer) {
    // The scaler is a raw pointer, so each way out after its creation has to free it.
    sws_freeContext(scaler);
    return std::unexpected(kFrameCopyFailedText);
  }
  // BGRA is a packed format: the pixels lie in plane 0 and the other three planes stay empty.
  const std::uint8_t* source[4] = {image.pixels.get(), nullptr, nullptr, nullptr};
  const int source_stride[4] = {static_cast<int>(image.stride), 0, 0, 0};
  std::uint8_t* target[4] = {buffer.get(), nullptr, nullptr, nullptr};
  const int target_stride[4] = {static_cast<int>(row), 0, 0, 0};
  sws_scale(scaler, source, source_stride, 0, static_cast<int>(image.height), target,
            target_stride);
  sws_freeContext(scaler);
  // `size` counts the rows alone, without the 64 spare bytes at the end of the buffer.
  return ScreenImage{.pixels = std::shared_ptr<const std::uint8_t>(buffer, buffer.get()),
                     .size = row * height,
                     .width = width,
                     .height = height,
                     .stride = static_cast<std::uint32_t>(row)};
}

std::expected<std::vector<std::uint8_t>, std::string> png_data(const ScreenImage& image) {
  if (!image.usable()) return std::unexpected(kCouldNotCreateScreenshotText);
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_BGRA;
  png_alloc_size_t bytes = 0;
  // A screen picture's alpha means nothing; a copy with rows of exactly width * 4 bytes gets
  // it opaque, so that viewers do not show the picture as transparent.
  auto copy = deep_copy(image);
  if (!copy) return std::unexpected(kCouldNotCreateScreenshotText);
  auto* writable = const_cast<std::uint8_t*>(copy->pixels.get());  // our own fresh copy
  // The copy has no row padding, so from byte 3 on, every fourth byte is an alpha byte.
  for (std::size_t i = 3; i < copy->size; i += 4) writable[i] = 0xFF;
  // With a null target libpng only reports the bytes needed; the second call writes them. The row
  // stride of 0 tells it that the rows are packed, which holds for the copy but not for every
  // source image.
  if (!png_image_write_to_memory(&png, nullptr, &bytes, 0, writable, 0, nullptr)) {
    return std::unexpected(kCouldNotEncodeScreenshotText);
  }
  std::vector<std::uint8_t> out(bytes);
  if (!png_image_write_to_memory(&png, out.data(), &bytes, 0, writable, 0, nullptr)) {
    return std::unexpected(kCouldNotEncodeScreenshotText);
  }
  // The second call sets `bytes` to the length really written.
  out.resize(bytes);
  return out;
}

}  // namespace pellix::platform::screen
