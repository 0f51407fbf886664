#include "platform/screen/screen_capture_coordinator.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>
#include <QPromise>
#include <QThreadPool>
#include <chrono>
#include <mutex>
#include <vector>

#include "bridge/pool_task.h"
#include "capture/capture_coordinator.h"
#include "platform/media/native_video_stream.h"
#include "platform/screen/screen_engine_calls.h"

// Every awaited task or future is first kept in a named variable, and so is its result, also when
// it is not used: GCC 12 can destroy the temporaries of a full expression holding a co_await twice.

namespace pellix::platform::screen {

using app::Cancelled;
using app::CaptureError;
using app::CaptureFailure;

namespace {

constexpr auto kPumpPeriod = std::chrono::milliseconds(100);
constexpr auto kShutdownPoll = std::chrono::milliseconds(10);
constexpr std::uint64_t kCheckpointSpacingNs = 250'000'000;

constexpr const char* kNoAudioCaptureText = "Audio cannot be recorded with this screen capture";

CaptureFailure cancelled() { return Cancelled{}; }

// A target of no pixels (an empty region, a window shrunk to nothing) is refused before the
// engine is asked, with the reason the user can act on.
std::optional<CaptureFailure> empty_target(const NativeScreenTarget& target) {
  if (target.width() > 0 && target.height() > 0) return std::nullopt;
  return CaptureError{target.target().kind == ScreenTargetKind::region ? kEmptyRegionText
                                                                       : kContentUnavailableText};
}

// Waits, in arrival order, for an event of an object they do not own.
class Waiters {
 public:
  QFuture<void> add() {
    auto waiter = std::make_shared<QPromise<void>>();
    waiter->start();
    waiters_.push_back(waiter);
    return waiter->future();
  }
  void resume_all() {
    auto taken = std::exchange(waiters_, {});
    for (auto& waiter : taken) waiter->finish();
  }

 private:
  std::vector<std::shared_ptr<QPromise<void>>> waiters_;
};

// What the backend's stream tells from its own thread: the latest reason the content cannot be
// captured any more.
struct StreamOutput {
  std::mutex lock;
  std::optional<std::string> failure;  // guarded by lock

  void fail(std::string reason) {
    std::lock_guard hold(lock);
    failure = std::move(reason);
  }
  std::optional<std::string> read() {
    std::lock_guard hold(lock);
    return failure;
  }
};

// A capture's time runs once its stream and its audio have started; it reads 0 until then and
// before its origin.
struct CaptureTime {
  std::uint64_t origin = 0;
  bool running = false;
  std::uint64_t elapsed(std::uint64_t now) const {
    return running && now > origin ? now - origin : 0;
  }
};

struct ActiveScreen {
  bridge::CaptureItem item;
  TargetPointer target;
  std::shared_ptr<StreamOutput> output = std::make_shared<StreamOutput>();
  std::shared_ptr<ScreenStream> stream;
  CaptureTime time;
  std::uint64_t last_checkpoint = 0;

  // Until the backend's stream has started (either way); a stop waits for it.
  bool start_pending = true;
  Waiters start_waiters;
  void finish_start() {
    start_pending = false;
    start_waiters.resume_all();
  }

  // The current-screen analysis of this capture: one request at a time.
  std::uint64_t analysis_sequence = 0;
  std::shared_ptr<ScreenRequestControl> analysis_control;
  bool analysis_running = false;
  bool analysis_closed = false;
  Waiters analysis_waiters;
  void finish_analysis() {
    analysis_running = false;
    analysis_waiters.resume_all();
  }
};

app::RecordingMode recording_mode(bridge::ScreenAudio audio) {
  switch (audio) {
    case bridge::ScreenAudio::system:
      return app::RecordingMode::system;
    case bridge::ScreenAudio::both:
      return app::RecordingMode::both;
    default:
      return app::RecordingMode::microphone;
  }
}

}  // namespace

struct ScreenCaptureCoordinator::Impl {
  Parts parts;
  std::shared_ptr<app::CaptureCoordinator> audio;
  std::shared_ptr<ScreenSnapshotCoordinator> screenshots;

