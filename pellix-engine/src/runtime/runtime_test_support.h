#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "runtime/runtime.h"

namespace pellix::runtime::testing {

// A runtime that failed to start throws out of the test (reported as its failure).
inline std::unique_ptr<Runtime> make_runtime() { return std::move(Runtime::create().value()); }

// A pass costs only the time the work takes; the bound is for ThreadSanitizer's builds on a busy
// machine, where a child's 64 MiB refusal alone has taken over 20 s.
inline constexpr std::chrono::seconds kTestTimeout{90};

// Runs `task` on the runtime and waits for it at most `timeout`; nothing when it did not finish
// in time (the test then fails instead of hanging).
template <class T>
std::optional<T> run_for(Runtime& runtime, asio::awaitable<T> task,
                         std::chrono::milliseconds timeout = kTestTimeout) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(
      runtime.executor(),
      [](asio::awaitable<T> inner, std::shared_ptr<std::promise<T>> p) -> asio::awaitable<void> {
        p->set_value(co_await std::move(inner));
      }(std::move(task), promise),
      asio::detached);
  if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// The same for a task without a result: whether it finished in time.
inline bool finish_within(Runtime& runtime, asio::awaitable<void> task,
                          std::chrono::milliseconds timeout = kTestTimeout) {
  auto wrapped = [](asio::awaitable<void> inner) -> asio::awaitable<bool> {
    co_await std::move(inner);
    co_return true;
  };
  return run_for(runtime, wrapped(std::move(task)), timeout).has_value();
}

// Waits at most `timeout` for a future set elsewhere.
template <class T>
bool ready_within(std::future<T>& future, std::chrono::milliseconds timeout = kTestTimeout) {
  return future.wait_for(timeout) == std::future_status::ready;
}

}  // namespace pellix::runtime::testing
