#include "media/checksum.h"

#include <libdeflate.h>

namespace pellix::media {

// libdeflate's CRC-32 is zlib's, computed with the processor's carry-less multiply where it
// has one: a second of journal audio (576 KB) costs under half of what zlib's table walk took,
// which was most of the encoding of a block.
std::uint32_t crc32_of(const void* data, std::size_t size) {
  return libdeflate_crc32(0, data, size);
}

}  // namespace pellix::media