  std::shared_ptr<ActiveScreen> active;
  std::shared_ptr<QCoro::Task<>> pump_task;
  bool pumping = false;
  using StopResult = app::CaptureResult<std::optional<bridge::CaptureItem>>;
  std::optional<QFuture<StopResult>> stop_in_progress;
  std::uint64_t revision = 0;
  bool starting = false;
  std::shared_ptr<ScreenRequestControl> start_control;
  bool closing = false;
  std::optional<std::string> last_error;
  std::optional<std::string> last_analysis_error;
  std::optional<std::string> dropped_item_id;
  // The frame counts of the last stream, kept once it stopped.
  std::uint64_t delivered = 0;
  std::uint64_t skipped = 0;

  std::uint64_t now() const { return parts.video->now_ns(); }
};

std::shared_ptr<ScreenCaptureCoordinator> ScreenCaptureCoordinator::create(Parts parts) {
  return std::shared_ptr<ScreenCaptureCoordinator>(new ScreenCaptureCoordinator(std::move(parts)));
}

ScreenCaptureCoordinator::ScreenCaptureCoordinator(Parts parts) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.parts = std::move(parts);
  if (s.parts.audio) s.audio = app::CaptureCoordinator::create(s.parts.client, s.parts.audio);
  s.screenshots = ScreenSnapshotCoordinator::create(s.parts.client, s.parts.frames, s.parts.backend,
                                                    s.parts.submit_frame);
}

ScreenCaptureCoordinator::~ScreenCaptureCoordinator() {
  // A capture still running (no shutdown) ends its stream; the engine recovers the item.
  if (impl_->active && impl_->active->stream) impl_->active->stream->stop();
}

ScreenCaptureTelemetry ScreenCaptureCoordinator::telemetry() const {
  const Impl& s = *impl_;
  ScreenCaptureTelemetry telemetry;
  if (s.active) {
    telemetry.item_id = s.active->item.id;
    telemetry.elapsed = static_cast<double>(s.active->time.elapsed(s.now())) / 1e9;
  }
  telemetry.error = s.last_error;
  telemetry.analysis_error = s.last_analysis_error;
  telemetry.dropped_item_id = s.dropped_item_id;
  return telemetry;
}

std::uint64_t ScreenCaptureCoordinator::frames_delivered() const {
  const Impl& s = *impl_;
  return s.active && s.active->stream ? s.active->stream->frames_delivered() : s.delivered;
}

std::uint64_t ScreenCaptureCoordinator::frames_skipped() const {
  const Impl& s = *impl_;
  return s.active && s.active->stream ? s.active->stream->frames_skipped() : s.skipped;
}

QCoro::Task<Async<ScreenSnapshotResult>> ScreenCaptureCoordinator::take_screenshot(
    TargetPointer target, bridge::ScreenSettings settings,
    std::shared_ptr<ScreenRequestControl> control) {
  auto self = shared_from_this();
  if (impl_->closing || !target) co_return std::unexpected(cancelled());
  if (auto empty = empty_target(*target)) co_return std::unexpected(std::move(*empty));
  bridge::ScreenStart start{.target = target->target(),
                            .snapshot = true,
                            .audio = bridge::ScreenAudio::none,
                            .width = target->width(),
                            .height = target->height(),
                            .settings = bridge::to_json(settings, bridge::SettingsKeys::engine)};
  auto capturing =
      impl_->screenshots->capture(std::move(start), std::move(control), std::move(target));
  auto captured = co_await capturing;
  co_return captured;
}

QCoro::Task<> ScreenCaptureCoordinator::cancel_screenshot() {
  auto self = shared_from_this();
  auto cancelling = impl_->screenshots->cancel();
  co_await cancelling;
}

void ScreenCaptureCoordinator::reopen() {
  impl_->closing = false;
  impl_->screenshots->reopen();
}

