#pragma once

// The capture background task: for the whole life of an open engine it wakes whenever the work
// signal reports touched owners, asks the removal gate about each touched capture whose media
// the user discarded, and starts a media removal job for each one the gate releases. Its first
// pass also takes the captures an earlier run left waiting for removal. It holds the engine
// weakly, takes it only for the length of one pass, holds no lock across a wait, and ends when
// the capture service closes or the engine is gone, raising the service's `task_ended` flag.

#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <string_view>

#include "service/engine_state.h"

namespace pellix::capture {

// Starts the task on `executor` (the engine runtime's), untracked: shutdown waits for its flag.
void spawn_capture_task(const std::shared_ptr<engine::EngineState>& engine,
                        asio::any_io_executor executor);

// Whether the media of a discarded capture may be removed now: the capture finished, no media
// error, no one writing or reading its media (its own and its recording's), no codec request
// running for it and its lock free. A "discard_pending" item is moved to "removing" here when
// it is quiet. Busy is false, never an error; only storage failures are errors.
std::expected<bool, engine::EngineError> removal_ready(engine::EngineState& engine,
                                                       std::string_view item_id);

// Returns once the background task has raised its ended flag, or at `deadline`. The task ends
// at its next wake-up once the capture service is closed.
asio::awaitable<void> wait_capture_task_ended(engine::EngineState& engine,
                                              std::chrono::steady_clock::time_point deadline);

// The engine's shutdown step for captures: closes the capture service (no new capture work,
// the background task ends), waits until the task has ended, then stops every capture still in
// progress: it leaves the tables, is remembered as stopped by the shutdown, a stream still
// capturing commits what its encoder holds (as a finish would, its stream ended where the last
// checkpoint left it, every frame encoded since kept), and a capture still capturing or
// finalizing is stored as needing recovery. Each wait ends at `deadline` at the latest; a codec
// or store failure is left to the recovery at the next open.
asio::awaitable<void> shutdown_captures(std::shared_ptr<engine::EngineState> engine,
                                        std::chrono::steady_clock::time_point deadline);

}  // namespace pellix::capture
