#pragma once

// The one shape of every method body of the engine object. An exported method names its
// arguments once, by kind (a string, a binding record, a JSON text, a boolean, a plain number),
// and hands over a body that works on the engine and the converted values; the frame does the
// rest in the same order for every method: every buffer is taken off the UI side's hands first
// (so a failed conversion of one never leaves another behind), the handle is consumed, the
// arguments are converted in declaration order (the first failure names its argument), and only
// then does the body run. A synchronous body runs on the calling thread inside the failure
// guard; an asynchronous one runs on a binding worker at the future's first poll, and a
// conversion failure is kept for that poll.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "engine/engine_tasks.h"
#include "ffi/engine_object.h"
#include "ffi/json_carrier.h"

namespace pellix::ffi {

// --- Argument kinds ------------------------------------------------------------------------------

struct StringArg {
  EngineBuffer buffer;
  std::string_view name;
};
// A string lent by the UI side for the call and read where it lies. Not for asynchronous methods,
// whose body outlives the call.
struct LentStringArg {
  EngineBytes bytes;
  std::string_view name;
};
// A binding record, enumeration, optional, sequence or byte string in the buffer format.
template <class T>
struct RecordArg {
  EngineBuffer buffer;
  std::string_view name;
};
// A pushed audio chunk, lent by the UI side for the call: the record in the buffer format with
// its sample field left empty, and the samples beside it. Both are read where they lie, so the
// samples are copied once, straight into the engine's own chunk.
struct LentAudioArg {
  EngineBytes chunk;
  EngineBytes pcm_f32_le;
};
// A record carried as its JSON text, under the limit of its size class.
template <class T>
struct JsonArg {
  EngineBuffer buffer;
  std::string_view name;
  const JsonLimit* limit = &kCaptureRequest;
};
struct BoolArg {
  std::int8_t value;
  std::string_view name;
};
struct U64Arg {
  std::uint64_t value;
};

// What an argument holds between the taking of every buffer and its conversion.
struct HeldString {
  using Value = std::string;
  Taken taken;
  std::string_view name;
  CallResult<Value> convert() { return as_string(taken, name); }
};
struct HeldLentString {
  using Value = std::string_view;
  EngineBytes bytes;
  std::string_view name;
  CallResult<Value> convert() const {
    auto lent = borrowed_bytes(bytes);
    if (!lent) return std::unexpected(conversion_failure(name, lent.error()));
    return std::string_view(reinterpret_cast<const char*>(lent->data()), lent->size());
  }
};
template <class T>
struct HeldRecord {
  using Value = T;
  Taken taken;
  std::string_view name;
  CallResult<Value> convert() { return as_value<T>(taken, name); }
};
struct HeldLentAudio {
  using Value = wire::FfiAudioChunk;
  EngineBytes chunk;
  EngineBytes pcm_f32_le;
  CallResult<Value> convert() const;
};
template <class T>
struct HeldJson {
  using Value = T;
  Taken taken;
  std::string_view name;
  const JsonLimit* limit;
  CallResult<Value> convert() { return as_json<T>(taken, name, limit->bytes, limit->too_large); }
};
struct HeldBool {
  using Value = bool;
  std::int8_t value;
  std::string_view name;
  CallResult<Value> convert() const { return as_bool(value, name); }
};
struct HeldU64 {
  using Value = std::uint64_t;
  std::uint64_t value;
  CallResult<Value> convert() const { return value; }
};

inline HeldString hold(StringArg a) { return {take_buffer(a.buffer), a.name}; }
inline HeldLentString hold(LentStringArg a) { return {a.bytes, a.name}; }
template <class T>
HeldRecord<T> hold(RecordArg<T> a) {
  return {take_buffer(a.buffer), a.name};
}
inline HeldLentAudio hold(LentAudioArg a) { return {a.chunk, a.pcm_f32_le}; }
template <class T>
HeldJson<T> hold(JsonArg<T> a) {
  return {take_buffer(a.buffer), a.name, a.limit};
}
inline HeldBool hold(BoolArg a) { return {a.value, a.name}; }
inline HeldU64 hold(U64Arg a) { return {a.value}; }

// Converts every held argument in declaration order and stops at the first failure.
template <class... H>
CallResult<std::tuple<typename H::Value...>> convert_all(std::tuple<H...>& held) {
  std::tuple<std::optional<typename H::Value>...> values;
  std::optional<CallError> failure;
  const auto one = [&failure](auto& h, auto& slot) {
    auto value = h.convert();
    if (!value) {
      failure = std::move(value.error());
      return false;
    }
    slot.emplace(std::move(*value));
    return true;
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)(true && ... && one(std::get<I>(held), std::get<I>(values)));
  }(std::index_sequence_for<H...>{});
  if (failure) return std::unexpected(std::move(*failure));
  return std::apply(
      [](auto&... v) { return std::tuple<typename H::Value...>(std::move(*v)...); }, values);
}