QCoro::Task<Async<bridge::CaptureItem>> ScreenCaptureCoordinator::start(
    ScreenVideoRequest request) {
  auto self = shared_from_this();
  Impl& s = *impl_;
  if (s.closing || s.starting || s.stop_in_progress || s.active) {
    co_return std::unexpected(CaptureFailure(CaptureError{kScreenCaptureActiveText}));
  }
  const std::shared_ptr<ScreenRequestControl> control = request.control;
  if (!control || control->invalidated() || !request.target) co_return std::unexpected(cancelled());
  if (auto empty = empty_target(*request.target)) co_return std::unexpected(std::move(*empty));
  const TargetPointer target = request.target;
  s.start_control = control;
  s.starting = true;
  const std::uint64_t revision = ++s.revision;
  s.last_error.reset();
  s.last_analysis_error.reset();
  s.dropped_item_id.reset();

  bridge::ScreenStart start{
      .target = target->target(),
      .snapshot = false,
      .audio = request.audio,
      .width = target->width(),
      .height = target->height(),
      .settings = bridge::to_json(request.settings, bridge::SettingsKeys::engine)};
  auto creating = start_screen(s.parts.client, std::move(start));
  auto created = co_await creating;
  if (!created) {
    s.starting = false;
    s.start_control.reset();
    co_return std::unexpected(CaptureFailure(created.error()));
  }
  const bridge::CaptureItem item = *created;
  const auto overtaken = [&] { return control->invalidated() || s.revision != revision; };

  // Undoes the start step by step after failure `failure`.
  auto roll_back = [self, &s,
                    item](CaptureFailure failure) -> QCoro::Task<Async<bridge::CaptureItem>> {
    // A start that did not complete captured nothing, whatever stopped it (a cancel, a declined
    // or failed sharing, the audio): no item stays for it, and the failure is said in the window.
    auto discarding = discard_capture(s.parts.client, item.id);
    auto discarded = co_await discarding;
    (void)discarded;
    if (s.active && s.active->item.id == item.id) {
      auto stopping = self->stop(app::description(failure));
      auto stopped = co_await stopping;
      (void)stopped;
    } else {
      if (s.audio) {
        auto stopping = s.audio->stop();
        auto stopped = co_await stopping;
        (void)stopped;
      }
      s.parts.video->stop_clock(item.id);
      auto finishing = finish_screen(s.parts.client, item.id, 0, app::description(failure));
      auto finished = co_await finishing;
      (void)finished;
    }
    s.parts.frames->retire(item.id);
    s.starting = false;
    s.start_control.reset();
    co_return std::unexpected(std::move(failure));
  };

  if (overtaken()) {
    auto rolling = roll_back(cancelled());
    auto rolled = co_await rolling;
    co_return rolled;
  }

  auto record = std::make_shared<ActiveScreen>();
  record->item = item;
  record->target = target;
  s.active = record;

  // The stream opens before time zero is taken: its first picture is then waiting in the codec
  // when the first slot is served, however long the display system takes to start (a portal's
  // dialog, a busy server), and the video has no empty slots at its start.
  // Frames go to the codec on the stream's thread, never through this one, and uncopied.
  StreamCallbacks callbacks{
      [video = s.parts.video, id = item.id](ScreenImage frame) {
        video->submit(platform::media::ScreenPicture{.pixels = std::move(frame.pixels),
                                                     .size = frame.size,
                                                     .width = frame.width,
                                                     .height = frame.height,
                                                     .stride = frame.stride},
                      id);
      },
      [output = record->output](std::string reason) { output->fail(std::move(reason)); }};
  const StreamConfiguration configuration = target->stream_configuration(
      item.save_behavior != bridge::SaveBehavior::discard, request.shows_cursor);
  auto opening = bridge::run_on(
      *QThreadPool::globalInstance(),
      [backend = s.parts.backend, target, configuration,
       callbacks = std::move(callbacks)]() mutable -> ScreenResult<std::shared_ptr<ScreenStream>> {
        // Futures copy their results: the stream travels shared.
        auto stream = backend->start_stream(*target, configuration, std::move(callbacks));
        if (!stream) return std::unexpected(stream.error());
        return std::shared_ptr<ScreenStream>(std::move(*stream));
      });
  auto opened = co_await opening;
  if (opened) record->stream = std::move(*opened);
  record->finish_start();
  if (!opened) {
    auto rolling = roll_back(backend_failure(opened.error()));
    auto rolled = co_await rolling;
    co_return rolled;
  }
  if (overtaken()) {
    auto rolling = roll_back(cancelled());
    auto rolled = co_await rolling;
    co_return rolled;
  }
  // A window the desktop's chooser picked shows its size only once it streams: before time zero
  // the video takes the pictures' size, rather than the display's with the window framed in
  // black. Opening the encoder again takes a while: off this thread.
  if (target->content().kind == ScreenContent::Kind::window) {
    if (const std::optional<PixelSize> size = record->stream->picture_size()) {
      auto fitting = bridge::run_on(*QThreadPool::globalInstance(),
                                    [video = s.parts.video, id = item.id, size = *size] {
                                      return video->fit_stream(id, size.width, size.height);
                                    });
      const bool fitted = co_await fitting;
      (void)fitted;
    }
  }

  std::uint64_t origin = 0;
  if (request.audio != bridge::ScreenAudio::none) {
    if (!s.audio) {
      auto rolling = roll_back(CaptureError{kNoAudioCaptureText});
      auto rolled = co_await rolling;
      co_return rolled;
    }
    auto recording =
        s.audio->start(app::CaptureSelection{recording_mode(request.audio), request.microphone_uid,
                                             app::MicrophoneDisconnectPolicy::choose_again},
                       true, item.id);
    auto recorded = co_await recording;
    if (!recorded.result) {
      auto rolling = roll_back(recorded.result.error());
      auto rolled = co_await rolling;
      co_return rolled;
    }
    // Video and audio count from the same instant.
    origin = s.audio->origin();
  } else {
    origin = s.now();
  }
  if (overtaken()) {
    auto rolling = roll_back(cancelled());
    auto rolled = co_await rolling;
    co_return rolled;
  }

  record->time = {origin, true};
  s.parts.video->start_clock(item.id, origin);

  s.last_error.reset();
  s.pumping = true;
  // The pump holds the coordinator only while its loop runs.
  s.pump_task = std::make_shared<QCoro::Task<>>(
      [](std::weak_ptr<ScreenCaptureCoordinator> weak) -> QCoro::Task<> {
        while (true) {
          auto coordinator = weak.lock();
          if (!coordinator || !coordinator->impl_->pumping) co_return;
          auto checking = coordinator->checkpoint();
          auto keep = co_await checking;
          if (!keep) co_return;
          coordinator.reset();
          auto sleeping = QCoro::sleepFor(kPumpPeriod);
          co_await sleeping;
        }
      }(weak_from_this()));
  s.starting = false;
  s.start_control.reset();
  co_return item;
}

