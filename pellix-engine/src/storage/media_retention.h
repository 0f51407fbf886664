#pragma once

// What happens to a finished capture's media: kept, or discarded in two steps so that no file
// goes while someone writes or reads it. The decision marks the media "discard_pending"; the
// removal starts ("removing") only once the media is quiet; finishing it removes the item's
// folder and then scrubs every stored piece of data derived from its frames, leaving the
// capture's text results. An audio capture attached to a screen capture follows its parent.
//
// Lock order as everywhere: the item's owner lock before the connection mutex.

#include <string>
#include <string_view>
#include <vector>

#include "storage/capture_store.h"
#include "records/capture_records.h"
#include "records/recording_records.h"

namespace pellix::capture::store {

inline constexpr std::string_view kRemovalNotStartedText = "Media removal has not started";
inline constexpr std::string_view kAudioAttachRefusedText =
    "Screen audio is already attached or capture has stopped";

// The user's keep-or-discard answer for the media, in one transaction under the owner lock:
// retention becomes "saved" either way (the item stays in the library); keep makes the media
// "saved", discard "discard_pending" (and "needs_recovery" becomes "failed"); media already
// "removing" or "discarded" keeps that state, and keeping it then, or once "discard_pending",
// is InvalidState "Capture media was discarded". A capturing item is InvalidState "Capture has
// not finished". The media error is cleared; with `remember` the answer becomes the save
// behaviour of later captures. Touches the item in the work signal.
StoreResult<records::CaptureItem> decide_media_retention(Storage& storage, std::string_view item_id,
                                                         bool save, bool remember);

// Moves a "discard_pending" item (and its attached audio item) to "removing" when its media is
// quiet: no write claim on it, no lease on it or on its attached recording, its capture
// finished ("ready" or "failed") and no media error standing. Otherwise the item comes back
// unchanged. The caller starts the removal when the returned item is "removing".
StoreResult<records::CaptureItem> begin_media_removal(Storage& storage, std::string_view item_id);

// The live top-level items whose removal is pending or under way, as the condition of their index
// (capture_items_removals). A query naming it word for word reads the index instead of every
// item's body; a body that is not JSON meets it not.
inline constexpr std::string_view kMediaRemovalsCondition =
    "deleted=0 AND CASE WHEN json_valid(body) THEN json_extract(body,'$.parent_id') IS NULL AND "
    "json_extract(body,'$.media_retention') IN ('discard_pending','removing') ELSE 0 END";

// Ids of the live top-level items whose removal is pending or under way. An item whose body
// cannot be read is not one of them.
StoreResult<std::vector<std::string>> pending_media_removals(Storage& storage);

// Removes the folder of a "removing" item, then in one transaction scrubs what was derived from
// its frames (not for audio items), drops its fragment rows and marks it, and its attached audio
// item, "discarded". A failure before the commit leaves it "removing"; running it again
// completes it.
StoreResult<void> finish_media_removal(Storage& storage, std::string_view item_id);

// Inserts an audio capture and its recording in one transaction (the item carries the
// recording's id). With a parent, the parent must be a capturing screen capture without audio
// yet (else InvalidState "Screen audio is already attached or capture has stopped"); it then
// names the recording as its audio, and the recording shares the parent's owner lock.
StoreResult<void> insert_audio_capture(Storage& storage, const records::RecordingSnapshot& recording,
                                       const records::CaptureItem& audio_item);

}  // namespace pellix::capture::store
