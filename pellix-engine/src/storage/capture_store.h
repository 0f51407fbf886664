#pragma once

// The library's capture items: one `capture_items` row per screenshot, screen video or audio
// capture, its CaptureItem JSON in `body`, a soft-delete flag beside it; and the remembered save
// behaviour in `capture_settings`. Every item owns the folder <data>/captures/<id>.
//
// Rows are never removed. An item goes live -> deleted (soft delete or discard, body kept) ->
// purged (still deleted, body "{}", folder gone). Only live rows are read, edited or written to.
//
// Lock order, as for every media writer: a media claim, a file lock, the item's owner lock, then
// the connection mutex. No file is touched while the connection mutex is held.
//
// Item ids come from outside: every operation checks the id as a path component before a path
// is built from it or a row is touched (InvalidInput "Invalid library item id").

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/engine_error.h"
#include "database/sqlite.h"
#include "media/media_registry.h"
#include "records/capture_records.h"
#include "records/recording_records.h"
#include "storage/queries.h"
#include "storage/storage.h"

namespace pellix::capture {

inline constexpr std::string_view kRandomFailedText = "Random number generator failed";

// A fresh id for a capture item or a codec request: a random version 4 UUID.
std::expected<std::string, engine::EngineError> new_capture_id();

// A new capture item as every creator makes it: capturing, temporary media, default analysis
// settings, epoch 1, revision 1, stamped with the current time (0 before the epoch).
records::CaptureItem new_capture_item(std::string id, records::CaptureKind kind, std::string title,
                                      records::SaveBehavior save_behavior);

}  // namespace pellix::capture

