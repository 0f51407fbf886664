#pragma once

// Waiting pieces the capture jobs share: taking an item's one-permit lock while the job may be
// cancelled, and running a blocking codec step that a cancellation of the job stops.

#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "engine/engine.h"
#include "jobs/run_blocking.h"
#include "runtime/async_mutex.h"
#include "runtime/cancellation_token.h"
#include "runtime/waker.h"

namespace pellix::capture {

// The item's lock, or none when `token` was cancelled before the lock was granted. A lock
// granted after the caller gave up is released at once, so it is never lost.
asio::awaitable<std::optional<runtime::AsyncMutex::Guard>> lock_item_unless_cancelled(
    engine::EngineState& engine, std::string_view item_id, runtime::CancellationToken token);

namespace detail {
// Requests the stop once `token` is cancelled, unless `done` woke first.
asio::awaitable<void> stop_on_cancel(std::shared_ptr<runtime::Waker> done,
                                     runtime::CancellationToken token,
                                     std::shared_ptr<std::stop_source> stop);
}  // namespace detail

// Runs `step(std::stop_token)`, which returns a std::expected<T, EngineError>, on the blocking
// pool; the stop token fires when `token` is cancelled while the step runs (the codec waits
// inside then end early and tell the codec to cancel).
template <class F>
asio::awaitable<std::invoke_result_t<F&, std::stop_token>> run_stoppable(
    engine::EngineState& engine, runtime::CancellationToken token, F step) {
  auto stop = std::make_shared<std::stop_source>();
  auto done = runtime::Waker::create();
  token.add_waker(done);
  runtime::spawn_detached(engine.executor(), detail::stop_on_cancel(done, token, stop));
  auto bound = [step = std::move(step), stop_token = stop->get_token()]() mutable {
    return step(stop_token);
  };
  auto pending = jobs::run_blocking(engine, std::move(bound));
  auto result = co_await std::move(pending);
  done->wake();
  co_return result;
}

}  // namespace pellix::capture
