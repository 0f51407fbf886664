/*
 * Reads typed values out of parsed JSON objects and writes requests as text. The typed readers
 * fetch their value through required or optional, check its type, and throw DecodeError naming the
 * key on a mismatch. The readers do not catch it: json::decode turns it into a failed result, so
 * they belong inside its callback.
 */
#include "bridge/json_transport.h"

namespace pellix::bridge::json {

// The reference points into `object`, so it is valid only while that tree lives unchanged.
const Json& required(const Json& object, std::string_view key) {
  if (!object.is_object()) throw DecodeError("expected an object");
  auto it = object.find(key);
  if (it == object.end()) throw DecodeError("missing key \"" + std::string(key) + "\"");
  if (it->is_null()) throw DecodeError("key \"" + std::string(key) + "\" is null");
  return *it;
}

const Json* optional(const Json& object, std::string_view key) {
  if (!object.is_object()) throw DecodeError("expected an object");
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string string_at(const Json& object, std::string_view key) {
  const Json& value = required(object, key);
  if (!value.is_string()) throw DecodeError("key \"" + std::string(key) + "\" must be a string");
  return value.get<std::string>();
}

std::optional<std::string> optional_string_at(const Json& object, std::string_view key) {
  const Json* value = optional(object, key);
  // Only a missing or null value counts as absent; one of another type still throws below.
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) throw DecodeError("key \"" + std::string(key) + "\" must be a string");
  return value->get<std::string>();
}

bool bool_at(const Json& object, std::string_view key) {
  const Json& value = required(object, key);
  if (!value.is_boolean()) throw DecodeError("key \"" + std::string(key) + "\" must be a bool");
  return value.get<bool>();
}

double number_at(const Json& object, std::string_view key) {
  const Json& value = required(object, key);
  if (!value.is_number()) throw DecodeError("key \"" + std::string(key) + "\" must be a number");
  // Integers pass too: 7 reads as 7.0, and magnitudes above 2^53 may be rounded.
  return value.get<double>();
}

std::uint32_t u32_at(const Json& object, std::string_view key) {
  // The bound is checked before the cast, so a larger number throws instead of losing its high
  // bits.
  return static_cast<std::uint32_t>(u64_at(object, key, 0xFFFF'FFFFu));
}

namespace {
std::uint64_t unsigned_value(const Json& value, std::string_view key, std::uint64_t max) {
  // A Json built in code may hold a non-negative integer as signed, so both forms pass. The sign
  // is tested before the conversion below, which would turn -1 into 18446744073709551615. A float
  // such as 5.0 is refused.
  if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
    throw DecodeError("key \"" + std::string(key) + "\" must be an unsigned integer");
  }
  const auto n = value.get<std::uint64_t>();
  // `max` itself is still accepted.
  if (n > max) throw DecodeError("key \"" + std::string(key) + "\" is out of range");
  return n;
}
}  // namespace

std::uint64_t u64_at(const Json& object, std::string_view key, std::uint64_t max) {
  return unsigned_value(required(object, key), key, max);
}

std::optional<std::uint64_t> optional_u64_at(const Json& object, std::string_view key,
                                             std::uint64_t max) {
  const Json* value = optional(object, key);
  if (value == nullptr) return std::nullopt;
  return unsigned_value(*value, key, max);
}

const Json& array_at(const Json& object, std::string_view key) {
  const Json& value = required(object, key);
  if (!value.is_array()) throw DecodeError("key \"" + std::string(key) + "\" must be an array");
  return value;
}

EngineResult<std::string> encode(const Json& value) {
  try {
    // dump throws on invalid UTF-8 rather than replacing the bytes, and the catch makes that a
    // result.
    return value.dump();
  } catch (const std::exception& e) {
    return std::unexpected(EngineFailure::failed(e.what()));
  }
}

}  // namespace pellix::bridge::json