namespace pellix::capture::store {

using storage::Storage;
using storage::StoreResult;

inline constexpr std::string_view kPublishedVideoName = "video.mp4";
inline constexpr std::string_view kAssemblyStagingName = "assembled.partial.mp4";

inline constexpr std::string_view kMediaDiscardedText = "Capture media was discarded";
inline constexpr std::string_view kUnexpectedStagingText = "Unexpected video staging path";
inline constexpr std::string_view kNotFinishedText = "Capture has not finished";
inline constexpr std::string_view kInvalidDimensionsText = "Invalid capture dimensions";
inline constexpr std::string_view kTitleTooLongText = "Capture title is too long";
// The video encoder's own text for a side that rounds down to no pixel.
inline constexpr std::string_view kInvalidVideoDimensionsText = "Invalid video dimensions";
// A purge asked for an item that is still live.
inline constexpr std::string_view kNotDeletedText = "Capture item is not deleted";
// A purge that waited in vain for the item's media to go quiet.
inline constexpr std::string_view kMediaInUseText = "Capture media is in use";

inline constexpr std::uint32_t kMaxCaptureSide = 3840;
// H.264 pictures come in whole 2x2 blocks: a stream's sides are rounded down to even numbers.
inline constexpr std::uint32_t kMinVideoSide = 2;
inline constexpr std::size_t kMaxTargetTitleBytes = 1024;
// How long a purge waits for the writers and readers of an item's media to finish.
inline constexpr std::chrono::milliseconds kMediaRemovalWait{30'000};

// The limits of a screen capture start, each refused as InvalidInput: width and height 1..3840
// pixels ("Invalid capture dimensions"), at least 2 for a stream, whose video has no picture
// otherwise ("Invalid video dimensions"), and a target title of at most 1024 bytes ("Capture
// title is too long").
StoreResult<void> check_screen_start(const records::ScreenStart& start);

// Whether the item's media is being removed or gone: no file of it may be written any more.
bool media_is_going(records::MediaRetentionState state);

// <data>/captures/<id>, once the id passed the path component check; nothing is created.
StoreResult<std::filesystem::path> media_dir(const Storage& storage, std::string_view item_id);

// The live item on a connection whose mutex the caller holds (inside a transaction or not):
// NotFound with the id as message when no live row has it, Storage for a damaged body.
StoreResult<records::CaptureItem> load_item(database::Connection& conn, std::string_view item_id);
// Writes the whole body of the live row (no revision change: the caller raised it).
StoreResult<void> write_item(database::Connection& conn, const records::CaptureItem& item);

StoreResult<records::CaptureItem> item(Storage& storage, std::string_view item_id);
// Every live item, newest first. An item whose body cannot be read, or names another id or one
// that cannot name a folder, is left out and reported (Storage::damaged_rows); only a database
// failure fails the list.
StoreResult<std::vector<records::CaptureItem>> items(Storage& storage);
// Creates the item's folder (synced into its parent), inserts the row, then syncs the folder.
StoreResult<void> insert_item(Storage& storage, const records::CaptureItem& item);

// The live items, newest first, that the tidying after a restart may have to touch: those in
// `with_visual_jobs`, and those with a media error, a state of "capturing" or "finalizing", or a
// parent; a body that cannot be read is left out and reported like every damaged row. A
// superset of what the tidying acts on, found through an index and a digest of each body found,
// so that a library of thousands of finished items reads none of them at every open.
StoreResult<std::vector<records::CaptureItem>> items_to_tidy(
    Storage& storage, const std::unordered_set<std::string>& with_visual_jobs);

// The live top-level items awaiting the user's keep-or-discard answer, as the condition of their
// index (capture_items_undecided). A query naming it word for word reads the index instead of
// every item's body.
inline constexpr std::string_view kUndecidedItemsCondition =
    "deleted=0 AND CASE WHEN json_valid(body) THEN json_extract(body,'$.parent_id') IS NULL AND "
    "json_extract(body,'$.media_retention')='awaiting_decision' ELSE 0 END";

// The live top-level items awaiting the user's keep-or-discard answer, newest first, found
// through their index, so that the cost follows their number and not the library's. An item
// whose body cannot be read is left out and reported like every damaged row.
StoreResult<std::vector<records::CaptureItem>> undecided_items(Storage& storage);

// The live items, newest first, whose stored body (its JSON text) `wanted` asks for; a body
// asked for that cannot be read is left out and reported like every damaged row. The items
// nobody asks for are never built, so a walk that wants few of thousands costs a digest each.
// `wanted` runs while the library's connection is held: it must not reach the library again.
StoreResult<std::vector<records::CaptureItem>> items_wanted(
    Storage& storage, const std::function<bool(std::string_view body)>& wanted);

// Inserts the audio items of recordings made before capture items existed, all in one
// transaction. Their media stays in the recording's own folder, so no item folder is made for
// them: a library of thousands of such recordings opens without a folder and two syncs each.
// `next` fills the one item it is handed with the next item to insert (every field) and answers
// false when there is none left.
StoreResult<void> insert_audio_items(Storage& storage,
                                     const std::function<bool(records::CaptureItem&)>& next);
// The id of every item row, live, deleted or damaged, as text (a blob's bytes as they are, a
// missing id as ""), sorted as std::string sorts.
StoreResult<std::vector<std::string>> item_ids(Storage& storage);
// Whether those rows name every one of `recordings` (by id), found with one walk of the items'
// key beside them, each id read in place: a library of thousands copies none. Ids that do not
// come sorted as std::string sorts (a blob id among them) may answer no where item_ids would
// find every one; a yes is always right.
StoreResult<bool> items_name_every_recording(
    Storage& storage, const std::map<std::string, records::RecordingSnapshot>& recordings);
// The same answer for `ids`, sorted as std::string sorts with none twice, on a connection the
// caller holds.
StoreResult<bool> items_name_every_id(database::Connection& conn,
                                      std::span<const std::string_view> ids);
// The items that have visual jobs, whatever their state: the only ones whose folders can hold
// prepared model inputs, which are named after a job.
StoreResult<std::vector<std::string>> items_with_visual_jobs(Storage& storage);

// The remembered save behaviour; "ask" when none was stored.
StoreResult<records::SaveBehavior> save_behavior(Storage& storage);
StoreResult<void> set_save_behavior(Storage& storage, records::SaveBehavior behavior);
// The same on a connection whose mutex the caller holds (inside its transaction).
StoreResult<void> write_save_behavior(database::Connection& conn, records::SaveBehavior behavior);
// Ends a keep-or-discard decision: stores the choice as the remembered behaviour when asked,
// then commits the caller's transaction.
StoreResult<void> remember_and_commit(database::Connection& conn, database::Transaction& tx,
                                      bool save, bool remember);

// Claims the item's media for writing unless the media is being removed or gone
// (InvalidState "Capture media was discarded"). Hold the claim while writing the item's files.
StoreResult<media::MediaClaim> begin_media_write(Storage& storage, std::string_view item_id);

// Moves <media dir>/assembled.partial.mp4 durably to video.mp4 and returns that path as text.
// Any other staging path is InvalidInput "Unexpected video staging path" and nothing moves. The
// item is not edited: the caller stores the path (edits::set_video).
StoreResult<std::string> publish_video(Storage& storage, std::string_view item_id,
                                       const std::filesystem::path& staging);

// One read-modify-write of a live item's body under the connection mutex: the edit is applied,
// the revision raised by one (also when the edit changed nothing), the whole body written back.
// When the state, media retention, media error or attached recording changed, the item is
// touched in the work signal afterwards. Returns the item as stored.
using ItemEdit = std::function<void(records::CaptureItem&)>;
StoreResult<records::CaptureItem> update_item(Storage& storage, std::string_view item_id,
                                              const ItemEdit& edit);

// The keep-or-discard decision for the whole item, in one transaction under the owner lock:
// keep sets retention and media retention "saved" (row stays live); discard sets both
// "discarded" and marks the row deleted. A capture still capturing or finalizing is refused
// (InvalidState "Capture has not finished"). With `remember`, the answer becomes the save
// behaviour of later captures, in the same transaction.
StoreResult<records::CaptureItem> resolve_retention(Storage& storage, std::string_view item_id,
                                                    bool save, bool remember);

// Soft delete under the owner lock; an absent id changes nothing and is no error.
StoreResult<void> delete_item(Storage& storage, std::string_view item_id);
// Ids of every deleted row, tombstones included, in table order, as stored (an id that is not a
// library id is the caller's to refuse). Bodies are not read, so a damaged body never keeps the
// others from being purged.
StoreResult<std::vector<std::string>> deleted_item_ids(Storage& storage);
// Whether the library ever held an item of this id: a row live, deleted or purged to its
// tombstone.
StoreResult<bool> has_row(Storage& storage, std::string_view item_id);
// The item whether live or soft-deleted; none for an absent id or a purged tombstone.
StoreResult<std::optional<records::CaptureItem>> stored_item(Storage& storage,
                                                             std::string_view item_id);
// The same, telling a body that cannot be read (the Readable's reason) apart from a database
// failure: for the recovery at open, which leaves such an item alone instead of stopping.
StoreResult<std::optional<storage::Readable<records::CaptureItem>>> readable_stored_item(
    Storage& storage, std::string_view item_id);

// Removes everything of a deleted item: its plans and sources, its folder (under the media
// registry's removal claim, waiting up to `wait` for writers and readers to finish), its
// documents, visual jobs, results and fragment rows, leaving the row as the "{}" tombstone.
// A live item is refused (InvalidState "Capture item is not deleted") and an unknown id is
// NotFound, both before anything is removed. Every step is harmless to repeat, so a purge that
// failed half-way completes when run again.
StoreResult<void> purge_item(Storage& storage, std::string_view item_id,
                             std::chrono::milliseconds wait = kMediaRemovalWait);

// Paths as text: invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace pellix::capture::store