QCoro::Task<bool> ScreenCaptureCoordinator::checkpoint() {
  auto self = shared_from_this();
  Impl& s = *impl_;
  const std::shared_ptr<ActiveScreen> record = s.active;
  if (!record) co_return false;
  if (auto failure = record->output->read()) {
    s.last_error = failure;
    // This stop runs inside the pump: it must not wait for the pump's end.
    s.pumping = false;
    s.pump_task.reset();
    auto stopping = stop(*failure);
    auto stopped = co_await stopping;
    (void)stopped;
    co_return false;
  }
  const std::uint64_t elapsed = record->time.elapsed(s.now());
  if (elapsed < record->last_checkpoint ||
      elapsed - record->last_checkpoint < kCheckpointSpacingNs) {
    co_return true;
  }
  auto sending = checkpoint_screen(s.parts.client, record->item.id, elapsed);
  auto sent = co_await sending;
  if (sent) {
    record->last_checkpoint = elapsed;
    co_return s.active == record;
  }
  s.last_error = sent.error().message();
  if (s.active && s.active->item.id == record->item.id) {
    s.pumping = false;
    s.pump_task.reset();
    auto stopping = stop(sent.error().message());
    auto stopped = co_await stopping;
    (void)stopped;
  }
  co_return false;
}

QCoro::Task<Async<std::optional<bridge::CaptureItem>>> ScreenCaptureCoordinator::stop(
    std::optional<std::string> reason) {
  auto self = shared_from_this();
  Impl& s = *impl_;
  if (s.stop_in_progress) {
    QFuture<Impl::StopResult> running = *s.stop_in_progress;
    Impl::StopResult shared = co_await running;
    co_return shared;
  }
  auto promise = std::make_shared<QPromise<Impl::StopResult>>();
  promise->start();
  s.stop_in_progress = promise->future();
  auto performing = perform_stop(std::move(reason));
  auto performed = co_await performing;
  Impl::StopResult result = performed.result;
  s.stop_in_progress.reset();
  promise->addResult(result);
  promise->finish();
  co_return result;
}

