#include "capture/removal_jobs.h"

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "capture/capture_job_support.h"
#include "capture/capture_service.h"
#include "jobs/run_blocking.h"
#include "jobs/wait_change.h"
#include "recording/recordings.h"
#include "storage/capture_item_edits.h"
#include "storage/capture_store.h"
#include "storage/media_retention.h"
#include "storage/recording_recovery.h"
#include "storage/screen_media.h"

namespace pellix::capture {
namespace {

using engine::EngineError;
using records::CaptureItem;

template <class T>
bool removal_not_found(const std::expected<T, EngineError>& result) {
  return !result && result.error().template is<EngineError::NotFound>();
}

// A row that is not there has nothing left to purge: only other failures count.
std::expected<void, EngineError> removal_unless_absent(std::expected<void, EngineError> result) {
  if (removal_not_found(result)) return {};
  return result;
}

// The recording whose media goes with the item's: an audio capture's own, else the attached one.
std::optional<std::string> recording_of(const CaptureItem& item) {
  if (item.kind == records::CaptureKind::audio) return item.id;
  return item.audio_recording_id;
}

// Every recording whose work runs under the item: an audio capture's own (the item id), and the
// one attached to it.
std::vector<std::string> removal_recordings_of(const CaptureItem& item) {
  std::vector<std::string> recordings;
  if (item.kind == records::CaptureKind::audio) recordings.push_back(item.id);
  if (item.audio_recording_id && *item.audio_recording_id != item.id) {
    recordings.push_back(*item.audio_recording_id);
  }
  return recordings;
}

// Removes the media of a "removing" item, its recording's first. A recording that has no row
// any more has nothing to give up.
std::expected<void, EngineError> remove_media_now(engine::EngineState& engine,
                                                  const CaptureItem& item) {
  auto& storage = *engine.storage();
  if (const auto recording = recording_of(item)) {
    auto discarded = storage::discard_recording_media(storage, *recording);
    if (discarded) {
      engine::cache_snapshot(engine, *discarded);
    } else if (!removal_not_found(discarded)) {
      return std::unexpected(std::move(discarded.error()));
    }
  }
  return store::finish_media_removal(storage, item.id);
}

std::expected<void, EngineError> purge_history_now(storage::Storage& storage,
                                                   std::string_view item_id,
                                                   const std::optional<CaptureItem>& stored) {
  if (stored && stored->kind == records::CaptureKind::audio) {
    if (auto purged = removal_unless_absent(storage::purge_deleted_recording(storage, stored->id));
        !purged) {
      return purged;
    }
  }
  if (stored && stored->audio_recording_id) {
    const std::string& audio = *stored->audio_recording_id;
    if (auto deleted = store::delete_item(storage, audio); !deleted) return deleted;
    if (auto purged = removal_unless_absent(storage::purge_deleted_recording(storage, audio));
        !purged) {
      return purged;
    }
    if (auto purged = removal_unless_absent(store::purge_item(storage, audio)); !purged)
      return purged;
  }
  return removal_unless_absent(store::purge_item(storage, item_id));
}

// Asks the video codec to give up every request still registered for the item, and the item's
// own stream, one at a time, each cancel awaited (within the codec call bound) before the next.
// A codec request holds the item's media, so nothing may remove them before this ends.
asio::awaitable<std::expected<void, EngineError>> cancel_codec_requests(engine::EngineState& state,
                                                                        const std::string& item_id) {
  auto codec = state.capture().video_codec();
  if (!codec) co_return std::expected<void, EngineError>{};
  std::set<std::string> keys = state.capture().work_of(item_id);
  keys.insert(item_id);
  const auto timeout = state.capture().codec_watchdog().call;
  for (const auto& key : keys) {
    auto cancelling =
        jobs::run_blocking(state, [&] { return cancel_video_request(*codec, key, timeout); });
    if (auto cancelled = co_await std::move(cancelling); !cancelled) {
      co_return std::unexpected(std::move(cancelled.error()));
    }
  }
  co_return std::expected<void, EngineError>{};
}

}  // namespace

asio::awaitable<jobs::JobResult> remove_capture_media_job(std::shared_ptr<engine::EngineState> engine,
                                                          jobs::request::RemoveCaptureMedia request,
                                                          jobs::JobContext context) {
  auto& state = *engine;
  const std::string id = std::move(request.item_id);
  auto locking = lock_and_load(state, id, context.handle.token());
  auto locked = co_await std::move(locking);
  if (!locked) co_return std::unexpected(std::move(locked.error()));
  auto& guard = locked->guard;
  const CaptureItem* item = &locked->item;
  if (item->media_retention != records::MediaRetentionState::removing) co_return jobs::JobOutput{};

  // Media still written or read stays; the release of that claim or lease touches the item, and
  // the background task starts another removal then.
  std::vector<std::string> keys = {id};
  if (item->audio_recording_id) keys.push_back(*item->audio_recording_id);
  const auto& registry = *state.media();
  if (registry.is_claimed(id) || registry.any_leased(keys)) co_return jobs::JobOutput{};
  for (const auto& key : keys) {
    if (state.capture().ai_work_needs(key)) co_return jobs::JobOutput{};
  }

  auto removing = jobs::run_blocking(state, [&] { return remove_media_now(state, *item); });
  auto removed = co_await std::move(removing);
  if (removed) {
    // Work that waited for a provider can never read these media any more.
    if (auto hooks = state.capture().ai_hooks(); hooks.media_removed) hooks.media_removed(id);
  }
  state.events().publish(events::EventKind::kRecording, id);
  state.events().publish(events::EventKind::kAnalysis, id);
  guard.unlock();
  if (removed) co_return jobs::JobOutput{};

  EngineError error = std::move(removed.error());
  auto noting = edit_item(state, id, edits::set_media_error(error));
  (void)co_await std::move(noting);  // the failure itself is what the job reports
  state.events().publish(events::EventKind::kRecording, id);
  co_return std::unexpected(std::move(error));
}

asio::awaitable<std::expected<void, EngineError>> quiesce_item(
    std::shared_ptr<engine::EngineState> engine, std::string item_id,
    runtime::CancellationToken cancel) {
  auto& state = *engine;
  auto reading = jobs::run_blocking(state, [&] { return store::stored_item(*state.storage(), item_id); });
  auto stored = co_await std::move(reading);
  if (!stored && !removal_not_found(stored)) co_return std::unexpected(std::move(stored.error()));
  state.capture().with_tables(
      [&](CaptureService::Tables& tables) { tables.live_inputs.erase(item_id); });
  auto cancelling = cancel_codec_requests(state, item_id);
  if (auto cancelled = co_await std::move(cancelling); !cancelled) co_return cancelled;
  const auto hooks = state.capture().ai_hooks();
  if (hooks.stop_owner_work) {
    auto stopping = hooks.stop_owner_work(item_id);
    co_await std::move(stopping);
  }
  // The recording's analysis, live input and recording worker end before its media may go: an
  // audio capture's own recording carries the item id, a screen capture's attached one its own.
  if (stored && *stored && hooks.stop_recording_work) {
    for (const auto& recording : removal_recordings_of(**stored)) {
      auto stopping = hooks.stop_recording_work(recording, cancel);
      co_await std::move(stopping);
    }
    // A stop cut short by the cancel may have left a recording's media in use.
    if (cancel.is_cancelled()) co_return std::unexpected(EngineError::Closed{});
  }
  // The media registry touches the work signal whenever a claim or a lease goes.
  const jobs::WorkSignal signal = state.jobs()->work_signal();
  const std::vector<std::string> keys{item_id};
  while (true) {
    const auto seen = signal.version();
    if (!state.media()->any_leased(keys) && !state.media()->is_claimed(item_id)) break;
    if (cancel.is_cancelled()) co_return std::unexpected(EngineError::Closed{});
    auto waiting = jobs::wait_change_or_deadline(state.executor(), signal, seen, std::nullopt, &cancel);
    co_await std::move(waiting);
  }
  co_return std::expected<void, EngineError>{};
}

asio::awaitable<jobs::JobResult> remove_capture_history_job(
    std::shared_ptr<engine::EngineState> engine, jobs::request::RemoveCaptureHistory request,
    jobs::JobContext context) {
  auto& state = *engine;
  const std::string id = std::move(request.item_id);
  // Everything working on the item stops first and is waited for: nothing may read or store for
  // it while its history goes.
  auto quiescing = quiesce_item(engine, id, context.handle.token());
  if (auto quiet = co_await std::move(quiescing); !quiet) co_return std::unexpected(std::move(quiet.error()));
  auto locking = lock_item_for_job(state, id, context.handle.token());
  auto guard = co_await std::move(locking);
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  state.capture().drop_running_capture(id);

  auto reading = jobs::run_blocking(state, [&] { return store::stored_item(*state.storage(), id); });
  auto stored = co_await std::move(reading);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  auto purging = jobs::run_blocking(
      state, [&] { return purge_history_now(*state.storage(), id, *stored); });
  auto purged = co_await std::move(purging);
  if (purged) state.events().publish(events::EventKind::kDeleted, id);
  guard->unlock();
  if (!purged) co_return std::unexpected(std::move(purged.error()));
  co_return jobs::JobOutput{};
}

asio::awaitable<jobs::JobResult> remove_recording_history_job(
    std::shared_ptr<engine::EngineState> engine, jobs::request::RemoveRecordingHistory request,
    jobs::JobContext context) {
  (void)context;
  auto& state = *engine;
  auto purging = jobs::run_blocking(state, [&] {
    return storage::purge_deleted_recording(*state.storage(), request.recording_id);
  });
  auto purged = co_await std::move(purging);
  if (!purged) co_return std::unexpected(std::move(purged.error()));
  co_return jobs::JobOutput{};
}

asio::awaitable<jobs::JobResult> prune_video_work_job(std::shared_ptr<engine::EngineState> engine,
                                                      jobs::request::PruneVideoWork request,
                                                      jobs::JobContext context) {
  (void)context;
  auto& state = *engine;
  auto pruning = jobs::run_blocking(state, [&]() -> std::expected<void, EngineError> {
    if (request.capture_item) return store::clear_video_fragments(*state.storage(), request.id);
    return storage::clear_recording_work(*state.storage(), request.id);
  });
  auto pruned = co_await std::move(pruning);
  if (!pruned) co_return std::unexpected(std::move(pruned.error()));
  co_return jobs::JobOutput{};
}

}  // namespace pellix::capture
