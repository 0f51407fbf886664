#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace pellix::runtime {

template <class R>
using BlockingValue = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

// What a blocking step gave back: its own result, or the text of the failure that ended it as a
// task (an exception escaping it).
template <class R>
using BlockingOutcome = std::expected<BlockingValue<R>, std::string>;

inline constexpr std::string_view kUnknownFailureText = "unknown exception";

// Runs `work` on the pool; an exception escaping it becomes `on_failure(text)`. Then resumes the
// awaiting task on its own executor with the result.
template <class F, class OnFailure>
struct BlockingInitiation {
  asio::thread_pool* pool;
  template <class Handler>
  void operator()(Handler handler, F work, OnFailure on_failure) const {
    using R = std::invoke_result_t<F&>;
    asio::post(*pool, [handler = std::move(handler), work = std::move(work),
                       on_failure = std::move(on_failure)]() mutable {
      auto result = [&]() -> R {
        try {
          return std::invoke(work);
        } catch (const std::exception& error) {
          return on_failure(std::string(error.what()));
        } catch (...) {
          return on_failure(std::string(kUnknownFailureText));
        }
      }();
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    });
  }
};

// Runs `step` on the blocking pool, the runtime's worker thread free meanwhile; an exception
// escaping the step becomes `on_failure(text)`. Not a coroutine: the awaitable comes straight
// from Asio, so a lambda temporary passed in is never destroyed twice by g++ 12.
template <class F, class OnFailure>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(asio::thread_pool& pool, F step,
                                                       OnFailure on_failure) {
  using R = std::invoke_result_t<F&>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      BlockingInitiation<F, OnFailure>{&pool}, asio::use_awaitable, std::move(step),
      std::move(on_failure));
}

// The same with the outcome as a value: the step's result, or the failure's text.
template <class F>
auto run_blocking(asio::thread_pool& pool, F step) {
  using R = std::invoke_result_t<F&>;
  auto wrapped = [step = std::move(step)]() mutable -> BlockingOutcome<R> {
    if constexpr (std::is_void_v<R>) {
      std::invoke(step);
      return BlockingValue<R>{};
    } else {
      return std::invoke(step);
    }
  };
  auto failed = [](std::string text) -> BlockingOutcome<R> { return std::unexpected(std::move(text)); };
  return run_blocking(pool, std::move(wrapped), std::move(failed));
}

}  // namespace pellix::runtime
