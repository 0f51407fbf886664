/*
 * Implements the general paths of the pull parser: the inline readers in the header take compact,
 * well-formed input and leave whitespace, rarer forms and errors to the functions here, which
 * judge the same bytes again. All of them move one cursor, index_, and report failure by returning
 * false with the reason in error_. Type and range failures are first stored without a position and
 * placed once the value has been consumed. Arrays and objects share next_entry, with the caller
 * holding the `first` flag between calls.
 */
#include "records/json_reader.h"

#include <algorithm>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "records/json_syntax.h"

namespace pellix::records {

namespace {

constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Exactly the four blanks JSON allows. Other control bytes also reach the slow path from
// parse_whitespace, but count as the next token there.
bool is_whitespace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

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
  // Loads stay inside the text because a full 16 bytes must remain; the loop after this one
  // handles the rest.
  for (; i + 16 <= size; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i blank = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, newline)),
        _mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, carriage)));
    // One bit per byte, the first byte lowest, set where it is not blank. The inversion also sets
    // the upper half of the int, hence the cut to 16 bits. Three blanks followed by thirteen other
    // bytes give a blank mask of 0x0007, so `other` is 0xFFF8 and the lowest set bit, 3, is the
    // offset.
    const int other = ~_mm_movemask_epi8(blank) & 0xFFFF;
    if (other != 0) return i + static_cast<std::size_t>(__builtin_ctz(other));
  }
#endif
  for (; i < size; ++i) {
    if (!is_whitespace(p[i])) return i;
  }
  return size;
}

}  // namespace

std::string describe_number(const ParsedNumber& number) {
  switch (number.kind) {
    case ParsedNumber::Kind::kUnsigned: return describe_unsigned(number.u);
    case ParsedNumber::Kind::kSigned: return describe_signed(number.i);
    case ParsedNumber::Kind::kFloat: return describe_float(number.f);
  }
  return {};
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

// Counts the next byte as if it were consumed: after 4 of 10 bytes on one line this is column 5,
// after all 10 it stays at 10.
bool JsonReader::error_at_peek(std::string message) {
  return fail(std::move(message), std::min(input_.size(), index_ + 1));
}

bool JsonReader::error_unplaced(std::string message) {
  error_ = ReadError{std::move(message), 0, 0};
  return false;
}

// Leaves a placed failure alone, so an outer value calling this again cannot move the position an
// inner one set.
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

// Matches the letters after a first one already consumed. When the quick compare fails, the loop
// finds the culprit, consuming a byte before judging it: "nux" fails at column 3, on the x.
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

// The budget starts at 128 and fails on reaching 0, so 127 containers can be open at once and the
// 128th is refused. Must run before the opening bracket is consumed, or the failure would point
// past it.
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
    // Containers are named but not consumed, so the failure is placed just before the bracket,
    // while scalars are placed at their end.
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
    // Integers beyond 64 bits arrive as doubles too, so 18446744073709551616 is reported as a
    // wrong type, not as a value out of range.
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
      // The cast needs `max` to be zero or more. `min` is not checked in this branch, which relies
      // on it being zero or less.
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
    // Integers are accepted for a double; above 2^53 they may round, as 9007199254740993 does to
    // 9007199254740992.
    case ParsedNumber::Kind::kUnsigned: out = static_cast<double>(n.u); break;
    case ParsedNumber::Kind::kSigned: out = static_cast<double>(n.i); break;
    case ParsedNumber::Kind::kFloat: out = n.f; break;
  }
  return true;
}

bool JsonReader::read_null_or_general(bool& is_null) {
  is_null = false;
  // At the end of the text this succeeds with is_null false, leaving the read of the value itself
  // to report the end.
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
  // The closing bracket stays unconsumed; end_seq or end_map takes it.
  if (*peek == closing) return true;
  // A comma before the first entry is not skipped: it is handed on as that entry's first byte, for
  // the caller to reject.
  if (*peek == ',' && !first) {
    eat_char();
    peek = parse_whitespace();
  } else if (first) {
    first = false;
  } else {
    return error_at_peek(std::string(separator_text));
  }
  if (!peek) return error_at_peek(std::string(kEofValue));
  // Reached only after a comma, since a direct close returned above: `[1,]` fails at column 4.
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
  // The visitor has stopped, so a comma means either a stray comma before the bracket or more
  // elements than it took. The comma is consumed here, unlike in end_map_general, so the failure
  // points behind it.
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
    // next_entry has already set this flag, so it is withdrawn before failing.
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
  // Tests whether a byte is there, not its value, so even a trailing zero byte is refused.
  if (parse_whitespace()) return error_at_peek(std::string(kTrailingCharacters));
  return true;
}

}  // namespace pellix::records
