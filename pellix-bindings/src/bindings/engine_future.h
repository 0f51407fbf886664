#pragma once

// Driving an engine future from the UI side: poll with a continuation kept in a handle map, poll
// again on a wake, then complete once and free once, also after a failure. The result arrives on
// whichever thread delivered the last continuation (an engine thread, or the caller's own when
// the future was ready at once); receivers only hand it on.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <utility>

#include "bindings/engine_call.h"

namespace pellix::bindings {

enum class FutureKind : std::uint8_t { kVoid, kBuffer, kU64 };

struct RawCompletion {
  EngineCallStatus status{0, {0, 0, nullptr}};
  EngineBuffer buffer{0, 0, nullptr};
  std::uint64_t u64 = 0;
};

void drive_future(std::uint64_t future, FutureKind kind,
                  std::move_only_function<void(RawCompletion)> done);

// Continuations waiting for the engine; for tests.
std::size_t waiting_continuations();

template <class T>
constexpr FutureKind future_kind_of() {
  if constexpr (std::is_void_v<T>) {
    return FutureKind::kVoid;
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return FutureKind::kU64;
  } else {
    return FutureKind::kBuffer;
  }
}

// The typed result of a completed future whose declared error is E.
template <class T, class E>
std::expected<T, CallFailure<E>> lift_completion(RawCompletion& raw) {
  if (raw.status.code != 0) return std::unexpected(status_failure<E>(raw.status));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return raw.u64;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return lift_string(raw.buffer);
  } else {
    auto value = lift<T>(raw.buffer);
    if (!value) return std::unexpected(CallFailure<E>{value.error()});
    return std::move(*value);
  }
}

// Starts an asynchronous engine call: `start` returns the future handle; `done` receives the
// typed result exactly once.
template <class T, class E, class Start>
void call_async(Start&& start,
                std::move_only_function<void(std::expected<T, CallFailure<E>>)> done) {
  require_interface();
  const std::uint64_t future = std::forward<Start>(start)();
  drive_future(future, future_kind_of<T>(), [done = std::move(done)](RawCompletion raw) mutable {
    done(lift_completion<T, E>(raw));
  });
}

}  // namespace pellix::bindings
