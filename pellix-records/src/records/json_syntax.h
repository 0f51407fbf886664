#pragma once

// The syntax failures and byte classes that more than one part of the JSON reader uses: the reader
// is compiled from several files, and one text must stay one text in all of them.

#include <string_view>

namespace pellix::records {

inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace pellix::records
