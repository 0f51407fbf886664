/*
 * Runs the jobs that start a screen capture, checkpoint it while it streams, and store a
 * screenshot's image. A start stores the item's row, opens an encoder stream when the capture is
 * to be kept, and then registers the capture in the service's tables. Each checkpoint drains the
 * encoder's finished fragments into storage before it advances the item's duration.
 * `active_captures` ties them together: a start adds the id, a checkpoint requires it, and a start
 * that fails afterwards takes it out again. Storage and codec calls go through `run_blocking`, so
 * the coroutines only await them.
 */
#include "capture/screen_capture_jobs.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/cancel_as_stop.h"
#include "capture/capture_job_support.h"
#include "capture/capture_service.h"
#include "core/capture/screen_rules.h"
#include "core/inference/inference_selection.h"
#include "jobs/run_blocking.h"
#include "service/engine_state.h"
#include "storage/capture_failure_text.h"
#include "storage/capture_item_edits.h"
#include "storage/screen_media.h"

namespace pellix::capture {
namespace {

using engine::EngineError;
using engine::EngineState;
using records::CaptureItem;
using Tables = CaptureService::Tables;

EngineError encoder_unavailable() {
  return EngineError::Analysis{
      core::AnalysisError::unavailable(std::string(edits::kVideoEncoderUnavailableText))};
}

// Every failure return after the id was inserted has to come through here; an id left behind would
// make each later stream start fail as already active.
void leave_active(CaptureService& capture, const std::string& id) {
  capture.with_tables([&](Tables& tables) { tables.active_captures.erase(id); });
}

// Marks the item of a stream that could not open its encoder; the mark's own failure wins.
asio::awaitable<EngineError> fail_start(std::shared_ptr<EngineState> engine, std::string id,
                                        store::ItemEdit edit, EngineError error) {
  // The closure owns the engine pointer, the id and the edit, so the blocking step does not depend
  // on this coroutine's locals.
  auto marking = jobs::run_blocking(*engine, [engine, id, edit = std::move(edit)] {
    return store::update_item(*engine->storage(), id, edit);
  });
  auto marked = co_await std::move(marking);
  if (!marked) co_return marked.error();
  co_return error;
}

}  // namespace

// The limit itself is accepted; only a longer duration is refused.
std::expected<void, EngineError> check_capture_duration(std::uint64_t duration_ns) {
  if (duration_ns > kMaxCaptureDurationNs) {
    return std::unexpected(EngineError::InvalidInput{std::string(kDurationOutOfRangeText)});
  }
  return {};
}

// Order matters here: checks first, then the row, the active mark, the encoder stream and last the
// registration. A failure before the insert leaves no row, while one in opening the encoder is
// recorded on the row. A snapshot stops after the row; it neither checks nor joins the active
// captures, so it can be taken while a stream runs.
asio::awaitable<jobs::JobResult> start_screen_capture(std::shared_ptr<EngineState> engine,
                                                      jobs::request::ScreenCapture request,
                                                      jobs::JobContext context) {
  auto& capture = engine->capture();
  const std::string id = request.item_id;
  // `request.start` must not be null; its contents are moved out here.
  records::ScreenStart start = std::move(*request.start);
  // The selections are kept as the runtimes bind them, so later work never re-binds them.
  start.settings.translation_inference =
      inference::for_operation(start.settings.translation_inference, records::AIKind::translation);
  start.settings.summary_inference =
      inference::for_operation(start.settings.summary_inference, records::AIKind::summary);

  // Held from the check for an active capture until the stream is open, so two starts cannot both
  // find the table empty. The closed check comes after the wait because the service may close
  // while this start is queued.
  auto locking = capture.start_lock.lock();
  auto start_guard = co_await std::move(locking);
  if (capture.is_closed()) co_return std::unexpected(EngineError::Closed{});
  if (!valid(start.target.rect)) {
    co_return std::unexpected(
        EngineError::InvalidInput{std::string(store::kInvalidDimensionsText)});
  }
  if (auto checked = store::check_screen_start(start); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  const bool stream = !start.snapshot;
  if (stream &&
      capture.with_tables([](const Tables& tables) { return !tables.active_captures.empty(); })) {
    co_return std::unexpected(EngineError::InvalidState{std::string(kCaptureAlreadyActiveText)});
  }

  const auto kind = stream ? records::CaptureKind::screen : records::CaptureKind::snapshot;
  // The closure copies `start`, whose width and height are needed again below for the encoder
  // configuration.
  auto inserting = jobs::run_blocking(
      *engine, [engine, id, kind, start]() -> std::expected<CaptureItem, EngineError> {
        auto& storage = *engine->storage();
        // Given back when a disk filled up under an earlier capture: made again once there is
        // room, so that this one's end has room too.
        storage.space_reserve().keep();
        // Read once at the start and put into the item; checkpoints go by the item's value, not by
        // the current setting.
        auto behavior = store::save_behavior(storage);
        if (!behavior) return std::unexpected(std::move(behavior.error()));
        auto item = new_capture_item(id, kind, start.target.title, *behavior);
        item.target = start.target;
        item.settings = start.settings;
        // The row is stored before the encoder is opened, so that a failed opening has an item to
        // be marked on.
        if (auto inserted = store::insert_item(storage, item); !inserted) {
          return std::unexpected(std::move(inserted.error()));
        }
        return item;
      });
  auto inserted = co_await std::move(inserting);
  if (!inserted) co_return std::unexpected(std::move(inserted.error()));
  CaptureItem item = std::move(*inserted);

  std::shared_ptr<media::ForeignVideoCodec> codec;  // set once a stream is open at it
  if (stream) {
    // A capture that will be discarded counts as active too, although no encoder stream is opened
    // for it.
    capture.with_tables([&](Tables& tables) { tables.active_captures.insert(id); });
    if (item.save_behavior != records::SaveBehavior::discard) {
      auto installed = capture.video_codec();
      if (!installed) {
        leave_active(capture, id);
        auto failing =
            fail_start(engine, id, edits::fail_encoder_unavailable(), encoder_unavailable());
        co_return std::unexpected(co_await std::move(failing));
      }
      const auto watchdog = capture.codec_watchdog();
      // Turns the job's cancellation into a stop token the blocking call can watch. It has to live
      // until that call has returned, hence the reset only after the await.
      std::optional<CancelAsStop> stop(std::in_place, engine->executor(), context.handle.token());
      auto opening = jobs::run_blocking(
          *engine, [installed, config = media::VideoConfiguration{id, start.width, start.height},
                    watchdog, token = stop->token()]() mutable {
            return start_video_stream(*installed, std::move(config), watchdog.call, token);
          });
      auto opened = co_await std::move(opening);
      stop.reset();
      if (!opened) {
        // Whatever the codec set up for the stream goes; its answer changes nothing here.
        auto cancelling = jobs::run_blocking(*engine, [installed, id, watchdog] {
          return cancel_video_request(*installed, id, watchdog.call);
        });
        (void)co_await std::move(cancelling);
        leave_active(capture, id);
        // The error is used twice: its text is stored on the item, and the error itself becomes
        // the job's result unless storing fails.
        auto failing = fail_start(
            engine, id, edits::fail_encoding(edits::failure_text(opened.error())), opened.error());
        co_return std::unexpected(co_await std::move(failing));
      }
      // From here a set `codec` means there is an open stream that the undo below must cancel; it
      // stays null for a discarded capture.
      codec = std::move(installed);
    }
  }
  engine->events().publish(events::EventKind::kRecording, id);
  // Another start may proceed now; if it is a stream, it is refused by the active mark rather than
  // held up by the lock.
  start_guard.unlock();
  if (!stream) co_return jobs::JobOutput(std::move(item));

  // A shutdown that closed the service meanwhile has not seen this stream: it is undone here.
  const bool registered = capture.with_tables([&](Tables& tables) {
    // Both conditions are needed: the service may have closed, or the shutdown may already have
    // stopped this very id. They are tested in the same table access that registers the capture,
    // so nothing can change the tables between the test and the insert.
    if (capture.is_closed() || tables.shutdown_stopped.contains(id)) return false;
    tables.running_captures.insert_or_assign(id, context.handle);
    // From here the stream feeds live frames: the current-screen analysis may read them, and
    // queued audio work yields to the capture, until the stream's finish takes the entry out.
    tables.live_inputs.insert(id);
    return true;
  });
  // The stream is cancelled before the id leaves the active table. A failed cancel is reported in
  // place of Closed, but only after the id has been taken out.
  if (!registered) {
    std::optional<EngineError> cancel_failure;
    if (codec) {
      const auto watchdog = capture.codec_watchdog();
      auto cancelling = jobs::run_blocking(*engine, [codec, id, watchdog] {
        return cancel_video_request(*codec, id, watchdog.call);
      });
      auto cancelled = co_await std::move(cancelling);
      if (!cancelled) cancel_failure = std::move(cancelled.error());
    }
    leave_active(capture, id);
    if (cancel_failure) co_return std::unexpected(std::move(*cancel_failure));
    co_return std::unexpected(EngineError::Closed{});
  }
  co_return jobs::JobOutput(std::move(item));
}

// The duration is written last. If taking or storing the fragments fails, the item keeps the
// duration of the previous checkpoint and does not claim time whose fragments were not stored.
asio::awaitable<jobs::JobResult> checkpoint_screen_capture(std::shared_ptr<EngineState> engine,
                                                           jobs::request::ScreenCheckpoint request,
                                                           jobs::JobContext context) {
  auto& capture = engine->capture();
  const std::string id = request.item_id;
  if (auto in_range = check_capture_duration(request.duration_ns); !in_range) {
    co_return std::unexpected(std::move(in_range.error()));
  }
  if (!capture.with_tables(
          [&](const Tables& tables) { return tables.active_captures.contains(id); })) {
    co_return std::unexpected(EngineError::InvalidState{std::string(kNoLongerActiveText)});
  }
  // `held` lives until the coroutine returns, so the read of the item, the storing of fragments
  // and the duration update form one step for other work that takes this item's lock.
  auto item_lock = capture.item_lock(id);
  auto locking = item_lock->lock();
  auto held = co_await std::move(locking);

  auto loading =
      jobs::run_blocking(*engine, [engine, id] { return store::item(*engine->storage(), id); });
  auto item = co_await std::move(loading);
  if (!item) co_return std::unexpected(std::move(item.error()));
  // Capture time only runs forward; an earlier one would cut what the last checkpoint counted.
  if (request.duration_ns < item->duration_ns) {
    co_return std::unexpected(EngineError::InvalidInput{std::string(kDurationWentBackText)});
  }

  // A discarded capture has no encoder stream to drain, so its checkpoint only moves the duration
  // forward.
  if (item->save_behavior != records::SaveBehavior::discard) {
    auto codec = capture.video_codec();
    if (!codec) co_return std::unexpected(encoder_unavailable());
    const auto watchdog = capture.codec_watchdog();
    std::optional<CancelAsStop> stop(std::in_place, engine->executor(), context.handle.token());
    auto taking = jobs::run_blocking(*engine, [codec, id, watchdog, token = stop->token()] {
      return take_video_fragments(*codec, id, watchdog.call, token);
    });
    auto fragments = co_await std::move(taking);
    stop.reset();
    // Fragments are handed over by the codec and then stored under the same item lock, so two
    // checkpoints of one item cannot interleave their batches.
    if (!fragments) co_return std::unexpected(std::move(fragments.error()));
    auto storing = store_fragments(*engine, id, std::move(*fragments));
    auto stored = co_await std::move(storing);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
  }

  auto recording = jobs::run_blocking(*engine, [engine, id, duration = request.duration_ns] {
    return store::update_item(*engine->storage(), id, edits::set_duration(duration));
  });
  auto recorded = co_await std::move(recording);
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  co_return jobs::JobOutput{};
}

// Takes neither the item lock nor a job context here, so a cancelled job does not interrupt the
// write from this function.
asio::awaitable<jobs::JobResult> save_screen_image(std::shared_ptr<EngineState> engine,
                                                   jobs::request::SaveImage request) {
  auto saving = jobs::run_blocking(
      *engine, [engine, id = std::move(request.item_id), image = std::move(request.image)] {
        // The view borrows the bytes without copying. It stays valid because the closure owns the
        // moved image and `save_image` finishes before the closure returns.
        const std::string_view png(reinterpret_cast<const char*>(image.data()), image.size());
        return save_image(*engine->storage(), id, png);
      });
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return jobs::JobOutput{};
}


}  // namespace pellix::capture
