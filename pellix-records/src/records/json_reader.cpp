#include "records/json_reader.h"

#include <locale.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "records/json_writer.h"
#include "records/utf8.h"

namespace pellix::records {

namespace {

constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_whitespace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Index of the first byte at or after i that a string cannot take as it stands: a quote, a
// backslash, a byte below 0x20 or a byte of a multi-byte UTF-8 sequence (0x80 and above); the
// size when there is none. Sixteen bytes at a time where the text has them.
[[gnu::always_inline]] inline std::size_t find_string_stop(const char* p, std::size_t size,
                                                           std::size_t i) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i blank = _mm_set1_epi8(' ');
  for (; i + 16 <= size; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed compare: bytes from 0x80 on count as negative, so they stop the run as well.
    const __m128i stop = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
        _mm_cmplt_epi8(v, blank));
    const int mask = _mm_movemask_epi8(stop);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < size; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return i;
  }
  return size;
}

// Index of the first byte at or after i that is not JSON whitespace, or the size.
std::size_t find_non_whitespace(const char* p, std::size_t size, std::size_t i) {
  // Short runs (a blank after a colon, a line break and an indent) end within a few bytes.
  for (int k = 0; k < 4 && i < size; ++k, ++i) {
    if (!is_whitespace(p[i])) return i;
  }
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i newline = _mm_set1_epi8('\n');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i carriage = _mm_set1_epi8('\r');
  for (; i + 16 <= size; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i blank = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, newline)),
        _mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, carriage)));
    const int other = ~_mm_movemask_epi8(blank) & 0xFFFF;
    if (other != 0) return i + static_cast<std::size_t>(__builtin_ctz(other));
  }
#endif
  for (; i < size; ++i) {
    if (!is_whitespace(p[i])) return i;
  }
  return size;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void push_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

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

