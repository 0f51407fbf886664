/*
 * Leases a capture's media, saves screenshot images, purges captures, and keeps the state the
 * running service shares between threads. A purge marks the item as removed before anything else
 * changes, so begin_work refuses new work for it while its row, jobs and recordings are dealt
 * with. Work is registered as keys under an owner from begin_work until end_work. Separate mutexes
 * guard the tables, item locks, work, removals, codec and hooks; where two are held together in
 * begin_work, the removed lock comes before the work lock.
 */
#include "capture/capture_service.h"

#include <chrono>
#include <utility>
#include <vector>

#include "base/path_component.h"
#include "core/capture/screen_rules.h"
#include "recording/recording_input.h"
#include "runtime/uuid.h"
#include "runtime/wall_clock.h"
#include "service/engine_state.h"
#include "storage/capture_item_edits.h"
#include "storage/media_paths.h"
#include "storage/recording_store.h"
#include "storage/screen_media.h"

namespace pellix::capture {
namespace {

using engine::EngineError;

// The recordings a capture takes with it when it goes: its own, for an audio item, then the one
// attached to it.
std::vector<std::string> recordings_of(const std::optional<records::CaptureItem>& item) {
  std::vector<std::string> ids;
  if (!item) return ids;
  if (item->kind == records::CaptureKind::audio) ids.push_back(item->id);
  // An audio item can name itself as its attached recording. Item "a" with recording "a" gives
  // just "a", while item "a" with recording "b" gives "a", then "b", so no recording is handled
  // twice.
  if (item->audio_recording_id && (ids.empty() || ids.front() != *item->audio_recording_id)) {
    ids.push_back(*item->audio_recording_id);
  }
  return ids;
}

}  // namespace

std::expected<media::MediaLease, EngineError> load_capture_media(engine::EngineState& engine,
                                                                 std::string_view item_id,
                                                                 bool video) {
  // Checked before the id is used for a lock or a lookup: an id that cannot be a single path
  // component goes no further.
  if (auto id = storage::checked_path_component(item_id); !id) {
    return std::unexpected(std::move(id.error()));
  }
  auto& registry = *engine.media();
  // Held to the end: a removal of this media never runs between the check and the lease.
  auto owner_lock = registry.owner_lock(item_id);
  std::lock_guard held(*owner_lock);
  // Asked under the owner lock, since the engine may have closed while this call waited for it.
  if (engine.is_closed()) return std::unexpected(EngineError::Closed{});
  auto item = store::item(*engine.storage(), item_id);
  if (!item) return std::unexpected(std::move(item.error()));
  // Media whose removal is pending or under way may still have its path on the item, so the path
  // alone does not show that it can be leased.
  if (store::media_is_going(item->media_retention)) {
    return std::unexpected(EngineError::InvalidState{std::string(store::kMediaDiscardedText)});
  }
  const auto& path = video ? item->video_path : item->image_path;
  if (!path) return std::unexpected(EngineError::NotFound{std::string(kCaptureMediaText)});
  // The lease is taken before the guard unlocks, so a removal that was waiting for the lock finds
  // it already registered.
  return registry.acquire_lease(item_id,
                                storage::media_path_in_library(*engine.storage(), *path).string());
}

std::expected<void, EngineError> save_image(storage::Storage& storage, std::string_view item_id,
                                            std::string_view png) {
  // Held until the path is on the item: a removal decided meanwhile waits for it, and one
  // decided before refuses the write.
  auto claim = store::begin_media_write(storage, item_id);
  if (!claim) return std::unexpected(std::move(claim.error()));
  auto item = store::item(storage, item_id);
  if (!item) return std::unexpected(std::move(item.error()));
  if (item->kind != records::CaptureKind::snapshot) {
    return std::unexpected(EngineError::InvalidInput{std::string(kNotScreenshotText)});
  }
  // Reported as success although nothing is written: a capture set to discard keeps no image.
  if (item->save_behavior == records::SaveBehavior::discard) return {};
  auto path = store::store_image(storage, item_id, png);
  if (!path) return std::unexpected(std::move(path.error()));
  if (item->image_path == *path) return {};  // the same image again: nothing changes
  // The path goes on the item only after the file is stored, so the item does not name an image
  // whose write failed.
  auto updated = store::update_item(storage, item_id, edits::set_image_path(std::move(*path)));
  if (!updated) return std::unexpected(std::move(updated.error()));
  return {};
}

std::expected<void, EngineError> purge_capture(engine::EngineState& engine,
                                               std::string_view item_id) {
  auto& storage = *engine.storage();
  // Read before the deletion, because the item's body names the recordings that go with it. With
  // no stored item the list is empty and only the steps for the id itself run.
  auto stored = store::stored_item(storage, item_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // Comes before the jobs are cancelled: were it later, work could begin for this owner after the
  // cancellation and outlive it.
  engine.capture().mark_removed(item_id);
  if (auto deleted = store::delete_item(storage, item_id); !deleted) return deleted;
  engine.jobs()->cancel_owner(item_id);
  // A stream deleted while it runs would otherwise hold the one stream slot until the engine
  // closes: it leaves the open captures, and its job settles here.
  engine.capture().with_tables(
      [&](CaptureService::Tables& tables) { tables.active_captures.erase(std::string(item_id)); });
  engine.capture().drop_running_capture(item_id);
  for (const auto& recording_id : recordings_of(*stored)) {
    // The stored row is marked before the cached entries go, so a failure here leaves this
    // recording's entries in the table.
    if (auto deleted = storage::mark_recording_deleted(storage, recording_id); !deleted) {
      return deleted;
    }
    engine.jobs()->cancel_owner(recording_id);
    std::shared_ptr<recording::RecordingInput> closed;  // dropped outside the table lock
    engine.with_table([&](engine::EngineTable& table) {
      // Changed in one turn of the table lock, so no reader of the table finds the snapshot gone
      // without the id being listed as deleted.
      table.deleted_ids.insert(recording_id);
      table.snapshots.erase(recording_id);
      table.parent_linked.erase(recording_id);
      auto found = table.active_inputs.find(recording_id);
      // Leaves only the lambda: a recording without an open input needs nothing more, and the loop
      // goes on.
      if (found == table.active_inputs.end()) return;
      // Under the table lock, so no feeding call finds the input open after the purge returned.
      closed = std::move(found->second);
      table.active_inputs.erase(found);
      closed->cancel.cancel();
      closed->close();
    });
  }
  // Published once for the capture, after all its recordings are done; an earlier failure returns
  // without it.
  engine.events().publish(events::EventKind::kDeleted, std::string(item_id));
  return {};
}

void CaptureService::drop_running_capture(std::string_view item_id) {
  // Declared outside the locked block, so the handle is destroyed after tables_mutex_ is released
  // and its clean-up cannot run under that lock.
  std::optional<jobs::JobHandle> job;
  {
    std::lock_guard lock(tables_mutex_);
    // A stream whose job goes feeds no more live frames.
    tables_.live_inputs.erase(std::string(item_id));
    auto running = tables_.running_captures.find(std::string(item_id));
    // The live input is gone even in this case; the signal is left alone because no job was taken
    // out.
    if (running == tables_.running_captures.end()) return;
    job = std::move(running->second);
    tables_.running_captures.erase(running);
  }
  work_signal.notify();
}

// Gives every caller with the same id the same mutex, made on first request. locks_mutex_ covers
// the map lookup only, not the wait for the item, so a long hold on one item does not block
// others. The shared pointer keeps the mutex alive for its holder.
std::shared_ptr<runtime::AsyncMutex> CaptureService::item_lock(std::string_view item_id) {
  std::lock_guard lock(locks_mutex_);
  auto found = item_locks_.find(item_id);
  if (found != item_locks_.end()) return found->second;
  auto made = std::make_shared<runtime::AsyncMutex>();
  item_locks_.emplace(std::string(item_id), made);
  return made;
}

std::expected<void, engine::EngineError> CaptureService::begin_work(std::string_view owner,
                                                                    std::string_view key) {
  // Held until the key is registered. mark_removed takes the same lock, so it either comes first
  // and this call is refused, or comes after and work_of already shows the key.
  std::lock_guard removed(removed_mutex_);
  if (is_closed() || removed_.contains(owner)) return std::unexpected(engine::EngineError::Closed{});
  std::lock_guard work(work_mutex_);
  auto found = work_.find(owner);
  if (found == work_.end()) found = work_.emplace(std::string(owner), std::set<std::string>{}).first;
  // Keys form a set: beginning the same key twice leaves one entry, and a single end_work clears
  // it.
  found->second.emplace(key);
  return {};
}

void CaptureService::end_work(std::string_view owner, std::string_view key) {
  std::lock_guard work(work_mutex_);
  auto found = work_.find(owner);
  if (found == work_.end()) return;
  found->second.erase(std::string(key));
  // An owner without keys is dropped, so the map lists only owners with work in progress. Ending
  // unknown work does nothing.
  if (found->second.empty()) work_.erase(found);
}

// Returns a copy, which the caller can walk without the lock; it may be out of date as soon as it
// is returned.
std::set<std::string> CaptureService::work_of(std::string_view owner) {
  std::lock_guard work(work_mutex_);
  auto found = work_.find(owner);
  return found == work_.end() ? std::set<std::string>{} : found->second;
}

void CaptureService::mark_removed(std::string_view item_id) {
  std::lock_guard removed(removed_mutex_);
  removed_.emplace(item_id);
}

bool CaptureService::is_removed(std::string_view item_id) {
  std::lock_guard removed(removed_mutex_);
  return removed_.contains(item_id);
}

// The returned pointer shares ownership, so a caller in the middle of using the codec keeps it
// alive when set_video_codec replaces it. It is null when none is installed.
std::shared_ptr<media::ForeignVideoCodec> CaptureService::video_codec() {
  std::lock_guard lock(codec_mutex_);
  return video_codec_;
}

void CaptureService::set_video_codec(std::shared_ptr<media::ForeignVideoCodec> codec) {
  std::lock_guard lock(codec_mutex_);
  video_codec_ = std::move(codec);
}

CodecWatchdog CaptureService::codec_watchdog() {
  std::lock_guard lock(codec_mutex_);
  return watchdog_;
}

void CaptureService::set_codec_watchdog(CodecWatchdog watchdog) {
  std::lock_guard lock(codec_mutex_);
  watchdog_ = watchdog;
}

void CaptureService::close() {
  {
    // Under the removed lock, so a begin_work that passed its check has registered before the
    // close is seen.
    std::lock_guard removed(removed_mutex_);
    closed_.store(true, std::memory_order_release);
  }
  // Cancelled after the flag is set and the lock released, so whoever wakes from it finds the
  // service closed and can take the removed lock.
  shutdown.cancel();
}

void CaptureService::set_ai_hooks(AiWorkHooks hooks) {
  std::lock_guard lock(hooks_mutex_);
  ai_hooks_ = std::move(hooks);
}

AiWorkHooks CaptureService::ai_hooks() {
  std::lock_guard lock(hooks_mutex_);
  return ai_hooks_;
}

bool CaptureService::ai_work_needs(std::string_view owner) {
  // Works on a copy, so the hook runs without hooks_mutex_ and may itself call back into ai_hooks
  // or set_ai_hooks. With no hook installed the answer is false.
  auto hooks = ai_hooks();
  return hooks.owner_in_use && hooks.owner_in_use(owner);
}

}  // namespace pellix::capture
