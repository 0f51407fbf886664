/*
 * Puts together the wording of type and value errors. The tests compare these texts character by
 * character, so any change in quoting, spacing or punctuation shows up there.
 */
#include "records/read_messages.h"

#include <string>

#include "records/json_writer.h"

namespace pellix::records {

std::string describe_unsigned(std::uint64_t value) {
  return "integer `" + std::to_string(value) + "`";
}

std::string describe_signed(std::int64_t value) {
  return "integer `" + std::to_string(value) + "`";
}

std::string describe_float(double value) {
  std::string out = "floating point `";
  append_shortest_f64(out, value, /*plus_in_exponent=*/false);
  out += '`';
  return out;
}

std::string describe_string(std::string_view value) {
  std::string out = "string \"";
  for (const char ch : value) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for control
    // characters below; as unsigned they are copied unchanged, which keeps UTF-8 text intact.
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  std::string out = "invalid type: ";
  out += found;
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  std::string out = "invalid value: ";
  out += found;
  out += ", expected ";
  out += expected;
  return out;
}

}  // namespace pellix::records
