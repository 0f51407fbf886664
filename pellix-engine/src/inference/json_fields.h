#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Lenient reads of JSON from outside parties (the model services, the agents): a key that is
// missing, null or of another type than expected reads as absent, never as an error.
namespace pellix::inference::json {

using Json = nlohmann::json;

// The key's value when it is there and not null.
inline const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found == value.end() || found->is_null() ? nullptr : &*found;
}

// Whether the key is there at all, null included.
inline bool present(const Json& value, std::string_view key) {
  return value.is_object() && value.contains(key);
}

// A member of a member of ..., absent as soon as one step is.
inline const Json* path(const Json& value, std::initializer_list<std::string_view> keys) {
  const Json* at = &value;
  for (const auto key : keys) {
    at = member(*at, key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

inline const std::string* text_at(const Json* value) {
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

inline bool text_is(const Json* value, std::string_view expected) {
  const auto* text = text_at(value);
  return text != nullptr && *text == expected;
}

// A number written as an integer that fits 64 unsigned bits.
inline std::optional<std::uint64_t> unsigned_at(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

// A number (an integer counts) that is finite and not negative.
inline std::optional<double> non_negative_at(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const double number = value->get<double>();
  if (!std::isfinite(number) || number < 0) return std::nullopt;
  return number;
}

}  // namespace pellix::inference::json
