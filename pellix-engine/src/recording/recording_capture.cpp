#include "recording/recording_capture.h"

#include <utility>

#include "storage/capture_item_edits.h"
#include "storage/capture_store.h"
#include "recording/recordings.h"
#include "jobs/run_blocking.h"

namespace pellix::capture {

std::expected<void, engine::EngineError> store_linked_recording(
    storage::Storage& storage, const records::RecordingSnapshot& recording,
    const engine::CaptureLink& link) {
  auto item = new_capture_item(recording.id, records::CaptureKind::audio, recording.title,
                               link.save_behavior);
  item.parent_id = link.parent_id;
  return store::insert_audio_capture(storage, recording, item);
}

asio::awaitable<std::expected<void, engine::EngineError>> settle_recording_capture(
    std::shared_ptr<engine::EngineState> engine, std::string recording_id,
    std::optional<jobs::JobHandle> parent) {
  auto recording = engine::active_recording(*engine, recording_id);
  if (!recording) co_return std::expected<void, engine::EngineError>{};
  auto storage = engine->storage();
  auto sync = [storage, recording = std::move(*recording)]() {
    return storage::with_room(storage->space_reserve(), [&] {
      return store::update_item(
          *storage, recording.id,
          edits::sync_from_recording(recording.state, recording.duration_frames, recording.error));
    });
  };
  auto item = co_await jobs::run_blocking(*engine, std::move(sync));
  if (!item) {
    // A stand-alone recording has no item; its save still changed what job activity shows.
    if (item.error().is<engine::EngineError::NotFound>()) engine->jobs()->publish_activity();
    co_return std::expected<void, engine::EngineError>{};
  }
  // A recording of its own gets its save decision as soon as it is saved, like one belonging to
  // a screen capture: left temporary, it would be asked about only after the next start's
  // recovery, and a quit would find nothing to ask about.
  auto finished = finish_capture_save(engine, std::move(recording_id), std::move(parent));
  co_return co_await std::move(finished);
}

asio::awaitable<std::expected<void, engine::EngineError>> finish_capture_save(
    std::shared_ptr<engine::EngineState> engine, std::string item_id,
    std::optional<jobs::JobHandle> parent) {
  auto storage = engine->storage();
  auto load = [storage, item_id] { return store::item(*storage, item_id); };
  auto item = co_await jobs::run_blocking(*engine, std::move(load));
  if (!item) co_return std::unexpected(std::move(item.error()));

  if (item->state == records::ScreenState::ready && item->video_path) {
    jobs::request::PruneVideoWork prune{item_id, true};
    // Awaited as named values: g++ 12 mishandles co_await inside a conditional expression.
    std::optional<asio::awaitable<jobs::JobResult>> run;
    if (parent) {
      run.emplace(engine->jobs()->run_child(*parent, std::move(prune)));
    } else {
      run.emplace(engine->jobs()->run(std::move(prune)));
    }
    jobs::JobResult pruned = co_await std::move(*run);
    if (!pruned) {
      engine::EngineError failure = pruned.error();
      auto note = [storage, item_id, failure] {
        return store::update_item(*storage, item_id, edits::note_cleanup_failure(failure));
      };
      // Leftover fragments cost only disk space; the decision below must still be made.
      (void)co_await jobs::run_blocking(*engine, std::move(note));
    }
  }

  auto settle = [storage, item_id] {
    return storage::with_room(storage->space_reserve(), [&] {
      return store::update_item(*storage, item_id, edits::settle_retention());
    });
  };
  auto settled = co_await jobs::run_blocking(*engine, std::move(settle));
  if (!settled) co_return std::unexpected(std::move(settled.error()));
  engine->events().publish(events::EventKind::kRecording, item_id);
  co_return std::expected<void, engine::EngineError>{};
}

}  // namespace pellix::capture
