#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "base/engine_error.h"
#include "engine/engine.h"
#include "engine/engine_tasks.h"
#include "jobs/job_registry.h"
#include "recording/recording_ops.h"

namespace pellix::engine {

// Runs one of the engine's operations to its end from a thread outside the runtime (the binding's
// callers). The task is spawned as a tracked task, so a shutdown running meanwhile waits for it
// instead of pulling the runtime from under it; Closed once the engine is shut down, or when the
// task was dropped with the runtime. Refused on an engine worker, which would wait on itself.
template <class T>
std::expected<T, EngineError> wait_on_engine(Engine& engine,
                                             asio::awaitable<std::expected<T, EngineError>> task) {
  using Result = std::expected<T, EngineError>;
  if (on_engine_worker()) {
    return std::unexpected(EngineError::InvalidState{std::string(jobs::kBlockingOnRuntimeText)});
  }
  // Shared with the answer: it may still be returning from set_value when get() has returned.
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  start_on_engine(engine, std::move(task),
                  [promise](Result result) { promise->set_value(std::move(result)); });
  return future.get();
}

}  // namespace pellix::engine
