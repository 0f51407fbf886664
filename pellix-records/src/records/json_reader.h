#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "records/read_error.h"
#include "records/read_messages.h"

namespace pellix::records {

// Whether two texts are the same, for the short names and keys of records: equal lengths are
// compared in at most two overlapping word loads instead of a library call.
[[gnu::always_inline]] inline bool same_text(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  auto load8 = [](const char* at) {
    std::uint64_t v;
    std::memcpy(&v, at, 8);
    return v;
  };
  auto load4 = [](const char* at) {
    std::uint32_t v;
    std::memcpy(&v, at, 4);
    return v;
  };
  if (n >= 8) {
    if (n > 32) return std::memcmp(p, q, n) == 0;
    if (n > 16) {
      return load8(p) == load8(q) && load8(p + 8) == load8(q + 8) &&
             load8(p + n - 16) == load8(q + n - 16) && load8(p + n - 8) == load8(q + n - 8);
    }
    return load8(p) == load8(q) && load8(p + n - 8) == load8(q + n - 8);
  }
  if (n >= 4) return load4(p) == load4(q) && load4(p + n - 4) == load4(q + n - 4);
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != q[i]) return false;
  }
  return true;
}

// Eight ASCII digits at p as one number, or false when any of the eight bytes is not a digit.
[[gnu::always_inline]] inline bool eight_digits(const char* p, std::uint64_t& out) {
  if constexpr (std::endian::native != std::endian::little) return false;
  std::uint64_t v = 0;
  std::memcpy(&v, p, 8);
  if ((((v & 0xF0F0F0F0F0F0F0F0) | (((v + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4)) !=
       0x3333333333333333)) {
    return false;
  }
  // Little-endian: the first digit is the lowest byte. Pairs, then fours, then the eight.
  v -= 0x3030303030303030;
  v = (v * 10) + (v >> 8);
  v = (((v & 0x000000FF000000FF) * (100 + (1000000ULL << 32))) +
       (((v >> 16) & 0x000000FF000000FF) * (1 + (10000ULL << 32)))) >>
      32;
  out = v;
  return true;
}

// A number as the tokenizer yields it: integers that fit stay exact, everything else (fractions,
// exponents, integers beyond the 64-bit ranges, and -0) becomes a double.
struct ParsedNumber {
  enum class Kind : std::uint8_t { kUnsigned, kSigned, kFloat };
  Kind kind = Kind::kUnsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
};

// The failure of a value cut off by the end of the text.
inline constexpr std::string_view kEofValue = "EOF while parsing a value";

// Pull parser over one JSON text that keeps the byte position, so every failure can say where
// reading stopped. Record codecs drive it; nothing here builds a tree unless asked
// (read_any_value, used only for the held-back members of tagged records).
//
// Every operation returns false on failure and leaves the failure in error(); after a failure
// the reader is spent. Failures raised by a visitor (wrong type, missing field, ...) are made
// without a position and get one from fix_position() once the value that raised them is left,
// which is what places them after the closing bracket or after the offending scalar.
class JsonReader {
 public:
  static constexpr std::uint32_t kDepthBudget = 128;

  explicit JsonReader(std::string_view input) : input_(input) {}

  const ReadError& error() const { return error_; }
  ReadError take_error() { return std::move(error_); }

  // Skips whitespace; returns the next byte without consuming it, or nothing at the end.
  // Compact text has no whitespace between tokens, so a byte above the blank returns at once.
  std::optional<char> parse_whitespace() {
    if (index_ < input_.size()) {
      const char c = input_[index_];
      if (static_cast<unsigned char>(c) > ' ') return c;
    }
    return skip_whitespace_run();
  }
  std::optional<char> peek() const {
    if (index_ < input_.size()) return input_[index_];
    return std::nullopt;
  }
  void eat_char() { ++index_; }
  std::size_t index() const { return index_; }
  // The text read from `start` (an index() taken before) up to here.
  std::string_view text_since(std::size_t start) const {
    return std::string_view(input_.data() + start, index_ - start);
  }
  // When the text here begins with `text`, consumes it; otherwise nothing is consumed.
  bool take_text(std::string_view text) {
    if (input_.size() - index_ < text.size() ||
        std::memcmp(input_.data() + index_, text.data(), text.size()) != 0) {
      return false;
    }
    index_ += text.size();
    return true;
  }

  // Failure builders. error_at_last: position of the last consumed byte. error_at_peek:
  // position of the next byte (the end of the text when there is none). error_unplaced: no
  // position yet; fix_position() places it.
  bool error_at_last(std::string message);
  bool error_at_peek(std::string message);
  bool error_unplaced(std::string message);
  void fix_position();
  // Runs `closing` (which may consume a closing bracket) but keeps the earlier failure.
  template <class F>
  void close_after_failure(F&& closing) {
    ReadError kept = std::move(error_);
    closing();
    error_ = std::move(kept);
  }

  // Reads the inside of an array ('[' next) or an object ('{' next) with `visit`, taking one level
  // of the nesting budget and checking the closing bracket. When `visit` fails its failure is
  // kept, but a closing bracket that is there is still consumed: that is where failures without
  // a position of their own (missing field, invalid length) are then placed.
  template <class Visit>
  bool read_seq_body(Visit&& visit) {
    return read_container_body(std::forward<Visit>(visit), &JsonReader::end_seq);
  }
  template <class Visit>
  bool read_map_body(Visit&& visit) {
    return read_container_body(std::forward<Visit>(visit), &JsonReader::end_map);
  }

  // Common messages for values of the wrong kind: consumes a scalar it can describe, fails with
  // "invalid type: <found>, expected <expected>" (placed), or with a syntax failure.
  bool peek_invalid_type(std::string_view expected);

  // Scalars. Each skips leading whitespace. The expected word ends invalid-type messages.
  bool read_string(std::string& out, std::string_view expected = "a string") {
    if (index_ < input_.size() && input_[index_] == '"') {
      ++index_;
      out.clear();
      return parse_str(out);
    }
    return read_string_general(out, expected);
  }
  bool read_bool(bool& out) {
    if (input_.size() - index_ >= 4) {
      if (same_text(unchecked_text(index_, 4), "true")) {
        index_ += 4;
        out = true;
        return true;
      }
      if (input_.size() - index_ >= 5 && same_text(unchecked_text(index_, 5), "false")) {
        index_ += 5;
        out = false;
        return true;
      }
    }
    return read_bool_general(out);
  }
  // A compact unsigned integer (no sign, no leading zero, at most 19 digits, no fraction or
  // exponent after it, within `max`) is read here; anything else, failures included, goes the
  // general way, which judges it from its first byte again.
  [[gnu::always_inline]] bool read_unsigned(std::uint64_t& out, std::uint64_t max,
                                            std::string_view word) {
    const char* const data = input_.data();
    const std::size_t size = input_.size();
    std::size_t i = index_;
    if (i < size && data[i] >= '1' && data[i] <= '9') {
      std::uint64_t value = static_cast<std::uint64_t>(data[i] - '0');
      ++i;
      // Nineteen digits always fit in 64 bits.
      const std::size_t limit = std::min(size, index_ + 19);
      std::uint64_t eight = 0;
      while (limit - i >= 8 && eight_digits(data + i, eight)) {
        value = value * 100000000 + eight;
        i += 8;
      }
      while (i < limit && data[i] >= '0' && data[i] <= '9') {
        value = value * 10 + static_cast<std::uint64_t>(data[i] - '0');
        ++i;
      }
      const bool ends = i == size || ((data[i] < '0' || data[i] > '9') && data[i] != '.' &&
                                      data[i] != 'e' && data[i] != 'E');
      if (ends && value <= max) {
        index_ = i;
        out = value;
        return true;
      }
    }
    return read_unsigned_general(out, max, word);
  }
  bool read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view word);
  bool read_f64(double& out);
  // Optional values: `null` sets is_null and consumes it; otherwise nothing is consumed.
  bool read_null_or(bool& is_null) {
    if (index_ < input_.size()) {
      const char c = input_[index_];
      if (c != 'n' && static_cast<unsigned char>(c) > ' ') {
        is_null = false;
        return true;
      }
      if (input_.size() - index_ >= 4 && same_text(unchecked_text(index_, 4), "null")) {
        index_ += 4;
        is_null = true;
        return true;
      }
    }
    return read_null_or_general(is_null);
  }
  // A unit value (`null`), as the value of an enumeration's single-key object form.
  bool read_unit();

  // Nesting budget shared by records, lists and enumeration objects.
  bool enter_nesting();  // fails with "recursion limit exceeded" at the opening byte
  void leave_nesting() { ++remaining_depth_; }
  std::uint32_t remaining_depth() const { return remaining_depth_; }

  // The inline parts below take the common compact case (no whitespace, well formed) in a few
  // compares; everything else, failures included, goes the general way.

  // Array form: after '[' was consumed. first tracks the first element.
  bool next_element(bool& first, bool& has_element) {
    const std::size_t at = first ? index_ : index_ + 1;
    if (at < input_.size() && (first || input_[index_] == ',')) {
      const char c = input_[at];
      if (static_cast<unsigned char>(c) > ' ' && c != ']') {
        index_ = at;
        first = false;
        has_element = true;
        return true;
      }
    }
    // A closing bracket right after an element ends the list; the general way says the same.
    if (!first && index_ < input_.size() && input_[index_] == ']') {
      has_element = false;
      return true;
    }
    return next_element_general(first, has_element);
  }
  bool end_seq() {
    if (index_ < input_.size() && input_[index_] == ']') {
      ++index_;
      return true;
    }
    return end_seq_general();
  }
  // Object form: after '{' was consumed.
  bool next_key(bool& first, bool& has_key, std::string& key);
  // The same, with the key as a view that stays valid only until the next string is read.
  bool next_key(bool& first, bool& has_key, std::string_view& key) {
    if (const bool ok = next_key_quote(first, has_key); !ok || !has_key) return ok;
    return parse_str_view(key);
  }
  // The same, first trying whether the key's text is `likely` as it stands (see
  // take_plain_string); when it is, `key` is `likely` itself, the same characters at the same
  // address.
  bool next_key(bool& first, bool& has_key, std::string_view& key, std::string_view likely) {
    if (const bool ok = next_key_quote(first, has_key); !ok || !has_key) return ok;
    if (take_plain_string(likely)) {
      key = likely;
      return true;
    }
    return parse_str_view(key);
  }
  // After a string's opening quote: when the string is exactly `text`, consumes it with its
  // closing quote. `text` must be plain printable ASCII without quotes or backslashes (as keys and
  // enumeration names are): bytes equal to it followed by a quote are then that string and
  // nothing else, so they need no scan. Otherwise nothing is consumed.
  // The same with the opening quote still to come (no whitespace before it).
  [[gnu::always_inline]] bool take_quoted_plain_string(std::string_view text) {
    const std::size_t n = text.size();
    if (input_.size() - index_ > n + 1 && input_[index_] == '"' && input_[index_ + n + 1] == '"' &&
        same_text(unchecked_text(index_ + 1, n), text)) {
      index_ += n + 2;
      return true;
    }
    return false;
  }
  [[gnu::always_inline]] bool take_plain_string(std::string_view text) {
    const std::size_t n = text.size();
    if (input_.size() - index_ > n && input_[index_ + n] == '"' &&
        same_text(unchecked_text(index_, n), text)) {
      index_ += n + 1;
      return true;
    }
    return false;
  }
  // The compact form of the next key when it is `key`: the comma before it (unless it is the
  // object's first), the quoted key and the colon after it, taken in one compare. `key` must be
  // plain printable ASCII without quotes or backslashes. Otherwise nothing is consumed and the
  // key is read the general way (next_key, parse_object_colon), which judges the same bytes.
  [[gnu::always_inline]] bool take_key(bool& first, std::string_view key) {
    const std::size_t n = key.size();
    const std::size_t at = first ? index_ : index_ + 1;
    if (at + n + 2 < input_.size() && (first || input_[index_] == ',') && input_[at] == '"' &&
        input_[at + n + 1] == '"' && input_[at + n + 2] == ':' &&
        same_text(unchecked_text(at + 1, n), key)) {
      index_ = at + n + 3;
      first = false;
      return true;
    }
    return false;
  }
  bool parse_object_colon() {
    if (index_ < input_.size() && input_[index_] == ':') {
      ++index_;
      return true;
    }
    return parse_object_colon_general();
  }
  bool end_map() {
    if (index_ < input_.size() && input_[index_] == '}') {
      ++index_;
      return true;
    }
    return end_map_general();
  }

  // Skips any well-formed value without limit on its nesting (iteratively).
  bool ignore_value();
  // Reads any value into a tree; containers take from the nesting budget.
  bool read_any_value(nlohmann::json& out);

  // After the top-level value: only whitespace may follow.
  bool end();

  // Reads the JSON string that starts after the opening quote (already consumed).
  bool parse_str(std::string& out);
  // The same, without copying a string that has no escapes: `out` views the text itself, or
  // (with escapes) the reader's scratch buffer until the next string is read.
  bool parse_str_view(std::string_view& out);

 private:
  template <class Visit>
  bool read_container_body(Visit&& visit, bool (JsonReader::*close)()) {
    if (!enter_nesting()) return false;
    eat_char();
    bool ok = visit();
    leave_nesting();
    if (ok) return (this->*close)();
    close_after_failure([this, close] { (this->*close)(); });
    return false;
  }

  struct Position {
    std::uint64_t line = 1;
    std::uint64_t column = 0;
  };
  Position position_of_index(std::size_t i) const;
  bool fail(std::string message, std::size_t at);

  // The n bytes at `at`, which the caller has checked are there (substr would check again and
  // is not inlined for its throw).
  std::string_view unchecked_text(std::size_t at, std::size_t n) const {
    return std::string_view(input_.data() + at, n);
  }
  std::optional<char> skip_whitespace_run();
  bool read_string_general(std::string& out, std::string_view expected);
  bool read_unsigned_general(std::uint64_t& out, std::uint64_t max, std::string_view word);
  bool read_bool_general(bool& out);
  bool read_null_or_general(bool& is_null);
  bool parse_ident(std::string_view rest);
  // Finds the next key and consumes its opening quote.
  bool next_key_quote(bool& first, bool& has_key) {
    const std::size_t at = first ? index_ : index_ + 1;
    if (at < input_.size() && (first || input_[index_] == ',') && input_[at] == '"') {
      index_ = at + 1;
      first = false;
      has_key = true;
      return true;
    }
    if (!first && index_ < input_.size() && input_[index_] == '}') {
      has_key = false;
      return true;
    }
    return next_key_quote_general(first, has_key);
  }
  bool next_key_quote_general(bool& first, bool& has_key);
  bool next_element_general(bool& first, bool& has_element);
  bool end_seq_general();
  bool parse_object_colon_general();
  bool end_map_general();
  bool next_entry(bool& first, char closing, std::string_view eof_text,
                  std::string_view separator_text, bool& has_entry);
  bool parse_escape(std::string& out);
  bool parse_unicode_escape(std::string& out);
  bool decode_hex_escape(std::uint16_t& out);
  bool ignore_str();

  // serde-compatible number scanning. positive: no leading '-' was consumed.
  bool parse_integer(bool positive, ParsedNumber& out);
  // Skips whitespace and reads a number; any other value is an invalid type naming `expected`.
  bool read_number(ParsedNumber& out, std::string_view expected);
  // Advances over string bytes that need no decoding, checking UTF-8; stops at a quote, a
  // backslash or a control byte, or fails at the end of the text.
  bool scan_plain_run();
  std::size_t string_end_bound(std::size_t i) const;
  bool finish_float(bool positive, std::size_t start, ParsedNumber& out);
  bool ignore_number();

  std::string_view input_;
  std::size_t index_ = 0;
  std::uint32_t remaining_depth_ = kDepthBudget;
  ReadError error_;
  std::string scratch_;
};

// The description of a number as the tokenizer yields it, for invalid-type messages.
std::string describe_number(const ParsedNumber& number);

}  // namespace pellix::records
