#pragma once

// The AI worker: the one task that turns queued screen-image work into running jobs, from the
// engine's open to its shutdown. Each pass lets the manual and audio pumps start what they can,
// then, under the admission lock, refreshes the queue (dependencies, providers that need setup,
// owners that are gone), offers every entry to the scheduler, and starts the oldest entry the
// scheduler and the job registry admit. Between passes it sleeps until the engine's change signal
// moves or the earliest retry time of a rate-limited job comes, never by polling.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ai/ai_runtime.h"
#include "jobs/job_kind.h"
#include "records/analysis_enums.h"
#include "service/engine_state.h"
#include "storage/queries.h"

namespace pellix::ai {

jobs::JobKind job_kind_of(records::AIKind kind);

struct PassOutcome {
  bool closed = false;   // the engine is closing: the worker ends
  bool started = false;  // a job started: the next pass follows at once
  // When nothing started: the analysis group's next period boundary, before which no pass runs,
  std::optional<std::chrono::steady_clock::time_point> pacing;
  // else when to look again without a change (the earliest retry time of a rate limit).
  std::optional<std::chrono::steady_clock::time_point> retry;
};

// One pass under the admission lock. Blocks its thread: run it on the blocking pool.
PassOutcome run_pass(engine::EngineState& engine);

// How long after `now_ms` the worker looks again for a retry due at `earliest_ms`: at once for
// one already due (it came due after the pass read the queue), nothing without one.
std::optional<std::chrono::milliseconds> retry_after(std::optional<std::uint64_t> earliest_ms,
                                                     std::uint64_t now_ms);

// The earliest stored retry time after `now_ms` of any AI job waiting for its provider, other than
// screen-image work: that waits in the pending queue, and a pass reads its retry times there.
storage::StoreResult<std::optional<std::uint64_t>> earliest_retry(engine::EngineState& engine,
                                                                  std::uint64_t now_ms);

// The worker task; the engine starts it once, as a tracked task, after the recoveries of open.
// It ends when the engine closes or goes.
asio::awaitable<void> worker(std::weak_ptr<engine::EngineState> engine);

// The AI work's part of the engine's shutdown: nothing starts any more, queued work is stored
// Interrupted (work waiting for its provider keeps its state), and running work is cancelled; its
// jobs settle Interrupted. Returns the run controls of the cancelled work. Blocks its thread
// briefly.
std::vector<std::shared_ptr<RunControl>> shutdown(engine::EngineState& engine);

// Waits, one after another, for the cancelled work to settle and then for the worker to end, but
// never past `deadline`: a provider call that never answers cannot hold the engine open. What is
// still running then is settled by the recovery of the next open.
asio::awaitable<void> wait_stopped(asio::any_io_executor executor,
                                   std::vector<std::shared_ptr<RunControl>> running,
                                   runtime::WatchReceiver<bool> worker_stopped,
                                   std::chrono::steady_clock::time_point deadline);

}  // namespace pellix::ai
