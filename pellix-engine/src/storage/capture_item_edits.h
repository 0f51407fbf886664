#pragma once

// The named changes of a stored capture item, each an ItemEdit for store::update_item, which
// raises the revision and rewrites the whole body. Nothing outside the capture store writes an
// item body by hand.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/capture_store.h"
#include "base/engine_error.h"
#include "records/capture_records.h"
#include "records/recording_records.h"

namespace pellix::capture::edits {

using store::ItemEdit;

inline constexpr std::string_view kVideoEncoderUnavailableText = "Video encoder unavailable";
inline constexpr std::string_view kInterruptedText = "Capture was interrupted";
inline constexpr std::string_view kScreenshotNotSavedText =
    "The screenshot was interrupted before its image was saved";
inline constexpr std::string_view kCleanupFailedPrefix = "Video work cleanup failed: ";
inline constexpr std::string_view kGeneralTemplateId = "general";

// The outcome of a capture job: success, or the error whose display text becomes `error`.
using Outcome = std::optional<engine::EngineError>;

ItemEdit set_video(std::string path, std::uint64_t duration_ns, bool recovered);
ItemEdit set_latest_source(std::string source_id);
// retention "saved"; a "temporary" media retention follows the item's save behaviour.
ItemEdit settle_retention();
ItemEdit set_image_path(std::string path);
ItemEdit set_settings(records::ScreenSettings settings);
ItemEdit fail_encoder_unavailable();
ItemEdit enter_finalizing(std::uint64_t duration_ns, std::optional<std::string> error);
ItemEdit mark_finalizing();
// `failure_text` is the encoder failure's display text.
ItemEdit fail_encoding(std::string failure_text);
ItemEdit set_duration(std::uint64_t duration_ns);
ItemEdit settle_outcome(Outcome outcome);
ItemEdit set_media_error(const engine::EngineError& error);
ItemEdit change_target(records::ScreenTarget target);
ItemEdit mark_interrupted();
// Only when no error is set yet.
ItemEdit note_cleanup_failure(const engine::EngineError& error);
ItemEdit reset_template();
// state from the recording (Ready gives "ready", anything else "failed"), the duration from
// its frames at 48 kHz, and its error only when it has one: a recording without an error never
// wipes an error the capture already shows.
ItemEdit sync_from_recording(records::RecordingState state, std::uint64_t frames,
                             std::optional<std::string> error);
ItemEdit settle_recovery(Outcome outcome);
// An interrupted screenshot, recovered: with its stored image "ready" (the image is the whole
// capture), without one "failed" with kScreenshotNotSavedText.
ItemEdit settle_screenshot_recovery(std::optional<std::string> image_path);
ItemEdit clear_media_error();
ItemEdit mark_failed();
// "capturing" or "finalizing" become "needs_recovery"; anything else only gets a new revision.
ItemEdit interrupt_open();

// frames * 1e9 / 48000, in 128 bits, truncated.
std::uint64_t frames_to_ns(std::uint64_t frames);

}  // namespace pellix::capture::edits
