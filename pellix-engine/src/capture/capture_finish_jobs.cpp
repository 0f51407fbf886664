#include "capture/capture_finish_jobs.h"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "capture/capture_job_support.h"
#include "capture/capture_service.h"
#include "capture/screen_save.h"
#include "capture/screen_save_async.h"
#include "encoding/encoding_recovery_job.h"
#include "jobs/job_functions.h"
#include "jobs/run_blocking.h"
#include "recording/recording_capture.h"
#include "recording/recording_ops.h"
#include "recording/recordings.h"
#include "storage/capture_item_edits.h"
#include "storage/capture_store.h"
#include "storage/screen_media.h"

namespace pellix::capture {
namespace {

using engine::EngineError;
using engine::EngineState;
using records::CaptureItem;
template <class T>
using Result = std::expected<T, EngineError>;

// A codec wait that ended because the job was cancelled reads as the engine closing.
EngineError unless_cancelled(EngineError error, const runtime::CancellationToken& token) {
  if (token.is_cancelled()) return EngineError::Closed{};
  return error;
}

// The assembly of the item's video from its stored fragments (as a recovery or not). A codec
// wait that the job's cancellation ended reads as the engine closing.
asio::awaitable<Result<void>> assemble(std::shared_ptr<EngineState> engine, const CaptureItem& item,
                                       bool recovery, const media::MediaClaim& claim,
                                       const runtime::CancellationToken& token) {
  auto assembling = assemble_video(std::move(engine), item.id, recovery, claim, token);
  auto assembled = co_await std::move(assembling);
  if (!assembled) co_return std::unexpected(unless_cancelled(std::move(assembled.error()), token));
  co_return Result<void>{};
}

// Closes the capture's encoder stream at `end_ns`, stores its last fragments and assembles the
// video. The capture leaves the running table once its stream is closed.
asio::awaitable<Result<void>> finish_stream(std::shared_ptr<EngineState> engine,
                                            const CaptureItem& item, std::uint64_t end_ns,
                                            const media::MediaClaim& claim,
                                            const runtime::CancellationToken& token) {
  // The live stream runs under the item's id.
  auto committing = commit_video_stream(engine, item.id, end_ns, token);
  auto committed = co_await std::move(committing);
  engine->capture().drop_running_capture(item.id);
  if (!committed) co_return std::unexpected(unless_cancelled(std::move(committed.error()), token));
  auto assembling = assemble(std::move(engine), item, /*recovery=*/false, claim, token);
  co_return co_await std::move(assembling);
}

edits::Outcome outcome_of(const Result<void>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// A job that the engine's shutdown cut short leaves its capture as a kill would: waiting for the
// recovery at the next open with every fragment it stored, never failed for good.
bool cut_short_by_shutdown(EngineState& engine, const edits::Outcome& outcome) {
  return outcome && outcome->is<EngineError::Closed>() && engine.capture().is_closed();
}

// The end both jobs share once the item is settled: the save's tail, one more announcement,
// and the item as it is now.
asio::awaitable<jobs::JobResult> finish_and_reload(std::shared_ptr<EngineState> engine,
                                                   const std::string& id,
                                                   const jobs::JobHandle& handle) {
  auto finishing = finish_capture_save(engine, id, handle);
  auto finished = co_await std::move(finishing);
  if (!finished) co_return std::unexpected(std::move(finished.error()));
  engine->events().publish(events::EventKind::kRecording, id);
  auto reloading = load_item(*engine, id);
  auto reloaded = co_await std::move(reloading);
  if (!reloaded) co_return std::unexpected(std::move(reloaded.error()));
  co_return jobs::JobOutput(std::move(*reloaded));
}

// Where an interrupted screenshot's image is, when it landed: on the item, or only in its folder
// when the run stopped between the image's rename into place and the item's update (the rename
// is what completes a stored image).
Result<std::optional<std::string>> landed_image(storage::Storage& storage,
                                                const CaptureItem& item) {
  std::vector<std::filesystem::path> places;
  if (item.image_path) places.emplace_back(*item.image_path);
  auto dir = store::media_dir(storage, item.id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  places.push_back(*dir / store::kImageName);
  for (const auto& place : places) {
    auto there = storage.file_system().exists(place);
    if (!there) return std::unexpected(std::move(there.error()));
    if (*there) return store::path_text(place);
  }
  return std::nullopt;
}

// A screenshot has no video to recover: its image landed before the interruption, and is then
// the whole capture, or it never will.
asio::awaitable<jobs::JobResult> recover_screenshot(std::shared_ptr<EngineState> engine,
                                                    LockedItem locked,
                                                    const jobs::JobHandle& handle) {
  auto& state = *engine;
  const std::string id = locked.item.id;
  if (locked.item.media_retention == records::MediaRetentionState::discard_pending) {
    co_return std::unexpected(EngineError::InvalidState{std::string(store::kMediaDiscardedText)});
  }
  if (locked.item.state == records::ScreenState::capturing) {
    co_return std::unexpected(EngineError::InvalidState{std::string(store::kInputStillOpenText)});
  }
  if (locked.item.state == records::ScreenState::ready) {
    co_return jobs::JobOutput(std::move(locked.item));
  }
  auto looking =
      jobs::run_blocking(state, [&] { return landed_image(*state.storage(), locked.item); });
  auto image = co_await std::move(looking);
  if (!image) co_return std::unexpected(std::move(image.error()));
  auto settling = edit_item(state, id, edits::settle_screenshot_recovery(std::move(*image)));
  auto settled = co_await std::move(settling);
  if (!settled) co_return std::unexpected(std::move(settled.error()));
  locked.guard.unlock();
  auto ending = finish_and_reload(engine, id, handle);
  co_return co_await std::move(ending);
}

}  // namespace

asio::awaitable<jobs::JobResult> assemble_video_job(std::shared_ptr<EngineState> engine,
                                                    jobs::request::AssembleVideo request,
                                                    jobs::JobContext context) {
  auto& state = *engine;
  const std::string id = request.item_id;
  const jobs::JobHandle& handle = context.handle;
  {
    // A copy only for the call: the capture's job settles when its table entry goes.
    const auto running = state.capture().with_tables(
        [&](CaptureService::Tables& tables) -> std::optional<jobs::JobHandle> {
          auto found = tables.running_captures.find(id);
          if (found == tables.running_captures.end()) return std::nullopt;
          return found->second;
        });
    if (running) state.jobs()->set_job_state(*running, jobs::JobPhase::kSettling);
  }
  const auto claim = state.media()->claim(id);
  state.capture().with_tables([&](CaptureService::Tables& tables) {
    tables.active_captures.erase(id);
    tables.live_inputs.erase(id);
  });

  auto locking = lock_and_load(state, id, handle.token());
  auto locked = co_await std::move(locking);
  if (!locked) co_return std::unexpected(std::move(locked.error()));
  auto& guard = locked->guard;
  Result<CaptureItem> item = std::move(locked->item);
  if (item->state != records::ScreenState::capturing &&
      item->state != records::ScreenState::finalizing) {
    // Finished, failed or left for recovery already: its stream is closed and its fragments may
    // be pruned, so finishing it again could only spoil it. It comes back as it is, as a second
    // finish of a recording does.
    guard.unlock();
    state.capture().drop_running_capture(id);
    co_return jobs::JobOutput(std::move(*item));
  }
  // A state that cannot be stored still ends the capture's work in this run (its start job
  // settles when its running entry goes): the item stays as stored, for the next open to
  // recover, and nothing is left running that nobody will end.
  const auto give_up = [&](EngineError error) -> jobs::JobResult {
    guard.unlock();
    state.capture().drop_running_capture(id);
    return std::unexpected(std::move(error));
  };
  auto entering = edit_item(state, id, edits::enter_finalizing(request.end_ns, request.error));
  item = co_await std::move(entering);
  if (!item) co_return give_up(std::move(item.error()));
  edits::Outcome outcome;
  if (item->kind == records::CaptureKind::screen &&
      item->save_behavior != records::SaveBehavior::discard) {
    auto finishing = finish_stream(engine, *item, request.end_ns, claim, handle.token());
    outcome = outcome_of(co_await std::move(finishing));
  }
  const bool interrupted = cut_short_by_shutdown(state, outcome);
  auto settling = edit_item(
      state, id, interrupted ? edits::mark_interrupted() : edits::settle_outcome(outcome));
  auto settled = co_await std::move(settling);
  if (!settled) co_return give_up(std::move(settled.error()));
  guard.unlock();
  // A capture whose stream never closed (no video kept, no codec) leaves the running table
  // here; its start job settles with it.
  state.capture().drop_running_capture(id);
  // Its save decision waits for the recovery, as after a kill.
  if (interrupted) co_return jobs::JobOutput(std::move(*settled));
  auto ending = finish_and_reload(engine, id, handle);
  co_return co_await std::move(ending);
}

asio::awaitable<jobs::JobResult> recover_video_job(std::shared_ptr<EngineState> engine,
                                                   jobs::request::RecoverVideo request,
                                                   jobs::JobContext context) {
  auto& state = *engine;
  const std::string id = request.item_id;
  const jobs::JobHandle& handle = context.handle;
  auto locking = lock_and_load(state, id, handle.token());
  auto locked = co_await std::move(locking);
  if (!locked) co_return std::unexpected(std::move(locked.error()));
  auto& guard = locked->guard;
  auto* item = &locked->item;
  if (store::media_is_going(item->media_retention)) {
    co_return std::unexpected(EngineError::InvalidState{std::string(store::kMediaDiscardedText)});
  }
  if (item->kind == records::CaptureKind::snapshot) {
    auto recovering = recover_screenshot(engine, std::move(*locked), handle);
    co_return co_await std::move(recovering);
  }
  if (item->state == records::ScreenState::ready && jobs::path_exists(item->video_path)) {
    co_return jobs::JobOutput(std::move(*item));
  }
  if (item->audio_recording_id) {
    auto recording = engine::active_recording(state, *item->audio_recording_id);
    if (recording && (recording->state == records::RecordingState::NeedsRecovery ||
                      recording->state == records::RecordingState::Failed)) {
      auto saving = save_attached_recording(engine, *item->audio_recording_id, handle);
      auto saved = co_await std::move(saving);
      if (!saved) co_return std::unexpected(std::move(saved.error()));
    }
  }

  // Claims are counted: a save entry that claimed the media and moved the item to finalizing
  // before it spawned this job keeps its claim, and the item simply stays finalizing.
  auto starting = jobs::run_blocking(
      state, [&] { return store::begin_finalizing(*state.storage(), id, /*retry=*/true); });
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(std::move(started.error()));
  if (auto* unchanged = std::get_if<CaptureItem>(&*started)) {
    co_return jobs::JobOutput(std::move(*unchanged));
  }
  auto claim = std::make_optional(std::get<media::MediaClaim>(std::move(*started)));
  auto assembling = assemble(engine, *item, /*recovery=*/true, *claim, handle.token());
  const auto outcome = outcome_of(co_await std::move(assembling));
  const bool interrupted = cut_short_by_shutdown(state, outcome);
  auto settling = edit_item(
      state, id, interrupted ? edits::mark_interrupted() : edits::settle_recovery(outcome));
  auto settled = co_await std::move(settling);
  if (!settled) co_return std::unexpected(std::move(settled.error()));
  claim.reset();
  guard.unlock();
  if (interrupted) co_return jobs::JobOutput(std::move(*settled));
  auto ending = finish_and_reload(engine, id, handle);
  co_return co_await std::move(ending);
}

asio::awaitable<std::expected<records::RecordingSnapshot, EngineError>> save_attached_recording(
    std::shared_ptr<EngineState> engine, std::string recording_id, jobs::JobHandle parent) {
  auto saving = engine::save_recording(std::move(engine), std::move(recording_id), std::move(parent),
                                       &encoding::encoding_recovery_job);
  co_return co_await std::move(saving);
}

}  // namespace pellix::capture
