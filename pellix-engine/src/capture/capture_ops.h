#pragma once

// The engine's capture operations behind the binding surface that act at once: the remembered
// save behaviour, a screenshot's image, a running capture's target and analysis settings, media
// leases, recordings attached to a capture and the video codec the UI layer lends. Each returns
// its result or an EngineError; nothing is stored when one fails before its update, and an
// event is published only after a successful update.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "recording/recording_ops.h"
#include "jobs/job_registry.h"
#include "media/foreign_video_codec.h"
#include "media/media_registry.h"
#include "records/capture_records.h"
#include "records/recording_records.h"
#include "storage/storage.h"

namespace pellix::engine {
class EngineState;
}

namespace pellix::capture {

inline constexpr std::string_view kInvalidTargetText = "Invalid target";
inline constexpr std::string_view kCaptureActiveText = "Capture already active";

template <class T>
using OpResult = std::expected<T, engine::EngineError>;

// Stores the behaviour new captures without a parent receive; publishes "analysis".
OpResult<void> set_save_behavior(engine::EngineState& engine, records::SaveBehavior behavior);

// Submits the save_image job of a screenshot and returns once it is registered; the reply
// carries the job's outcome for a caller that waits for it.
OpResult<jobs::JobReply> store_screen_image(engine::EngineState& engine, std::string_view item_id,
                                            std::vector<std::uint8_t> png);

// A new target for the item: epoch and revision up by one, its screen document cleared, even
// for the same target. InvalidInput "Invalid target" for a bad rectangle. Publishes "recording".
OpResult<records::CaptureItem> change_screen_target(engine::EngineState& engine,
                                                    std::string_view item_id,
                                                    records::ScreenTarget target);

// The item's video (`video`) or image file, leased for reading.
OpResult<media::MediaLease> acquire_capture_media(engine::EngineState& engine,
                                                  std::string_view item_id, bool video);

// The keep-or-discard answer for a finished item's media alone (the item stays in the library),
// with the refusals of store::decide_media_retention; Closed once the engine has closed. Wakes the
// item's job-execution task, which removes discarded media once it is quiet, and publishes
// "recording".
OpResult<void> resolve_media_retention(engine::EngineState& engine, std::string_view item_id,
                                       bool save, bool remember);

// Normalizes and validates the two inference selections (an invalid one is its AI error), then
// stores the settings on the item; publishes "analysis".
OpResult<void> update_screen_settings(engine::EngineState& engine, std::string_view item_id,
                                      records::ScreenSettings settings);

// What a recording made for the capture library carries: the save behaviour its audio item
// gets and the screen capture it belongs to, if any.
using CaptureLink = engine::CaptureLink;
// Without a parent, the remembered save behaviour ("ask" when none); with one, the parent's
// behaviour and id (a parent that names no live item is its error).
OpResult<CaptureLink> capture_link(engine::EngineState& engine,
                                   std::optional<std::string_view> parent_id);
// The engine's recording creation with a capture link.
using CreateLinkedRecording = std::function<OpResult<records::RecordingSnapshot>(
    engine::EngineState&, std::string title, CaptureLink link)>;
// Resolves the link, then creates the recording through `create`.
OpResult<records::RecordingSnapshot> create_capture_recording(
    engine::EngineState& engine, std::string title, std::optional<std::string_view> parent_id,
    const CreateLinkedRecording& create);

// The same through the engine's own recording creation.
OpResult<records::RecordingSnapshot> create_capture_recording(
    const std::shared_ptr<engine::EngineState>& engine, std::string title,
    std::optional<std::string_view> parent_id);

// Replaces the video codec slot (null empties it). InvalidState "Capture already active" while
// a capture or a live screen input is open; the slot is then left as it was.
OpResult<void> install_visual_providers(engine::EngineState& engine,
                                        std::shared_ptr<media::ForeignVideoCodec> video_codec);

}  // namespace pellix::capture
