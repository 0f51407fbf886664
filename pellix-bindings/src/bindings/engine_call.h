#pragma once

// The UI side's call protocol: every call into the engine first consults the interface check,
// passes a fresh status and turns it into the result, the declared error or a
// BindingInternalError. Buffers are lowered through engine_buffer_from_bytes (or, where a method
// reads its argument in place, lent as a view) and lifted in place, then freed exactly once.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "bindings/binding_error.h"
#include "pellix/wire/records.h"
#include "pellix_ffi.h"

namespace pellix::bindings {

// Stops the process: a broken promise of the binding itself (a buffer the engine will not take
// or free, a failed interface check on the way into the engine).
[[noreturn]] void fatal(std::string_view message);

// Runs the interface check once per process and stops the process when it did not pass.
void require_interface();

// A view of bytes the engine reads in place for the length of one call.
EngineBytes lend_bytes(std::span<const std::uint8_t> bytes);
inline EngineBytes lend_string(std::string_view text) {
  return lend_bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

EngineBuffer lower_bytes(std::span<const std::uint8_t> bytes);
inline EngineBuffer lower_string(std::string_view text) {
  return lower_bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
template <class T>
EngineBuffer lower(const T& value) {
  wire::Writer w;
  wire::write_value(w, value);
  return lower_bytes(std::span<const std::uint8_t>(w.bytes()));
}

void free_engine_buffer(EngineBuffer buffer);

// The text of a top-level string buffer (ill-formed UTF-8 repaired); frees the buffer.
std::string lift_string(EngineBuffer buffer);

// A value from its buffer; frees the buffer either way. E is the result's error type (a call's
// CallFailure, so that its caller's result is read in place: a record lifted and then moved into
// another result costs about as much again as its reading).
template <class T, class E = BindingInternalError>
std::expected<T, E> lift(EngineBuffer buffer) {
  std::expected<T, E> value(std::in_place);
  wire::ReadError error;
  const bool read = wire::read_value_into(buffer.data, static_cast<std::size_t>(buffer.len),
                                          wire::Side::kUi, *value, &error);
  free_engine_buffer(buffer);
  if (!read) value = std::unexpected(E{BindingInternalError::from(error)});
  return value;
}

// What a status other than success means for a call whose declared error is E (std::monostate:
// the call declares none).
template <class E>
CallFailure<E> status_failure(EngineCallStatus& status) {
  if (status.code == 1) {
    if constexpr (std::is_same_v<E, std::monostate>) {
      free_engine_buffer(status.error_buf);
      return {BindingInternalError{BindingInternalError::Kind::kUnexpectedCallError, {}}};
    } else {
      auto error = lift<E>(status.error_buf);
      if (!error) return {error.error()};
      return {std::move(*error)};
    }
  }
  if (status.code == 2) {
    std::string text = status.error_buf.len > 0 ? wire::repair_utf8(std::string_view(
                                                      reinterpret_cast<const char*>(
                                                          status.error_buf.data),
                                                      status.error_buf.len))
                                                : std::string(kDefaultPanicText);
    free_engine_buffer(status.error_buf);
    return {BindingInternalError{BindingInternalError::Kind::kEnginePanic, std::move(text)}};
  }
  if (status.code == 3) fatal("Cancellation not supported yet");
  return {BindingInternalError{BindingInternalError::Kind::kUnexpectedCallStatusCode, {}}};
}

// Calls `fn(EngineCallStatus*)`; the declared error of the call is E.
template <class E, class Fn>
auto engine_call(Fn&& fn) -> std::expected<decltype(fn(std::declval<EngineCallStatus*>())),
                                           CallFailure<E>> {
  using R = decltype(fn(std::declval<EngineCallStatus*>()));
  require_interface();
  EngineCallStatus status{0, {0, 0, nullptr}};
  if constexpr (std::is_void_v<R>) {
    fn(&status);
    if (status.code == 0) return {};
  } else {
    R result = fn(&status);
    if (status.code == 0) return result;
  }
  return std::unexpected(status_failure<E>(status));
}

// For calls that declare no error: any failure is a broken promise, and stops the process.
template <class Fn>
auto engine_call_infallible(Fn&& fn) {
  auto result = engine_call<std::monostate>(std::forward<Fn>(fn));
  if (!result) fatal("An engine call that cannot fail failed: " + result.error().text());
  if constexpr (!std::is_void_v<typename decltype(result)::value_type>) {
    return std::move(*result);
  }
}

}  // namespace pellix::bindings
