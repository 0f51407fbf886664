#pragma once

// The JSON texts that carry engine records: replies are decoded into the bridge's records with
// the engine's snake_case keys (which are our field names), unknown keys skipped, required keys
// enforced; requests are encoded the same way. A reply that does not decode fails the operation
// with `failed` and the decoder's description.

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/engine_failure.h"

namespace pellix::bridge::json {

using Json = nlohmann::json;

struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const Json& required(const Json& object, std::string_view key);
// Absent when the key is missing or null.
const Json* optional(const Json& object, std::string_view key);

std::string string_at(const Json& object, std::string_view key);
std::optional<std::string> optional_string_at(const Json& object, std::string_view key);
bool bool_at(const Json& object, std::string_view key);
double number_at(const Json& object, std::string_view key);
// An unsigned number that fits 32 bits.
std::uint32_t u32_at(const Json& object, std::string_view key);
std::uint64_t u64_at(const Json& object, std::string_view key,
                     std::uint64_t max = std::numeric_limits<std::uint64_t>::max());
std::optional<std::uint64_t> optional_u64_at(
    const Json& object, std::string_view key,
    std::uint64_t max = std::numeric_limits<std::uint64_t>::max());
const Json& array_at(const Json& object, std::string_view key);

// An array read element by element with `read`; one element that does not read fails it all.
template <class T, class Read>
std::vector<T> list_of(const Json& value, Read&& read) {
  if (!value.is_array()) throw DecodeError("expected an array");
  std::vector<T> out;
  out.reserve(value.size());
  for (const Json& entry : value) out.push_back(read(entry));
  return out;
}
template <class T, class Read>
std::vector<T> list_at(const Json& object, std::string_view key, Read&& read) {
  return list_of<T>(array_at(object, key), std::forward<Read>(read));
}

// An enumeration by its raw value: the index of `raw` in `values`.
template <class E, std::size_t N>
E enum_at(const Json& value, const std::string_view (&values)[N], std::string_view type) {
  if (!value.is_string()) throw DecodeError(std::string(type) + " must be a string");
  const auto& text = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i) {
    if (values[i] == text) return static_cast<E>(i);
  }
  throw DecodeError("unknown " + std::string(type) + " value \"" + text + "\"");
}

// Decodes a whole reply text with `read`; a failure becomes `failed` with its description. The
// tree is `read`'s to take from: a value moved out of it is not copied.
template <class T, class Read>
EngineResult<T> decode(std::string_view text, Read&& read) {
  try {
    Json value = Json::parse(text);
    return read(value);
  } catch (const std::exception& e) {
    return std::unexpected(EngineFailure::failed(e.what()));
  }
}

// A request's compact text; a value that cannot be written (a string that is not UTF-8) fails
// with `failed` before anything reaches the engine.
EngineResult<std::string> encode(const Json& value);

}  // namespace pellix::bridge::json