QCoro::Task<Async<std::optional<bridge::CaptureItem>>> ScreenCaptureCoordinator::perform_stop(
    std::optional<std::string> reason) {
  Impl& s = *impl_;
  if (s.start_control) s.start_control->invalidate();
  ++s.revision;
  if (!s.active) {
    if (s.starting && s.audio) {
      auto stopping = s.audio->stop();
      auto stopped = co_await stopping;
      (void)stopped;
    }
    co_return std::optional<bridge::CaptureItem>();
  }
  const std::shared_ptr<ActiveScreen> record = std::exchange(s.active, nullptr);
  const std::string id = record->item.id;
  if (record->analysis_control) record->analysis_control->invalidate();
  auto closing_input = close_current_screen_input(s.parts.client, id);
  co_await closing_input;
  // The analysis closes: a request waiting for its picture notices at its next check.
  record->analysis_closed = true;

  // A stop the pump made itself (its stream failed) waits for nothing of the pump, which waits
  // for this stop: also where the stream failed while it started, before the pump's task was
  // stored, and the pump made that stop on its first pass.
  if (std::shared_ptr<QCoro::Task<>> pump = std::exchange(s.pump_task, nullptr);
      pump && s.pumping) {
    s.pumping = false;
    co_await *pump;
  }
  if (record->start_pending) {
    auto started = record->start_waiters.add();
    co_await started;
  }
  // The stream's last picture reaches the codec before its clock stops, and the capture lasts
  // until the clock has stopped: the video then ends on that picture, in the capture's last
  // slot. The clock may wait for a slot: off this thread.
  std::shared_ptr<ScreenStream> stream = std::exchange(record->stream, nullptr);
  auto stopping =
      bridge::run_on(*QThreadPool::globalInstance(),
                     [stream, video = s.parts.video, id, timing = record->time]() -> std::uint64_t {
                       if (stream) stream->stop();
                       video->stop_clock(id);
                       return timing.elapsed(video->now_ns());
                     });
  const std::uint64_t duration = co_await stopping;
  s.delivered = stream ? stream->frames_delivered() : 0;
  s.skipped = stream ? stream->frames_skipped() : 0;
  const bool pictured = s.delivered > 0;
  if (s.audio) {
    auto stopping = s.audio->stop();
    auto stopped = co_await stopping;
    if (!stopped.result) s.last_error = app::description(stopped.result.error());
  }
  std::optional<std::string> error = reason;
  if (!error) error = record->output->read();
  if (!error) error = s.last_error;
  if (record->analysis_running) {
    auto analysed = record->analysis_waiters.add();
    co_await analysed;
  }
  s.parts.frames->retire(id);
  auto finishing = finish_screen(s.parts.client, id, duration, error);
  auto finished = co_await finishing;
  if (!finished) co_return std::unexpected(CaptureFailure(finished.error()));
  // A video the display system never gave a picture for (a desktop whose cast sends no frames)
  // has nothing to keep, review or ask about: it leaves no item, and its failure is said in the
  // window instead. Audio recorded with it, or an analysed screen, is something and stays.
  if (!pictured && !finished->video_path && !finished->audio_recording_id &&
      record->analysis_sequence == 0 && finished->state == bridge::ScreenState::failed) {
    auto discarding = discard_capture(s.parts.client, id);
    auto discarded = co_await discarding;
    (void)discarded;
    s.dropped_item_id = id;
    s.last_error = platform::media::kNoScreenFramesText;
    co_return std::unexpected(CaptureFailure(CaptureError{s.last_error.value()}));
  }
  co_return std::optional<bridge::CaptureItem>(std::move(*finished));
}

