#pragma once

// The capture side of a saved recording: the audio capture item that carries a recording's id
// follows the recording's outcome, and an item that belongs to a screen capture then gets its
// save decision. Called at the end of every save of a recording (the recover_audio job, and the
// video recovery that saves a screen capture's audio inline).

#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "base/engine_error.h"
#include "jobs/job_registry.h"
#include "recording/recording_ops.h"
#include "service/engine_state.h"
#include "storage/media_retention.h"
#include "storage/storage.h"

namespace pellix::capture {

// The audio item of a linked recording, stored together with its snapshot: the recording's id
// and title, kind "audio", the link's behaviour and parent. A parent that is not a capturing
// screen capture without audio refuses it.
std::expected<void, engine::EngineError> store_linked_recording(
    storage::Storage& storage, const records::RecordingSnapshot& recording,
    const engine::CaptureLink& link);

// Mirrors the recording's cached snapshot into the capture item of the same id (state, duration,
// error) and finishes its save under `parent`, so its save decision applies at once. A
// recording without a capture item only wakes the job-activity watchers. A mirror that cannot be
// stored is left to the next capture recovery; a failed finish of the save is returned, since
// the item's retention then still says nothing was decided and the save must not report success.
asio::awaitable<std::expected<void, engine::EngineError>> settle_recording_capture(
    std::shared_ptr<engine::EngineState> engine, std::string recording_id,
    std::optional<jobs::JobHandle> parent);

// Finishes the save of one capture item: a ready item with a video has its video work pruned
// (a failure of that is noted on the item, the save goes on), then the save decision is applied
// and a "recording" event naming the item is published: the window reads that one item again
// instead of the whole library, so the event must carry the id. Under a parent job the prune runs
// as its child on the parent's media reservation; without one it is admitted like any job.
asio::awaitable<std::expected<void, engine::EngineError>> finish_capture_save(
    std::shared_ptr<engine::EngineState> engine, std::string item_id,
    std::optional<jobs::JobHandle> parent);

}  // namespace pellix::capture
