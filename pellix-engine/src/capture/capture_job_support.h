#pragma once

// Taking an item's one-permit lock while the job that wants it may be cancelled.

#include <memory>
#include <optional>
#include <string_view>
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

}  // namespace pellix::capture
