/*
 * Decides whether a recording's media may still be used and starts a save on it. A recording's
 * media may belong to another item, its owner in the media registry, so the checks look at the
 * recording's own capture item and at the owner's. The two retention queries share one lookup and
 * differ only in how they answer a damaged row. Starting a save holds the owner lock from the
 * first check until the claim is taken, with the row changes committed in between.
 */
#include "storage/recording_save.h"

#include <optional>
#include <string>
#include <utility>

#include "records/capture_records.h"
#include "storage/held_lock.h"
#include "storage/recording_store.h"

namespace pellix::storage {

namespace {

using records::CaptureItem;
using records::MediaRetentionState;

// Finds the row whether or not it is soft-deleted, unlike the live query below.
constexpr std::string_view kAnyItemSql = "SELECT body FROM capture_items WHERE id=?1";
constexpr std::string_view kLiveItemSql =
    "SELECT body FROM capture_items WHERE id=?1 AND deleted=0";
// Leaves out purged items, whose body is "{}" and holds no retention to read, but still finds
// soft-deleted ones.
constexpr std::string_view kStoredItemSql =
    "SELECT body FROM capture_items WHERE id=?1 AND body!='{}'";
constexpr std::string_view kUpdateItemSql =
    "UPDATE capture_items SET body=?2 WHERE id=?1 AND deleted=0";

// A missing row is an empty optional and not an error. A body that can't be read is an error, just
// like a database failure, so callers here stop at a damaged item.
StoreResult<std::optional<CaptureItem>> item_if_any(database::Connection& conn,
                                                    std::string_view sql, std::string_view id) {
  auto text = store_value_if_any<std::string>(conn, sql, {id});
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<CaptureItem>();
  auto item = read_record<CaptureItem>(**text);
  if (!item) return std::unexpected(std::move(item.error()));
  return std::optional<CaptureItem>(std::move(*item));
}

engine::EngineError invalid_state(std::string_view text) {
  return engine::EngineError::InvalidState{std::string(text)};
}

}  // namespace

StoreResult<void> check_media_available(Storage& storage, std::string_view recording_id) {
  auto& registry = *storage.media_registry();
  // The same lock begin_save holds, taken before the connection as it is there, so this check
  // can't fall between a save's checks and its claim.
  HeldLock media_lock(registry.owner_lock(recording_id));
  return storage.with_connection([&](database::Connection& conn) -> StoreResult<void> {
    if (auto writable = ensure_media_writable(conn, recording_id); !writable) return writable;
    const std::string owner = registry.owner_of(recording_id);
    // Either item being discarded is enough to refuse, and a missing item refuses nothing. For a
    // recording that owns its media both ids are the same and its row is simply read twice.
    for (std::string_view id : {recording_id, std::string_view(owner)}) {
      auto item = item_if_any(conn, kAnyItemSql, id);
      if (!item) return std::unexpected(std::move(item.error()));
      if (*item && is_discarded((*item)->media_retention)) {
        return std::unexpected(invalid_state(kRecordingMediaDiscardedText));
      }
    }
    return {};
  });
}

namespace {

// The effective retention, or the row that keeps it from being known.
StoreResult<std::expected<MediaRetentionState, DamagedRow>> retention_of(
    Storage& storage, std::string_view recording_id) {
  using Outcome = std::expected<MediaRetentionState, DamagedRow>;
  // Soft-deleted items count too, except purged ones, whose body is "{}". A damaged body is
  // the outcome's business, a database failure the store's.
  std::optional<DamagedRow> damage;
  // Returns an empty optional both for no row and for a damaged one; only `damage` tells them
  // apart, so it must be looked at after each call. The read has three layers: the database
  // result, whether a row was found, and whether its body could be read.
  auto stored_item = [&](std::string_view id) -> StoreResult<std::optional<CaptureItem>> {
    auto read = storage.with_connection([&](database::Connection& conn) {
      return query_readable_record_if_any<CaptureItem>(conn, kStoredItemSql, {id});
    });
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) return std::optional<CaptureItem>();
    if (!**read) {
      damage = DamagedRow{"capture_items", printable_text(id), std::move((**read).error())};
      return std::optional<CaptureItem>();
    }
    return std::optional<CaptureItem>(std::move(***read));
  };
  auto own_item = stored_item(recording_id);
  if (!own_item) return std::unexpected(std::move(own_item.error()));
  if (damage) return Outcome(std::unexpect, std::move(*damage));
  // A recording without a stored item counts as saved.
  const auto own = *own_item ? (*own_item)->media_retention : MediaRetentionState::saved;
  const std::string owner = storage.media_registry()->owner_of(recording_id);
  if (owner == recording_id) return Outcome(own);
  auto owner_item = stored_item(owner);
  if (!owner_item) return std::unexpected(std::move(owner_item.error()));
  if (damage) return Outcome(std::unexpect, std::move(*damage));
  // The owner's retention matters only when it is discarded. An own state of saved under a
  // discarded owner gives discarded, while an own state of discarded under a saved owner stays
  // discarded.
  if (*owner_item && is_discarded((*owner_item)->media_retention)) {
    return Outcome((*owner_item)->media_retention);
  }
  return Outcome(own);
}

}  // namespace