std::string ReadError::text() const {
  if (line == 0) return message;
  std::string out = message;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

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

std::string describe_number(const ParsedNumber& number) {
  switch (number.kind) {
    case ParsedNumber::Kind::kUnsigned: return describe_unsigned(number.u);
    case ParsedNumber::Kind::kSigned: return describe_signed(number.i);
    case ParsedNumber::Kind::kFloat: return describe_float(number.f);
  }
  return {};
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

JsonReader::Position JsonReader::position_of_index(std::size_t i) const {
  Position p;
  for (std::size_t k = 0; k < i; ++k) {
    if (input_[k] == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  return p;
}

bool JsonReader::fail(std::string message, std::size_t at) {
  const Position p = position_of_index(at);
  error_ = ReadError{std::move(message), p.line, p.column};
  return false;
}

bool JsonReader::error_at_last(std::string message) { return fail(std::move(message), index_); }

bool JsonReader::error_at_peek(std::string message) {
  return fail(std::move(message), std::min(input_.size(), index_ + 1));
}

bool JsonReader::error_unplaced(std::string message) {
  error_ = ReadError{std::move(message), 0, 0};
  return false;
}

void JsonReader::fix_position() {
  if (error_.line == 0) {
    const Position p = position_of_index(index_);
    error_.line = p.line;
    error_.column = p.column;
  }
}

std::optional<char> JsonReader::skip_whitespace_run() {
  index_ = find_non_whitespace(input_.data(), input_.size(), index_);
  if (index_ < input_.size()) return input_[index_];
  return std::nullopt;
}

bool JsonReader::parse_ident(std::string_view rest) {
  if (input_.size() - index_ >= rest.size() &&
      same_text(input_.substr(index_, rest.size()), rest)) {
    index_ += rest.size();
    return true;
  }
  for (const char expected : rest) {
    if (index_ >= input_.size()) return error_at_last(std::string(kEofValue));
    const char c = input_[index_++];
    if (c != expected) return error_at_last(std::string(kExpectedIdent));
  }
  return true;
}

bool JsonReader::enter_nesting() {
  --remaining_depth_;
  if (remaining_depth_ == 0) return error_at_peek(std::string(kRecursionLimit));
  return true;
}

bool JsonReader::peek_invalid_type(std::string_view expected) {
  const char c = peek().value_or('\0');
  std::string found;
  switch (c) {
    case 'n':
      eat_char();
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      eat_char();
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      eat_char();
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '-': {
      eat_char();
      ParsedNumber n;
      if (!parse_integer(false, n)) return false;
      found = describe_number(n);
      break;
    }
    case '"': {
      eat_char();
      std::string s;
      if (!parse_str(s)) return false;
      found = describe_string(s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (is_digit(c)) {
        ParsedNumber n;
        if (!parse_integer(true, n)) return false;
        found = describe_number(n);
        break;
      }
      return error_at_peek(std::string(kExpectedValue));
  }
  error_unplaced(invalid_type(found, expected));
  fix_position();
  return false;
}

bool JsonReader::read_string_general(std::string& out, std::string_view expected) {
  const auto peek = parse_whitespace();
  if (!peek) return error_at_peek(std::string(kEofValue));
  if (*peek != '"') return peek_invalid_type(expected);
  eat_char();
  out.clear();
  return parse_str(out);
}

bool JsonReader::read_bool_general(bool& out) {
  const auto peek = parse_whitespace();
  if (!peek) return error_at_peek(std::string(kEofValue));
  if (*peek == 't') {
    eat_char();
    if (!parse_ident("rue")) return false;
    out = true;
    return true;
  }
  if (*peek == 'f') {
    eat_char();
    if (!parse_ident("alse")) return false;
    out = false;
    return true;
  }
  return peek_invalid_type("a boolean");
}

bool JsonReader::read_number(ParsedNumber& out, std::string_view expected) {
  const auto peek = parse_whitespace();
  if (!peek) return error_at_peek(std::string(kEofValue));
  if (*peek == '-') {
    eat_char();
    return parse_integer(false, out);
  }
  if (is_digit(*peek)) return parse_integer(true, out);
  return peek_invalid_type(expected);
}

bool JsonReader::read_unsigned_general(std::uint64_t& out, std::uint64_t max,
                                       std::string_view word) {
  ParsedNumber n;
  if (!read_number(n, word)) return false;
  switch (n.kind) {
    case ParsedNumber::Kind::kUnsigned:
      if (n.u > max) {
        error_unplaced(invalid_value(describe_unsigned(n.u), word));
        break;
      }
      out = n.u;
      return true;
    case ParsedNumber::Kind::kSigned:
      error_unplaced(invalid_value(describe_signed(n.i), word));
      break;
    case ParsedNumber::Kind::kFloat:
      error_unplaced(invalid_type(describe_float(n.f), word));
      break;
  }
  fix_position();
  return false;
}

bool JsonReader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                             std::string_view word) {
  ParsedNumber n;
  if (!read_number(n, word)) return false;
  switch (n.kind) {
    case ParsedNumber::Kind::kUnsigned:
      if (n.u > static_cast<std::uint64_t>(max)) {
        error_unplaced(invalid_value(describe_unsigned(n.u), word));
        break;
      }
      out = static_cast<std::int64_t>(n.u);
      return true;
    case ParsedNumber::Kind::kSigned:
      if (n.i < min || n.i > max) {
        error_unplaced(invalid_value(describe_signed(n.i), word));
        break;
      }
      out = n.i;
      return true;
    case ParsedNumber::Kind::kFloat:
      error_unplaced(invalid_type(describe_float(n.f), word));
      break;
  }
  fix_position();
  return false;
}

bool JsonReader::read_f64(double& out) {
  ParsedNumber n;
  if (!read_number(n, "f64")) return false;
  switch (n.kind) {
    case ParsedNumber::Kind::kUnsigned: out = static_cast<double>(n.u); break;
    case ParsedNumber::Kind::kSigned: out = static_cast<double>(n.i); break;
    case ParsedNumber::Kind::kFloat: out = n.f; break;
  }
  return true;
}

bool JsonReader::read_null_or_general(bool& is_null) {
  is_null = false;
  if (parse_whitespace() == 'n') {
    eat_char();
    if (!parse_ident("ull")) return false;
    is_null = true;
  }
  return true;
}

bool JsonReader::read_unit() {
  const auto peek = parse_whitespace();
  if (!peek) return error_at_peek(std::string(kEofValue));
  if (*peek == 'n') {
    eat_char();
    return parse_ident("ull");
  }
  return peek_invalid_type("unit");
}

// Finds the next entry of an array or object: the first one directly, later ones after a comma.
// Leaves `peek` on the entry's first byte; has_entry is false when the container closes.
bool JsonReader::next_entry(bool& first, char closing, std::string_view eof_text,
                            std::string_view separator_text, bool& has_entry) {
  has_entry = false;
  auto peek = parse_whitespace();
  if (!peek) return error_at_peek(std::string(eof_text));
  if (*peek == closing) return true;
  if (*peek == ',' && !first) {
    eat_char();
    peek = parse_whitespace();
  } else if (first) {
    first = false;
  } else {
    return error_at_peek(std::string(separator_text));
  }
  if (!peek) return error_at_peek(std::string(kEofValue));
  if (*peek == closing) return error_at_peek(std::string(kTrailingComma));
  has_entry = true;
  return true;
}

bool JsonReader::next_element_general(bool& first, bool& has_element) {
  return next_entry(first, ']', kEofList, kExpectedListCommaOrEnd, has_element);
}

bool JsonReader::end_seq_general() {
  const auto peek = parse_whitespace();
  if (!peek) return error_at_peek(std::string(kEofList));
  if (*peek == ']') {
    eat_char();
    return true;
  }
  if (*peek == ',') {
    eat_char();
    if (parse_whitespace() == ']') return error_at_peek(std::string(kTrailingComma));
  }
  return error_at_peek(std::string(kTrailingCharacters));
}

bool JsonReader::next_key_quote_general(bool& first, bool& has_key) {
  if (!next_entry(first, '}', kEofObject, kExpectedObjectCommaOrEnd, has_key)) return false;
  if (!has_key) return true;
  if (peek() != '"') {
    has_key = false;
    return error_at_peek(std::string(kKeyMustBeString));
  }
  eat_char();
  return true;
}

bool JsonReader::next_key(bool& first, bool& has_key, std::string& key) {
  if (const bool ok = next_key_quote(first, has_key); !ok || !has_key) return ok;
  key.clear();
  return parse_str(key);
}

bool JsonReader::parse_object_colon_general() {
  const auto peek = parse_whitespace();
  if (!peek) return error_at_peek(std::string(kEofObject));
  if (*peek != ':') return error_at_peek(std::string(kExpectedColon));
  eat_char();
  return true;
}

bool JsonReader::end_map_general() {
  const auto peek = parse_whitespace();
  if (!peek) return error_at_peek(std::string(kEofObject));
  if (*peek == '}') {
    eat_char();
    return true;
  }
  if (*peek == ',') return error_at_peek(std::string(kTrailingComma));
  return error_at_peek(std::string(kTrailingCharacters));
}

bool JsonReader::end() {
  if (parse_whitespace()) return error_at_peek(std::string(kTrailingCharacters));
  return true;
}

// Inlined into the string readers: most strings end within the first block scanned.
[[gnu::always_inline]] inline bool JsonReader::scan_plain_run() {
  const char* const data = input_.data();
  const std::size_t size = input_.size();
  std::size_t i = index_;
  while (true) {
    i = find_string_stop(data, size, i);
    if (i >= size) {
      index_ = size;
      return error_at_last(std::string(kEofString));
    }
    if (static_cast<unsigned char>(data[i]) < 0x80) {
      index_ = i;
      return true;
    }
    const std::size_t len = utf8_sequence_length(input_, i);
    if (len == 0) {
      index_ = i + 1;
      return error_at_last(std::string(kInvalidCodePoint));
    }
    i += len;
  }
}

// Where the string whose bytes continue at i seems to end: its closing quote, or the end of the
// text. Only a size bound for decoding: the reading itself judges every byte.
std::size_t JsonReader::string_end_bound(std::size_t i) const {
  const char* const data = input_.data();
  const std::size_t size = input_.size();
  while ((i = find_string_stop(data, size, i)) < size && data[i] != '"') {
    i += data[i] == '\\' ? 2 : 1;
  }
  return std::min(i, size);
}

bool JsonReader::parse_str(std::string& out) {
  std::size_t start = index_;
  bool reserved = false;
  while (true) {
    if (!scan_plain_run()) return false;
    const char c = input_[index_];
    if (c == '"') {
      out.append(input_.substr(start, index_ - start));
      ++index_;
      return true;
    }
    if (c == '\\') {
      // An escape never decodes to more bytes than it takes, so the rest of the text's string
      // bounds what is left to append: one allocation instead of growing escape by escape.
      if (!reserved) {
        out.reserve(out.size() + (string_end_bound(index_) - start));
        reserved = true;
      }
      out.append(input_.substr(start, index_ - start));
      ++index_;
      if (!parse_escape(out)) return false;
      start = index_;
      continue;
    }
    ++index_;
    return error_at_last(std::string(kControlCharacter));
  }
}

bool JsonReader::parse_str_view(std::string_view& out) {
  const std::size_t start = index_;
  if (!scan_plain_run()) return false;
  if (input_[index_] == '"') {
    out = input_.substr(start, index_ - start);
    ++index_;
    return true;
  }
  // Escapes (or a control byte) are rare: read the string again, decoding into the scratch.
  index_ = start;
  scratch_.clear();
  if (!parse_str(scratch_)) return false;
  out = scratch_;
  return true;
}

bool JsonReader::parse_escape(std::string& out) {
  if (index_ >= input_.size()) return error_at_last(std::string(kEofString));
  const char c = input_[index_++];
  switch (c) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': return parse_unicode_escape(out);
    default: return error_at_last(std::string(kInvalidEscape));
  }
}

bool JsonReader::decode_hex_escape(std::uint16_t& out) {
  if (input_.size() - index_ < 4) {
    index_ = input_.size();
    return error_at_last(std::string(kEofString));
  }
  // Four bytes are there: a bad one is refused at itself, not at the end of the four.
  std::uint16_t value = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(input_[index_++]);
    if (h < 0) return error_at_last(std::string(kInvalidEscape));
    value = static_cast<std::uint16_t>((value << 4) | h);
  }
  out = value;
  return true;
}

bool JsonReader::parse_unicode_escape(std::string& out) {
  std::uint16_t n = 0;
  if (!decode_hex_escape(n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) return error_at_last(std::string(kLoneSurrogate));
  if (n < 0xD800 || n > 0xDBFF) {
    push_code_point(out, n);
    return true;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (const char expected : {'\\', 'u'}) {
    if (index_ >= input_.size()) return error_at_last(std::string(kEofString));
    const char c = input_[index_++];
    if (c != expected) return error_at_last(std::string(kUnexpectedEndOfHex));
  }
  std::uint16_t n2 = 0;
  if (!decode_hex_escape(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return error_at_last(std::string(kLoneSurrogate));
  const std::uint32_t cp = ((static_cast<std::uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)) +
                           0x10000;
  push_code_point(out, cp);
  return true;
}

bool JsonReader::ignore_str() {
  while (true) {
    if (!scan_plain_run()) return false;
    const char c = input_[index_];
    if (c == '"') {
      ++index_;
      return true;
    }
    if (c != '\\') return error_at_last(std::string(kControlCharacter));
    ++index_;
    if (index_ >= input_.size()) return error_at_last(std::string(kEofString));
    const char e = input_[index_++];
    switch (e) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        break;
      case 'u': {
        std::uint16_t ignored = 0;
        if (!decode_hex_escape(ignored)) return false;
        break;
      }
      default: return error_at_last(std::string(kInvalidEscape));
    }
  }
}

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

bool JsonReader::ignore_value() {
  // Iterative on purpose: a hostile body nesting 100,000 levels must not exhaust the stack.
  std::string frames;
  std::optional<char> enclosing;
  while (true) {
    const auto peek = parse_whitespace();
    if (!peek) return error_at_peek(std::string(kEofValue));
    std::optional<char> frame;
    switch (*peek) {
      case 'n':
        eat_char();
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        eat_char();
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        eat_char();
        if (!parse_ident("alse")) return false;
        break;
      case '-':
        eat_char();
        if (!ignore_number()) return false;
        break;
      case '"':
        eat_char();
        if (!ignore_str()) return false;
        break;
      case '[':
      case '{':
        if (enclosing) frames.push_back(*enclosing);
        enclosing.reset();
        eat_char();
        frame = *peek;
        break;
      default:
        if (is_digit(*peek)) {
          if (!ignore_number()) return false;
          break;
        }
        return error_at_peek(std::string(kExpectedValue));
    }

    bool accept_comma = false;
    char current = 0;
    if (frame) {
      current = *frame;
    } else if (enclosing) {
      accept_comma = true;
      current = *enclosing;
      enclosing.reset();
    } else if (!frames.empty()) {
      accept_comma = true;
      current = frames.back();
      frames.pop_back();
    } else {
      return true;
    }

    while (true) {
      const auto next = parse_whitespace();
      if (!next) {
        return error_at_peek(std::string(current == '[' ? kEofList : kEofObject));
      }
      if (*next == ',' && accept_comma) {
        eat_char();
        break;
      }
      const bool closes = (*next == ']' && current == '[') || (*next == '}' && current == '{');
      if (!closes) {
        if (accept_comma) {
          return error_at_peek(
              std::string(current == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd));
        }
        break;
      }
      eat_char();
      if (frames.empty()) return true;
      current = frames.back();
      frames.pop_back();
      accept_comma = true;
    }

    if (current == '{') {
      const auto key = parse_whitespace();
      if (!key) return error_at_peek(std::string(kEofObject));
      if (*key != '"') return error_at_peek(std::string(kKeyMustBeString));
      eat_char();
      if (!ignore_str()) return false;
      const auto colon = parse_whitespace();
      if (!colon) return error_at_peek(std::string(kEofObject));
      if (*colon != ':') return error_at_peek(std::string(kExpectedColon));
      eat_char();
    }
    enclosing = current;
  }
}

bool JsonReader::read_any_value(nlohmann::json& out) {
  const auto peek = parse_whitespace();
  if (!peek) return error_at_peek(std::string(kEofValue));
  bool ok = true;
  switch (*peek) {
    case 'n':
      eat_char();
      if (!parse_ident("ull")) return false;
      out = nullptr;
      return true;
    case 't':
      eat_char();
      if (!parse_ident("rue")) return false;
      out = true;
      return true;
    case 'f':
      eat_char();
      if (!parse_ident("alse")) return false;
      out = false;
      return true;
    case '"': {
      eat_char();
      std::string s;
      if (!parse_str(s)) return false;
      out = std::move(s);
      return true;
    }
    case '[':
      out = nlohmann::json::array();
      ok = read_seq_body([&] {
        bool first = true;
        while (true) {
          bool has = false;
          if (!next_element(first, has)) return false;
          if (!has) return true;
          nlohmann::json element;
          if (!read_any_value(element)) return false;
          out.push_back(std::move(element));
        }
      });
      break;
    case '{':
      out = nlohmann::json::object();
      ok = read_map_body([&] {
        bool first = true;
        std::string key;
        while (true) {
          bool has = false;
          if (!next_key(first, has, key)) return false;
          if (!has) return true;
          nlohmann::json value;
          if (!parse_object_colon() || !read_any_value(value)) return false;
          out[key] = std::move(value);  // the last of repeated keys wins
        }
      });
      break;
    default: {
      if (*peek != '-' && !is_digit(*peek)) return error_at_peek(std::string(kExpectedValue));
      const bool positive = *peek != '-';
      if (!positive) eat_char();
      ParsedNumber n;
      if (!parse_integer(positive, n)) return false;
      switch (n.kind) {
        case ParsedNumber::Kind::kUnsigned: out = n.u; break;
        case ParsedNumber::Kind::kSigned: out = n.i; break;
        case ParsedNumber::Kind::kFloat: out = n.f; break;
      }
      return true;
    }
  }
  if (!ok) fix_position();
  return ok;
}

}  // namespace pellix::records
