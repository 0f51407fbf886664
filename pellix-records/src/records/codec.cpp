/*
 * Holds the parts of reading JSON that do not depend on a record's type: range checks for numbers,
 * matching of enum names, the wording of errors and the parsing of a text into a tree. Enum names
 * can be read from text or from a parsed tree, and both ways share the same matching and message
 * code, so an unknown name is worded alike. Functions on a tree return false and put the message
 * in `error`; those on text leave it in the `JsonReader`.
 */
#include "records/codec.h"

namespace pellix::records {

// Gives the "found" half of an error message. Scalars are described with their value, but arrays
// and objects only by their kind, which keeps messages short however large the value is.
std::string describe_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned: return describe_unsigned(value.get<std::uint64_t>());
    case Json::value_t::number_integer: return describe_signed(value.get<std::int64_t>());
    case Json::value_t::number_float: return describe_float(value.get<double>());
    case Json::value_t::string: return describe_string(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "map";
  }
}

// `max` is the upper bound of the target type and `word` its name for the message. With a `max` of
// 4294967295, the value 4294967296 is refused. `out` is written only on success.
bool read_unsigned_value(const Json& j, std::uint64_t& out, std::uint64_t max,
                         std::string_view word, std::string& error) {
  switch (j.type()) {
    case Json::value_t::number_unsigned: {
      const auto v = j.get<std::uint64_t>();
      if (v > max) {
        error = invalid_value(describe_unsigned(v), word);
        return false;
      }
      out = v;
      return true;
    }
    case Json::value_t::number_integer: {
      // A parsed tree may hold a non-negative number as signed.
      const auto v = j.get<std::int64_t>();
      // The sign has to be tested before the cast: -1 would turn into 18446744073709551615 and
      // pass when `max` is the 64-bit maximum.
      if (v < 0 || static_cast<std::uint64_t>(v) > max) {
        error = invalid_value(describe_signed(v), word);
        return false;
      }
      out = static_cast<std::uint64_t>(v);
      return true;
    }
    // Floating point numbers end up here as well, so 2.0 is a wrong type and not the integer 2.
    default:
      error = invalid_type(describe_json(j), word);
      return false;
  }
}

// As with the unsigned reader, `out` changes only on success. Both bounds are inclusive, and the
// range has to contain zero, because an unsigned value is compared with `max` alone.
bool read_signed_value(const Json& j, std::int64_t& out, std::int64_t min, std::int64_t max,
                       std::string_view word, std::string& error) {
  switch (j.type()) {
    case Json::value_t::number_unsigned: {
      const auto v = j.get<std::uint64_t>();
      // Compared as unsigned, so a value such as 9223372036854775808 is refused before the cast to
      // signed could change it.
      if (v > static_cast<std::uint64_t>(max)) {
        error = invalid_value(describe_unsigned(v), word);
        return false;
      }
      out = static_cast<std::int64_t>(v);
      return true;
    }
    case Json::value_t::number_integer: {
      const auto v = j.get<std::int64_t>();
      if (v < min || v > max) {
        error = invalid_value(describe_signed(v), word);
        return false;
      }
      out = v;
      return true;
    }
    default:
      error = invalid_type(describe_json(j), word);
      return false;
  }
}

// Integers are accepted and converted; beyond 2^53 the nearest double may differ from the number
// in the tree.
bool read_f64_value(const Json& j, double& out, std::string& error) {
  if (!j.is_number()) {
    error = invalid_type(describe_json(j), "f64");
    return false;
  }
  out = j.get<double>();
  return true;
}

// The wording follows the number of names: one gives "expected `a`", two give "expected `a` or
// `b`", and three or more give "expected one of `a`, `b`, `c`".
std::string unknown_variant_message(std::string_view found, const std::string_view* names,
                                    std::size_t count) {
  std::string out = "unknown variant `";
  out += found;
  out += "`, ";
  if (count == 0) {
    out += "there are no variants";
    return out;
  }
  out += "expected ";
  auto quoted = [&out](std::string_view name) {
    out += '`';
    out += name;
    out += '`';
  };
  if (count == 1) {
    quoted(names[0]);
  } else if (count == 2) {
    quoted(names[0]);
    out += " or ";
    quoted(names[1]);
  } else {
    out += "one of ";
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) out += ", ";
      quoted(names[i]);
    }
  }
  return out;
}

namespace {

// The index found is the position in `names`, so the order of that table carries meaning for the
// caller. Without a match `index` stays as it was.
bool match_name(std::string_view text, const std::string_view* names, std::size_t count,
                std::size_t& index) {
  for (std::size_t i = 0; i < count; ++i) {
    if (same_text(names[i], text)) {
      index = i;
      return true;
    }
  }
  return false;
}

}  // namespace

