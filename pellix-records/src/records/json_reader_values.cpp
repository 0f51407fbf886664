// The JSON reader's whole values of any shape: skipped, or read into a tree.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "records/json_reader.h"
#include "records/json_syntax.h"

namespace pellix::records {

// Walks one value and stores nothing, checking its syntax on the way. Each round of the outer loop
// takes one scalar or one opening bracket; the inner loop then takes the closing brackets behind
// it and at most one comma. It returns true once the outermost value has ended.
bool JsonReader::ignore_value() {
  // Iterative on purpose: a hostile body nesting 100,000 levels must not exhaust the stack.
  std::string frames;
  // Holds the innermost open bracket, with its parents in `frames`: in `[[1]]` the second bracket
  // moves the first into `frames`, and both are empty again at the end.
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

    // Stays false right after an opening bracket, so a comma there is not taken: `[,1]` goes back
    // to the outer loop and fails as an expected value. `[1,]` fails the same way, because its
    // comma is already consumed.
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
      // With no parent left, the outermost container has just closed. Otherwise the closed
      // container was an element of its parent, which may go on with a comma or close too.
      if (frames.empty()) return true;
      current = frames.back();
      frames.pop_back();
      accept_comma = true;
    }

    // Keys are read here, after `{` and after a comma alike, so the outer loop has only values to
    // deal with.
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

// Builds the tree by calling itself for each array element and member value. After a false return
// `out` may hold the part read so far, so it counts only after true.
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
          // A false return is a failure; the end of the list is a success, told by `has`.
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
      // The sign is consumed here and passed on as `positive`, so parse_integer starts at the
      // first digit.
      if (!positive) eat_char();
      ParsedNumber n;
      if (!parse_integer(positive, n)) return false;
      // Assigning the matching member keeps the number's type, as nlohmann::json stores unsigned,
      // signed and floating-point numbers apart.
      switch (n.kind) {
        case ParsedNumber::Kind::kUnsigned: out = n.u; break;
        case ParsedNumber::Kind::kSigned: out = n.i; break;
        case ParsedNumber::Kind::kFloat: out = n.f; break;
      }
      return true;
    }
  }
  // Scalars have returned above, so a false `ok` comes from an array or object.
  if (!ok) fix_position();
  return ok;
}

}  // namespace pellix::records
