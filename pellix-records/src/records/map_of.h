#pragma once

#include <map>
#include <string>
#include <utility>

#include "records/codec.h"

namespace pellix::records {

// A JSON object used as a dictionary: any string key, every value read by C. Unlike a record, a
// key given twice is no error (the later member replaces the earlier one), and no key is
// required. Written with the keys in ascending byte order, so equal maps give equal texts.
template <class C>
struct MapOf {
  using value_type = std::map<std::string, typename C::value_type>;

  static bool read(JsonReader& r, value_type& out) {
    const auto peek = r.parse_whitespace();
    if (!peek) return r.error_at_peek("EOF while parsing a value");
    if (*peek != '{') return r.peek_invalid_type("a map");
    out.clear();
    const bool ok = r.read_map_body([&] {
      bool first = true;
      std::string key;
      while (true) {
        bool has = false;
        if (!r.next_key(first, has, key)) return false;
        if (!has) return true;
        if (!r.parse_object_colon()) return false;
        typename C::value_type element{};
        if (!C::read(r, element)) return false;
        out.insert_or_assign(std::move(key), std::move(element));
      }
    });
    if (!ok) r.fix_position();
    return ok;
  }

  static bool read_value(const Json& j, value_type& out, std::string& error) {
    if (!j.is_object()) {
      error = invalid_type(describe_json(j), "a map");
      return false;
    }
    out.clear();
    for (const auto& [key, value] : j.items()) {
      typename C::value_type element{};
      if (!C::read_value(value, element, error)) return false;
      out.insert_or_assign(key, std::move(element));
    }
    return true;
  }

  static void write(std::string& out, const value_type& v) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) out.push_back(',');
      first = false;
      append_json_string(out, key);
      out.push_back(':');
      C::write(out, value);
    }
    out.push_back('}');
  }
};

}  // namespace pellix::records
