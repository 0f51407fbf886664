/*
 * Stores encoded audio as stream files plus database rows, and keeps the two in step. A run starts
 * as three empty files and one row; appending a fragment writes the file first, then commits the
 * fragment row and the run's new snapshot together. Writes that need a writable recording take its
 * media lock before the connection, and check under both that the media may still be written.
 * Verification compares files with the committed rows, finished tracks are renamed into the
 * recording's folder, and the deletes remove rows without touching files.
 */
#include "storage/encoding_store.h"

#include "media/checksum.h"
#include "runtime/uuid.h"


#include <array>
#include <cstdio>
#include <utility>

#include "media/media_files.h"
#include "storage/held_lock.h"
#include "base/path_component.h"
#include "storage/recording_store.h"

namespace pellix::storage {

namespace {

using records::EncodingRun;
using records::StreamFile;
using records::TrackKind;

// A plain insert: an id that already exists fails here, where kSaveRunSql would replace the
// snapshot.
constexpr std::string_view kInsertRunSql =
    "INSERT INTO runs(id,recording_id,start,snapshot) VALUES(?1,?2,?3,?4)";
constexpr std::string_view kSaveRunSql =
    "INSERT INTO runs(id,recording_id,start,snapshot) VALUES(?1,?2,?3,?4) ON CONFLICT(id) DO "
    "UPDATE SET snapshot=excluded.snapshot";
constexpr std::string_view kLoadRunsSql =
    "SELECT snapshot FROM runs WHERE recording_id=?1 ORDER BY start,rowid";
constexpr std::string_view kInsertFragmentSql =
    "INSERT INTO fragments(run_id,kind,sequence,offset,length,checksum) "
    "VALUES(?1,?2,?3,?4,?5,?6)";
// The test for fragments and the delete are one statement, so no fragment can be committed between
// them.
constexpr std::string_view kDeleteEmptyRunSql =
    "DELETE FROM runs WHERE id=?1 AND NOT EXISTS (SELECT 1 FROM fragments WHERE run_id=?1)";
constexpr std::string_view kUpdateRunSql = "UPDATE runs SET snapshot=?1 WHERE id=?2";
constexpr std::string_view kCheckpointsSql =
    "SELECT offset,length,checksum FROM fragments WHERE run_id=?1 AND kind=?2 ORDER BY sequence";
// Fragments must go first. Their rows are found through the recording's runs, so once those runs
// are deleted the subquery would match nothing and the fragments would stay behind.
constexpr std::array<std::string_view, 3> kDeleteEncodingRowsSql = {
    "DELETE FROM fragments WHERE run_id IN (SELECT id FROM runs WHERE recording_id=?1)",
    "DELETE FROM runs WHERE recording_id=?1",
    "DELETE FROM journal WHERE recording_id=?1",
};

// A new run's streams follow this order: index 0 is the microphone, 1 the system audio, 2 the mix.
constexpr std::array<TrackKind, 3> kStreamOrder = {TrackKind::Microphone, TrackKind::SystemAudio,
                                                   TrackKind::Mix};

constexpr std::string_view kRandomFailedText = "Random number generator failed";

// A random (version 4) UUID, hyphenated lower-case.
StoreResult<std::string> new_run_id() {
  auto id = runtime::random_uuid();
  if (!id) return std::unexpected(engine::EngineError::Storage{std::string(kRandomFailedText)});
  return std::move(*id);
}

// The pointer leads into the run's own vector, so it holds only until that vector is resized,
// moved or destroyed. Null means the run has no stream of that kind.
StreamFile* stream_of(EncodingRun& run, TrackKind kind) {
  for (StreamFile& stream : run.streams) {
    if (stream.kind == kind) return &stream;
  }
  return nullptr;
}

// The flag must be set on sequence 0 and on no other. The end frame may stay where it is but not
// go back: with the stream at next sequence 2 and end frame 100, a fragment 2 ending at 100 fits
// and one ending at 99 does not.
bool fits_stream(const EncodedFragment& fragment, const StreamFile& stream) {
  return fragment.sequence == stream.next_sequence &&
         fragment.initialization == (fragment.sequence == 0) && !fragment.bytes.empty() &&
         fragment.bytes.size() <= kMaxFragmentBytes && fragment.end_frame >= stream.end_frame;
}

// The write guard under the recording's media lock and the connection mutex, then `write` on
// the connection while both are still held.
template <class F>
StoreResult<void> guarded_write(Storage& storage, std::string_view recording_id, F&& write) {
  // The media lock comes before the connection, the order install_track uses as well. Because
  // check and write share one hold, another holder of the media lock cannot mark the recording
  // deleted between them.
  HeldLock media_lock(storage.media_registry()->owner_lock(recording_id));
  return storage.with_connection([&](database::Connection& conn) -> StoreResult<void> {
    if (auto writable = ensure_media_writable(conn, recording_id); !writable) return writable;
    return write(conn);
  });
}

}  // namespace

std::string_view storage_name(TrackKind kind) {
  switch (kind) {
    case TrackKind::Microphone:
      return "microphone";
    case TrackKind::SystemAudio:
      return "system";
    case TrackKind::Mix:
      return "mix";
  }
  return "mix";
}

// Files come first and the row last, so a committed row never names a stream file that was not
// created. A failure after the first file is attempted goes through made_so_far, which removes
// what this attempt left; the work folder itself stays.
StoreResult<EncodingRun> create_run(Storage& storage, std::string_view recording_id,
                                    std::uint64_t start_frame) {
  auto work_dir = recording_work_dir(storage, recording_id);
  if (!work_dir) return std::unexpected(std::move(work_dir.error()));
  auto claim = claim_recording_media(storage, recording_id);
  if (!claim) return std::unexpected(std::move(claim.error()));
  auto run_id = new_run_id();
  if (!run_id) return std::unexpected(std::move(run_id.error()));
  if (auto made = media_files::create_dirs(storage.file_system(), *work_dir); !made) {
    return std::unexpected(std::move(made.error()));
  }

  // An empty run ends where it starts, so a start of 4800 gives an input end of 4800 too.
  EncodingRun run{*run_id, std::string(recording_id), start_frame, start_frame, {}};
  // Files made before a step that failed (the row's insert on a full disk) are no attempt's:
  // left behind, every failed retry would add three empty ones.
  auto made_so_far = [&](StoreResult<void> failed) -> StoreResult<EncodingRun> {
    for (const StreamFile& stream : run.streams) {
      (void)media_files::remove_file_if_exists(storage.file_system(), stream.path);
    }
    return std::unexpected(std::move(failed.error()));
  };
  for (TrackKind kind : kStreamOrder) {
    std::string name = *run_id;
    name += '-';
    name += storage_name(kind);
    name += ".mp4";
    const auto path = *work_dir / name;
    auto made = media_files::create_empty_durably(storage.file_system(), path);
    // Added before the result is checked, so that made_so_far also removes a file that came into
    // being although the call failed, for instance at its sync.
    run.streams.push_back(StreamFile{kind, path.string(), 0, 0, 0});
    if (!made) return made_so_far(std::move(made));
  }
  // The new names live in the folder, so the folder is synced as well before a row refers to them.
  if (auto synced = media_files::sync_path(storage.file_system(), *work_dir); !synced) {
    return made_so_far(std::move(synced));
  }

  // The snapshot is written only now because it must already list all three streams.
  auto inserted = guarded_write(storage, recording_id, [&](database::Connection& conn) {
    return store_execute(conn, kInsertRunSql,
                         {run.id, run.recording_id, run.start_frame, records::write_json(run)});
  });
  if (!inserted) return made_so_far(std::move(inserted));
  return run;
}

// Two checks guard the files: the caller's run must show no bytes and no fragments, and the
// database must agree by deleting the row. A run that fails either check is left alone and still
// reported as success.
StoreResult<void> discard_empty_run(Storage& storage, const EncodingRun& run) {
  for (const StreamFile& stream : run.streams) {
    if (stream.bytes != 0 || stream.next_sequence != 0) return {};
  }
  // The row goes first, and only while no fragment names the run: a stream file without its
  // row is no run's, while a row without its files would fail every later plan.
  auto deleted =
      storage.with_connection([&](database::Connection& conn) -> StoreResult<std::uint64_t> {
        auto changed = conn.execute(kDeleteEmptyRunSql, {run.id});
        if (!changed) return std::unexpected(engine::storage_failure(changed.error()));
        return *changed;
      });
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  // Nothing was deleted, either because a committed fragment holds the run or because the row is
  // already gone. The files are left alone in both cases.
  if (*deleted == 0) return {};
  for (const StreamFile& stream : run.streams) {
    // The lock append_fragments and verify_run_files take, so a file is not removed in the middle
    // of their work.
    HeldLock file_lock(storage.media_registry()->file_lock(stream.path));
    if (auto removed = media_files::remove_file_if_exists(storage.file_system(), stream.path);
        !removed) {
      return removed;
    }
  }
  return {};
}

StoreResult<void> save_run(Storage& storage, const EncodingRun& run) {
  return guarded_write(storage, run.recording_id, [&](database::Connection& conn) {
    return store_execute(conn, kSaveRunSql,
                         {run.id, run.recording_id, run.start_frame, records::write_json(run)});
  });
}

StoreResult<std::vector<EncodingRun>> load_runs(Storage& storage, std::string_view recording_id) {
  return storage.with_connection([&](database::Connection& conn) {
    return query_records<EncodingRun>(conn, kLoadRunsSql, {recording_id});
  });
}

// The order is claim, checks, file write, commit. Every change is made to a copy of the run, so
// each early return leaves the caller's run as it was, still describing the last committed state.
StoreResult<void> append_fragments(Storage& storage, EncodingRun& run, TrackKind kind,
                                   EncodedFragment fragment) {
  auto claim = claim_recording_media(storage, run.recording_id);
  if (!claim) return std::unexpected(std::move(claim.error()));
  EncodingRun advanced = run;
  // Points into the copy, not into the caller's run, and must not be used after the copy is moved
  // at the end.
  StreamFile* stream = stream_of(advanced, kind);
  if (stream == nullptr) {
    return std::unexpected(engine::EngineError::Storage{std::string(kMissingStreamText)});
  }
  if (!fits_stream(fragment, *stream)) {
    return std::unexpected(engine::EngineError::Storage{std::string(kInvalidFragmentText)});
  }

  // Held until the function returns, so it covers the file write and the commit. The media lock
  // and the connection are taken inside it; code that needs several of these must keep that order.
  HeldLock file_lock(storage.media_registry()->file_lock(stream->path));
  const std::uint32_t checksum = media::crc32_of(fragment.bytes);
  // The committed length is the new fragment's offset. After "init" and "one" it is 4 + 3 = 7,
  // whatever the file's real length. It is copied because the stream's count is advanced before
  // the row is inserted.
  const std::uint64_t offset = stream->bytes;
  // Cutting to the committed length first drops whatever a failed earlier attempt left.
  if (auto written = media_files::replace_tail_durably(storage.file_system(), stream->path, offset, fragment.bytes);
      !written) {
    return written;
  }
  stream->bytes += fragment.bytes.size();
  stream->end_frame = fragment.end_frame;
  stream->next_sequence += 1;

  auto committed = guarded_write(storage, run.recording_id, [&](database::Connection& conn) {
    auto tx = stored(database::Transaction::begin(conn));
    // The lambda's return type is deduced, so this return has to name the same StoreResult<void>
    // the others give.
    if (!tx) return StoreResult<void>(std::unexpected(std::move(tx.error())));
    if (auto inserted =
            store_execute(conn, kInsertFragmentSql,
                          {advanced.id, storage_name(kind), fragment.sequence, offset,
                           static_cast<std::uint64_t>(fragment.bytes.size()), checksum});
        !inserted) {
      return inserted;
    }
    // Shares the transaction with the fragment row: a snapshot that lagged behind the rows would
    // offer the same sequence and offset again.
    if (auto updated =
            store_execute(conn, kUpdateRunSql, {records::write_json(advanced), advanced.id});
        !updated) {
      return updated;
    }
    return stored(tx->commit());
  });
  if (!committed) return committed;
  run = std::move(advanced);
  return {};
}

// Stops at the first stream that fails, so the streams after it are neither checked nor cut.
StoreResult<void> verify_run_files(Storage& storage, const EncodingRun& run) {
  for (const StreamFile& stream : run.streams) {
    auto rows = storage.with_connection([&](database::Connection& conn) {
      return query_columns<std::uint64_t, std::uint64_t, std::uint32_t>(
          conn, kCheckpointsSql, {run.id, storage_name(stream.kind)});
    });
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<media_files::FragmentCheckpoint> checkpoints;
    checkpoints.reserve(rows->size());
    for (const auto& [offset, length, checksum] : *rows) {
      checkpoints.push_back(media_files::FragmentCheckpoint{offset, length, checksum});
    }
    HeldLock file_lock(storage.media_registry()->file_lock(stream.path));
    if (auto verified = media_files::verify_checkpoint(storage.file_system(), stream.path, stream.bytes, checkpoints);
        !verified) {
      return verified;
    }
  }
  return {};
}

// Checks first, then moves the file, so a refused track stays where it was. The rename also yields
// the file's size, which goes into the saved record.
StoreResult<records::SavedTrack> install_track(Storage& storage, std::string_view recording_id,
                                               TrackKind kind,
                                               const std::filesystem::path& track_file,
                                               std::uint64_t frame_count) {
  auto folder = recording_dir(storage, recording_id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto claim = claim_recording_media(storage, recording_id);
  if (!claim) return std::unexpected(std::move(claim.error()));
  // Kept through the rename, so the recording cannot be marked deleted by another holder between
  // the check and the move. The connection is released after the check, leaving the database free
  // during the file work.
  HeldLock media_lock(storage.media_registry()->owner_lock(recording_id));
  if (auto writable = storage.with_connection(
          [&](database::Connection& conn) { return ensure_media_writable(conn, recording_id); });
      !writable) {
    return std::unexpected(std::move(writable.error()));
  }
  std::string name(storage_name(kind));
  name += ".m4a";
  const auto destination = *folder / name;
  auto size = media_files::rename_durably(storage.file_system(), track_file, destination);
  if (!size) return std::unexpected(std::move(size.error()));
  return records::SavedTrack{kind, destination.string(), frame_count, *size};
}

// Starts no transaction of its own: if a later delete fails, the earlier ones stand until the
// caller rolls back.
StoreResult<void> delete_encoding_rows_in(database::Connection& conn,
                                          std::string_view recording_id) {
  for (std::string_view sql : kDeleteEncodingRowsSql) {
    if (auto deleted = store_execute(conn, sql, {recording_id}); !deleted) return deleted;
  }
  return {};
}

// Makes no writable check, unlike the writes above, so the rows of a recording already marked
// deleted can be removed.
StoreResult<void> delete_encoding_rows(Storage& storage, std::string_view recording_id) {
  return storage.with_connection([&](database::Connection& conn) -> StoreResult<void> {
    auto tx = stored(database::Transaction::begin(conn));
    if (!tx) return std::unexpected(std::move(tx.error()));
    if (auto deleted = delete_encoding_rows_in(conn, recording_id); !deleted) return deleted;
    return stored(tx->commit());
  });
}

}  // namespace pellix::storage
