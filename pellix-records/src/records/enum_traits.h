#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include "records/read_error.h"

namespace pellix::records {

// Each enumeration of the engine declares its JSON names once, in declaration order:
//
//   enum class TrackKind : std::uint8_t { Microphone, SystemAudio, Mix };
//   PELLIX_ENUM(TrackKind, "Microphone", "SystemAudio", "Mix")
//
// The enumerators must be 0..n-1 in the order of the names. The names are part of the database
// format (stores compare them inside SQL), so they never change.
template <class E>
struct EnumTraits;

template <class E>
concept RecordEnum = requires {
  EnumTraits<E>::name;
  EnumTraits<E>::names;
};

#define PELLIX_ENUM_NAMED(Type, TypeName, ...)                                   \
  template <>                                                                    \
  struct EnumTraits<Type> {                                                      \
    static constexpr std::string_view name = TypeName;                           \
    static constexpr auto names = std::to_array<std::string_view>({__VA_ARGS__}); \
  };

#define PELLIX_ENUM(Type, ...) PELLIX_ENUM_NAMED(Type, #Type, __VA_ARGS__)

template <RecordEnum E>
constexpr std::string_view to_name(E value) {
  return EnumTraits<E>::names[static_cast<std::size_t>(value)];
}

// "unknown variant `x`, expected ..." with the names listed as the messages list them.
std::string unknown_variant_message(std::string_view found, const std::string_view* names,
                                    std::size_t count);

template <RecordEnum E>
constexpr bool try_from_name(std::string_view text, E& out) {
  const auto& names = EnumTraits<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].size() == text.size() && names[i] == text) {
      out = static_cast<E>(i);
      return true;
    }
  }
  return false;
}

// Matches an owned text (from a JSON value, a tagged record's held-back keys or an SQL column)
// against the names; the failure carries no position.
template <RecordEnum E>
std::expected<E, ReadError> from_name(std::string_view text) {
  E value{};
  if (try_from_name(text, value)) return value;
  const auto& names = EnumTraits<E>::names;
  return std::unexpected(ReadError{unknown_variant_message(text, names.data(), names.size())});
}

}  // namespace pellix::records
