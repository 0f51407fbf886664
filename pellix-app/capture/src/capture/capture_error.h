#pragma once

// The failures of audio capture: a device or coordinator refusal with its message already in the
// interface language, an engine failure passed through unchanged, or an operation overtaken by
// another (a cancellation, which callers drop silently).

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/string_tables.h"
#include "bridge/engine_failure.h"

namespace pellix::app {

struct CaptureError {
  std::string message;
  bool operator==(const CaptureError&) const = default;
};

struct Cancelled {
  bool operator==(const Cancelled&) const = default;
};

// The user refused, in the desktop's own sharing dialog, to let the screen be captured: unlike a
// cancel it is said in the window, since the refusal happened outside it.
struct SharingDeclined {
  bool operator==(const SharingDeclined&) const = default;
};

using CaptureFailure =
    std::variant<CaptureError, bridge::EngineFailure, Cancelled, SharingDeclined>;

template <class T>
using CaptureResult = std::expected<T, CaptureFailure>;

// A coroutine's result. QCoro's task cannot carry a std::expected itself with GCC 12 (its
// awaiter's check of the coroutine handle runs into std::expected's comparison templates), so
// coroutines hand their result over in this box.
template <class T>
struct Async {
  Async() = default;
  template <class U>
  Async(U&& value) : result(std::forward<U>(value)) {}  // NOLINT: converts like the result does
  CaptureResult<T> result;
};

inline constexpr std::string_view kCancelledText = "Operation cancelled";

// The text a user or a log would see: the message of either failure (an engine text of the
// recording's road in the interface language, see engine_message), the declined sharing's
// "screenPermission.declined" (table Screen), or kCancelledText.
std::string description(const CaptureFailure& failure);
// The engine words the failures of a live recording once, in its own fixed texts, whatever the
// window's language: such a text (also behind the engine's kind prefix, as a recording's stored
// error holds it) becomes its text in the interface language; any other text stays as it is.
std::string engine_message(std::string_view text);
// The window's own words for such a text, to be said in a language of the caller's choosing;
// nothing for any other text.
std::optional<TextRef> known_engine_text(std::string_view text);
inline bool is_cancelled(const CaptureFailure& failure) {
  return std::holds_alternative<Cancelled>(failure);
}
inline bool is_sharing_declined(const CaptureFailure& failure) {
  return std::holds_alternative<SharingDeclined>(failure);
}

// The engine's back-pressure on a chunk or a clock tick: its input queue was full (for a waiting
// call, all the while it waited). Nothing was queued, the recording goes on, and the same chunk
// or tick may be sent again.
inline constexpr std::string_view kEngineQueueFullText = "音声キューがいっぱいになりました";
inline bool is_engine_busy(const bridge::EngineFailure& failure) {
  return failure.kind() == bridge::EngineFailureKind::invalid_state &&
         failure.message() == kEngineQueueFullText;
}

// A refusal whose message is the text of `key` in the table "Audio".
CaptureError capture_error(std::string_view key);
// A failed platform audio call: the operation's text and the status inside
// "audioDevices.coreAudioError".
CaptureError capture_error(std::string_view key, long status);

}  // namespace pellix::app
