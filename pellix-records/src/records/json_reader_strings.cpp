// The JSON reader's strings: finding where a plain run stops, decoding escapes, skipping.

#include <algorithm>
#include <cstdint>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "records/json_reader.h"
#include "records/utf8.h"

namespace pellix::records {

namespace {

constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";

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

}  // namespace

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

}  // namespace pellix::records
