/*
 * Turns failures into the code and text that cross the C interface, and checks plain arguments. A
 * failed conversion becomes a CallError with code 2, which guarded hands to report.
 */
#include "ffi/call_frame.h"

#include <new>
#include <stdexcept>

namespace pellix::ffi {

void report(EngineCallStatus* status, const CallError& error) {
  if (status == nullptr) return;
  status->code = error.code;
  status->error_buf = make_buffer(std::span<const std::uint8_t>(error.bytes));
}

std::string current_failure_text() {
  try {
    // The bare throw rethrows the exception in flight, so this may be called only while one is
    // being handled; otherwise it ends the process.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return std::string(kUnknownPanicText);
  }
}

CallError conversion_failure(std::string_view argument, std::string_view why) {
  std::string text = "Failed to convert arg '";
  text += argument;
  text += "':\n";
  text += why;
  return CallError::failure(text);
}

CallResult<std::string> as_string(Taken& taken, std::string_view argument) {
  if (!taken) return std::unexpected(conversion_failure(argument, taken.error()));
  return std::string(taken->view());
}

CallResult<bool> as_bool(std::int8_t value, std::string_view argument) {
  if (value != 0 && value != 1) {
    return std::unexpected(conversion_failure(argument, wire::kUnexpectedBoolText));
  }
  return value == 1;
}

}  // namespace pellix::ffi
