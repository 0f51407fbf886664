#pragma once

// The jobs that delete what the user no longer keeps: a discarded capture's media, a deleted
// capture's or recording's whole history, and the work files a finished save leaves behind.
// Each does its database and file work in one blocking step. Removal of a capture's media is
// serialized with its checkpoints, finish and save by the item's lock, and never deletes files
// that someone still writes or reads: busy media make the job succeed without removing, and a
// later job takes them once the writer or reader lets go.

#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>

#include "jobs/job_registry.h"
#include "jobs/job_request.h"
#include "runtime/cancellation_token.h"
#include "service/engine_state.h"

namespace pellix::capture {

// Removes the media of an item whose media retention is "removing" (its attached or own
// recording's media first), then marks it "discarded". Any other retention, or media in use,
// succeeds without change. A failure is stored as the item's media error.
asio::awaitable<jobs::JobResult> remove_capture_media_job(std::shared_ptr<engine::EngineState> engine,
                                                          jobs::request::RemoveCaptureMedia request,
                                                          jobs::JobContext context);

// Stops every activity on a capture item and waits until its media are free: the item leaves
// the live screen inputs, the video codec cancels every request registered for the item and the
// item's own stream (each awaited; a failed cancel fails the call), its AI work is cancelled and
// waited for, the analysis and recording work of its recordings (an audio item's own, an attached
// one) is stopped and waited for, and the wait ends once nothing leases or claims the item's
// media. A missing item is no error (only its recordings' stops are skipped); a read failure is,
// and so is the job's cancellation (Closed).
asio::awaitable<std::expected<void, engine::EngineError>> quiesce_item(
    std::shared_ptr<engine::EngineState> engine, std::string item_id,
    runtime::CancellationToken cancel);

// Purges a deleted capture: its own recording (an audio capture), its attached recording and
// that recording's audio item, then the item itself, in that order.
asio::awaitable<jobs::JobResult> remove_capture_history_job(
    std::shared_ptr<engine::EngineState> engine, jobs::request::RemoveCaptureHistory request,
    jobs::JobContext context);

// Purges a deleted recording with its analysis rows.
asio::awaitable<jobs::JobResult> remove_recording_history_job(
    std::shared_ptr<engine::EngineState> engine, jobs::request::RemoveRecordingHistory request,
    jobs::JobContext context);

// A capture item's fragment files, prefix and rows once its video is published; or a
// recording's encoding runs, fragments, journal rows and work folder once its tracks are saved.
asio::awaitable<jobs::JobResult> prune_video_work_job(std::shared_ptr<engine::EngineState> engine,
                                                      jobs::request::PruneVideoWork request,
                                                      jobs::JobContext context);

}  // namespace pellix::capture
