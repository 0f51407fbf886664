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

template <class F>
struct BlockingInitiation {
  asio::thread_pool* pool;
  template <class Handler>
  void operator()(Handler handler, F work) const {
    using R = std::invoke_result_t<F&>;
    using Outcome = BlockingOutcome<R>;
    asio::post(*pool, [handler = std::move(handler), work = std::move(work)]() mutable {
      auto outcome = [&]() -> Outcome {
        try {
          if constexpr (std::is_void_v<R>) {
            std::invoke(work);
            return BlockingValue<R>{};
          } else {
            return std::invoke(work);
          }
        } catch (const std::exception& error) {
          return std::unexpected(std::string(error.what()));
        } catch (...) {
          return std::unexpected(std::string(kUnknownFailureText));
        }
      }();
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
        std::move(handler)(std::move(outcome));
      });
    });
  }
};

// Runs `step` on the blocking pool and resumes the awaiting task on its own executor with the
// outcome; the runtime's worker thread is free meanwhile. Not a coroutine: the awaitable comes
// straight from Asio.
template <class F>
asio::awaitable<BlockingOutcome<std::invoke_result_t<F&>>> run_blocking(asio::thread_pool& pool,
                                                                        F step) {
  using Outcome = BlockingOutcome<std::invoke_result_t<F&>>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
      BlockingInitiation<F>{&pool}, asio::use_awaitable, std::move(step));
}

}  // namespace pellix::runtime
