// The JSON reader's numbers: integers exact where they fit, everything else a double.

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "records/json_reader.h"
#include "records/json_syntax.h"

namespace pellix::records {

namespace {

constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";

// Parses the decimal text of a JSON number (without its sign) to the nearest double. Returns
// false when the value is beyond the range of a double; values too small become zero.
bool decimal_to_double(std::string_view text, double& out) {
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec == std::errc() && ptr == text.data() + text.size()) return true;
  // Overflow and underflow both land here; strtod in the C locale tells them apart.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  const std::string copy(text);
  const double v = strtod_l(copy.c_str(), nullptr, c_locale);
  if (std::isinf(v)) return false;
  out = v;
  return true;
}

}  // namespace

bool JsonReader::parse_integer(bool positive, ParsedNumber& out) {
  const std::size_t start = index_;
  if (index_ >= input_.size()) return error_at_last(std::string(kEofValue));
  const char first = input_[index_++];
  std::uint64_t significand = 0;
  if (first == '0') {
    if (index_ < input_.size() && is_digit(input_[index_])) {
      return error_at_peek(std::string(kInvalidNumber));
    }
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    // Nineteen digits always fit in 64 bits: only the digits after them need the overflow test.
    const std::size_t unchecked_end = std::min(input_.size(), start + 19);
    while (unchecked_end - index_ >= 8) {
      std::uint64_t eight = 0;
      if (!eight_digits(input_.data() + index_, eight)) break;
      significand = significand * 100000000 + eight;
      index_ += 8;
    }
    while (index_ < unchecked_end && is_digit(input_[index_])) {
      significand = significand * 10 + static_cast<std::uint64_t>(input_[index_] - '0');
      ++index_;
    }
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    while (index_ < input_.size() && is_digit(input_[index_])) {
      const auto digit = static_cast<std::uint64_t>(input_[index_] - '0');
      if (significand >= kMax / 10 && (significand > kMax / 10 || digit > kMax % 10)) {
        // Too long for 64 bits: the rest is read as a floating-point number.
        while (index_ < input_.size() && is_digit(input_[index_])) ++index_;
        return finish_float(positive, start, out);
      }
      ++index_;
      significand = significand * 10 + digit;
    }
  } else {
    return error_at_last(std::string(kInvalidNumber));
  }
  if (index_ < input_.size() && (input_[index_] == '.' || input_[index_] == 'e' ||
                                 input_[index_] == 'E')) {
    return finish_float(positive, start, out);
  }
  if (positive) {
    out.kind = ParsedNumber::Kind::kUnsigned;
    out.u = significand;
    return true;
  }
  const auto neg = static_cast<std::int64_t>(0ULL - significand);
  if (neg >= 0) {
    // -0 and magnitudes beyond the signed range are floats.
    out.kind = ParsedNumber::Kind::kFloat;
    out.f = -static_cast<double>(significand);
  } else {
    out.kind = ParsedNumber::Kind::kSigned;
    out.i = neg;
  }
  return true;
}

bool JsonReader::finish_float(bool positive, std::size_t start, ParsedNumber& out) {
  // Integer digits are consumed; read an optional fraction and exponent.
  if (index_ < input_.size() && input_[index_] == '.') {
    ++index_;
    const std::size_t digits = index_;
    while (index_ < input_.size() && is_digit(input_[index_])) ++index_;
    if (index_ == digits) {
      if (index_ < input_.size()) return error_at_peek(std::string(kInvalidNumber));
      return error_at_peek(std::string(kEofValue));
    }
  }
  if (index_ < input_.size() && (input_[index_] == 'e' || input_[index_] == 'E')) {
    const std::string_view mantissa = input_.substr(start, index_ - start);
    ++index_;
    bool negative_exponent = false;
    if (index_ < input_.size() && (input_[index_] == '+' || input_[index_] == '-')) {
      negative_exponent = input_[index_] == '-';
      ++index_;
    }
    if (index_ >= input_.size()) return error_at_last(std::string(kEofValue));
    const char c = input_[index_++];
    if (!is_digit(c)) return error_at_last(std::string(kInvalidNumber));
    // The exponent is counted in 32 bits. The digit that takes it past them decides: a nonzero
    // value is then beyond any double and is refused at that digit; a zero value, or one made
    // smaller, stays zero and is read to its end.
    constexpr std::int32_t kMaxExponent = std::numeric_limits<std::int32_t>::max();
    std::int32_t exponent = c - '0';
    while (index_ < input_.size() && is_digit(input_[index_])) {
      const int digit = input_[index_++] - '0';
      if (exponent >= kMaxExponent / 10 &&
          (exponent > kMaxExponent / 10 || digit > kMaxExponent % 10)) {
        if (!negative_exponent && mantissa.find_first_of("123456789") != std::string_view::npos) {
          return error_at_last(std::string(kNumberOutOfRange));
        }
        while (index_ < input_.size() && is_digit(input_[index_])) ++index_;
        break;
      }
      exponent = exponent * 10 + digit;
    }
  }
  double value = 0.0;
  if (!decimal_to_double(input_.substr(start, index_ - start), value)) {
    return error_at_last(std::string(kNumberOutOfRange));
  }
  out.kind = ParsedNumber::Kind::kFloat;
  out.f = positive ? value : -value;
  return true;
}

bool JsonReader::ignore_number() {
  if (index_ >= input_.size()) return error_at_last(std::string(kInvalidNumber));
  const char first = input_[index_++];
  if (first == '0') {
    if (index_ < input_.size() && is_digit(input_[index_])) {
      return error_at_peek(std::string(kInvalidNumber));
    }
  } else if (first >= '1' && first <= '9') {
    while (index_ < input_.size() && is_digit(input_[index_])) ++index_;
  } else {
    return error_at_last(std::string(kInvalidNumber));
  }
  if (index_ < input_.size() && input_[index_] == '.') {
    ++index_;
    const std::size_t digits = index_;
    while (index_ < input_.size() && is_digit(input_[index_])) ++index_;
    if (index_ == digits) return error_at_peek(std::string(kInvalidNumber));
  }
  if (index_ < input_.size() && (input_[index_] == 'e' || input_[index_] == 'E')) {
    ++index_;
    if (index_ < input_.size() && (input_[index_] == '+' || input_[index_] == '-')) ++index_;
    if (index_ >= input_.size() || !is_digit(input_[index_])) {
      if (index_ < input_.size()) ++index_;
      return error_at_last(std::string(kInvalidNumber));
    }
    while (index_ < input_.size() && is_digit(input_[index_])) ++index_;
  }
  return true;
}

}  // namespace pellix::records