// --- Method frames -------------------------------------------------------------------------------

// The body of a method that declares no error and returns nothing.
template <class Call>
auto returns_nothing(Call call) {
  return [call]<class... V>(engine::Engine& e, V&... v) -> CallResult<void> {
    call(e, v...);
    return {};
  };
}

// Whether a method declares ApiError. One that does answers Closed once shutdown has begun,
// before its body runs: the engine's services are stopping or gone, and not every engine
// operation checks that before it reaches the stopped runtime.
enum class Declares : std::uint8_t { kApiError, kNothing };

template <Declares kDeclares>
CallResult<void> require_running(engine::Engine& e) {
  if constexpr (kDeclares == Declares::kApiError) {
    if (e.state()->is_closed()) return std::unexpected(api_failure(engine::EngineError::Closed{}));
  }
  return {};
}

// A synchronous method: `body(engine::Engine&, Value&...)` returns CallResult<R>.
template <class R, Declares kDeclares = Declares::kApiError, class Body, class... A>
R sync_method(std::uint64_t self, EngineCallStatus* status, Body&& body, A... args) noexcept {
  return guarded<R>(status, [&]() -> CallResult<R> {
    auto held = std::tuple{hold(args)...};
    const ConsumedEngine engine(self);
    if (!engine) return std::unexpected(conversion_failure("self", kStaleHandleText));
    auto values = convert_all(held);
    if (!values) return std::unexpected(std::move(values.error()));
    if (auto running = require_running<kDeclares>(*engine); !running) {
      return std::unexpected(std::move(running.error()));
    }
    return std::apply([&](auto&... v) -> CallResult<R> { return body(*engine, v...); }, *values);
  });
}

// The engine of an asynchronous method and its converted arguments, in the frame's order.
template <class... A>
auto prepare_async(std::uint64_t self, A... args)
    -> CallResult<std::pair<EnginePtr, std::tuple<typename decltype(hold(args))::Value...>>> {
  static_assert((!std::is_same_v<A, LentStringArg> && ...),
                "an asynchronous body outlives the call its string is lent for");
  auto held = std::tuple{hold(args)...};
  auto engine = consume_engine(self);
  if (!engine) return std::unexpected(std::move(engine.error()));
  auto values = convert_all(held);
  if (!values) return std::unexpected(std::move(values.error()));
  return std::pair{std::move(*engine), std::move(*values)};
}

// An asynchronous method whose engine call blocks its caller for real: `body(engine::Engine&,
// Value&...)` returns the Outcome, on a binding worker, at the first poll.
template <Declares kDeclares = Declares::kApiError, class Body, class... A>
std::uint64_t future_method(FutureKind kind, std::uint64_t self, Body body, A... args) noexcept {
  return async_method(kind, [&]() -> CallResult<FutureObject::Work> {
    auto prepared = prepare_async(self, args...);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    return on_worker([engine = std::move(prepared->first), values = std::move(prepared->second),
                      body = std::move(body)](const Resolver&) mutable -> Outcome {
      if (auto running = require_running<kDeclares>(*engine); !running) {
        return std::unexpected(std::move(running.error()));
      }
      return std::apply([&](auto&... v) -> Outcome { return body(*engine, v...); }, values);
    });
  });
}

