/*
 * Keeps each recording as a row with its JSON snapshot and revision, and finds the folder that
 * holds its files. An upsert, an edit and a claim take the recording's media lock, then the
 * connection, and ask the write guard before they go on; a deletion takes the same locks without
 * the guard. An edit reads, changes and writes back under one hold of the connection, while a load
 * parses after letting it go. The revision goes into the JSON and its column by the same
 * statement, and the upsert compares the column.
 */
#include "storage/recording_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "media/media_files.h"
#include "storage/held_lock.h"
#include "base/path_component.h"

namespace pellix::storage {

namespace {

// Gives no row at all for an unknown id, which the guard tells apart from a 0 and also lets pass.
constexpr std::string_view kRecordingDeletedSql = "SELECT deleted!=0 FROM recordings WHERE id=?1";
// A missing retention or a missing parent makes its part NULL, and COALESCE turns that into 0;
// otherwise a kept item without a parent would yield NULL instead of 0. discard_pending is not in
// the lists, so such media can still be written.
constexpr std::string_view kCaptureItemRemovedSql =
    "SELECT c.deleted!=0 OR COALESCE(json_extract(c.body,'$.media_retention') IN "
    "('removing','discarded'),0) OR COALESCE(p.deleted!=0 OR "
    "json_extract(p.body,'$.media_retention') "
    "IN ('removing','discarded'),0) FROM capture_items c LEFT JOIN capture_items p ON "
    "p.id=json_extract(c.body,'$.parent_id') WHERE c.id=?1";
constexpr std::string_view kLiveSnapshotSql =
    "SELECT snapshot FROM recordings WHERE id=?1 AND deleted=0";
// With revision 7 stored, an incoming 5 fails 7<=5 and changes nothing, while another 7 replaces
// the row. Updating in place keeps the rowid, and with it the recording's place in the list.
constexpr std::string_view kUpsertSql =
    "INSERT INTO recordings(id,snapshot,revision) VALUES(?1,?2,?3) ON CONFLICT(id) DO UPDATE SET "
    "snapshot=excluded.snapshot,revision=excluded.revision WHERE recordings.deleted=0 AND "
    "recordings.revision<=excluded.revision";
// Compares no revisions: the caller has read the row and raised its revision under the same hold
// of the connection.
constexpr std::string_view kUpdateLiveSql =
    "UPDATE recordings SET snapshot=?2,revision=?3 WHERE id=?1 AND deleted=0";
// The rowid stands for the order of insertion, which later updates do not change.
constexpr std::string_view kListSql =
    "SELECT id,snapshot FROM recordings WHERE deleted=0 ORDER BY rowid DESC";
constexpr std::string_view kRecordingsTable = "recordings";
constexpr std::string_view kMarkDeletedSql = "UPDATE recordings SET deleted=1 WHERE id=?1";
constexpr std::string_view kDeletedIdsSql = "SELECT id FROM recordings WHERE deleted=1";

}  // namespace

// Asks the recording's row first, then its capture item, and stops at the first refusal or
// database failure.
StoreResult<void> ensure_media_writable(database::Connection& conn, std::string_view recording_id) {
  for (std::string_view sql : {kRecordingDeletedSql, kCaptureItemRemovedSql}) {
    // Three outcomes: a failed query, no row, or a flag. No row counts as not refused.
    auto refused = store_value_if_any<bool>(conn, sql, {recording_id});
    if (!refused) return std::unexpected(std::move(refused.error()));
    if (refused->value_or(false)) {
      return std::unexpected(engine::EngineError::InvalidState{std::string(kMediaNotWritableText)});
    }
  }
  return {};
}

// The media lock spans both the guard and the claim. A deletion takes the same lock, so it cannot
// slip in between the two.
StoreResult<media::MediaClaim> claim_recording_media(Storage& storage,
                                                     std::string_view recording_id) {
  auto& registry = *storage.media_registry();
  HeldLock media_lock(registry.owner_lock(recording_id));
  auto writable = storage.with_connection(
      [&](database::Connection& conn) { return ensure_media_writable(conn, recording_id); });
  if (!writable) return std::unexpected(std::move(writable.error()));
  return registry.claim(recording_id);
}

// Only works out the path and creates nothing. child_path refuses ids such as "..", "a/b" or an
// empty one.
StoreResult<std::filesystem::path> recording_dir(const Storage& storage,
                                                 std::string_view recording_id) {
  // Every file of a recording is reached through here: a closed library touches none.
  if (auto open = storage.check_open(); !open) return std::unexpected(std::move(open.error()));
  return child_path(storage.data_dir() / kRecordingsFolderName, recording_id);
}

StoreResult<std::filesystem::path> recording_work_dir(const Storage& storage,
                                                      std::string_view recording_id) {
  auto dir = recording_dir(storage, recording_id);
  if (!dir) return dir;
  return *dir / kWorkFolderName;
}

// fd_ is declared before missing_, so the open runs first and errno is read right after it.
// Swapping the members would test an unset fd_ and a stale errno. Failures other than ENOENT leave
// missing_ false, and has() then answers true.
WorkFolders::WorkFolders(const Storage& storage)
    : fd_(::open((storage.data_dir() / kRecordingsFolderName).c_str(),
                 O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      missing_(fd_ < 0 && errno == ENOENT) {}

WorkFolders::~WorkFolders() {
  if (fd_ >= 0) ::close(fd_);
}

bool WorkFolders::has(std::string_view recording_id) const {
  if (missing_) return false;
  // The id is checked before it is joined, or ".." would lead the lookup out of the recordings
  // folder.
  if (fd_ < 0 || !checked_path_component(recording_id)) return true;
  const std::string relative =
      std::string(recording_id) + "/" + std::string(kWorkFolderName);
  struct stat info {};
  // A symbolic link named "work" counts as there, even when its target is gone.
  if (::fstatat(fd_, relative.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return true;
  // ENOTDIR means that the recording's own name is not a folder, so nothing can lie below it.
  // Other errors, such as a denied access, prove no absence and count as there.
  return errno != ENOENT && errno != ENOTDIR;
}

// A soft-deleted row fails just like a missing one, as the query filters it out.
StoreResult<std::string> live_snapshot_text(database::Connection& conn,
                                            std::string_view recording_id) {
  return store_value<std::string>(conn, kLiveSnapshotSql, {recording_id});
}

namespace {

// The row's snapshot; one naming another recording is damaged, never taken for that one (an
// edit of it would overwrite the other row).
StoreResult<records::RecordingSnapshot> snapshot_of_row(std::string_view text,
                                                        std::string_view recording_id) {
  auto snapshot = read_record<records::RecordingSnapshot>(text);
  if (snapshot && snapshot->id != recording_id) {
    return std::unexpected(engine::EngineError::Storage{std::string(kRowIdMismatchText)});
  }
  return snapshot;
}

}  // namespace

StoreResult<records::RecordingSnapshot> read_live_snapshot(database::Connection& conn,
                                                           std::string_view recording_id) {
  auto text = live_snapshot_text(conn, recording_id);
  if (!text) return std::unexpected(std::move(text.error()));
  return snapshot_of_row(*text, recording_id);
}

// Text that cannot be stored fails before the statement runs, so the row stays as it was.
StoreResult<void> write_live_snapshot(database::Connection& conn,
                                      const records::RecordingSnapshot& snapshot) {
  auto text = record_text(snapshot);
  if (!text) return std::unexpected(std::move(text.error()));
  return store_execute(conn, kUpdateLiveSql, {snapshot.id, *text, snapshot.revision});
}

// The id and the text are checked before the disk is touched, and the folder is made before the
// row, so a stored row has had its work folder made. A refusal by the guard leaves the new folder
// behind.
StoreResult<void> upsert_recording(Storage& storage, const records::RecordingSnapshot& snapshot) {
  auto work_dir = recording_work_dir(storage, snapshot.id);
  if (!work_dir) return std::unexpected(std::move(work_dir.error()));
  // Refused before anything is created for it.
  auto text = record_text(snapshot);
  if (!text) return std::unexpected(std::move(text.error()));
  // Making the folders syncs each new one into its parent, the recording's folder included; only
  // a work folder already there (left by a run killed before its sync) is synced here.
  auto present = storage.file_system().exists(*work_dir);
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present) {
    if (auto made = media_files::create_dirs(storage.file_system(), *work_dir); !made) return made;
  } else if (auto synced = media_files::sync_path(storage.file_system(), work_dir->parent_path());
             !synced) {
    return synced;
  }

  // Taken only after the folder work, so that slow syncing does not hold up other writers of this
  // recording.
  HeldLock media_lock(storage.media_registry()->owner_lock(snapshot.id));
  return storage.with_connection([&](database::Connection& conn) -> StoreResult<void> {
    if (auto writable = ensure_media_writable(conn, snapshot.id); !writable) return writable;
    // A refusal by the revision guard changes no row and is not reported: an older snapshot
    // never replaces a newer one, and a deleted row is never brought back.
    return store_execute(conn, kUpsertSql, {snapshot.id, *text, snapshot.revision});
  });
}

// Takes no media lock, so it may return the snapshot from just before an edit that is under way,
// but never half of one.
StoreResult<records::RecordingSnapshot> load_recording(Storage& storage,
                                                       std::string_view recording_id) {
  auto text = storage.with_connection(
      [&](database::Connection& conn) { return live_snapshot_text(conn, recording_id); });
  if (!text) return std::unexpected(std::move(text.error()));
  // Parsed after the connection mutex is released.
  return snapshot_of_row(*text, recording_id);
}

StoreResult<void> visit_recordings(Storage& storage,
                                   const std::function<void(records::RecordingSnapshot&&)>& take,
                                   const AfterSteppedIds* after) {
  // The connection is held for the whole visit, `take` included, so a slow `take` holds up its
  // other users.
  return storage.with_connection([&](database::Connection& conn) {
    // Thousands of snapshots at every open: their reading is most of the listing's time, and
    // runs beside the table's stepping.
    return visit_readable_records_beside<records::RecordingSnapshot>(
        conn, kListSql, {}, kRecordingsTable, storage.damaged_rows(),
        [](const records::RecordingSnapshot& snapshot, std::string_view row_id) {
          return row_id_problem(snapshot.id, row_id);
        },
        take, after);
  });
}

StoreResult<std::vector<records::RecordingSnapshot>> list_recordings(Storage& storage) {
  std::vector<records::RecordingSnapshot> listed;
  auto visited = visit_recordings(storage, [&](records::RecordingSnapshot&& snapshot) {
    listed.push_back(std::move(snapshot));
  });
  // A database failure midway drops the snapshots already collected.
  if (!visited) return std::unexpected(std::move(visited.error()));
  return listed;
}

StoreResult<records::RecordingSnapshot> update_recording(Storage& storage,
                                                         std::string_view recording_id,
                                                         const RecordingEdit& edit) {
  HeldLock media_lock(storage.media_registry()->owner_lock(recording_id));
  return storage.with_connection(
      [&](database::Connection& conn) -> StoreResult<records::RecordingSnapshot> {
        if (auto writable = ensure_media_writable(conn, recording_id); !writable) {
          return std::unexpected(std::move(writable.error()));
        }
        auto snapshot = read_live_snapshot(conn, recording_id);
        if (!snapshot) return snapshot;
        // The edit changes a local copy while both locks are held. If it fails, nothing has been
        // written.
        if (auto edited = edit(*snapshot); !edited) {
          return std::unexpected(std::move(edited.error()));
        }
        // Raised after the edit and even when the edit changed nothing: 4 becomes 5.
        snapshot->revision += 1;
        if (auto written = write_live_snapshot(conn, *snapshot); !written) {
          return std::unexpected(std::move(written.error()));
        }
        return snapshot;
      });
}

// Runs without the write guard, so it can be repeated, and an id without a row is no failure. The
// media lock keeps it from landing between another writer's guard and its write.
StoreResult<void> mark_recording_deleted(Storage& storage, std::string_view recording_id) {
  HeldLock media_lock(storage.media_registry()->owner_lock(recording_id));
  return storage.with_connection([&](database::Connection& conn) {
    return store_execute(conn, kMarkDeletedSql, {recording_id});
  });
}

StoreResult<std::vector<std::string>> list_deleted_recordings(Storage& storage) {
  return storage.with_connection([](database::Connection& conn) {
    return query_raw_texts(conn, kDeletedIdsSql, {});
  });
}

}  // namespace pellix::storage
