#pragma once

// Before a recording is saved the engine must know that its media is still there and wanted,
// and must mark it, and the capture item bearing its id, as being finalized, so that no second
// save of it runs meanwhile. A recording made for a screen capture belongs to that capture (its
// media owner in the media registry); the owner's retention counts as well as its own.

#include <optional>
#include <string_view>

#include "media/media_registry.h"
#include "records/capture_enums.h"
#include "records/recording_records.h"
#include "storage/queries.h"
#include "storage/storage.h"

namespace pellix::storage {

inline constexpr std::string_view kRecordingMediaDiscardedText = "Recording media was discarded";
inline constexpr std::string_view kCaptureMediaDiscardedText = "Capture media was discarded";
inline constexpr std::string_view kAlreadySavingText = "Recording is already being saved";

// "discard_pending", "removing" and "discarded": the media is as good as gone.
constexpr bool is_discarded(records::MediaRetentionState retention) {
  return retention >= records::MediaRetentionState::discard_pending;
}

// Refuses a recording whose media may not be written (the write guard) or whose own capture
// item or media owner is at or past "discard_pending".
StoreResult<void> check_media_available(Storage& storage, std::string_view recording_id);

// The recording's own retention ("saved" without a capture item), unless its media owner's is
// at or past "discard_pending", which then wins.
StoreResult<records::MediaRetentionState> effective_media_retention(Storage& storage,
                                                                    std::string_view recording_id);
// The same for the recovery at start, which must not stop at one damaged row: none when a
// capture item it needs cannot be read; that item is then reported (Storage::damaged_rows).
StoreResult<std::optional<records::MediaRetentionState>> readable_media_retention(
    Storage& storage, std::string_view recording_id);

struct BegunSave {
  records::RecordingSnapshot snapshot;  // as stored now: "Finalizing", error cleared
  media::MediaClaim claim;              // keeps the media claimed until the save ends
};

// Marks the recording "Finalizing" and its own capture item "finalizing" in one transaction,
// both with their errors cleared and revisions raised, and claims the media. Under a parent job
// the busy and discard checks are the parent's business and are skipped.
StoreResult<BegunSave> begin_save(Storage& storage, std::string_view recording_id,
                                  bool under_parent_job);

}  // namespace pellix::storage
