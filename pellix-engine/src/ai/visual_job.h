#pragma once

// The job around one screen-image work: it announces the work, runs the worker, settles the
// stored job from the worker's result, hands work that waits for its provider back to the queue,
// and releases what the work held. The job itself never fails: the work's outcome is its stored
// state.

#include <memory>

#include <asio/awaitable.hpp>

#include "ai/ai_runtime.h"
#include "base/engine_error.h"
#include "jobs/job_registry.h"
#include "jobs/job_request.h"
#include "records/screen_result_records.h"
#include "service/engine_state.h"

namespace pellix::ai {

// The state a run's result settles the job in (the stored "Succeeded" of an earlier path aside):
// Cancelled for a cancelled job, Interrupted for one the engine's shutdown stopped, Succeeded,
// AwaitingSetup for a provider or model that needs setting up, WaitingForProvider for a rate
// limit, Cancelled for "AI cancelled", Interrupted for a step the closed engine refused, Failed
// for everything else.
records::AnalysisJobState settled_state(const std::expected<void, engine::EngineError>& result,
                                        const RunControl& control, bool closing);
// The same from the result alone, for any AI job: Succeeded, the provider's waiting states,
// Cancelled for "AI cancelled", Interrupted for a step the closed engine refused, Failed for
// everything else.
records::AnalysisJobState result_state(const std::expected<void, engine::EngineError>& result);

// Stores the settled work under the admission lock and, unless the engine is closing, queues it
// again when it waits for its provider. Blocks its thread briefly.
void settle_visual_job(engine::EngineState& engine, records::VisualWork work,
                       const std::expected<void, engine::EngineError>& result,
                       const RunControl& control);

asio::awaitable<jobs::JobResult> visual_work_job(std::shared_ptr<engine::EngineState> engine,
                                                 jobs::request::VisualWork request,
                                                 jobs::JobContext context);

}  // namespace pellix::ai
