#pragma once

// The UI side of an asynchronous callback: the engine calls an entry with a completion function
// and a drop notice; the entry registers a task (whose stop token the drop notice trips) and hands
// the UI object a Reply, which answers the engine exactly once: with the value, the declared
// error, or code 2 with a text. A Reply dropped without an answer answers code 2 itself, so the
// engine never waits for an object that forgot it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/engine_call.h"
#include "bindings/handle_map.h"

namespace pellix::bindings {

inline constexpr std::string_view kNoAnswerText = "The callback ended without an answer";

struct CallbackTask {
  std::stop_source stop;
};

CallbackHandleMap<std::shared_ptr<CallbackTask>>& callback_tasks();

// The drop notice function: removes the task and asks it to stop.
void callback_future_dropped(std::uint64_t handle);

// Registers a task for one call and fills the engine's drop notice; returns the task's token.
std::stop_token begin_callback_task(CallbackDropNotice* notice);

template <class T>
struct CompletionOf {
  using Function = CallbackCompletionBuffer;
  using Result = CallbackFutureResultBuffer;
};
template <>
struct CompletionOf<void> {
  using Function = CallbackCompletionVoid;
  using Result = CallbackFutureResultVoid;
};
template <>
struct CompletionOf<std::uint64_t> {
  using Function = CallbackCompletionU64;
  using Result = CallbackFutureResultU64;
};

template <class T, class E>
class Reply {
 public:
  using Function = typename CompletionOf<T>::Function;

  Reply(Function done, std::uint64_t data, std::stop_token stop)
      : state_(std::make_unique<State>(State{done, data, std::move(stop)})) {}
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() {
    if (state_ && !state_->answered) fail_unexpected(kNoAnswerText);
  }

  // True once the engine stopped waiting for this call.
  bool stop_requested() const { return state_->stop.stop_requested(); }
  const std::stop_token& stop_token() const { return state_->stop; }

  template <class V = T>
  requires(!std::is_void_v<V>) void ok(V value) {
    if (!claim()) return;
    typename CompletionOf<T>::Result result{};
    if constexpr (std::is_same_v<T, std::uint64_t>) {
      result.return_value = value;
    } else if constexpr (std::is_same_v<T, std::string>) {
      result.return_value = lower_string(value);
    } else {
      result.return_value = lower(value);
    }
    state_->done(state_->data, result);
  }
  template <class V = T>
  requires std::is_void_v<V> void ok() {
    if (!claim()) return;
    state_->done(state_->data, typename CompletionOf<T>::Result{});
  }
  void fail(const E& error) { send(1, lower(error)); }
  void fail_unexpected(std::string_view text) { send(2, lower_string(text)); }

 private:
  struct State {
    Function done;
    std::uint64_t data;
    std::stop_token stop;
    bool answered = false;
  };
  bool claim() {
    if (!state_ || state_->answered) return false;
    state_->answered = true;
    return true;
  }
  void send(std::int8_t code, EngineBuffer error) {
    if (!claim()) {
      free_engine_buffer(error);
      return;
    }
    typename CompletionOf<T>::Result result{};
    result.call_status.code = code;
    result.call_status.error_buf = error;
    state_->done(state_->data, result);
  }

  std::unique_ptr<State> state_;
};

}  // namespace pellix::bindings
