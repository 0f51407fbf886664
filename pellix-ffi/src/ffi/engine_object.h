#pragma once

// The engine object behind an EngineHandle, and the shapes every method body of it shares: a
// synchronous method converts its arguments, calls one engine operation and lowers the result or
// the ApiError; an asynchronous one converts its arguments at once (keeping a failure for the
// first poll) and runs the engine's waiting operation on a binding worker when first polled.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "ffi/call_frame.h"
#include "ffi/dto_convert.h"
#include "ffi/engine_future.h"
#include "ffi/handle_table.h"
#include "engine/engine.h"

namespace pellix::ffi {

inline constexpr std::string_view kStaleHandleText =
    "The handle names no live object of this kind (freed, never issued, or of another kind)";

class EngineObject final : public Object {
 public:
  explicit EngineObject(engine::Engine engine)
      : Object(ObjectKind::kEngineHandle),
        engine_(std::make_shared<engine::Engine>(std::move(engine))) {}
  const std::shared_ptr<engine::Engine>& engine() const { return engine_; }

 private:
  std::shared_ptr<engine::Engine> engine_;
};

using EnginePtr = std::shared_ptr<engine::Engine>;

// The engine of a handle the call consumes.
CallResult<EnginePtr> consume_engine(std::uint64_t self);

// The engine of a handle a synchronous call consumes, used in place until the call returns.
class ConsumedEngine {
 public:
  explicit ConsumedEngine(std::uint64_t self) : use_(self, ObjectKind::kEngineHandle) {}
  explicit operator bool() const { return static_cast<bool>(use_); }
  engine::Engine& operator*() const { return *static_cast<EngineObject*>(use_.get())->engine(); }

 private:
  ConsumedObject use_;
};

// An engine failure as the declared error of the call.
inline CallError api_failure(const engine::EngineError& error) {
  return CallError::declared(to_api_error(error));
}

template <class T>
CallResult<T> api(std::expected<T, engine::EngineError> result) {
  if (!result) return std::unexpected(api_failure(result.error()));
  if constexpr (!std::is_void_v<T>) {
    return std::move(*result);
  } else {
    return {};
  }
}

// The future of an asynchronous method: `prepare` converts the arguments and returns the work;
// a conversion failure is kept for the first poll.
template <class Prepare>
std::uint64_t async_method(FutureKind kind, Prepare&& prepare) noexcept {
  try {
    CallResult<FutureObject::Work> work = std::forward<Prepare>(prepare)();
    if (!work) return start_future(kind, failed_work(std::move(work.error())));
    return start_future(kind, std::move(*work));
  } catch (...) {
    try {
      return start_future(kind, failed_work(CallError::failure(current_failure_text())));
    } catch (...) {
      return 0;
    }
  }
}

// Outcomes of engine operations run by a future.
inline Outcome void_outcome(std::expected<void, engine::EngineError> result) {
  if (!result) return std::unexpected(api_failure(result.error()));
  return Lowered{};
}
template <class T, class Lower>
Outcome value_outcome(std::expected<T, engine::EngineError> result, Lower&& lower) {
  if (!result) return std::unexpected(api_failure(result.error()));
  return std::forward<Lower>(lower)(*result);
}

}  // namespace pellix::ffi
