#pragma once

// HEIC pictures made inside the tests with libheif's own HEVC encoder (x265), from the cairo
// pictures document_test_support.h draws: turned by the file's own boxes, with an Exif
// orientation beside them, with alpha.

#include <cairo.h>
#include <libheif/heif.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace pellix::platform::documents::testing {

struct HeicOptions {
  // Written as the file's irot/imir boxes: how the stored pixels are shown.
  heif_orientation orientation = heif_orientation_normal;
  // An Exif block beside the boxes whose orientation tag names the same turn, as cameras write.
  bool exif_orientation = false;
  int quality = 90;
  // HEVC for a HEIC file; AV1 makes the AVIF file libheif writes in the same boxes.
  heif_compression_format compression = heif_compression_HEVC;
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
  if (heif_context_get_encoder_for_format(context.get(), options.compression, &raw_encoder).code !=
      heif_error_Ok) {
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

// Big-endian fields of `size` bytes at `at` in `bytes`.
inline std::uint64_t read_be(const std::string& bytes, std::size_t at, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}
inline void write_be(std::string& bytes, std::size_t at, std::size_t size, std::uint64_t value) {
  for (std::size_t i = 0; i < size; ++i) {
    bytes[at + i] = static_cast<char>((value >> (8 * (size - 1 - i))) & 0xFF);
  }
}

// Where the first child box of `type` starts among the boxes from `begin` to `end`; npos if none.
inline std::size_t child_box(const std::string& bytes, std::size_t begin, std::size_t end,
                             std::string_view type) {
  while (begin + 8 <= end) {
    const std::uint64_t size = read_be(bytes, begin, 4);
    if (size < 8 || begin + size > end) return std::string::npos;
    if (std::string_view(bytes).substr(begin + 4, 4) == type) return begin;
    begin += size;
  }
  return std::string::npos;
}

// The bytes with the first sequence parameter set of the first 'hvcC' coding pictures of the
// given size, the rest of the file left as it was: the declared 'ispe' and the coded slices still
// say the original size. The set grows, so the boxes that hold it and the item locations past it
// are moved to match. Empty when the file is not laid out as libheif writes it.
inline std::string with_coded_size(std::string bytes, std::uint32_t width, std::uint32_t height) {
  const std::size_t meta = child_box(bytes, 0, bytes.size(), "meta");
  if (meta == std::string::npos) return {};
  const std::size_t meta_end = meta + read_be(bytes, meta, 4);
  const std::size_t iprp = child_box(bytes, meta + 12, meta_end, "iprp");
  if (iprp == std::string::npos) return {};
  const std::size_t ipco = child_box(bytes, iprp + 8, iprp + read_be(bytes, iprp, 4), "ipco");
  if (ipco == std::string::npos) return {};
  const std::size_t hvcc = child_box(bytes, ipco + 8, ipco + read_be(bytes, ipco, 4), "hvcC");
  if (hvcc == std::string::npos) return {};
  const std::size_t hvcc_end = hvcc + read_be(bytes, hvcc, 4);

  std::size_t at = hvcc + 8 + 22;
  const std::uint64_t arrays = read_be(bytes, at++, 1);
  std::size_t unit = std::string::npos;
  std::size_t unit_size = 0;
  for (std::uint64_t a = 0; a < arrays && unit == std::string::npos && at + 3 <= hvcc_end; ++a) {
    const std::uint64_t count = read_be(bytes, at + 1, 2);
    at += 3;
    for (std::uint64_t n = 0; n < count && at + 2 <= hvcc_end; ++n) {
      const std::size_t size = read_be(bytes, at, 2);
      if (unit == std::string::npos && ((bytes[at + 2] >> 1) & 0x3F) == 33) {
        unit = at + 2;
        unit_size = size;
      }
      at += 2 + size;
    }
  }
  if (unit == std::string::npos || unit + unit_size > hvcc_end) return {};

  std::string payload;
  int zeros = 0;
  for (std::size_t i = unit + 2; i < unit + unit_size; ++i) {
    if (zeros >= 2 && bytes[i] == 3) {
      zeros = 0;
      continue;
    }
    payload += bytes[i];
    zeros = bytes[i] == 0 ? zeros + 1 : 0;
  }
  std::size_t bit = 0;
  auto take = [&](int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count && bit < payload.size() * 8; ++i, ++bit) {
      value = (value << 1) | ((static_cast<unsigned char>(payload[bit / 8]) >> (7 - bit % 8)) & 1);
    }
    return value;
  };
  auto take_exp_golomb = [&] {
    int leading = 0;
    while (bit < payload.size() * 8 && take(1) == 0) ++leading;
    return ((std::uint64_t{1} << leading) - 1) + take(leading);
  };
  take(4);
  const int sub_layers = static_cast<int>(take(3));
  take(1 + 96);
  int skipped = 0;
  for (int i = 0; i < sub_layers; ++i) {
    skipped += take(1) ? 88 : 0;
    skipped += take(1) ? 8 : 0;
  }
  if (sub_layers > 0) take(2 * (8 - sub_layers));
  take(skipped);
  take_exp_golomb();
  if (take_exp_golomb() == 3) take(1);
  const std::size_t sizes_begin = bit;
  take_exp_golomb();
  take_exp_golomb();
  const std::size_t sizes_end = bit;
  // The stop bit that ends the payload, after which only alignment zeros follow.
  std::size_t stop = payload.size() * 8;
  for (; stop > sizes_end; --stop) {
    bit = stop - 1;
    if (take(1) == 1) break;
  }
  if (stop <= sizes_end) return {};

  std::string rewritten;
  int used = 8;
  auto put = [&](std::uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      if (used == 8) {
        rewritten += '\0';
        used = 0;
      }
      if ((value >> i) & 1) rewritten.back() = static_cast<char>(rewritten.back() | 0x80 >> used);
      ++used;
    }
  };
  auto put_exp_golomb = [&](std::uint64_t value) {
    const int length = std::bit_width(value + 1);
    put(0, length - 1);
    put(value + 1, length);
  };
  auto copy = [&](std::size_t from, std::size_t to) {
    bit = from;
    while (bit < to) put(take(1), 1);
  };
  copy(0, sizes_begin);
  put_exp_golomb(width);
  put_exp_golomb(height);
  copy(sizes_end, stop);  // up to and with the stop bit; the last byte's rest stays zero

