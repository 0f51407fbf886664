/*
 * Takes a capture item's media from the choice to keep or discard it through to its deletion, and
 * also stores new audio captures. A discard moves through media_retention: the decision sets
 * discard_pending, a second step sets removing once nothing uses the media, and the last step
 * deletes the folder, scrubs what was derived from it and sets discarded. Because the state is in
 * the item's row, each step can check that the one before it has happened. Row changes are made in
 * a transaction and raise the item's revision. The decision, the start of a removal and the audio
 * insert also hold the owner's lock, taken before the connection.
 */
#include "storage/media_retention.h"

#include <array>
#include <mutex>
#include <optional>
#include <utility>

#include "media/media_files.h"
#include "records/codec.h"
#include "records/screen_result_records.h"
#include "base/path_component.h"
#include "storage/recording_store.h"

namespace pellix::capture::store {
namespace {

using records::CaptureItem;
using records::MediaRetentionState;
using records::ScreenState;

constexpr std::string_view kLoadResultsSql = "SELECT id,body FROM screen_results WHERE item_id=?1";
constexpr std::string_view kWriteResultSql = "UPDATE screen_results SET body=?2 WHERE id=?1";
constexpr std::string_view kRetentionDeleteFragmentsSql =
    "DELETE FROM video_fragments WHERE item_id=?1";
constexpr std::string_view kInsertRecordingSql =
    "INSERT INTO recordings(id,snapshot,revision) VALUES(?1,?2,?3)";
constexpr std::string_view kRetentionInsertItemSql =
    "INSERT INTO capture_items(id,body) VALUES(?1,?2)";

constexpr std::string_view kDeleteDocumentsSql = "DELETE FROM screen_documents WHERE item_id=?1";
// What the frames left in visual jobs, plans and sources, run after the documents are gone and
// the results lost their source texts. Jobs, plans and results themselves stay.
constexpr std::array<std::string_view, 8> kScrubDerivedSql = {
    "UPDATE visual_jobs SET body=json_set(body,'$.documents',json('[]'),'$.prompt','',"
    "'$.request.frame',json('null')) WHERE item_id=?1",
    "UPDATE visual_jobs SET body=json_set(body,'$.summary',json('null')) WHERE item_id=?1",
    "UPDATE analysis_plans SET body=json_set(body,'$.jobs',json((SELECT "
    "json_group_array(json(json_set(value,'$.summary',json('null')))) FROM "
    "json_each(analysis_plans.body,'$.jobs')))) WHERE owner_id=?1",
    "UPDATE visual_jobs SET body=json_set(body,'$.translation_input',json('null'),"
    "'$.translation.instructions','','$.translation.specification.context',"
    "json('{\"hint\":\"\",\"additional_instruction\":\"\"}')) WHERE item_id=?1 AND "
    "json_type(body,'$.translation')='object'",
    "UPDATE analysis_plans SET body=json_set(body,'$.jobs',json((SELECT json_group_array(json(CASE "
    "WHEN json_type(value,'$.translation')='object' THEN "
    "json_set(value,'$.translation.instructions','','$.translation.specification.context',"
    "json('{\"hint\":\"\",\"additional_instruction\":\"\"}')) ELSE value END)) FROM "
    "json_each(analysis_plans.body,'$.jobs')))) WHERE owner_id=?1",
    "UPDATE visual_jobs SET body=json_set(body,'$.source.frame',json('null'),'$.source.artifact',"
    "json('null'),'$.input',json('null')) WHERE item_id=?1 AND json_type(body,'$.source')='object'",
    "UPDATE analysis_sources SET body=json_set(body,'$.frame',json('null'),'$.artifact',"
    "json('null')) WHERE owner_id=?1",
    "UPDATE analysis_plans SET body=json_set(body,'$.source.frame',json('null'),"
    "'$.source.artifact',json('null')) WHERE owner_id=?1",
};

engine::EngineError retention_invalid_state(std::string_view text) {
  return engine::EngineError::InvalidState{std::string(text)};
}

// Carries an error over to a function that returns no value. The result must hold an error, and
// its error is moved out, so callers return at once.
template <class T>
StoreResult<void> retention_failed(StoreResult<T>& result) {
  return std::unexpected(std::move(result.error()));
}

// Decodes each result, drops the source text from its translation blocks and writes it back,
// leaving the translations. It runs in the caller's transaction, so one body that cannot be read
// stops the whole removal from being recorded.
StoreResult<void> strip_source_texts(database::Connection& conn, std::string_view item_id) {
  // All rows are read before the first update, so no select is still walking the table while it is
  // being changed.
  auto rows = storage::query_columns<std::string, std::string>(conn, kLoadResultsSql, {item_id});
  if (!rows) return retention_failed(rows);
  for (const auto& [id, body] : *rows) {
    auto result = storage::read_record<records::ScreenResult>(body);
    if (!result) return retention_failed(result);
    for (auto& block : result->translations) block.source_text.reset();
    auto text = storage::record_text(*result);
    if (!text) return retention_failed(text);
    if (auto done = storage::store_execute(conn, kWriteResultSql, {id, *text}); !done) return done;
  }
  return {};
}

}  // namespace

// Records whether the media is kept. Nothing is deleted here: a discard only marks the item, and
// begin_media_removal() picks it up. An item that is still capturing is refused, and so is a save
// after a discard has been chosen, but choosing discard a second time is accepted.
StoreResult<CaptureItem> decide_media_retention(Storage& storage, std::string_view item_id,
                                                bool save, bool remember) {
  if (auto id = storage::checked_path_component(item_id); !id) {
    return std::unexpected(std::move(id.error()));
  }
  // Locked before the connection is asked for, in the same order as in the other functions here
  // that need both; keep that order.
  auto owner_lock = storage.media_registry()->owner_lock(item_id);
  std::unique_lock owner_held(*owner_lock);
  auto decided = storage.with_connection([&](database::Connection& conn) -> StoreResult<CaptureItem> {
    auto tx = storage::stored(database::Transaction::begin(conn));
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto current = load_item(conn, item_id);
    if (!current) return current;
    if (current->state == ScreenState::capturing)
      return std::unexpected(retention_invalid_state(kNotFinishedText));
    const auto media = current->media_retention;
    const bool past_discard = media_is_going(media);
    if (save && (past_discard || media == MediaRetentionState::discard_pending)) {
      return std::unexpected(retention_invalid_state(kMediaDiscardedText));
    }
    // The item itself is kept whichever way the choice goes; only media_retention tells what
    // becomes of its files.
    current->retention = records::RetentionState::saved;
    // begin_media_removal() accepts only items that are ready or failed, so a discarded item left
    // in needs_recovery would never have its media removed.
    if (!save && current->state == ScreenState::needs_recovery) current->state = ScreenState::failed;
    // A discard repeated after the removal has begun must not set the state back to
    // discard_pending.
    if (!past_discard) {
      current->media_retention = save ? MediaRetentionState::saved : MediaRetentionState::discard_pending;
    }
    // An item with a media error is passed over by begin_media_removal(), so clearing it here lets
    // a repeated discard start the removal again.
    current->media_error.reset();
    current->revision += 1;
    if (auto written = write_item(conn, *current); !written) return std::unexpected(std::move(written.error()));
    if (auto done = remember_and_commit(conn, *tx, save, remember); !done) {
      return std::unexpected(std::move(done.error()));
    }
    return current;
  });
  // Released before the signal, so that whoever it wakes does not have to wait for this lock. The
  // signal is given only after a successful commit, when the new state can be read.
  owner_held.unlock();
  if (decided) jobs::WorkSignal(storage.work_signal()).touch(item_id);
  return decided;
}

// Moves an item from discard_pending to removing if nothing is using its media. An item that
// cannot be moved yet is returned unchanged and as a success, so a caller has to look at
// media_retention to learn whether it may go on to finish_media_removal().
StoreResult<CaptureItem> begin_media_removal(Storage& storage, std::string_view item_id) {
  if (auto id = storage::checked_path_component(item_id); !id) {
    return std::unexpected(std::move(id.error()));
  }
  auto& registry = *storage.media_registry();
  auto owner_lock = registry.owner_lock(item_id);
  std::lock_guard owner_held(*owner_lock);
  return storage.with_connection([&](database::Connection& conn) -> StoreResult<CaptureItem> {
    auto tx = storage::stored(database::Transaction::begin(conn));
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto current = load_item(conn, item_id);
    if (!current) return current;
    // The item's audio is a separate capture item under its own id, so a lease on either of the
    // two has to hold the removal back.
    std::vector<std::string> keys = {current->id};
    if (current->audio_recording_id) keys.push_back(*current->audio_recording_id);
    const bool finished =
        current->state == ScreenState::ready || current->state == ScreenState::failed;
    // Asked under the owner lock, which every media write takes before its last check, so no
    // writer slips in between this answer and the move to "removing".
    const bool busy = registry.is_claimed(item_id) || registry.any_leased(keys);
    // All conditions must hold together. A ready item in discard_pending with one lease still out
    // comes back as it was and can be tried again later; without the lease it goes on to removing.
    if (current->media_retention != MediaRetentionState::discard_pending || busy || !finished ||
        current->media_error) {
      return current;
    }
    current->media_retention = MediaRetentionState::removing;
    current->revision += 1;
    // The audio item changes state in the same transaction, so the two rows cannot disagree about
    // whether a removal is under way.
    if (current->audio_recording_id) {
      auto audio = load_item(conn, *current->audio_recording_id);
      if (!audio) return audio;
      audio->media_retention = MediaRetentionState::removing;
      audio->revision += 1;
      if (auto written = write_item(conn, *audio); !written) {
        return std::unexpected(std::move(written.error()));
      }
    }
    if (auto written = write_item(conn, *current); !written) {
      return std::unexpected(std::move(written.error()));
    }
    if (auto committed = storage::stored(tx->commit()); !committed) {
      return std::unexpected(std::move(committed.error()));
    }
    return current;
  });
}

StoreResult<std::vector<std::string>> pending_media_removals(Storage& storage) {
  return storage.with_connection([&](database::Connection& conn) {
    // Built once and kept. INDEXED BY makes SQLite refuse the query when it cannot use that index,
    // where it would otherwise pick another plan, so the condition and the index have to be
    // changed together.
    static const std::string kPendingRemovalsSql =
        "SELECT id FROM capture_items INDEXED BY capture_items_removals WHERE " +
        std::string(kMediaRemovalsCondition);
    return storage::query_columns<std::string>(conn, kPendingRemovalsSql, {});
  });
}

// Deletes the files first and updates the rows afterwards. If the database step fails, the item
// still says removing and passes the state check when the call is made again; the other order
// could leave files behind an item already marked discarded.
StoreResult<void> finish_media_removal(Storage& storage, std::string_view item_id) {
  auto dir = media_dir(storage, item_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto current = item(storage, item_id);
  if (!current) return retention_failed(current);
  // The state removing shows that begin_media_removal() found no claim or lease on the media, so
  // files are not deleted without that check.
  if (current->media_retention != MediaRetentionState::removing) {
    return std::unexpected(retention_invalid_state(kRemovalNotStartedText));
  }
  // On failure the rows stay untouched, and the item keeps its paths and its removing state.
  if (auto removed = media_files::remove_durably(storage.file_system(), *dir); !removed) {
    return removed;
  }
  return storage.with_connection([&](database::Connection& conn) -> StoreResult<void> {
    auto tx = storage::stored(database::Transaction::begin(conn));
    if (!tx) return retention_failed(tx);
    // Read again inside the transaction: the first copy dates from before the deletion, and
    // writing it back could undo a change made meanwhile.
    auto fresh = load_item(conn, item_id);
    if (!fresh) return retention_failed(fresh);
    // Documents, results and visual jobs are scrubbed only for items that are not audio. The order
    // matters, as the statements in kScrubDerivedSql expect the documents and source texts to be
    // gone already.
    if (fresh->kind != records::CaptureKind::audio) {
      if (auto done = storage::store_execute(conn, kDeleteDocumentsSql, {item_id}); !done) return done;
      if (auto done = strip_source_texts(conn, item_id); !done) return done;
      // The same item id is bound in every statement: it is item_id in the visual jobs and
      // owner_id in the analysis tables.
      for (std::string_view sql : kScrubDerivedSql) {
        if (auto done = storage::store_execute(conn, sql, {item_id}); !done) return done;
      }
      fresh->document_id.reset();
      fresh->source_available = false;
      fresh->history_complete = false;
    }
    if (auto done = storage::store_execute(conn, kRetentionDeleteFragmentsSql, {item_id}); !done)
      return done;
    // The attached audio reaches discarded in the same commit as its parent, as it entered
    // removing together with it.
    if (fresh->audio_recording_id) {
      auto audio = load_item(conn, *fresh->audio_recording_id);
      if (!audio) return retention_failed(audio);
      audio->retention = records::RetentionState::saved;
      audio->media_retention = MediaRetentionState::discarded;
      audio->media_error.reset();
      audio->revision += 1;
      if (auto done = write_item(conn, *audio); !done) return done;
    }
    fresh->image_path.reset();
    fresh->video_path.reset();
    fresh->media_retention = MediaRetentionState::discarded;
    fresh->media_error.reset();
    fresh->revision += 1;
    if (auto done = write_item(conn, *fresh); !done) return done;
    return storage::stored(tx->commit());
  });
}

// Stores a recording and its audio item, and links them to a parent screen capture when there is
// one. Ids are checked and records encoded first, then the folders are made, and the rows come
// last in one transaction. A refused id or record thus leaves nothing on disk, and a committed row
// has its folders.
StoreResult<void> insert_audio_capture(Storage& storage, const records::RecordingSnapshot& recording,
                                       const records::CaptureItem& audio_item) {
  auto item_dir = media_dir(storage, audio_item.id);
  if (!item_dir) return retention_failed(item_dir);
  auto work_dir = storage::recording_work_dir(storage, recording.id);
  if (!work_dir) return retention_failed(work_dir);
  auto recording_dir = storage::recording_dir(storage, recording.id);
  if (!recording_dir) return retention_failed(recording_dir);
  if (audio_item.parent_id) {
    if (auto parent = storage::checked_path_component(*audio_item.parent_id); !parent) {
      return retention_failed(parent);
    }
  }
  // Encoded ahead of any folder or lock, so a record that cannot be written as text ends the call
  // with no trace.
  auto snapshot_text = storage::record_text(recording);
  if (!snapshot_text) return retention_failed(snapshot_text);
  auto item_text = storage::record_text(audio_item);
  if (!item_text) return retention_failed(item_text);

  auto& registry = *storage.media_registry();
  if (audio_item.parent_id) registry.register_owner(recording.id, *audio_item.parent_id);
  auto& fs = storage.file_system();
  if (auto made = media_files::create_dirs(fs, *work_dir); !made) return made;
  if (auto made = media_files::create_dirs(fs, *item_dir); !made) return made;
  // Comes before the transaction, so the rows are not committed if the sync of the recording's
  // folder fails.
  if (auto synced = media_files::sync_path(fs, *recording_dir); !synced) return synced;

  // The parent's lock when there is one: edits of the parent and of its audio never interleave.
  auto owner_lock = registry.owner_lock(audio_item.parent_id ? std::string_view(*audio_item.parent_id)
                                                             : std::string_view(recording.id));
  std::lock_guard owner_held(*owner_lock);
  return storage.with_connection([&](database::Connection& conn) -> StoreResult<void> {
    auto tx = storage::stored(database::Transaction::begin(conn));
    if (!tx) return retention_failed(tx);
    if (audio_item.parent_id) {
      auto parent = load_item(conn, *audio_item.parent_id);
      if (!parent) return retention_failed(parent);
      // A parent takes audio only while it is a screen capture in progress, and only once: a
      // second call finds audio_recording_id set and is refused. The check runs under the parent's
      // lock, so two calls cannot both pass it.
      if (parent->kind != records::CaptureKind::screen || parent->state != ScreenState::capturing ||
          parent->audio_recording_id) {
        return std::unexpected(retention_invalid_state(kAudioAttachRefusedText));
      }
      parent->audio_recording_id = recording.id;
      parent->revision += 1;
      // The parent's link is written in the same transaction as the two inserts below, so it never
      // points to a recording whose insert failed.
      if (auto done = write_item(conn, *parent); !done) return done;
    }
    if (auto done = storage::store_execute(conn, kInsertRecordingSql,
                                           {recording.id, *snapshot_text, recording.revision});
        !done) {
      return done;
    }
    if (auto done =
            storage::store_execute(conn, kRetentionInsertItemSql, {audio_item.id, *item_text});
        !done) {
      return done;
    }
    return storage::stored(tx->commit());
  });
}

}  // namespace pellix::capture::store