// Accepts a plain string or an object with a single key whose value is null, and gives the
// position of the name in `names`.
bool read_enum_index(JsonReader& r, const std::string_view* names, std::size_t count,
                     std::size_t& index) {
  const auto peek = r.parse_whitespace();
  if (!peek) return r.error_at_peek("EOF while parsing a value");
  // A view of the name read: used before any other string is read.
  std::string_view text;
  if (*peek == '"') {
    r.eat_char();
    for (std::size_t i = 0; i < count; ++i) {
      // Tries each name directly against the input, which spares parsing the string. A failed try
      // has to leave the reader just after the opening quote, since the next try and the full
      // parse below both start there.
      if (r.take_plain_string(names[i])) {
        index = i;
        return true;
      }
    }
    if (!r.parse_str_view(text)) return false;
    if (!match_name(text, names, count, index)) {
      // The message is stored first and then given its position, by which time the whole name has
      // been read.
      r.error_unplaced(unknown_variant_message(text, names, count));
      r.fix_position();
      return false;
    }
    return true;
  }
  if (*peek != '{') return r.error_at_peek("expected value");

  // The single-key object form: {"Name": null}.
  if (!r.enter_nesting()) return false;
  r.eat_char();
  const auto key = r.parse_whitespace();
  if (!key) return r.error_at_peek("EOF while parsing an object");
  if (*key == '}') return r.error_at_peek("expected value");
  if (*key != '"') return r.error_at_peek("key must be a string");
  r.eat_char();
  if (!r.parse_str_view(text)) return false;
  if (!match_name(text, names, count, index)) {
    r.error_unplaced(unknown_variant_message(text, names, count));
    r.fix_position();
    return false;
  }
  if (!r.parse_object_colon() || !r.read_unit()) return false;
  r.leave_nesting();
  const auto close = r.parse_whitespace();
  if (!close) return r.error_at_peek("EOF while parsing an object");
  // After the one pair only the closing brace will do, so a comma that starts a second key fails
  // here.
  if (*close != '}') return r.error_at_peek("expected value");
  r.eat_char();
  return true;
}

// The tree counterpart of `read_enum_index`. The name is checked before the value, so an unknown
// name is reported even if its value is not null either.
bool read_enum_index_value(const Json& j, const std::string_view* names, std::size_t count,
                           std::size_t& index, std::string& error) {
  if (j.is_string()) {
    const auto& text = j.get_ref<const std::string&>();
    if (!match_name(text, names, count, index)) {
      error = unknown_variant_message(text, names, count);
      return false;
    }
    return true;
  }
  if (j.is_object()) {
    if (j.size() != 1) {
      error = invalid_value("map", "map with a single key");
      return false;
    }
    const auto it = j.begin();
    if (!match_name(it.key(), names, count, index)) {
      error = unknown_variant_message(it.key(), names, count);
      return false;
    }
    if (!it.value().is_null()) {
      error = invalid_type(describe_json(it.value()), "unit");
      return false;
    }
    return true;
  }
  error = invalid_type(describe_json(j), "string or map");
  return false;
}

std::string struct_expected(std::string_view name) {
  std::string out = "struct ";
  out += name;
  return out;
}

// Reads like "struct ScreenTarget with 5 elements", with the singular for a count of one.
std::string struct_length_expected(std::string_view name, std::size_t field_count) {
  std::string out = struct_expected(name);
  out += " with ";
  out += std::to_string(field_count);
  out += field_count == 1 ? " element" : " elements";
  return out;
}

std::string missing_field_message(std::string_view key) {
  std::string out = "missing field `";
  out += key;
  out += '`';
  return out;
}

std::string duplicate_field_message(std::string_view key) {
  std::string out = "duplicate field `";
  out += key;
  out += '`';
  return out;
}

// `index` is printed as given; callers may pass the position of a missing element rather than the
// array's length.
std::string invalid_length_message(std::size_t index, std::string_view expected) {
  std::string out = "invalid length ";
  out += std::to_string(index);
  out += ", expected ";
  out += expected;
  return out;
}

// The whole text has to be one value: `end()` fails on anything but trailing whitespace. It is not
// called after a failed read, so the first error is the one returned.
ReadResult<Json> parse_json(std::string_view text) {
  JsonReader reader(text);
  Json value;
  if (!reader.read_any_value(value) || !reader.end()) {
    return std::unexpected(reader.take_error());
  }
  return value;
}

}  // namespace pellix::records
