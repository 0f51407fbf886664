/*
 * Carries bytes and strings over the engine's C interface and aborts the process when a step
 * fails. Outgoing bytes are lent as a pointer and length, from which the engine makes a buffer; an
 * incoming string is copied out and its buffer handed back to the engine.
 */
#include "bindings/engine_call.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include <simdjson.h>

#include "bindings/interface_check.h"

namespace pellix::bindings {

void fatal(std::string_view message) {
  // A view need not end in a null byte, so the precision bounds the print.
  std::fprintf(stderr, "pellix-bindings: fatal: %.*s\n", static_cast<int>(message.size()),
               message.data());
  std::fflush(stderr);
  std::abort();
}

void require_interface() {
  const InterfaceCheck check = interface_check();
  if (check != InterfaceCheck::kOk) fatal(interface_check_text(check));
}

EngineBytes lend_bytes(std::span<const std::uint8_t> bytes) {
  // The length field is a signed 32-bit integer: 2147483647 bytes still fit, one more would turn
  // negative in the cast.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    fatal("A value longer than 2147483647 bytes cannot cross the binding");
  }
  // Only points at the caller's bytes, which must outlive the use of the result.
  return EngineBytes{static_cast<std::int32_t>(bytes.size()), bytes.data()};
}

EngineBuffer lower_bytes(std::span<const std::uint8_t> bytes) {
  EngineCallStatus status{0, {0, 0, nullptr}};
  EngineBuffer buffer = engine_buffer_from_bytes(lend_bytes(bytes), &status);
  if (status.code != 0) fatal("engine_buffer_from_bytes failed");
  return buffer;
}

void free_engine_buffer(EngineBuffer buffer) {
  EngineCallStatus status{0, {0, 0, nullptr}};
  engine_buffer_free(buffer, &status);
  if (status.code != 0) fatal("engine_buffer_free failed");
}

std::string lift_string(EngineBuffer buffer) {
  std::string text;
  // A null data pointer gives an empty string, and the buffer is still freed below.
  if (buffer.data != nullptr) {
    const std::string_view bytes(reinterpret_cast<const char*>(buffer.data), buffer.len);
    // A listing's reply runs to megabytes and is nearly always well-formed: checked whole at
    // vector speed, it is taken in one copy, and only an ill-formed text is repaired byte by byte.
    text = simdjson::validate_utf8(bytes.data(), bytes.size()) ? std::string(bytes)
                                                               : wire::repair_utf8(bytes);
  }
  free_engine_buffer(buffer);
  return text;
}

}  // namespace pellix::bindings
