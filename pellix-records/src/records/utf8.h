#pragma once

#include <cstddef>
#include <string_view>

namespace pellix::records {

// Length of the well-formed UTF-8 sequence starting at text[index], or 0 when it is malformed:
// overlong forms, surrogates, code points past U+10FFFF and cut-off sequences are all refused.
std::size_t utf8_sequence_length(std::string_view text, std::size_t index);

// Whether the whole text is well-formed UTF-8 in the sense above (the empty text is).
bool is_valid_utf8(std::string_view text);

}  // namespace pellix::records
