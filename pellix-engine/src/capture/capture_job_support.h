#pragma once

// What the capture jobs share on their way in: reading an item, and taking its one-permit lock
// while the job that wants it may be cancelled.

#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jobs/run_blocking.h"
#include "media/foreign_video_codec.h"
#include "records/capture_records.h"
#include "runtime/async_mutex.h"
#include "runtime/cancellation_token.h"
#include "runtime/waker.h"
#include "service/engine_state.h"
#include "storage/capture_store.h"

namespace pellix::capture {

// The item's lock, or none when `token` was cancelled before the lock was granted. A lock
// granted after the caller gave up is released at once, so it is never lost.
asio::awaitable<std::optional<runtime::AsyncMutex::Guard>> lock_item_unless_cancelled(
    engine::EngineState& engine, std::string_view item_id, runtime::CancellationToken token);

// The item as stored now, read on the blocking pool.
asio::awaitable<std::expected<records::CaptureItem, engine::EngineError>> load_item(
    engine::EngineState& engine, std::string item_id);

// Stores the fragments the encoder handed over as the item's next ones, in their order, in one
// blocking step; the first refused one ends it, what came before it stays.
asio::awaitable<std::expected<void, engine::EngineError>> store_fragments(
    engine::EngineState& engine, std::string item_id,
    std::vector<media::VideoFragment> fragments);

// The item after `change`, written on the blocking pool.
asio::awaitable<std::expected<records::CaptureItem, engine::EngineError>> edit_item(
    engine::EngineState& engine, std::string item_id, store::ItemEdit change);

// The item's lock for a job: Closed, nothing changed, when the job was cancelled before the lock
// was granted.
asio::awaitable<std::expected<runtime::AsyncMutex::Guard, engine::EngineError>> lock_item_for_job(
    engine::EngineState& engine, std::string item_id, runtime::CancellationToken token);

// An item read under its lock, which the holder keeps until it lets go of `guard`.
struct LockedItem {
  runtime::AsyncMutex::Guard guard;
  records::CaptureItem item;
};

// The item's lock for a job (as lock_item_for_job), then the item as it is under it.
asio::awaitable<std::expected<LockedItem, engine::EngineError>> lock_and_load(
    engine::EngineState& engine, std::string item_id, runtime::CancellationToken token);

}  // namespace pellix::capture
