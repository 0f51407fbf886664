#pragma once

#include <string>
#include <string_view>

namespace pellix::database {

// SHA-256 (FIPS 180-4) of the bytes, as 64 lowercase hexadecimal characters. Pins down the
// embedded migration texts and the schema structure.
std::string sha256_hex(std::string_view bytes);

}  // namespace pellix::database
