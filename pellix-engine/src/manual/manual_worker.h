#pragma once

// The manual worker: runs one admitted manual analysis job. It reads the frozen revision (its
// body and every page of its attachments, read again through the UI layer's document provider
// where no page is stored or where a multimodal model reads the page as an image), translates or
// summarizes it through the inference registry, saves its progress after every page and stores
// the result. Before every step it checks that the job is still wanted and its input still
// there; a model call waits for a slot and always yields to a busy recording.

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "jobs/job_registry.h"
#include "jobs/job_request.h"
#include "manual/manual_service.h"
#include "records/manual_records.h"
#include "runtime/cancellation_token.h"
#include "service/engine_state.h"

namespace pellix::manual {

inline constexpr std::string_view kTextExtractionFailedText = "manual_text_extraction_failed";
inline constexpr std::string_view kNoReadableContentText = "manual_no_readable_content";
inline constexpr std::string_view kSnapshotMissingText = "translation_snapshot_missing";
inline constexpr std::string_view kSummarySourceMismatchText = "manual_summary_source_mismatch";
inline constexpr std::string_view kPageReadInstruction =
    "Read this page, including diagrams, charts and photographs. Record only visible facts and "
    "uncertainty for the overall document summary.";

namespace worker {

// Under the admission lock: fails "AI cancelled" once the token is cancelled and NotFound once
// the input is gone; otherwise saves the work and announces the change.
ManualResult<void> checkpoint(engine::EngineState& engine, const records::ManualWork& work,
                              const runtime::CancellationToken& token);
// The same two checks without saving.
ManualResult<void> check(engine::EngineState& engine, const records::ManualWork& work,
                         const runtime::CancellationToken& token);

// The job body up to its output, which publish() stores: loads the work named by `work.job.id`
// into `work`, which is then updated in place.
asio::awaitable<ManualResult<std::string>> run_analysis(std::shared_ptr<engine::EngineState> engine,
                                                        records::ManualWork& work,
                                                        runtime::CancellationToken token);
// Under the admission lock: stores the output as the job's result unless the job was cancelled or
// its input is gone.
ManualResult<void> publish(engine::EngineState& engine, records::ManualWork& work,
                           std::string_view output, const runtime::CancellationToken& token);

}  // namespace worker

// The registry's job: loads the work, runs it and settles its stored state from the outcome.
asio::awaitable<jobs::JobResult> manual_work_job(std::shared_ptr<engine::EngineState> engine,
                                                 jobs::request::ManualWork request,
                                                 jobs::JobContext context);

}  // namespace pellix::manual