  std::string coded = bytes.substr(unit, 2);
  zeros = 0;
  for (char byte : rewritten) {
    if (zeros >= 2 && static_cast<unsigned char>(byte) <= 3) {
      coded += '\x03';
      zeros = 0;
    }
    coded += byte;
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  const std::size_t grown = coded.size() - unit_size;
  bytes.replace(unit, unit_size, coded);
  write_be(bytes, unit - 2, 2, coded.size());
  for (std::size_t box : {meta, iprp, ipco, hvcc}) {
    write_be(bytes, box, 4, read_be(bytes, box, 4) + grown);
  }

  // The items' data in the file past the set moved with it.
  const std::size_t iloc = child_box(bytes, meta + 12, meta_end + grown, "iloc");
  if (iloc == std::string::npos) return {};
  at = iloc + 8;
  const std::uint64_t version = read_be(bytes, at, 1);
  const std::size_t offset_size = read_be(bytes, at + 4, 1) >> 4;
  const std::size_t length_size = read_be(bytes, at + 4, 1) & 0xF;
  const std::size_t base_size = read_be(bytes, at + 5, 1) >> 4;
  const std::size_t index_size = version >= 1 ? read_be(bytes, at + 5, 1) & 0xF : 0;
  at += 6;
  const std::size_t id_size = version < 2 ? 2 : 4;
  const std::uint64_t items = read_be(bytes, at, id_size);
  at += id_size;
  for (std::uint64_t i = 0; i < items; ++i) {
    at += id_size;
    const std::uint64_t method = version >= 1 ? read_be(bytes, at, 2) & 0xF : 0;
    at += (version >= 1 ? 2 : 0) + 2;
    const std::uint64_t base = read_be(bytes, at, base_size);
    const std::size_t base_at = at;
    at += base_size;
    const std::uint64_t extents = read_be(bytes, at, 2);
    at += 2;
    for (std::uint64_t e = 0; e < extents; ++e) {
      at += index_size;
      const std::uint64_t offset = read_be(bytes, at, offset_size);
      if (method == 0 && base_size == 0 && offset > unit) {
        write_be(bytes, at, offset_size, offset + grown);
      }
      at += offset_size + length_size;
    }
    if (method == 0 && base_size > 0 && base > unit) {
      write_be(bytes, base_at, base_size, base + grown);
    }
  }
  return bytes;
}

// The bytes with the sequence and picture parameter sets of `donor`'s first 'hvcC' put at the
// start of the only item's coded data, where libheif hands them to the decoder after those of the
// file's own 'hvcC', as a stream may repeat them. Empty when the file holds other than one item
// in one extent, as libheif writes a small picture without alpha.
inline std::string with_parameter_sets_in_data(std::string bytes, const std::string& donor) {
  std::string units;
  {
    const std::size_t meta = child_box(donor, 0, donor.size(), "meta");
    if (meta == std::string::npos) return {};
    const std::size_t iprp = child_box(donor, meta + 12, meta + read_be(donor, meta, 4), "iprp");
    if (iprp == std::string::npos) return {};
    const std::size_t ipco = child_box(donor, iprp + 8, iprp + read_be(donor, iprp, 4), "ipco");
    if (ipco == std::string::npos) return {};
    const std::size_t hvcc = child_box(donor, ipco + 8, ipco + read_be(donor, ipco, 4), "hvcC");
    if (hvcc == std::string::npos) return {};
    const std::size_t end = hvcc + read_be(donor, hvcc, 4);
    std::size_t at = hvcc + 8 + 22;
    const std::uint64_t arrays = read_be(donor, at++, 1);
    for (std::uint64_t a = 0; a < arrays && at + 3 <= end; ++a) {
      const std::uint64_t count = read_be(donor, at + 1, 2);
      at += 3;
      for (std::uint64_t n = 0; n < count && at + 2 <= end; ++n) {
        const std::size_t size = read_be(donor, at, 2);
        const int type = (donor[at + 2] >> 1) & 0x3F;
        if (type == 33 || type == 34) {
          units += std::string(4, '\0');
          write_be(units, units.size() - 4, 4, size);
          units += donor.substr(at + 2, size);
        }
        at += 2 + size;
      }
    }
  }
  const std::size_t meta = child_box(bytes, 0, bytes.size(), "meta");
  const std::size_t mdat = child_box(bytes, 0, bytes.size(), "mdat");
  if (units.empty() || meta == std::string::npos || mdat == std::string::npos) return {};
  const std::size_t iloc = child_box(bytes, meta + 12, meta + read_be(bytes, meta, 4), "iloc");
  if (iloc == std::string::npos) return {};
  // version 0: sizes(2) items(2), then id(2) data reference(2) base offset, extents(2) and the
  // extent's offset and length
  const std::size_t offset_size = read_be(bytes, iloc + 12, 1) >> 4;
  const std::size_t length_size = read_be(bytes, iloc + 12, 1) & 0xF;
  const std::size_t base_size = read_be(bytes, iloc + 13, 1) >> 4;
  if (read_be(bytes, iloc + 8, 1) != 0 || read_be(bytes, iloc + 14, 2) != 1 ||
      read_be(bytes, iloc + 20 + base_size, 2) != 1 || offset_size == 0 || length_size == 0) {
    return {};
  }
  const std::size_t extent = iloc + 22 + base_size;
  const std::uint64_t start =
      read_be(bytes, iloc + 20, base_size) + read_be(bytes, extent, offset_size);
  if (start > bytes.size()) return {};
  write_be(bytes, extent + offset_size, length_size,
           read_be(bytes, extent + offset_size, length_size) + units.size());
  write_be(bytes, mdat, 4, read_be(bytes, mdat, 4) + units.size());
  bytes.insert(static_cast<std::size_t>(start), units);
  return bytes;
}

}  // namespace pellix::platform::documents::testing
