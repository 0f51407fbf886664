#include "storage/recording_recovery.h"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "media/media_files.h"
#include "runtime/wall_clock.h"
#include "storage/capture_store.h"
#include "storage/encoding_store.h"
#include "storage/recording_save.h"
#include "storage/recording_store.h"

namespace pellix::storage {

namespace {

using records::RecordingSnapshot;
using records::RecordingState;

constexpr std::string_view kMarkItemSql =
    "UPDATE capture_items SET body=json_set(body,'$.state',?2,'$.revision',json_extract(body,'$."
    "revision')+1) WHERE id=?1 AND deleted=0";

// The analysis plans and sources a recording owns; each statement on its own, no transaction.
constexpr std::array<std::string_view, 4> kDeleteOwnerPlansSql = {
    "DELETE FROM analysis_plan_jobs WHERE plan_id IN(SELECT id FROM analysis_plans WHERE "
    "owner_id=?1)",
    "DELETE FROM analysis_cancelled_outputs WHERE plan_id IN(SELECT id FROM analysis_plans WHERE "
    "owner_id=?1)",
    "DELETE FROM analysis_plans WHERE owner_id=?1",
    "DELETE FROM analysis_sources WHERE owner_id=?1",
};

// The recording's audio analysis; the two views' delete triggers also take their jobs' outputs,
// dependencies and plan memberships along.
constexpr std::array<std::string_view, 6> kDeleteAnalysisSql = {
    "DELETE FROM transcript_segments WHERE run_id IN(SELECT id FROM transcription_runs WHERE "
    "recording_id=?1)",
    "DELETE FROM transcription_runs WHERE recording_id=?1",
    "DELETE FROM transcripts WHERE recording_id=?1",
    "DELETE FROM summary_jobs WHERE recording_id=?1",
    "DELETE FROM summaries WHERE recording_id=?1",
    "DELETE FROM ai_settings WHERE id=?1",
};

constexpr std::string_view kIsDeletedSql = "SELECT deleted!=0 FROM recordings WHERE id=?1";

constexpr std::string_view kTombstoneSql =
    "UPDATE recordings SET snapshot='{}' WHERE id=?1 AND deleted=1";

constexpr std::string_view kNextRetrySql =
    "SELECT MIN(COALESCE(json_extract(j.body,'$.job.retry_at_ms'),json_extract(j.body,'$.retry_at_"
    "ms'))) FROM analysis_job_states s INDEXED BY analysis_job_states_open JOIN analysis_jobs j ON "
    "j.sequence=s.sequence WHERE (s.state IS NULL OR s.state NOT IN ('Cancelled','Succeeded')) AND "
    "s.state='WaitingForProvider' AND COALESCE(json_extract(j.body,'$.job.retry_at_ms'),"
    "json_extract(j.body,'$.retry_at_ms'))>?1";

bool is_unfinished(RecordingState state) {
  return state == RecordingState::Recording || state == RecordingState::Finalizing ||
         state == RecordingState::NeedsRecovery;
}

template <std::size_t N>
StoreResult<void> execute_each(database::Connection& conn,
                               const std::array<std::string_view, N>& statements,
                               std::string_view recording_id) {
  for (std::string_view sql : statements) {
    if (auto done = store_execute(conn, sql, {recording_id}); !done) return done;
  }
  return {};
}

StoreResult<void> mark_recovered(Storage& storage, const RecordingSnapshot& snapshot,
                                 std::string_view item_state) {
  return storage.with_connection([&](database::Connection& conn) -> StoreResult<void> {
    auto tx = stored(database::Transaction::begin(conn));
    if (!tx) return std::unexpected(std::move(tx.error()));
    if (auto written = write_live_snapshot(conn, snapshot); !written) return written;
    if (auto marked = store_execute(conn, kMarkItemSql, {snapshot.id, item_state}); !marked) {
      return marked;
    }
    return stored(tx->commit());
  });
}

// The media registry's consent to remove the recording's folder: held until the removal ends.
StoreResult<media::MediaClaim> claim_for_removal(Storage& storage, std::string_view recording_id,
                                                 std::chrono::milliseconds wait) {
  const std::string leased_keys[] = {std::string(recording_id)};
  auto claim = storage.media_registry()->claim_for_removal(recording_id, leased_keys, wait);
  if (!claim) {
    return std::unexpected(engine::EngineError::InvalidState{std::string(kMediaInUseText)});
  }
  return std::move(*claim);
}

// Settles one listed recording as the recovery does, changing `snapshot` as it is stored.
StoreResult<void> recover_recording(Storage& storage, RecordingSnapshot& snapshot) {
  // The state first: a finished recording's capture item is not read at all, so one damaged
  // item of a finished recording cannot keep the engine from starting.
  if (!is_unfinished(snapshot.state)) return {};
  auto retention = readable_media_retention(storage, snapshot.id);
  if (!retention) return std::unexpected(std::move(retention.error()));
  // A capture item that cannot be read leaves its recording as it is (the item is reported):
  // whether its media is kept is unknown, and guessing could settle it the wrong way.
  if (!*retention) return {};
  const bool discarded = is_discarded(**retention);
  const RecordingState target = discarded ? RecordingState::Failed : RecordingState::NeedsRecovery;
  if (snapshot.state == target) return {};
  snapshot.state = target;
  snapshot.revision += 1;
  snapshot.error = std::string(discarded ? kRecoveryDiscardedText : kRecoveringText);
  return mark_recovered(storage, snapshot, discarded ? "failed" : "needs_recovery");
}

// Every snapshot of `listed`, `snapshot_of` (element -> RecordingSnapshot&) picking it out.
template <class Listed, class SnapshotOf>
StoreResult<void> recover_each(Storage& storage, Listed& listed, SnapshotOf snapshot_of) {
  for (auto& element : listed) {
    if (auto recovered = recover_recording(storage, snapshot_of(element)); !recovered) {
      return recovered;
    }
  }
  return {};
}

RecordingSnapshot& listed_snapshot(RecordingSnapshot& snapshot) { return snapshot; }

}  // namespace

StoreResult<std::vector<RecordingSnapshot>> recover_interrupted_recordings(Storage& storage) {
  auto recordings = list_recordings(storage);
  if (!recordings) return recordings;
  if (auto recovered = recover_each(storage, *recordings, listed_snapshot); !recovered) {
    return std::unexpected(std::move(recovered.error()));
  }
  return recordings;
}

StoreResult<std::map<std::string, RecordingSnapshot>> recover_interrupted_recordings_by_id(
    Storage& storage, const std::function<void(const RecordingSnapshot&)>& finished,
    std::optional<StoreResult<bool>>* items_named, std::vector<std::string>* unfinished_ids) {
  using ById = std::map<std::string, RecordingSnapshot>;
  ById by_id;
  // A second row under an id already read (a blob id beside the same text) stays out of the
  // map, as the first one read is the one kept, but is recovered all the same.
  std::vector<RecordingSnapshot> shadowed;
  // Only the unfinished are recovered; they are noted as they are read, while their entries are
  // still in the cache's lines, and not looked for in a second walk of the map: over thousands
  // of scattered entries, that walk alone cost about a millisecond and a half.
  std::vector<ById::iterator> unfinished;
  // The items' key walked beside the ids stepped, in the map's order, while the snapshots are
  // still being read.
  const AfterSteppedIds name_items = [items_named](database::Connection& conn,
                                                   std::vector<std::string_view>& ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    *items_named = capture::store::items_name_every_id(conn, ids);
  };
  auto visited = visit_recordings(
      storage,
      [&](RecordingSnapshot&& snapshot) {
        auto [at, taken] = by_id.try_emplace(snapshot.id, std::move(snapshot));
        if (!taken) {
          shadowed.push_back(std::move(snapshot));
        } else if (is_unfinished(at->second.state)) {
          unfinished.push_back(at);
        } else if (finished) {
          finished(at->second);
        }
      },
      items_named != nullptr ? &name_items : nullptr);
  if (!visited) return std::unexpected(std::move(visited.error()));
  // In the map's order, as a walk of the map would take them.
  std::sort(unfinished.begin(), unfinished.end(),
            [](ById::iterator a, ById::iterator b) { return a->first < b->first; });
  auto keyed = [](ById::iterator entry) -> RecordingSnapshot& { return entry->second; };
  if (auto recovered = recover_each(storage, unfinished, keyed); !recovered) {
    return std::unexpected(std::move(recovered.error()));
  }
  if (unfinished_ids != nullptr) {
    unfinished_ids->reserve(unfinished.size());
    for (const ById::iterator entry : unfinished) unfinished_ids->push_back(entry->first);
  }
  if (auto recovered = recover_each(storage, shadowed, listed_snapshot); !recovered) {
    return std::unexpected(std::move(recovered.error()));
  }
  return by_id;
}

StoreResult<void> clear_recording_work(Storage& storage, std::string_view recording_id) {
  auto work_dir = recording_work_dir(storage, recording_id);
  if (!work_dir) return std::unexpected(std::move(work_dir.error()));
  auto claim = claim_recording_media(storage, recording_id);
  if (!claim) return std::unexpected(std::move(claim.error()));
  if (auto deleted = delete_encoding_rows(storage, recording_id); !deleted) return deleted;
  return media_files::remove_durably(storage.file_system(), *work_dir);
}

StoreResult<RecordingSnapshot> discard_recording_media(Storage& storage,
                                                       std::string_view recording_id,
                                                       std::chrono::milliseconds wait) {
  auto folder = recording_dir(storage, recording_id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // A missing or damaged row refuses the discard before anything leaves the disk, so a refused
  // discard never strands a row whose tracks are gone.
  if (auto live = storage.with_connection(
          [&](database::Connection& conn) { return read_live_snapshot(conn, recording_id); });
      !live) {
    return live;
  }
  auto claim = claim_for_removal(storage, recording_id, wait);
  if (!claim) return std::unexpected(std::move(claim.error()));
  if (auto removed = media_files::remove_durably(storage.file_system(), *folder); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  return storage.with_connection([&](database::Connection& conn) -> StoreResult<RecordingSnapshot> {
    auto tx = stored(database::Transaction::begin(conn));
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto snapshot = read_live_snapshot(conn, recording_id);
    if (!snapshot) return snapshot;
    if (auto deleted = delete_encoding_rows_in(conn, recording_id); !deleted) {
      return std::unexpected(std::move(deleted.error()));
    }
    snapshot->tracks.clear();
    if (snapshot->state != RecordingState::Ready) snapshot->state = RecordingState::Failed;
    snapshot->revision += 1;
    if (auto written = write_live_snapshot(conn, *snapshot); !written) {
      return std::unexpected(std::move(written.error()));
    }
    if (auto committed = stored(tx->commit()); !committed) {
      return std::unexpected(std::move(committed.error()));
    }
    return snapshot;
  });
}

StoreResult<void> purge_deleted_recording(Storage& storage, std::string_view recording_id,
                                          std::chrono::milliseconds wait) {
  auto folder = recording_dir(storage, recording_id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // Refused before anything is removed: a purge must never reach a live recording's media and
  // transcripts. Deletion is final (nothing brings a deleted row back), so the check holds for
  // the rest of the purge.
  auto deleted = storage.with_connection([&](database::Connection& conn) {
    return store_value_if_any<bool>(conn, kIsDeletedSql, {recording_id});
  });
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  if (!*deleted) return std::unexpected(engine::EngineError::NotFound{std::string(recording_id)});
  if (!**deleted) {
    return std::unexpected(engine::EngineError::InvalidState{std::string(kNotDeletedText)});
  }
  auto claim = claim_for_removal(storage, recording_id, wait);
  if (!claim) return std::unexpected(std::move(claim.error()));
  if (auto removed = media_files::remove_durably(storage.file_system(), *folder); !removed) return removed;
  if (auto deleted_rows = delete_encoding_rows(storage, recording_id); !deleted_rows) {
    return deleted_rows;
  }
  // Plans and sources statement by statement, then the analysis rows in one transaction.
  if (auto plans = storage.with_connection([&](database::Connection& conn) {
        return execute_each(conn, kDeleteOwnerPlansSql, recording_id);
      });
      !plans) {
    return plans;
  }
  if (auto analysis = storage.with_connection([&](database::Connection& conn) -> StoreResult<void> {
        auto tx = stored(database::Transaction::begin(conn));
        if (!tx) return std::unexpected(std::move(tx.error()));
        if (auto done = execute_each(conn, kDeleteAnalysisSql, recording_id); !done) return done;
        return stored(tx->commit());
      });
      !analysis) {
    return analysis;
  }
  // Only a soft-deleted row is emptied; a live one is never touched here.
  return storage.with_connection([&](database::Connection& conn) {
    return store_execute(conn, kTombstoneSql, {recording_id});
  });
}

StoreResult<std::optional<std::chrono::steady_clock::time_point>> next_retry_deadline(
    Storage& storage) {
  using std::chrono::milliseconds;
  const std::uint64_t now_ms = runtime::unix_ms();
  auto retry_at = storage.with_connection([&](database::Connection& conn) {
    return store_value<std::optional<std::uint64_t>>(conn, kNextRetrySql, {now_ms});
  });
  if (!retry_at) return std::unexpected(std::move(retry_at.error()));
  if (!*retry_at) return std::optional<std::chrono::steady_clock::time_point>();
  const std::uint64_t wait_ms = **retry_at > now_ms ? **retry_at - now_ms : 0;
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  // A retry time absurdly far ahead must not overflow the clock: it means "not before the end".
  const auto room_ms = std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - now);
  if (wait_ms >= static_cast<std::uint64_t>(room_ms.count())) {
    return std::optional(Clock::time_point::max());
  }
  return std::optional(now + milliseconds(static_cast<std::int64_t>(wait_ms)));
}

}  // namespace pellix::storage
