#pragma once

// The recordings of the library: one `recordings` row per recording, its RecordingSnapshot as
// JSON in `snapshot`, its revision beside it, and a soft-delete flag. Rows are never removed;
// a purged recording stays as a tombstone with `deleted` = 1.
//
// Writers of one recording are serialized by the recording's media lock (the media registry's
// owner lock), always taken before the connection mutex and released after it. Loads and lists
// take only the connection mutex.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.h"
#include "media/media_registry.h"
#include "records/recording_records.h"
#include "storage/queries.h"
#include "storage/recording_edit.h"
#include "storage/storage.h"

namespace pellix::storage {

inline constexpr std::string_view kMediaNotWritableText = "Recording media is no longer writable";
// <data>/recordings/<id>/work: the journal and stream files of a recording not yet saved.
inline constexpr std::string_view kWorkFolderName = "work";

// The write guard every writer of a recording's row or media passes, on a connection whose
// mutex the caller holds. Refused (InvalidState) when the recording row is soft-deleted, or its
// capture item, or that item's parent, is soft-deleted or has its media "removing" or
// "discarded". A recording without rows is writable.
StoreResult<void> ensure_media_writable(database::Connection& conn, std::string_view recording_id);

// Claims the recording's media for writing once the write guard lets it.
StoreResult<media::MediaClaim> claim_recording_media(Storage& storage,
                                                     std::string_view recording_id);

// <data>/recordings/<id> and its "work" folder; the id is checked before it joins any path.
StoreResult<std::filesystem::path> recording_dir(const Storage& storage,
                                                 std::string_view recording_id);
StoreResult<std::filesystem::path> recording_work_dir(const Storage& storage,
                                                      std::string_view recording_id);

// Which recordings have a work folder, each looked up relative to the recordings folder opened
// once: one lookup of two names per recording, not a path walk from the root, for a library of
// thousands of saved recordings. A folder that cannot be looked up, or an id that can name none,
// counts as there, so that the step clearing it reports what is wrong.
class WorkFolders {
 public:
  explicit WorkFolders(const Storage& storage);
  ~WorkFolders();
  WorkFolders(const WorkFolders&) = delete;
  WorkFolders& operator=(const WorkFolders&) = delete;

  bool has(std::string_view recording_id) const;

 private:
  int fd_;
  bool missing_;
};

// Creates the recording's work folder, then inserts the row, or replaces a live row whose
// revision is not newer. A refusal by that revision guard is still success.
StoreResult<void> upsert_recording(Storage& storage, const records::RecordingSnapshot& snapshot);

StoreResult<records::RecordingSnapshot> load_recording(Storage& storage,
                                                       std::string_view recording_id);
// Every live recording, newest first. A row whose snapshot cannot be read, or names another id
// or one that cannot name a folder, is left out and reported (Storage::damaged_rows); only a
// database failure fails the list.
StoreResult<std::vector<records::RecordingSnapshot>> list_recordings(Storage& storage);
// The same recordings, in the same order and with the same reports, each handed to `take` as
// it is read: for a caller that keeps them in a container of its own. The table is stepped on a
// thread of its own meanwhile; `take` is called on the calling thread, `after` (if any) on the
// stepping one, with every row's id, once the rows have been stepped (queries.h).
StoreResult<void> visit_recordings(Storage& storage,
                                   const std::function<void(records::RecordingSnapshot&&)>& take,
                                   const AfterSteppedIds* after = nullptr);

// Reads the live snapshot, applies the edit, raises the revision by one and writes it back,
// all under the recording's media lock; returns the snapshot as stored.
StoreResult<records::RecordingSnapshot> update_recording(Storage& storage,
                                                         std::string_view recording_id,
                                                         const RecordingEdit& edit);

// Sets the soft-delete flag; the snapshot stays until the purge at the next start.
StoreResult<void> mark_recording_deleted(Storage& storage, std::string_view recording_id);
// Ids of every soft-deleted row, tombstones included, in SQLite's order, as stored: an id that
// is not a library id is the caller's to refuse.
StoreResult<std::vector<std::string>> list_deleted_recordings(Storage& storage);

// The snapshot written with its revision in the live row; no guard, for callers inside their
// own transaction.
StoreResult<void> write_live_snapshot(database::Connection& conn,
                                      const records::RecordingSnapshot& snapshot);
// The live row's snapshot as stored text; no row is "Query returned no rows".
StoreResult<std::string> live_snapshot_text(database::Connection& conn,
                                            std::string_view recording_id);
// The same, read into a RecordingSnapshot while the caller holds the connection.
StoreResult<records::RecordingSnapshot> read_live_snapshot(database::Connection& conn,
                                                           std::string_view recording_id);

}  // namespace pellix::storage
