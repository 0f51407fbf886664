#pragma once

// Bringing a recording's row, the capture item bearing its id and its files back in line after
// the engine stopped mid-recording, after retention removed a capture's media, and after the
// user deleted a recording. At start the engine purges every soft-deleted recording, then
// recovers the interrupted ones, then clears the work of the ready ones.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/recording_records.h"
#include "storage/queries.h"
#include "storage/storage.h"

namespace pellix::storage {

// The error of a recording whose media is kept and that the engine will restore.
inline constexpr std::string_view kRecoveringText = "前回の録音を復旧しています";
// The error of a recording whose media went while it was unfinished.
inline constexpr std::string_view kRecoveryDiscardedText = "media_recovery_discarded";
// A purge asked for a recording that is still live.
inline constexpr std::string_view kNotDeletedText = "Recording is not deleted";
// A removal that waited in vain for the recording's media to go quiet.
inline constexpr std::string_view kMediaInUseText = "Recording media is in use";

// How long a removal waits for the writers and readers of a recording's media to finish.
inline constexpr std::chrono::milliseconds kMediaRemovalWait{30'000};

// Every live recording, newest first, with the unfinished ones ("Recording", "Finalizing",
// "NeedsRecovery") set to "NeedsRecovery", or to "Failed" when their media is at or past
// "discard_pending"; their capture items follow in the same transaction. A row that cannot be
// read never stops it: a recording whose snapshot is damaged is left out of the list, one whose
// capture item is damaged is listed unchanged, and both rows are reported
// (Storage::damaged_rows). Stops at the first database failure; recordings handled before keep
// their changes.
StoreResult<std::vector<records::RecordingSnapshot>> recover_interrupted_recordings(
    Storage& storage);
// The same recovery, its recordings by id, read straight into the map (the engine's snapshot
// cache), with no list between: a library of thousands would fill and fault in both. Each
// recording kept in the map that the recovery leaves as it is (a finished one) is handed to
// `finished` as it is read, before any is recovered; it keeps that state through the recovery.
// With `items_named`, whether capture item rows name every recording is found too, while the
// snapshots are read (on the thread that steps them): a yes is the answer
// capture::store::items_name_every_recording gives for the map; a no may also come where only a
// row left out of the map (damaged) lacks its item. Item rows are never deleted, and the recovery
// only changes items' bodies, so the answer holds after it. Unset when the listing failed.
// With `unfinished_ids`, the ids of the map's recordings the recovery took up (every one it leaves
// NeedsRecovery among them), in the map's order.
StoreResult<std::map<std::string, records::RecordingSnapshot>> recover_interrupted_recordings_by_id(
    Storage& storage, const std::function<void(const records::RecordingSnapshot&)>& finished = {},
    std::optional<StoreResult<bool>>* items_named = nullptr,
    std::vector<std::string>* unfinished_ids = nullptr);

// Deletes the recording's encoding rows and removes its work folder, under a media claim.
StoreResult<void> clear_recording_work(Storage& storage, std::string_view recording_id);

// Removes the recording's whole folder, then deletes its encoding rows and empties its tracks;
// a "Ready" recording stays "Ready", any other becomes "Failed". A missing or damaged live row
// refuses it before anything is removed. The folder goes only under the media registry's
// removal claim: once no one writes the media (a claim) or reads it (a lease on the recording
// id), waiting up to `wait` for that; still in use then, it is InvalidState and nothing changes.
StoreResult<records::RecordingSnapshot> discard_recording_media(
    Storage& storage, std::string_view recording_id,
    std::chrono::milliseconds wait = kMediaRemovalWait);

// Removes everything of a soft-deleted recording, files and dependent rows, step by step, and
// leaves its row as a tombstone ("{}", still deleted). Each step is harmless to repeat, so a
// purge that failed half-way simply runs again at the next start. A live recording is refused
// (InvalidState), an unknown id is NotFound, both before anything is removed; the folder goes
// under the removal claim, as for discard_recording_media.
StoreResult<void> purge_deleted_recording(Storage& storage, std::string_view recording_id,
                                          std::chrono::milliseconds wait = kMediaRemovalWait);

// When the AI queue must next wake for a job waiting on a provider: the earliest retry time
// still in the future, on the monotonic clock; none when no job waits for one.
StoreResult<std::optional<std::chrono::steady_clock::time_point>> next_retry_deadline(
    Storage& storage);

}  // namespace pellix::storage
