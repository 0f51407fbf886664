#pragma once

// HEIC pictures made inside the tests with libheif's own HEVC encoder (x265), from the cairo
// pictures document_test_support.h draws: turned by the file's own boxes, with an Exif
// orientation beside them, with alpha.

#include <cairo.h>
#include <libheif/heif.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

namespace pellix::platform::documents::testing {

struct HeicOptions {
  // Written as the file's irot/imir boxes: how the stored pixels are shown.
  heif_orientation orientation = heif_orientation_normal;
  // An Exif block beside the boxes whose orientation tag names the same turn, as cameras write.
  bool exif_orientation = false;
  int quality = 90;
};

// A little-endian TIFF header with one IFD holding only the orientation tag.
inline std::string exif_orientation_block(heif_orientation orientation) {
  std::string tiff("II*\0\x08\0\0\0", 8);
  auto le16 = [&](std::uint16_t v) {
    tiff += static_cast<char>(v & 0xFF);
    tiff += static_cast<char>(v >> 8);
  };
  le16(1);       // entries
  le16(0x0112);  // Orientation
  le16(3);       // SHORT
  le16(1);       // count
  le16(0);
  le16(static_cast<std::uint16_t>(orientation));
  le16(0);
  tiff += std::string(4, '\0');  // no next IFD
  return tiff;
}

// The bytes of a HEIC file of the surface (RGB24, or ARGB32 for a picture with alpha); empty
// when libheif could not make it.
inline std::string heic_bytes(cairo_surface_t* surface, const HeicOptions& options = {}) {
  cairo_surface_flush(surface);
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  const bool alpha = cairo_image_surface_get_format(surface) == CAIRO_FORMAT_ARGB32;
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int source_stride = cairo_image_surface_get_stride(surface);

  heif_image* raw_image = nullptr;
  if (heif_image_create(width, height, heif_colorspace_RGB,
                        alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                        &raw_image)
          .code != heif_error_Ok) {
    return {};
  }
  std::unique_ptr<heif_image, decltype(&heif_image_release)> image(raw_image, &heif_image_release);
  if (heif_image_add_plane(image.get(), heif_channel_interleaved, width, height, 8).code !=
      heif_error_Ok) {
    return {};
  }
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
  const int channels = alpha ? 4 : 3;
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * source_stride);
    std::uint8_t* out = plane + y * stride;
    for (int x = 0; x < width; ++x) {
      const std::uint32_t pixel = row[x];
      const std::uint32_t a = alpha ? pixel >> 24 : 255;
      // cairo keeps its colours premultiplied by alpha; HEIF keeps them straight.
      auto straight = [&](std::uint32_t c) {
        return static_cast<std::uint8_t>(a == 0 ? 0 : std::min<std::uint32_t>(255, c * 255 / a));
      };
      out[x * channels + 0] = straight((pixel >> 16) & 0xFF);
      out[x * channels + 1] = straight((pixel >> 8) & 0xFF);
      out[x * channels + 2] = straight(pixel & 0xFF);
      if (alpha) out[x * channels + 3] = static_cast<std::uint8_t>(a);
    }
  }

  std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(),
                                                                      &heif_context_free);
  heif_encoder* raw_encoder = nullptr;
  if (heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &raw_encoder)
          .code != heif_error_Ok) {
    return {};
  }
  std::unique_ptr<heif_encoder, decltype(&heif_encoder_release)> encoder(raw_encoder,
                                                                         &heif_encoder_release);
  heif_encoder_set_lossy_quality(encoder.get(), options.quality);
  std::unique_ptr<heif_encoding_options, decltype(&heif_encoding_options_free)> encoding(
      heif_encoding_options_alloc(), &heif_encoding_options_free);
  encoding->image_orientation = options.orientation;
  heif_image_handle* raw_handle = nullptr;
  if (heif_context_encode_image(context.get(), image.get(), encoder.get(), encoding.get(),
                                &raw_handle)
          .code != heif_error_Ok) {
    return {};
  }
  std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(
      raw_handle, &heif_image_handle_release);
  if (options.exif_orientation) {
    const std::string exif = exif_orientation_block(options.orientation);
    if (heif_context_add_exif_metadata(context.get(), handle.get(), exif.data(),
                                       static_cast<int>(exif.size()))
            .code != heif_error_Ok) {
      return {};
    }
  }
  std::string bytes;
  heif_writer writer{
      .writer_api_version = 1,
      .write = [](heif_context*, const void* chunk, std::size_t size,
                  void* userdata) -> heif_error {
        static_cast<std::string*>(userdata)->append(static_cast<const char*>(chunk), size);
        return {heif_error_Ok, heif_suberror_Unspecified, "written"};
      },
  };
  if (heif_context_write(context.get(), &writer, &bytes).code != heif_error_Ok) return {};
  return bytes;
}

// The bytes with the width and height of every 'ispe' box set to the given ones: a header that
// claims another size than its coded pixels have.
inline std::string with_claimed_size(std::string bytes, std::uint32_t width, std::uint32_t height) {
  auto be32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
  };
  // size(4) 'ispe' version and flags(4) width(4) height(4)
  for (std::size_t at = bytes.find("ispe"); at != std::string::npos;
       at = bytes.find("ispe", at + 4)) {
    if (at + 16 > bytes.size()) break;
    be32(at + 8, width);
    be32(at + 12, height);
  }
  return bytes;
}

// The bytes with the canvas of the grid held in 'idat' set to the given size, its tiles left as
// they are; empty when there is no such grid (libheif's encoder writes one for a picture whose
// coded size it must crop).
inline std::string with_claimed_grid(std::string bytes, std::uint16_t width, std::uint16_t height) {
  // size(4) 'idat' version(1) flags(1) rows-1(1) columns-1(1) width(2) height(2), as 16-bit
  // sides
  const std::size_t at = bytes.find("idat");
  if (at == std::string::npos || at < 4 || bytes.find("grid") == std::string::npos ||
      at + 12 > bytes.size() || (bytes[at + 5] & 1) != 0) {
    return {};
  }
  bytes[at + 8] = static_cast<char>(width >> 8);
  bytes[at + 9] = static_cast<char>(width & 0xFF);
  bytes[at + 10] = static_cast<char>(height >> 8);
  bytes[at + 11] = static_cast<char>(height & 0xFF);
  return bytes;
}

}  // namespace pellix::platform::documents::testing
