#pragma once

// The two jobs that bring a screen capture to its saved state: the finish of a running capture
// (its encoder stream closed, the last fragments stored, the video assembled) and the save or
// recovery of a capture left unfinished. Both hold the item's lock up to the settle of the item,
// so a checkpoint or a removal of the same item never interleaves, and a media write claim for
// the whole job, so no removal deletes files while they are written. A codec that fails or
// hangs ends the job with that error after the item is settled failed; the stored fragments are
// never touched, so the save can run again. A job that the engine's shutdown cuts short (the
// capture service closed, or the job cancelled when the shutdown stops waiting) leaves the item
// as a kill would: needing recovery, its save decision left to the recovery at the next open.

#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "jobs/job_registry.h"
#include "jobs/job_request.h"
#include "records/capture_records.h"
#include "records/recording_records.h"
#include "service/engine_state.h"

namespace pellix::capture {

// Saving a capture's audio recording needs the recording operations, which are not part of the
// engine yet; until they are, a recording that needs saving stops the video save with this.

// Ends a running capture at `end_ns`: finishes its encoder stream, stores the last fragments,
// assembles video.mp4, settles the item and applies its save decision. Returns the item. An item
// no longer capturing or finalizing (a second finish) comes back unchanged.
asio::awaitable<jobs::JobResult> assemble_video_job(std::shared_ptr<engine::EngineState> engine,
                                                    jobs::request::AssembleVideo request,
                                                    jobs::JobContext context);

// Saves an interrupted, failed or waiting capture: its audio recording first when that needs
// saving, then the video from the stored fragments (as a recovery). An item already ready with
// its video comes back unchanged; media being discarded is InvalidState "Capture media was
// discarded" and a capture still capturing InvalidState "Capture input is still open", both
// before anything changes. Otherwise the assembly's failure is recorded on the item and the
// settled item returned.
asio::awaitable<jobs::JobResult> recover_video_job(std::shared_ptr<engine::EngineState> engine,
                                                   jobs::request::RecoverVideo request,
                                                   jobs::JobContext context);

// The capture's audio recording saved under `parent`: the seam where the recording operations'
// save under a parent job joins.
asio::awaitable<std::expected<records::RecordingSnapshot, engine::EngineError>>
save_attached_recording(std::shared_ptr<engine::EngineState> engine, std::string recording_id,
                        jobs::JobHandle parent);

}  // namespace pellix::capture
