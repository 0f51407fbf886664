#include "capture/capture_entries.h"

#include <simdjson.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "capture/capture_finish_jobs.h"
#include "capture/capture_job_support.h"
#include "recording/recording_capture.h"
#include "capture/screen_capture_jobs.h"
#include "capture/screen_save_async.h"
#include "storage/capture_item_digest.h"
#include "storage/capture_item_edits.h"
#include "storage/capture_store.h"
#include "recording/recordings.h"
#include "jobs/run_blocking.h"
#include "base/path_component.h"

namespace pellix::capture {
namespace {

using engine::EngineError;
using engine::EngineState;
using records::CaptureItem;

// Runs the item's finish or save job, or waits for the one already running for the item and
// returns the item as that one left it.
asio::awaitable<EntryResult<CaptureItem>> run_video_job(EngineState& engine, std::string id,
                                                        jobs::JobKind kind,
                                                        jobs::JobRequest request) {
  if (auto checked = storage::checked_path_component(id); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  auto registered = engine.jobs()->register_video_job(id, kind);
  if (!registered) co_return std::unexpected(std::move(registered.error()));
  auto settled = registered->cancellation.settled.subscribe();
  if (!registered->created) {
    auto is_true = [](bool value) { return value; };
    auto waiting = settled.wait_for(is_true);
    co_await std::move(waiting);
    auto loading = load_item(engine, id);
    co_return co_await std::move(loading);
  }
  auto reply = engine.jobs()->spawn(std::move(*registered->created), std::move(request));
  registered->created.reset();
  auto running = jobs::JobRegistry::run_settled(std::move(reply), std::move(settled));
  auto result = co_await std::move(running);
  if (!result) co_return std::unexpected(std::move(result.error()));
  if (auto* item = jobs::output_if<CaptureItem>(*result)) co_return std::move(*item);
  co_return std::unexpected(EngineError::Closed{});
}

bool media_going(const CaptureItem& item) { return store::media_is_going(item.media_retention); }

// Whether a saved item's finish ran to its end before this start: its media were pruned before
// its retention settled, so finishing it again would change nothing. Every start visits every
// item; rewriting and announcing each one unchanged floods every subscriber over a large library.
bool already_settled(const CaptureItem& item, const store::ItemEdit& sync) {
  CaptureItem finished = item;
  sync(finished);
  edits::settle_retention()(finished);
  return finished == item;
}

// The recovery of one top-level item; false when the item is to be left alone.
asio::awaitable<EntryResult<void>> recover_one(std::shared_ptr<EngineState> shared,
                                               const CaptureItem& item) {
  using records::ScreenState;
  auto& engine = *shared;
  if (item.media_retention == records::MediaRetentionState::discard_pending &&
      item.state == ScreenState::needs_recovery) {
    auto failing = edit_item(engine, item.id, edits::mark_failed());
    auto failed = co_await std::move(failing);
    if (!failed) co_return std::unexpected(std::move(failed.error()));
    co_return EntryResult<void>{};
  }
  if (item.kind == records::CaptureKind::audio) {
    auto recording = engine::active_recording(engine, item.id);
    if (!recording || (recording->state != records::RecordingState::Ready &&
                       recording->state != records::RecordingState::Failed)) {
      co_return EntryResult<void>{};
    }
    const auto sync =
        edits::sync_from_recording(recording->state, recording->duration_frames, recording->error);
    if (already_settled(item, sync)) co_return EntryResult<void>{};
    auto syncing = edit_item(engine, item.id, sync);
    // An item gone meanwhile is left alone.
    if (auto synced = co_await std::move(syncing); !synced) co_return EntryResult<void>{};
    auto finishing = finish_capture_save(shared, item.id, std::nullopt);
    co_return co_await std::move(finishing);
  }
  if (item.state == ScreenState::needs_recovery) {
    auto saving = retry_screen_save(shared, item.id);
    auto saved = co_await std::move(saving);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    co_return EntryResult<void>{};
  }
  if (item.state == ScreenState::ready && !already_settled(item, [](CaptureItem&) {})) {
    auto finishing = finish_capture_save(shared, item.id, std::nullopt);
    co_return co_await std::move(finishing);
  }
  co_return EntryResult<void>{};
}

// What the recovery compares of an audio item's recording: only these, so that no recording's
// sources and tracks are copied for the thousands of items that are settled.
struct RecoveryRecording {
  std::string id;
  records::RecordingState state{};
  std::uint64_t frames = 0;
  std::optional<std::string> error;
};
using RecoveryRecordings = std::vector<RecoveryRecording>;  // by id, the table's own order

// Every recording the engine knows, taken under one lock before the library is read: the table is
// never locked while the library's connection is held. Shared with the other reads of the whole
// table (the start's list of recordings, the capture list's walk), which would otherwise wait for
// this copy of every recording.
RecoveryRecordings recovery_recordings(EngineState& engine) {
  return engine.read_table([](const engine::EngineTable& table) {
    RecoveryRecordings taken;
    taken.reserve(table.snapshots.size());
    for (const auto& [id, recording] : table.snapshots) {
      taken.push_back({id, recording.state, recording.duration_frames, recording.error});
    }
    return taken;
  });
}

// Whether recover_one may have work on the item whose body is digested here: false only where
// it surely leaves the item alone (a part of another item, media going, a capture not finished,
// a recording not ended, or an item already settled); anything the digest cannot tell is read
// whole and judged by recover_one itself.
bool recovery_may_act(const std::optional<store::CaptureItemSettling>& digest,
                      const RecoveryRecordings& recordings) {
  using records::ScreenState;
  if (!digest) return true;
  if (digest->has_parent) return false;
  if (!digest->parent_null || !digest->id || !digest->kind || !digest->state ||
      !digest->media_retention) {
    return true;
  }
  if (store::media_is_going(*digest->media_retention)) return false;
  if (*digest->state == ScreenState::needs_recovery) return true;
  const bool retention_settled = digest->retention == records::RetentionState::saved &&
                                 digest->media_retention != records::MediaRetentionState::temporary;
  if (*digest->kind == records::CaptureKind::audio) {
    auto found = std::lower_bound(
        recordings.begin(), recordings.end(), *digest->id,
        [](const RecoveryRecording& recording, std::string_view id) { return recording.id < id; });
    if (found == recordings.end() || found->id != *digest->id) return false;
    const RecoveryRecording& recording = *found;
    if (recording.state != records::RecordingState::Ready &&
        recording.state != records::RecordingState::Failed) {
      return false;
    }
    const ScreenState ended = recording.state == records::RecordingState::Ready
                                  ? ScreenState::ready
                                  : ScreenState::failed;
    const bool synced = digest->state == ended &&
                        digest->duration_ns == edits::frames_to_ns(recording.frames) &&
                        (!recording.error || digest->error == *recording.error);
    return !synced || !retention_settled;
  }
  return *digest->state == ScreenState::ready && !retention_settled;
}

}  // namespace

asio::awaitable<EntryResult<CaptureItem>> finish_screen(std::shared_ptr<EngineState> engine,
                                                        std::string item_id,
                                                        std::uint64_t duration_ns,
                                                        std::optional<std::string> error) {
  if (auto in_range = check_capture_duration(duration_ns); !in_range) {
    co_return std::unexpected(std::move(in_range.error()));
  }
  jobs::request::AssembleVideo request{item_id, duration_ns, std::move(error)};
  auto running = run_video_job(*engine, std::move(item_id), jobs::JobKind::kAssembleVideo,
                               std::move(request));
  co_return co_await std::move(running);
}

asio::awaitable<EntryResult<CaptureItem>> retry_screen_save(std::shared_ptr<EngineState> engine,
                                                            std::string item_id) {
  jobs::request::RecoverVideo request{item_id};
  auto running = run_video_job(*engine, std::move(item_id), jobs::JobKind::kRecoverVideo,
                               std::move(request));
  co_return co_await std::move(running);
}

asio::awaitable<EntryResult<void>> recover_captures(std::shared_ptr<EngineState> engine) {
  const RecoveryRecordings recordings = recovery_recordings(*engine);
  // Only the items recover_one may have work on are built: a library of thousands of settled
  // items costs a digest of each.
  auto listing = jobs::run_blocking(*engine, [&] {
    simdjson::dom::parser parser;
    return store::items_wanted(*engine->storage(), [&](std::string_view body) {
      return recovery_may_act(store::digest_capture_settling(parser, body), recordings);
    });
  });
  auto items = co_await std::move(listing);
  if (!items) co_return std::unexpected(std::move(items.error()));
  // Every item gets its turn: one that fails at every start must not keep the ones after it
  // unrecovered for good. The first failure is reported once all were visited.
  EntryResult<void> first_failure;
  for (const auto& item : *items) {
    if (item.parent_id || media_going(item)) continue;
    auto recovering = recover_one(engine, item);
    auto recovered = co_await std::move(recovering);
    if (!recovered && first_failure) first_failure = std::move(recovered);
  }
  co_return first_failure;
}

asio::awaitable<EntryResult<void>> discard_capture(std::shared_ptr<EngineState> engine,
                                                  std::string item_id) {
  if (auto checked = storage::checked_path_component(item_id); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  // An id the library never held is not found; a capture already discarded is discarded again
  // harmlessly.
  auto looking = jobs::run_blocking(*engine, [&] { return store::has_row(*engine->storage(), item_id); });
  auto known = co_await std::move(looking);
  if (!known) co_return std::unexpected(std::move(known.error()));
  if (!*known) co_return std::unexpected(EngineError::NotFound{item_id});
  auto removing = remove_capture_media(std::move(engine), std::move(item_id));
  co_return co_await std::move(removing);
}

asio::awaitable<EntryResult<void>> resolve_retention(std::shared_ptr<EngineState> shared,
                                                     std::string item_id, bool save,
                                                     bool remember) {
  auto& engine = *shared;
  auto deciding = jobs::run_blocking(engine, [&] {
    return store::resolve_retention(*engine.storage(), item_id, save, remember);
  });
  if (auto decided = co_await std::move(deciding); !decided) {
    co_return std::unexpected(std::move(decided.error()));
  }
  if (!save) {
    auto removing = remove_capture_media(shared, item_id);
    if (auto removed = co_await std::move(removing); !removed) co_return removed;
  }
  engine.events().publish(events::EventKind::kRecording, item_id);
  co_return EntryResult<void>{};
}

}  // namespace pellix::capture
