#pragma once

#include <asio/execution/blocking.hpp>
#include <asio/execution/executor.hpp>
#include <exception>
#include <type_traits>
#include <utility>

namespace pellix::runtime {

// The executor of a detached task's completion, which does nothing: it runs what it is given on
// the spot. A task that finished without ever suspending has its completion posted to its
// handler's executor, and on the engine's io_context that post wakes an idle worker only to run
// an empty function; a task that suspended completes inline already.
//
// Only DetachedCompletion may use it: its "never blocking" is true only of work that does
// nothing.
class DetachedCompletionExecutor {
 public:
  template <class F>
  void execute(F&& f) const {
    std::forward<F>(f)();
  }
  DetachedCompletionExecutor require(asio::execution::blocking_t::never_t) const noexcept {
    return *this;
  }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  friend bool operator==(const DetachedCompletionExecutor&,
                         const DetachedCompletionExecutor&) noexcept {
    return true;
  }
  friend bool operator!=(const DetachedCompletionExecutor&,
                         const DetachedCompletionExecutor&) noexcept {
    return false;
  }
};

static_assert(asio::execution::is_executor<DetachedCompletionExecutor>::value);

// The completion of a task started and forgotten: an exception escaping the task ends only that
// task.
struct DetachedCompletion {
  using executor_type = DetachedCompletionExecutor;
  executor_type get_executor() const noexcept { return {}; }
  void operator()(const std::exception_ptr&) const noexcept {}
};

}  // namespace pellix::runtime
