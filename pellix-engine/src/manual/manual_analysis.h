#pragma once

// Manual analyses on the shared AI queue: a request whose source is a manual input is checked
// against the input as it stands, frozen into a revision, planned into one job per requested
// output (a translation, a summary or both) and stored once the queue has room. The AI worker's
// every pass starts the stored jobs that may run; retries, cancels and the settling at open live
// here too. Running a started job is the manual worker's (manual_worker.h).
//
// Every step that reads and then writes manual rows holds the admission lock, and none holds it
// across a wait: call the locking ones from the blocking pool or a thread outside the runtime.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "manual/manual_service.h"
#include "records/manual_records.h"
#include "records/plan_records.h"
#include "service/engine_state.h"

namespace pellix::manual {

inline constexpr std::string_view kInvalidAnalysisText = "invalid_manual_analysis";
inline constexpr std::string_view kEmptyInputText = "empty_manual_input";
inline constexpr std::string_view kImportIncompleteText = "manual_import_incomplete";
inline constexpr std::string_view kBundlePageLimitText = "manual_bundle_page_limit";
inline constexpr std::string_view kInvalidOutputText = "invalid_manual_output";
inline constexpr std::string_view kDuplicateOutputText = "duplicate_manual_output";
inline constexpr std::string_view kRunningRetryText = "Wait for the request to settle";
inline constexpr std::string_view kInterruptedText = "manual_request_interrupted";
inline constexpr std::string_view kImportInterruptedText = "manual_import_interrupted";
inline constexpr std::string_view kCapturePriority = "capture_priority";
inline constexpr std::string_view kRevisionInfix = ":revision:";
inline constexpr std::uint32_t kMaxBundlePages = 500;
inline constexpr std::size_t kMaxOutputs = 2;

// The stage texts of a manual job.
inline constexpr std::string_view kStageQueued = "queued";
inline constexpr std::string_view kStageReading = "reading";
inline constexpr std::string_view kStageSummarizing = "summarizing";
inline constexpr std::string_view kStageInterrupted = "interrupted";
inline constexpr std::string_view kStageCancelled = "cancelled";

// A planned analysis: nothing of it is stored yet.
struct PlannedAnalysis {
  records::ManualRevision revision;
  records::ExecutionPlan plan;  // its source is the plan source
  std::vector<records::ManualWork> jobs;
};

// Checks the request against the input and plans it; stores nothing (the preview).
ManualResult<PlannedAnalysis> plan_analysis(engine::EngineState& engine,
                                            const records::AnalysisRequest& request);
// Under the admission lock: refuses while 20 requests occupy the queue, plans, stores the
// revision, source, plan and jobs in one transaction and announces the change.
ManualResult<records::ExecutionPlan> admit_analysis(engine::EngineState& engine,
                                                    const records::AnalysisRequest& request);
// The same for a caller that holds the admission lock already; with the jobs as stored.
ManualResult<PlannedAnalysis> admit_locked(engine::EngineState& engine,
                                           const records::AnalysisRequest& request);

// Whether the attachments can serve a job (pages stored, or a usable stored copy).
ManualResult<void> validate_sources(engine::EngineState& engine,
                                    const std::vector<records::ManualAttachment>& attachments,
                                    bool visual);
// The attachment's stored copy is kept and on disk.
ManualResult<void> require_original(engine::EngineState& engine,
                                    const records::ManualAttachment& attachment);
// The attachments a revision names, in its order.
ManualResult<std::vector<records::ManualAttachment>> revision_attachments(
    engine::EngineState& engine, const records::ManualRevision& revision);

// The caller holds the admission lock for these three.
ManualResult<void> check_retry(engine::EngineState& engine, std::string_view job_id);
ManualResult<records::AIJob> retry_job(engine::EngineState& engine, std::string_view job_id);
// The job's work as a retry leaves it, unsaved: back to Queued from every state that may run
// again, unchanged otherwise.
ManualResult<records::ManualWork> work_for_retry(engine::EngineState& engine,
                                                 std::string_view job_id);
ManualResult<void> request_cancel(engine::EngineState& engine, std::string_view job_id);

// Whether a job id names a manual job (of a live input or not).
bool is_manual_job(engine::EngineState& engine, std::string_view job_id);

// One pass of the AI worker: starts every stored job that may run now, then the removal pass.
void dispatch(engine::EngineState& engine);

// Once at open, before any job runs: unsettled jobs become Interrupted (Cancelling ones
// Cancelled), imports cut off are marked, and model input images left behind are removed.
ManualResult<void> recover(engine::EngineState& engine);

}  // namespace pellix::manual
