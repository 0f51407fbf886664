#pragma once

// Reading what a callback answered: its declared error lifted from the error buffer, its result
// from the result buffer. Every way the UI side can break the frame (status code 2, an unknown
// code, an unreadable error or result) becomes the interface error's Failed variant with a text
// that says so, never a crash and never data.

#include <expected>
#include <optional>
#include <string>

#include "ffi/callback_calls.h"
#include "pellix/wire/records.h"

namespace pellix::ffi {

inline constexpr std::string_view kUnexpectedCallbackText = "Unexpected callback failure: ";
inline constexpr std::string_view kUnreadableErrorText =
    "The callback's error was not readable from its buffer: ";
inline constexpr std::string_view kUnreadableResultText =
    "The callback's result was not readable from its buffer: ";

template <class E>
E failed_error(std::string message) {
  return E{E::Kind::Failed, std::move(message)};
}

// The error of an outcome with code 1, read from its buffer, or why it does not read.
template <class E>
std::expected<E, std::string> lift_declared(const CallbackOutcome& outcome) {
  wire::ReadError error;
  auto lifted =
      wire::read_value<E>(outcome.error.data(), outcome.error.size(), wire::Side::kEngine, &error);
  if (!lifted) return std::unexpected(std::string(kUnreadableErrorText) + error.text);
  return std::move(*lifted);
}

template <class E>
std::optional<E> outcome_error(const CallbackOutcome& outcome) {
  if (outcome.code == 0) return std::nullopt;
  if (!outcome.fault.empty()) {
    return failed_error<E>(std::string(kUnexpectedCallbackText) + outcome.fault);
  }
  if (outcome.code == 2) {
    return failed_error<E>(std::string(kUnexpectedCallbackText) +
                           wire::repair_utf8(outcome.error.view()));
  }
  auto lifted = lift_declared<E>(outcome);
  if (!lifted) return failed_error<E>(std::move(lifted.error()));
  return std::move(*lifted);
}

// The error the UI side itself declared, as it declared it; none for a success and for every
// failure of the frame (the ones `outcome_error` names as such).
template <class E>
std::optional<E> declared_error(const CallbackOutcome& outcome) {
  if (outcome.code != 1 || !outcome.fault.empty()) return std::nullopt;
  auto lifted = lift_declared<E>(outcome);
  if (!lifted) return std::nullopt;
  return std::move(*lifted);
}

template <class T, class E>
std::expected<T, E> outcome_value(const CallbackOutcome& outcome) {
  if (auto error = outcome_error<E>(outcome)) return std::unexpected(std::move(*error));
  wire::ReadError error;
  auto value =
      wire::read_value<T>(outcome.value.data(), outcome.value.size(), wire::Side::kEngine, &error);
  if (!value) return std::unexpected(failed_error<E>(std::string(kUnreadableResultText) + error.text));
  return std::move(*value);
}

}  // namespace pellix::ffi
