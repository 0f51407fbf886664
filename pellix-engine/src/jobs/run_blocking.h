#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/engine_error.h"
#include "runtime/run_blocking.h"

namespace pellix::jobs {

inline constexpr std::string_view kMediaWorkerFailedPrefix = "Media worker failed: ";

namespace detail {
template <class T>
struct AsEngineResult {
  using type = std::expected<T, engine::EngineError>;
};
template <class T>
struct AsEngineResult<std::expected<T, engine::EngineError>> {
  using type = std::expected<T, engine::EngineError>;
};
}  // namespace detail

// The result type of a blocking step: its own expected, or its value made one.
template <class F>
using BlockingResult = typename detail::AsEngineResult<std::invoke_result_t<F&>>::type;

// Runs one synchronous step (database transactions, file work) on the engine's blocking pool and
// awaits it. The step's own result comes back unchanged; a step that fails as a task (an
// exception escaping it) gives Storage "Media worker failed: " and the failure's text.
// `engine` is anything with a blocking_pool(): the engine state, or a runtime in tests.
template <class Engine, class F>
asio::awaitable<BlockingResult<F>> run_blocking(Engine& engine, F step) {
  using Result = BlockingResult<F>;
  auto normalized = [step = std::move(step)]() mutable -> Result {
    if constexpr (std::is_same_v<std::invoke_result_t<F&>, Result>) {
      return std::invoke(step);
    } else if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      std::invoke(step);
      return Result{};
    } else {
      return Result(std::invoke(step));
    }
  };
  auto failed = [](std::string text) -> Result {
    return std::unexpected(
        engine::EngineError::Storage{std::string(kMediaWorkerFailedPrefix) + text});
  };
  return runtime::run_blocking(engine.blocking_pool(), std::move(normalized), std::move(failed));
}

}  // namespace pellix::jobs
