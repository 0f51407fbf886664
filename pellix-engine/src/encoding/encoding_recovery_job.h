#pragma once

// The one routine that turns a recording's journaled audio into its saved tracks and leaves the
// recording Ready or Failed: live, beside the ingest of a recording being captured, encoding
// from frame 0; or finalizing, for a save after a crash or a failure, from what the journal and
// the stored encoding hold.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "base/engine_error.h"
#include "jobs/job_registry.h"
#include "recording/encoding_mode.h"
#include "recording/recording_input.h"
#include "runtime/oneshot.h"

namespace pellix::engine {
class EngineState;
}

namespace pellix::encoding {

// Always ends the same way: codec requests released, the outcome written on the recording (unless
// it was deleted), the encoding work pruned when it became Ready, and the recording removed from
// the active inputs. The outcome is also returned, for a caller that runs it inline.
asio::awaitable<std::expected<void, engine::EngineError>> encoding_recovery_job(
    std::string recording_id, std::weak_ptr<engine::EngineState> engine,
    std::shared_ptr<recording::RecordingInput> input, std::optional<jobs::JobHandle> handle,
    EncodingMode mode);

// The ingest's own outcome, sent once it has ended.
using IngestOutcome = runtime::OneshotReceiver<std::expected<void, engine::EngineError>>;

// Live mode for a recording whose ingest runs beside the job: the tracks are assembled only after
// the ingest has ended, and only when its outcome is good; a failed outcome is the job's. (The
// audio_capture job's ingest turns its own failures into an interruption of the recording and
// reports success, so that what it journaled is saved.)
asio::awaitable<std::expected<void, engine::EngineError>> live_encoding_job(
    std::string recording_id, std::weak_ptr<engine::EngineState> engine,
    std::shared_ptr<recording::RecordingInput> input, std::optional<jobs::JobHandle> handle,
    IngestOutcome ingest);

// The first multiple of 1024 frames (one AAC frame) at or after `journal_start`.
std::uint64_t recovery_start_frame(std::uint64_t journal_start);

}  // namespace pellix::encoding
