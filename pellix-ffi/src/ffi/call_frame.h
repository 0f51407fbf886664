#pragma once

// The frame every exported function runs in: the guard that turns any escaping failure into
// status code 2 with its text, the conversion of arguments (a failure names the argument), and
// the lowering of results and errors into buffers.

#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ffi/engine_buffers.h"
#include "pellix/wire/records.h"
#include "pellix_ffi.h"

namespace pellix::ffi {

inline constexpr std::string_view kUnknownPanicText = "Unknown panic!";

// How a call ended when it did not succeed: code 1 with the lowered error value, or code 2 with
// the failure text.
struct CallError {
  std::int8_t code = 2;
  std::vector<std::uint8_t> bytes;

  static CallError failure(std::string_view text) {
    return CallError{2, std::vector<std::uint8_t>(text.begin(), text.end())};
  }
  template <class E>
  static CallError declared(const E& error) {
    return CallError{1, wire::write_value(error)};
  }
};

template <class T>
using CallResult = std::expected<T, CallError>;

// Writes a failed outcome into the caller's status (the status may be null: then nothing can
// be reported, which is the caller's own fault).
void report(EngineCallStatus* status, const CallError& error);

// The failure text of the exception being handled.
std::string current_failure_text();

// Runs `body` (returning CallResult<R>) inside the guard; on failure reports it and returns the
// zero value of R.
template <class R, class Body>
R guarded(EngineCallStatus* status, Body&& body) noexcept {
  try {
    CallResult<R> result = std::forward<Body>(body)();
    if (result) {
      if constexpr (std::is_void_v<R>) {
        return;
      } else {
        return std::move(*result);
      }
    }
    report(status, result.error());
  } catch (...) {
    try {
      report(status, CallError::failure(current_failure_text()));
    } catch (...) {
      // Not even the text could be made: the status keeps code 2 with an empty buffer.
      if (status != nullptr) status->code = 2;
    }
  }
  if constexpr (std::is_same_v<R, EngineBuffer>) {
    return kEmptyBuffer;
  } else if constexpr (!std::is_void_v<R>) {
    return R{};
  }
}

// "Failed to convert arg 'name':\n" + why.
CallError conversion_failure(std::string_view argument, std::string_view why);

// Argument conversions. An exported function first takes every buffer argument off the UI
// side's hands (take_buffer), so that a failed conversion of one never leaves another behind;
// then it converts them in declaration order.
using Taken = std::expected<OwnedBytes, std::string>;

CallResult<std::string> as_string(Taken& taken, std::string_view argument);
CallResult<bool> as_bool(std::int8_t value, std::string_view argument);

template <class T>
CallResult<T> read_record(std::span<const std::uint8_t> bytes, std::string_view argument) {
  wire::ReadError error;
  auto value = wire::read_value<T>(bytes.data(), bytes.size(), wire::Side::kEngine, &error);
  if (!value) return std::unexpected(conversion_failure(argument, error.text));
  return std::move(*value);
}

template <class T>
CallResult<T> as_value(Taken& taken, std::string_view argument) {
  if (!taken) return std::unexpected(conversion_failure(argument, taken.error()));
  return read_record<T>(taken->span(), argument);
}

// Results.

// Writes a value's buffer format with `write(wire::SizeCounter&)` and then
// `write(wire::SpanWriter&)`, straight into the result buffer sized by the first pass. A second
// pass that does not fill the buffer exactly is a fault of the writer, not of the caller.
// With `size` known beforehand, the first pass is left out.
template <class Write>
EngineBuffer lower_sized(std::size_t size, Write&& write) {
  std::uint8_t* memory = allocate_buffer_memory(size);
  wire::SpanWriter w(memory, size);
  write(w);
  if (!w.complete()) {
    discard_buffer_memory(memory);
    throw std::logic_error("a result did not encode to the size it measured");
  }
  return adopt_buffer(memory, size);
}
template <class Write>
EngineBuffer lower_with(Write&& write) {
  wire::SizeCounter counter;
  write(counter);
  return lower_sized(counter.size(), std::forward<Write>(write));
}

template <class T>
EngineBuffer lower(const T& value) {
  return lower_with([&](auto& w) { wire::write_value(w, value); });
}
// The bytes of lower(std::vector<T>) of copies of `items`, written from the items where they lie.
template <class T>
EngineBuffer lower_each(std::span<const T* const> items) {
  return lower_with([&](auto& w) {
    w.write_length(items.size());
    for (const T* item : items) wire::write_value(w, *item);
  });
}
// The same, `item_bytes` being the items' wire::encoded_size summed, as the walk that found them
// measured them.
template <class T>
EngineBuffer lower_each(std::span<const T* const> items, std::size_t item_bytes) {
  wire::SizeCounter length;
  length.write_length(items.size());
  return lower_sized(length.size() + item_bytes, [&](wire::SpanWriter& w) {
    w.write_length(items.size());
    for (const T* item : items) wire::write_value(w, *item);
  });
}
inline EngineBuffer lower_string(std::string_view text) { return make_buffer(text); }

}  // namespace pellix::ffi
