#include "media/checksum.h"

#include <zlib.h>

namespace pellix::media {

std::uint32_t crc32_of(const void* data, std::size_t size) {
  return static_cast<std::uint32_t>(
      ::crc32_z(::crc32_z(0, nullptr, 0), static_cast<const Bytef*>(data), size));
}

}  // namespace pellix::media