// The outcome of an engine task: `lower(T&)` makes the result, `lower()` for a task without one.
template <class T, class Lower>
Outcome task_outcome(std::expected<T, engine::EngineError> result, Lower& lower) {
  if (!result) return std::unexpected(api_failure(result.error()));
  if constexpr (std::is_void_v<T>) {
    return lower();
  } else {
    return lower(*result);
  }
}

// An asynchronous method whose engine work is a task of the engine's runtime: `body(
// engine::Engine&, Value&...)` returns the task (an asio::awaitable of std::expected<T,
// engine::EngineError>, taking its arguments by value). The task starts at the first poll and
// settles the future from the engine thread that ends it, so no thread waits for it; a future
// freed first drops the answer, and the task runs on to its end.
template <Declares kDeclares = Declares::kApiError, class Body, class Lower, class... A>
std::uint64_t task_method(FutureKind kind, std::uint64_t self, Body body, Lower lower,
                          A... args) noexcept {
  return async_method(kind, [&]() -> CallResult<FutureObject::Work> {
    auto prepared = prepare_async(self, args...);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    return [engine = std::move(prepared->first), values = std::move(prepared->second),
            body = std::move(body), lower = std::move(lower)](Resolver resolver) mutable {
      if (auto running = require_running<kDeclares>(*engine); !running) {
        resolver.resolve(std::unexpected(std::move(running.error())));
        return;
      }
      auto task = std::apply([&](auto&... v) { return body(*engine, v...); }, values);
      pellix::engine::start_on_engine(*engine, std::move(task),
                                      [resolver, lower = std::move(lower)](auto result) mutable {
                                        resolver.resolve(task_outcome(std::move(result), lower));
                                      });
    };
  });
}

// --- Results -------------------------------------------------------------------------------------

// A binding record made by `to_wire`, lowered into the result buffer.
template <class T>
CallResult<EngineBuffer> wire_result(std::expected<T, engine::EngineError> result) {
  if (!result) return std::unexpected(api_failure(result.error()));
  return lower(to_wire(*result));
}
// A JSON text the engine wrote.
inline CallResult<EngineBuffer> text_result(std::expected<std::string, engine::EngineError> result) {
  if (!result) return std::unexpected(api_failure(result.error()));
  return lower_string(*result);
}
// A record as its compact JSON text.
template <class T>
CallResult<EngineBuffer> json_result(std::expected<T, engine::EngineError> result) {
  if (!result) return std::unexpected(api_failure(result.error()));
  return lower_string(to_json(*result));
}
// Lowerers of an engine task's result (task_method).
inline constexpr auto kWireLowered = [](const auto& value) {
  return lowered_value(to_wire(value));
};
inline constexpr auto kJsonLowered = [](const auto& value) { return lowered_text(to_json(value)); };
inline constexpr auto kTextLowered = [](const std::string& text) { return lowered_text(text); };
inline constexpr auto kNothingLowered = [] { return Lowered{}; };

template <class T>
Outcome wire_outcome(std::expected<T, engine::EngineError> result) {
  return value_outcome(std::move(result), [](const T& v) { return lowered_value(to_wire(v)); });
}
template <class T>
Outcome json_outcome(std::expected<T, engine::EngineError> result) {
  return value_outcome(std::move(result), [](const T& v) { return lowered_text(to_json(v)); });
}
inline Outcome text_outcome(std::expected<std::string, engine::EngineError> result) {
  return value_outcome(std::move(result), [](const std::string& v) { return lowered_text(v); });
}

}  // namespace pellix::ffi
