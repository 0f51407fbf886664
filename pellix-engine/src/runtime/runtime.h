#pragma once

#include <cstddef>
#include <exception>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/detached_completion.h"

namespace pellix::runtime {

inline constexpr std::size_t kWorkerThreads = 4;
inline constexpr std::size_t kBlockingThreads = 4;
inline constexpr std::string_view kWorkerThreadName = "pellix-engine";

// The engine's runtime: one io_context run by a fixed set of named worker threads, and a
// blocking pool for SQLite and file work. These are the only threads the engine keeps; a call
// that starts threads of its own (the capture list's walk judges its rows on two) joins them
// before it returns.
//
// Destroying the runtime stops both, joins their threads and then destroys every task still
// suspended on it (their coroutine frames unwind without resuming).
class Runtime {
 public:
  // Starts the threads; a thread that cannot be started is an error carrying the system's text.
  static std::expected<std::unique_ptr<Runtime>, std::string> create(
      std::size_t workers = kWorkerThreads, std::size_t blocking_threads = kBlockingThreads);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  asio::any_io_executor executor() { return context_.get_executor(); }
  asio::io_context& context() { return context_; }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Whether the calling thread is one of this runtime's workers.
  bool on_worker_thread() const;

  // Stops the workers and the blocking pool and joins them; later calls do nothing. Must not be
  // called from one of the runtime's own threads.
  void stop();

  // Destroys the runtime on a thread of its own, without waiting: used when an engine is dropped
  // from a context that must not block.
  static void drop_in_background(std::unique_ptr<Runtime> runtime);

  // Runs `task` to completion from a thread outside the runtime and returns its result. A task
  // abandoned by the runtime's teardown, or one that threw, yields nothing.
  template <class T>
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> block_on(
      asio::awaitable<T> task);

 private:
  Runtime() = default;

  asio::io_context context_{static_cast<int>(kWorkerThreads)};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  asio::thread_pool blocking_{kBlockingThreads};
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

// Starts `task` on `executor` and forgets it. An exception escaping the task ends only that task.
template <class Executor>
void spawn_detached(const Executor& executor, asio::awaitable<void> task) {
  asio::co_spawn(executor, std::move(task), DetachedCompletion{});
}

template <class T>
std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> Runtime::block_on(
    asio::awaitable<T> task) {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  auto promise = std::make_shared<std::promise<std::optional<Value>>>();
  auto future = promise->get_future();
  // The promise is kept by a guard inside the task: a task destroyed without finishing (runtime
  // teardown) still answers, with nothing.
  struct Answer {
    std::shared_ptr<std::promise<std::optional<Value>>> promise;
    bool done = false;
    void set(std::optional<Value> value) {
      if (std::exchange(done, true)) return;
      promise->set_value(std::move(value));
    }
    ~Answer() { set(std::nullopt); }
  };
  asio::co_spawn(
      executor(),
      [](asio::awaitable<T> inner, std::shared_ptr<std::promise<std::optional<Value>>> p)
          -> asio::awaitable<void> {
        Answer answer{std::move(p)};
        try {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(inner);
            answer.set(Value{});
          } else {
            answer.set(co_await std::move(inner));
          }
        } catch (...) {
          answer.set(std::nullopt);
        }
      }(std::move(task), promise),
      asio::detached);
  return future.get();
}

}  // namespace pellix::runtime
