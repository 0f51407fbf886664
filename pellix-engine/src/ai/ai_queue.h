#pragma once

// The shared admission limit of AI work and the operations on the queue of screen-image work:
// putting work in, refreshing work that waits for another job's output, taking out a plan's or
// an owner's work, and telling whether AI work still needs an owner's media.

#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "ai/ai_runtime.h"
#include "base/engine_error.h"
#include "records/plan_records.h"
#include "records/screen_result_records.h"
#include "service/engine_state.h"
#include "storage/queries.h"

namespace pellix::storage {
class Storage;
}  // namespace pellix::storage

namespace pellix::ai {

// Queues the work at the back, unless it is live work: live screen analysis is never queued.
void push_pending(AIRuntime& ai, records::VisualWork work);

// The frame of the UI layer's frame store that the work reads, or null when it reads none (a
// saved-media frame, a stored artifact, another job's output, or no frame at all).
const records::ScreenFrame* live_frame(const records::VisualWork& work);

// Retains the live frame the work reads (its source's frame, else its request's) in the UI
// layer's frame store, once per job. Nothing is retained for a saved-media frame, for work that
// reads a stored artifact or another job's output, or while no image provider is installed.
std::expected<void, engine::EngineError> retain_frame(AIRuntime& ai, const records::VisualWork& work);

// How many AI requests occupy the shared queue: queued manual screen-image jobs outside waiting
// plans, waiting plans, and each recording's queued latest transcription and summary outside
// plans (a job whose body cannot be read has no state and is not counted). Counting stops once it
// reaches `limit` (the result is then `limit` or a little more).
storage::StoreResult<std::uint64_t> queue_occupancy(
    engine::EngineState& engine, std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());
// The same count over the library's storage alone.
storage::StoreResult<std::uint64_t> queue_occupancy(
    storage::Storage& storage, std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());
// The rule every place that accepts AI work applies right before it stores anything: a counting
// failure is returned, and 20 or more waiting requests refuse with InvalidState `refusal`.
std::expected<void, engine::EngineError> check_admission(engine::EngineState& engine,
                                                         std::string_view refusal = kQueueFullText);

// Brings every queued entry that reads another job's output up to date with the planning store:
// still waiting, failed with its dependency, or rebound to the produced artifact. Settled entries
// leave the queue. Runs under the admission lock with the queue's lock held.
void refresh_dependencies(engine::EngineState& engine, std::deque<records::VisualWork>& queue);

// Withdraws a queued job at the scheduler and forgets the worker's offer of it.
void withdraw(engine::EngineState& engine, std::string_view job_id);

// Takes every queued entry of the plan out, forgetting it at the scheduler and the progress hub
// and giving back its frame.
void remove_plan_work(engine::EngineState& engine, std::string_view plan_id);

// Cancels the owner's queued work that waits for a provider or for setup (its media are gone),
// saving each; the first save failure is returned and leaves the rest as they are.
std::expected<void, engine::EngineError> cancel_waiting_for_owner(engine::EngineState& engine,
                                                                  std::string_view owner_id);

// Stops all of the owner's AI work before its history goes: its queued entries leave the queue
// (their stored rows stay), its running jobs are cancelled and waited for, and its frames are
// given back.
asio::awaitable<void> cancel_owner_work(engine::EngineState& engine, std::string owner_id);

// Whether AI work still needs the owner's media. Work parked waiting for a provider or for setup
// does not hold the media: such a job may wait for an adapter that never comes.
bool owner_in_use(engine::EngineState& engine, std::string_view owner_id);

// The AIJob shown for one job of a stored plan; a job the store never received shows Interrupted
// with "admission_interrupted".
storage::StoreResult<records::AIJob> planned_job_record(engine::EngineState& engine,
                                                        const records::ExecutionPlan& plan,
                                                        const records::PlannedJob& job);

bool is_terminal(records::AnalysisJobState state);
bool waits_for_provider(records::AnalysisJobState state);
bool is_retryable(records::AnalysisJobState state);

}  // namespace pellix::ai