// For callers that can't go on without an answer: a damaged row becomes a Storage error carrying
// its reason.
StoreResult<MediaRetentionState> effective_media_retention(Storage& storage,
                                                           std::string_view recording_id) {
  auto retention = retention_of(storage, recording_id);
  if (!retention) return std::unexpected(std::move(retention.error()));
  if (!*retention) {
    return std::unexpected(engine::EngineError::Storage{std::move(retention->error().reason)});
  }
  return **retention;
}

// For callers that must get past damage: the row is reported and the result is empty, which means
// unknown and must not be taken for saved.
StoreResult<std::optional<MediaRetentionState>> readable_media_retention(
    Storage& storage, std::string_view recording_id) {
  auto retention = retention_of(storage, recording_id);
  if (!retention) return std::unexpected(std::move(retention.error()));
  if (!*retention) {
    const DamagedRow& row = retention->error();
    storage.damaged_rows().report(row.table, row.id, row.reason);
    return std::optional<MediaRetentionState>();
  }
  return std::optional<MediaRetentionState>(**retention);
}

// Moves the recording, and its live capture item if it has one, to finalizing and returns the new
// snapshot together with a claim on the media. With `under_parent_job` an existing claim and
// discarded items don't refuse the save, but the media must still be writable.
StoreResult<BegunSave> begin_save(Storage& storage, std::string_view recording_id,
                                  bool under_parent_job) {
  auto& registry = *storage.media_registry();
  HeldLock media_lock(registry.owner_lock(recording_id));
  if (!under_parent_job && registry.is_claimed(recording_id)) {
    return std::unexpected(invalid_state(kAlreadySavingText));
  }
  // The checks and both writes share one transaction, so the recording and its item change
  // together or not at all.
  auto snapshot = storage.with_connection(
      [&](database::Connection& conn) -> StoreResult<records::RecordingSnapshot> {
        auto tx = stored(database::Transaction::begin(conn));
        if (!tx) return std::unexpected(std::move(tx.error()));
        if (auto writable = ensure_media_writable(conn, recording_id); !writable) {
          return std::unexpected(std::move(writable.error()));
        }
        const std::string owner = registry.owner_of(recording_id);
        if (!under_parent_job && owner != recording_id) {
          // The owner's live item has to exist here: a missing row is an error, whereas the
          // recording's own item, read below, may be absent.
          auto owner_text = store_value<std::string>(conn, kLiveItemSql, {owner});
          if (!owner_text) return std::unexpected(std::move(owner_text.error()));
          auto owner_item = read_record<CaptureItem>(*owner_text);
          if (!owner_item) return std::unexpected(std::move(owner_item.error()));
          if (is_discarded(owner_item->media_retention)) {
            return std::unexpected(invalid_state(kCaptureMediaDiscardedText));
          }
        }
        // Read under a parent job too, because the item is updated further down; only the refusal
        // is skipped then.
        auto own_item = item_if_any(conn, kLiveItemSql, recording_id);
        if (!own_item) return std::unexpected(std::move(own_item.error()));
        if (!under_parent_job && *own_item && is_discarded((*own_item)->media_retention)) {
          return std::unexpected(invalid_state(kRecordingMediaDiscardedText));
        }

        auto snapshot = read_live_snapshot(conn, recording_id);
        if (!snapshot) return std::unexpected(std::move(snapshot.error()));
        snapshot->state = records::RecordingState::Finalizing;
        snapshot->error.reset();
        snapshot->revision += 1;
        if (auto written = write_live_snapshot(conn, *snapshot); !written) {
          return std::unexpected(std::move(written.error()));
        }
        // The item counts its own revisions: a recording going from 3 to 4 may have an item going
        // from 7 to 8.
        if (*own_item) {
          CaptureItem& item = **own_item;
          item.state = records::ScreenState::finalizing;
          item.error.reset();
          item.revision += 1;
          if (auto written =
                  store_execute(conn, kUpdateItemSql, {recording_id, records::write_json(item)});
              !written) {
            return std::unexpected(std::move(written.error()));
          }
        }
        if (auto committed = stored(tx->commit()); !committed) {
          return std::unexpected(std::move(committed.error()));
        }
        return snapshot;
      });
  // A save that failed returns here, before the claim, so it leaves none behind to block the next
  // attempt.
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  // Claimed under the owner lock, so a second save sees the claim as soon as this one returns.
  return BegunSave{std::move(*snapshot), registry.claim(recording_id)};
}

}  // namespace pellix::storage
