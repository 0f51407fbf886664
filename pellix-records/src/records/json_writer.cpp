/*
 * Appends JSON strings and numbers to a caller's buffer, keeping what it already holds.
 * append_json_f64 turns non-finite values into null and leaves the rest to append_shortest_f64,
 * which takes the digits from std::to_chars but places the point and exponent itself. Integers go
 * straight from std::to_chars to the buffer.
 */
#include "records/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace pellix::records {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative without the cast and be escaped
    // as control characters.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Copies the plain bytes before the escaped one in a single append: in `a"b` the quote at
    // index 1 copies `a` and moves `run` to 2.
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

void append_shortest_f64(std::string& out, double value, bool plus_in_exponent) {
  // Negative zero equals 0.0, so its sign has to be asked for separately.
  if (value == 0.0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // to_chars in scientific form gives the shortest digits that read back to the same value:
  // "d[.ddd]e±XX".
  std::array<char, 64> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value,
                                 std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // from_chars accepts a minus but no plus, so the plus is skipped.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0),
                  sci.data() + sci.size(), exponent);
  const int n = static_cast<int>(digits.size());

  if (exponent >= -5 && exponent <= 15) {
    // 250 has digits "25" and exponent 2, so one zero is added before ".0".
    if (exponent >= n - 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exponent - n + 1), '0');
      out += ".0";
    } else if (exponent >= 0) {
      // 12.5 has digits "125" and exponent 1, so two digits precede the point.
      out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(exponent + 1));
    } else {
      out += "0.";
      // 0.00015 has exponent -4, so three zeros follow the point.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  if (exponent < 0) {
    out.push_back('-');
  } else if (plus_in_exponent) {
    out.push_back('+');
  }
  // Going through an integer drops to_chars' padding: "e-07" becomes "e-7".
  out += std::to_string(std::abs(exponent));
}

void append_json_f64(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  append_shortest_f64(out, value, /*plus_in_exponent=*/true);
}

void append_json_u64(std::string& out, std::uint64_t value) {
  // The longest values take 20 characters, so the conversion cannot run out of room.
  std::array<char, 24> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  out.append(buf.data(), res.ptr);
}

void append_json_i64(std::string& out, std::int64_t value) {
  std::array<char, 24> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  out.append(buf.data(), res.ptr);
}

}  // namespace pellix::records
