#pragma once

// The one routine that turns a recording's journaled audio into its saved tracks and leaves the
// recording Ready or Failed: live, beside the ingest of a recording being captured, encoding
// from frame 0; or finalizing, for a save after a crash or a failure, from what the journal and
// the stored encoding hold.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "engine/engine_error.h"
#include "jobs/job_registry.h"
#include "recording/recording_input.h"

namespace pellix::engine {
class EngineState;
}

namespace pellix::encoding {

enum class EncodingMode { kLive, kFinalize };

// Always ends the same way: codec requests released, the outcome written on the recording (unless
// it was deleted), the encoding work pruned when it became Ready, and the recording removed from
// the active inputs. The outcome is also returned, for a caller that runs it inline.
asio::awaitable<std::expected<void, engine::EngineError>> encoding_recovery_job(
    std::string recording_id, std::weak_ptr<engine::EngineState> engine,
    std::shared_ptr<recording::RecordingInput> input, std::optional<jobs::JobHandle> handle,
    EncodingMode mode);

}  // namespace pellix::encoding
