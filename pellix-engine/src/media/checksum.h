#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pellix::media {

// CRC-32/ISO-HDLC (zlib's crc32), the checksum of journal blocks and encoded fragments.
std::uint32_t crc32_of(const void* data, std::size_t size);
inline std::uint32_t crc32_of(std::string_view bytes) { return crc32_of(bytes.data(), bytes.size()); }

}  // namespace pellix::media