QCoro::Task<Async<bridge::AnalysisPlanSnapshot>> ScreenCaptureCoordinator::analyze_current_screen(
    bridge::ScreenSettings settings, bridge::TranslationContext translation_context) {
  auto self = shared_from_this();
  Impl& s = *impl_;
  const std::shared_ptr<ActiveScreen> record = s.active;
  if (!record || s.closing || s.stop_in_progress || record->start_pending ||
      !record->time.running || record->analysis_control || record->analysis_closed ||
      record->analysis_running) {
    co_return std::unexpected(cancelled());
  }
  const std::uint64_t sequence = ++record->analysis_sequence;
  const auto control = std::make_shared<ScreenRequestControl>();
  record->analysis_control = control;
  record->analysis_running = true;
  const auto stale = [&] { return control->invalidated() || record->analysis_closed; };
  const auto done = [&](Async<bridge::AnalysisPlanSnapshot> outcome) {
    record->analysis_control.reset();
    record->finish_analysis();
    if (!outcome.result && !app::is_cancelled(outcome.result.error())) {
      s.last_analysis_error = app::description(outcome.result.error());
    } else if (outcome.result) {
      s.last_analysis_error.reset();
    }
    return outcome;
  };

  const TargetPointer target = record->target;
  auto shooting =
      bridge::run_on(*QThreadPool::globalInstance(), [backend = s.parts.backend, target] {
        return backend->screenshot(*target, target->stream_configuration(false));
      });
  auto shot = co_await shooting;
  if (stale()) co_return done(std::unexpected(cancelled()));
  if (!shot) co_return done(std::unexpected(CaptureFailure(CaptureError{shot.error()})));
  const std::uint64_t time_ns = record->time.elapsed(s.now());
  auto copy = deep_copy(*shot);
  if (!copy) co_return done(std::unexpected(CaptureFailure(CaptureError{copy.error()})));
  // Not retired here: the item's two latest pictures stay for the engine until the capture
  // stops.
  const std::string handle = s.parts.frames->store(std::move(*copy), record->item.id);
  auto planning = screen::analyze_current_screen(
      s.parts.client, screen_frame(record->item, sequence, time_ns, handle), std::move(settings),
      std::move(translation_context));
  auto planned = co_await planning;
  if (!planned) co_return done(std::unexpected(CaptureFailure(planned.error())));
  co_return done(std::move(*planned));
}

QCoro::Task<> ScreenCaptureCoordinator::shutdown() {
  auto self = shared_from_this();
  Impl& s = *impl_;
  s.closing = true;
  ++s.revision;
  // Tasks run at once up to their first wait: the screenshot side closes meanwhile.
  auto closing_screenshots = s.screenshots->close();
  auto stopping = stop();
  auto stopped = co_await stopping;
  (void)stopped;
  if (s.audio) {
    auto stopping_audio = s.audio->stop();
    auto stopped_audio = co_await stopping_audio;
    (void)stopped_audio;
    while (s.audio->mutating()) {
      auto sleeping = QCoro::sleepFor(kShutdownPoll);
      co_await sleeping;
    }
  }
  co_await closing_screenshots;
  while (s.starting) {
    auto sleeping = QCoro::sleepFor(kShutdownPoll);
    co_await sleeping;
  }
}

}  // namespace pellix::platform::screen
