#include "capture/capture_coordinator.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include <QDateTime>
#include <QLocale>
#include <QPromise>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>

#include "app/localization.h"
#include "bridge/pool_task.h"
#include "capture/capture_coordinator_timing.h"
#include "capture/seam_fade.h"

// Every awaited task or future is first kept in a named variable, and so is its result, also when
// it is not used: GCC 12 can destroy the temporaries of a full expression holding a co_await twice.

namespace pellix::app {

using coordinator_timing::kMaxSourceWaitNs;
using coordinator_timing::kEndMarginNs;
using coordinator_timing::kPumpPeriod;
using coordinator_timing::kEngineBusyWait;
using coordinator_timing::engine_busy_failure;
using coordinator_timing::kOpenOrder;
using coordinator_timing::channels_of;

namespace {

bridge::EngineFailure closed_failure() {
  return bridge::EngineFailure::classified(bridge::EngineFailureKind::closed,
                                           "the engine client is gone");
}

template <class Future>
struct FutureValue;
template <class T>
struct FutureValue<QFuture<T>> {
  using type = T;
};

using bridge::SourceState;

constexpr std::uint64_t kClockLagNs = 200'000'000;
// Audio that waited longer (the pump held up, or stopped while sources changed) goes to the
// engine a second at a time, each second followed by its clock tick: the engine stops a
// recording whose sources run more than five seconds ahead of its clock, and a backlog pushed
// whole before one tick would look like that.
constexpr std::uint64_t kCatchUpStepNs = 1'000'000'000;
constexpr std::uint64_t kDeviceCheckNs = 500'000'000;
constexpr std::size_t kMaxPacketsPerDrain = 256;



// Whether interleaved float audio of `frames` frames ends in a run of silence.
bool coordinator_ends_silent(const std::uint8_t* pcm, std::size_t frames, std::size_t channels) {
  const std::size_t run = std::min(frames, seam_fade::kSilentRunFrames);
  if (run == 0) return false;
  for (std::size_t i = frames - run; i < frames; ++i) {
    if (!seam_fade::frame_silent(pcm + i * channels * 4, channels)) return false;
  }
  return true;
}

// Fades in, from frame `offset` of a packet, the first sound of a source that took another's
// place, where silence comes before it.
void coordinator_fade_in_at_switch(RunningSource& running, CapturedPCM& packet,
                                   std::uint64_t offset, std::size_t channels, std::uint64_t rate) {
  RunningSource::FadeIn& fade = *running.fade_in;
  if (packet.host_ns >= fade.until_ns) {
    running.fade_in.reset();
    return;
  }
  const std::size_t frame_bytes = 4 * channels;
  const std::size_t frames = packet.bytes.size() / frame_bytes;
  std::size_t at = offset;
  if (fade.done == 0) {
    while (at < frames &&
           seam_fade::frame_silent(packet.bytes.data() + at * frame_bytes, channels)) {
      ++at;
      ++fade.quiet;
    }
    if (at == frames) return;
    // Sound right where the other source's sound ended: nothing is missing there.
    if (!fade.after_silence && fade.quiet < seam_fade::kSilentRunFrames) {
      running.fade_in.reset();
      return;
    }
  }
  const std::size_t length = std::max<std::size_t>(rate * seam_fade::kFadeMs / 1000, 1);
  for (; at < frames && fade.done < length; ++at, ++fade.done) {
    seam_fade::scale_frame(packet.bytes.data() + at * frame_bytes, channels,
                           seam_fade::gain(fade.done, length));
  }
  if (fade.done >= length) running.fade_in.reset();
}

// 4 x RMS over every sample of the chunk, clamped to 1; an empty chunk is 0.
double level_of(const std::uint8_t* pcm, std::size_t bytes) {
  const std::size_t n = bytes / 4;
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    float x = 0;
    std::memcpy(&x, pcm + i * 4, 4);
    sum += double{x} * x;
  }
  return std::min(4 * std::sqrt(sum / static_cast<double>(std::max<std::size_t>(n, 1))), 1.0);
}

template <class T>
CaptureResult<T> engine_result(bridge::EngineResult<T> result) {
  if (!result) return std::unexpected(CaptureFailure(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// In the window's language: a Japanese window under a C system locale names it in Japanese too.
std::string recording_title() {
  return display_locale(launch_language()).toString(QDateTime::currentDateTime(), QLocale::ShortFormat).toStdString();
}

}  // namespace

std::shared_ptr<CaptureCoordinator> CaptureCoordinator::create(
    bridge::EngineClient* client, std::shared_ptr<CaptureFactory> factory) {
  return std::shared_ptr<CaptureCoordinator>(new CaptureCoordinator(client, std::move(factory)));
}

CaptureCoordinator::CaptureCoordinator(bridge::EngineClient* client,
                                       std::shared_ptr<CaptureFactory> factory)
    : client_(client), factory_(std::move(factory)) {}

CaptureTelemetry CaptureCoordinator::telemetry() const {
  CaptureTelemetry telemetry;
  telemetry.recording_id = recording_id_;
  telemetry.selection = selection_;
  if (recording_id_) {
    telemetry.elapsed = static_cast<double>(since_origin(factory_->host_time_ns())) / 1e9;
  }
  if (auto it = levels_.find(AudioSource::microphone); it != levels_.end()) {
    telemetry.microphone_level = it->second;
  }
  if (auto it = levels_.find(AudioSource::system_audio); it != levels_.end()) {
    telemetry.system_level = it->second;
  }
  telemetry.warning = warning_;
  return telemetry;
}

QCoro::Task<Async<std::shared_ptr<CaptureDevice>>> CaptureCoordinator::open_source(
    AudioSource source, std::string uid) {
  std::optional<MicrophoneDevice> microphone;
  if (source == AudioSource::microphone) {
    auto listed = factory_->microphones();
    if (!listed) co_return std::unexpected(listed.error());
    auto found = std::find_if(listed->begin(), listed->end(),
                              [&](const MicrophoneDevice& d) { return !uid.empty() && d.id == uid; });
    if (found == listed->end()) {
      co_return std::unexpected(capture_error("captureCoordinator.microphoneMissing"));
    }
    microphone = *found;
  }
  // Making and starting a device blocks in the sound server: never on this thread.
  std::shared_ptr<CaptureFactory> factory = factory_;
  QFuture<CaptureResult<std::shared_ptr<CaptureDevice>>> opening = bridge::run_on(
      *QThreadPool::globalInstance(),
      [factory, microphone]() -> CaptureResult<std::shared_ptr<CaptureDevice>> {
        auto made = microphone ? factory->make_microphone(*microphone) : factory->make_system_audio();
        if (!made) return made;
        if (auto started = (*made)->start(); !started) {
          (*made)->stop();
          return std::unexpected(started.error());
        }
        return made;
      });
  auto opened = co_await opening;
  co_return opened;
}

template <class Call>
auto CaptureCoordinator::with_client(Call call)
    -> decltype(call(std::declval<bridge::EngineClient&>())) {
  using Result = typename FutureValue<decltype(call(std::declval<bridge::EngineClient&>()))>::type;
  if (!client_) return QtFuture::makeReadyFuture<Result>(std::unexpected(closed_failure()));
  return call(*client_);
}

void CaptureCoordinator::detach() {
  client_ = nullptr;
  ++operation_revision_;
  pumping_ = false;
  recording_id_.reset();
  for (auto& [source, running] : active_) running->device->stop();
  active_.clear();
  levels_.clear();
}

QCoro::Task<Async<void>> CaptureCoordinator::announce(std::string recording_id, SourceState state,
                                                      std::uint64_t at) {
  const auto since = std::chrono::steady_clock::now();
  for (;;) {
    auto announced_pending = with_client([&](bridge::EngineClient& c) {
      return c.set_source(recording_id, state, since_origin(at));
    });
    auto announced = co_await announced_pending;
    if (announced) co_return CaptureResult<void>{};
    if (!is_engine_busy(announced.error())) {
      co_return std::unexpected(CaptureFailure(announced.error()));
    }
    if (std::chrono::steady_clock::now() - since > kEngineBusyWait) {
      co_return std::unexpected(engine_busy_failure());
    }
    auto waiting = QCoro::sleepFor(kPumpPeriod);
    co_await waiting;
    // A stop or a detach ran meanwhile: the recording no longer takes the change.
    if (recording_id_ != recording_id) co_return std::unexpected(CaptureFailure(Cancelled{}));
  }
}

QCoro::Task<Async<void>> CaptureCoordinator::activate(std::shared_ptr<CaptureDevice> device,
                                                      AudioSource source, std::string recording_id,
                                                      std::uint64_t at,
                                                      std::deque<CapturedPCM> backlog) {
  // An epoch is used up even when the steps below fail.
  const std::uint64_t epoch = next_epoch(source);
  SourceState state{source, true, true, epoch, device->device_uid(), device->device_name()};
  auto announced_pending = announce(recording_id, state, at);
  auto announced = co_await announced_pending;
  if (!announced.result) co_return std::unexpected(std::move(announced.result.error()));
  if (recording_id_ != recording_id) {
    // A stop ran while the engine answered.
    device->stop();
    co_return std::unexpected(CaptureFailure(Cancelled{}));
  }
  auto running = std::make_shared<RunningSource>();
  running->device = device;
  running->epoch = epoch;
  running->minimum_host_time = at;
  running->backlog = std::move(backlog);
  active_[source] = std::move(running);
  co_return CaptureResult<void>{};
}

QCoro::Task<Async<CaptureCoordinator::Snapshot>> CaptureCoordinator::start(
    CaptureSelection selection, bool capture_recording, std::optional<std::string> parent) {
  if (recording_id_ || mutating_ || stop_in_progress_) {
    co_return std::unexpected(capture_error("captureCoordinator.starting"));
  }
  mutating_ = true;
  const std::uint64_t revision = ++operation_revision_;
  std::map<AudioSource, std::shared_ptr<CaptureDevice>> opened;
  auto fail = [&](CaptureFailure failure) -> CaptureResult<Snapshot> {
    for (auto& [source, device] : opened) device->stop();
    mutating_ = false;
    return std::unexpected(std::move(failure));
  };

  std::string uid = selection.microphone_uid;
  if (includes(selection.mode, AudioSource::microphone)) {
    if (auto access = factory_->request_microphone_access(); !access) co_return fail(access.error());
    if (operation_revision_ != revision) co_return fail(Cancelled{});
    if (uid.empty()) {
      auto listed = factory_->microphones();
      if (!listed) co_return fail(listed.error());
      if (!listed->empty()) uid = listed->front().id;
    }
  }
  for (AudioSource source : kOpenOrder) {
    if (!includes(selection.mode, source)) continue;
    auto device_outcome_pending = open_source(source, uid);
    auto device_outcome = co_await device_outcome_pending;
    auto& device = device_outcome.result;
    if (!device) co_return fail(device.error());
    opened[source] = *device;
    if (operation_revision_ != revision) co_return fail(Cancelled{});
  }

  QFuture<bridge::EngineResult<Snapshot>> creating =
      with_client([&](bridge::EngineClient& c) {
        return capture_recording ? c.create_capture_recording(recording_title(), parent)
                                 : c.create_recording(recording_title());
      });
  auto created = co_await creating;
  if (!created) co_return fail(created.error());
  if (operation_revision_ != revision) {
    // A stop came while the engine made the recording: nothing of it may stay behind.
    auto ignored1_pending =
        with_client([&](bridge::EngineClient& c) { return c.finish_input(created->id, 0); });
    auto ignored1 = co_await ignored1_pending;
    (void)ignored1;
    auto ignored2_pending =
        with_client([&](bridge::EngineClient& c) { return c.delete_recording(created->id); });
    auto ignored2 = co_await ignored2_pending;
    (void)ignored2;
    co_return fail(Cancelled{});
  }

  recording_id_ = created->id;
  origin_ = factory_->host_time_ns();
  last_tick_host_ = origin_;
  last_clock_ns_ = 0;
  selection_ = CaptureSelection{selection.mode, uid, selection.disconnect_policy};
  warning_.reset();
  stopped_for_error_ = false;

  for (AudioSource source : kAudioSources) {
    auto it = opened.find(source);
    if (it == opened.end()) continue;
    // What the device buffered while the others opened is from before the recording.
    it->second->discard_buffered();
    auto activated_outcome_pending = activate(it->second, source, created->id, origin_);
    auto activated_outcome = co_await activated_outcome_pending;
    auto& activated = activated_outcome.result;
    if (!activated) {
      auto ignored3_pending = stop();
      auto ignored3 = co_await ignored3_pending;
      (void)ignored3;
      co_return fail(activated.error());
    }
  }
  if (operation_revision_ != revision) {
    auto ignored4_pending = stop();
    auto ignored4 = co_await ignored4_pending;
    (void)ignored4;
    co_return fail(Cancelled{});
  }
  start_pump();
  mutating_ = false;
  co_return *created;
}

QCoro::Task<Async<std::optional<CaptureCoordinator::Snapshot>>> CaptureCoordinator::stop(
    std::optional<std::string> reason) {
  if (stop_in_progress_) {
    QFuture<StopResult> running = *stop_in_progress_;
    StopResult shared = co_await running;
    co_return shared;
  }
  auto promise = std::make_shared<QPromise<StopResult>>();
  promise->start();
  stop_in_progress_ = promise->future();
  auto outcome_pending = perform_stop(std::move(reason));
  auto outcome = co_await outcome_pending;
  StopResult result = outcome.result;
  stop_in_progress_.reset();
  promise->addResult(result);
  promise->finish();
  co_return result;
}

QCoro::Task<Async<std::optional<CaptureCoordinator::Snapshot>>> CaptureCoordinator::perform_stop(
    std::optional<std::string> reason) {
  ++operation_revision_;
  const std::optional<std::string> id = std::exchange(recording_id_, std::nullopt);
  auto waiting = wait_for_pump();
  co_await waiting;
  if (!id) co_return std::optional<Snapshot>();
  const std::uint64_t end_host = factory_->host_time_ns();
  const std::uint64_t end_ns = since_origin(end_host);
  std::optional<CaptureFailure> drain_error;
  auto ending = drain_until_end(*id, end_host);
  auto ended = co_await ending;
  if (!ended) drain_error = ended.error();
  levels_.clear();
  std::optional<std::string> text = reason;
  if (!text && drain_error) text = description(*drain_error);
  if (text) {
    warning_ = text;
    auto ignored5_pending =
        with_client([&](bridge::EngineClient& c) { return c.interrupt_recording(*id, *text); });
    auto ignored5 = co_await ignored5_pending;
    (void)ignored5;
  }
  auto finished_pending =
      with_client([&](bridge::EngineClient& c) { return c.finish_input(*id, end_ns); });
  auto finished = co_await finished_pending;
  if (!finished) co_return std::unexpected(CaptureFailure(finished.error()));
  // When the engine ended the input itself, the failure met here only says that the input is
  // closed; the recording keeps the engine's own first reason, which is the one to show.
  if (text && finished->error) warning_ = engine_message(*finished->error);
  co_return std::optional<Snapshot>(std::move(*finished));
}

void CaptureCoordinator::start_pump() {
  if (!recording_id_ || pumping_) return;
  pumping_ = true;
  // The pump holds the coordinator only while its loop runs.
  pump_task_ = std::make_shared<QCoro::Task<>>(
      [](std::weak_ptr<CaptureCoordinator> weak) -> QCoro::Task<> {
        auto self = weak.lock();
        if (!self) co_return;
        auto pumping = self->pump();
        co_await pumping;
      }(weak_from_this()));
}

QCoro::Task<> CaptureCoordinator::wait_for_pump() {
  pumping_ = false;
  std::shared_ptr<QCoro::Task<>> task = pump_task_;
  if (task) co_await *task;
  if (pump_task_ == task) pump_task_.reset();
}

QCoro::Task<> CaptureCoordinator::pump() {
  while (true) {
    if (!pumping_ || !recording_id_) co_return;
    const std::string id = *recording_id_;
    std::uint64_t now = 0;
    int idle_tries = 0;
    for (bool caught_up = false; !caught_up;) {
      now = factory_->host_time_ns();
      const std::uint64_t horizon = last_tick_host_ + kCatchUpStepNs;
      caught_up = horizon >= now;
      const std::uint64_t until = caught_up ? std::numeric_limits<std::uint64_t>::max() : horizon;
      const auto before = hand_over_points();
      for (AudioSource source : kAudioSources) {
        auto it = active_.find(source);
        if (it == active_.end()) continue;
        std::shared_ptr<RunningSource> running = it->second;
        // A device in trouble is left to the device check. The system audio of an output that
        // is no longer the default still records it until its successor takes over: its stream
        // goes on as before.
        if (!running->device->is_alive()) continue;
        if (source != AudioSource::system_audio && running->device->configuration_changed()) {
          continue;
        }
        if (running->device->has_overflowed()) {
          fail_pump(capture_error("captureCoordinator.overflow").message);
          co_return;
        }
        if (auto drained = drain(running, id, until); !drained) {
          fail_pump(description(drained.error()));
          co_return;
        }
        // Measured only on time: a held-up pump says nothing of the device.
        if (caught_up && now > running->handed_over()) {
          running->lag_ns =
              std::min(kMaxSourceWaitNs, std::max(running->lag_ns, now - running->handed_over()));
        }
      }
      // Seconds of backlog still come from the sound server's stream in bursts after the
      // held-up pump resumed, slower than the steps would pass them: a clock ahead of them would
      // lose them. An engine still busy with a backlog gets the same step again too.
      const bool busy = std::exchange(engine_busy_, false);
      if (busy || (!caught_up && backlog_arriving(before, horizon, idle_tries))) {
        auto waiting = QCoro::sleepFor(kPumpPeriod);
        co_await waiting;
        if (!pumping_ || recording_id_ != id) co_return;
        continue;
      }
      const std::uint64_t tick = caught_up ? now : horizon;
      const std::uint64_t clock = clock_for(tick);
      // The engine's own wait for room would hold the client's thread, and every read or edit
      // the window queues behind the tick, for up to a second: refused at once, the tick goes
      // again after a pump period.
      auto ticked_pending =
          with_client([&](bridge::EngineClient& c) { return c.try_advance_clock(id, clock); });
      auto ticked = co_await ticked_pending;
      if (!ticked && is_engine_busy(ticked.error())) {
        auto waiting = QCoro::sleepFor(kPumpPeriod);
        co_await waiting;
        if (!pumping_ || recording_id_ != id) co_return;
        continue;
      }
      if (!ticked) {
        fail_pump(description(CaptureFailure(ticked.error())));
        co_return;
      }
      last_tick_host_ = std::max(last_tick_host_, tick);
      if (!pumping_ || recording_id_ != id) co_return;
    }
    // Trouble is acted on at the pass that sees it: every pass of waiting is audio the switch
    // cannot have. A device with nothing wrong is looked at every check period.
    const auto troubled = [this] {
      return std::any_of(active_.begin(), active_.end(), [](const auto& entry) {
        return !entry.second->device->is_alive() || entry.second->device->configuration_changed();
      });
    };
    const bool due = now >= last_device_check_ && now - last_device_check_ > kDeviceCheckNs;
    if (!automatic_change_pending_ && !mutating_ && (due || (!troubled_ && troubled()))) {
      last_device_check_ = now;
      const bool trouble = troubled();
      troubled_ = trouble;
      const bool wants_microphone = includes(selection_.mode, AudioSource::microphone);
      const bool act =
          wants_microphone && !active_.contains(AudioSource::microphone)
              ? selection_.disconnect_policy == MicrophoneDisconnectPolicy::use_default || trouble
              : trouble;
      if (act) {
        automatic_change_pending_ = true;
        [](std::shared_ptr<CaptureCoordinator> self) -> QCoro::Task<> {
          auto handling = self->handle_microphone_loss();
        co_await handling;
        }(shared_from_this());
      }
    }
    auto sleeping = QCoro::sleepFor(kPumpPeriod);
    co_await sleeping;
  }
}

CaptureResult<void> CaptureCoordinator::drain(const std::shared_ptr<RunningSource>& running,
                                              const std::string& recording_id,
                                              std::uint64_t until) {
  CaptureDevice& device = *running->device;
  const AudioSource source = device.source();
  const std::uint16_t channels = channels_of(source);
  const std::size_t frame_bytes = 4U * channels;
  const std::uint64_t rate = device.sample_rate();
  const std::uint64_t chunk_frames = std::max<std::uint64_t>(rate / 10, 1);
  const std::uint64_t keep = std::max(origin_, running->minimum_host_time);
  until = std::min(until, running->hand_over_at);
  for (std::size_t taken = 0;;) {
    CapturedPCM packet;
    std::uint64_t offset = 0;
    bool fresh = true;
    if (running->held) {
      fresh = false;
      packet = std::move(*running->held);
      offset = running->held_offset;
      running->held.reset();
    } else if (!running->backlog.empty()) {
      packet = std::move(running->backlog.front());
      running->backlog.pop_front();
    } else {
      auto next = device.next_packet();
      if (!next) return std::unexpected(next.error());
      if (!*next) return {};
      if (++taken > kMaxPacketsPerDrain) {
        return std::unexpected(capture_error("captureCoordinator.drainFailed"));
      }
      packet = std::move(**next);
    }
    if (fresh) {
      const std::uint64_t frames = packet.bytes.size() / frame_bytes;
      running->delivered_until = std::max<std::uint64_t>(
          running->delivered_until, packet.host_ns + frames * 1'000'000'000ULL / rate);
      if (packet.host_ns < keep) {
        const unsigned __int128 late = static_cast<unsigned __int128>(keep - packet.host_ns) * rate;
        const auto drop = static_cast<std::uint64_t>((late + 999'999'999) / 1'000'000'000);
        if (drop >= frames) continue;
        offset = drop;
      } else if (frames == 0) {
        continue;
      }
      if (running->fade_in) {
        coordinator_fade_in_at_switch(*running, packet, offset, channels, rate);
      }
    }
    const std::uint64_t frames = packet.bytes.size() / frame_bytes;
    // The first frame captured at or after `until`: a chunk never reaches past it, so a stop
    // ends every source at the same instant.
    std::uint64_t cut = frames;
    if (until > packet.host_ns && until != std::numeric_limits<std::uint64_t>::max()) {
      const unsigned __int128 span = static_cast<unsigned __int128>(until - packet.host_ns) * rate;
      cut = static_cast<std::uint64_t>(
          std::min<unsigned __int128>((span + 999'999'999) / 1'000'000'000, frames));
    } else if (until <= packet.host_ns) {
      cut = 0;
    }
    for (std::uint64_t start = offset; start < frames;) {
      if (start >= cut) {
        running->held = std::move(packet);
        running->held_offset = start;
        return {};
      }
      const std::uint64_t end = std::min({start + chunk_frames, frames, cut});
      const std::uint8_t* first = packet.bytes.data() + start * frame_bytes;
      const std::size_t size = (end - start) * frame_bytes;
      const std::uint64_t host = packet.host_ns + start * 1'000'000'000ULL / rate;
      bridge::AudioChunk chunk{recording_id,
                               source,
                               running->epoch,
                               running->sequence++,  // a failed push still uses up its number
                               since_origin(host),
                               static_cast<std::uint32_t>(rate),
                               channels,
                               std::vector<std::uint8_t>(first, first + size)};
      if (!client_) return std::unexpected(CaptureFailure(closed_failure()));
      // The engine's own wait for room would hold this thread's event loop (the window) for up
      // to a second a pass: refused at once, the chunk is held and sent again after a pump period.
      auto pushed = client_->try_push_audio(std::move(chunk));
      if (!pushed && is_engine_busy(pushed.error())) {
        --running->sequence;
        running->held = std::move(packet);
        running->held_offset = start;
        engine_busy_ = true;
        return {};
      }
      if (!pushed) return std::unexpected(CaptureFailure(pushed.error()));
      levels_[source] = level_of(first, size);
      running->ended_silent = coordinator_ends_silent(first, end - start, channels);
      start = end;
    }
  }
}

std::uint64_t CaptureCoordinator::clock_for(std::uint64_t tick) {
  // The clock stays at least 200 ms behind, so packets a little late still find their place.
  std::uint64_t host = tick > kClockLagNs ? tick - kClockLagNs : 0;
  const std::uint64_t floor = tick > kMaxSourceWaitNs ? tick - kMaxSourceWaitNs : 0;
  for (const auto& [source, running] : active_) {
    // A device that is gone is the device check's; the clock does not wait for it.
    if (!running->device->is_alive()) continue;
    // Its successor's audio starts at the switch, which the clock must not have passed.
    host = std::min({host, std::max(running->handed_over(), floor), running->hand_over_at});
  }
  last_clock_ns_ = std::max(last_clock_ns_, since_origin(host));
  return last_clock_ns_;
}

QCoro::Task<CaptureResult<void>> CaptureCoordinator::drain_until_end(
    const std::string& recording_id, std::uint64_t end) {
  // A stop overtakes a switch still waiting: the sources it would have replaced record to the end.
  for (auto& [source, running] : active_) {
    running->hand_over_at = std::numeric_limits<std::uint64_t>::max();
  }
  std::optional<CaptureFailure> failure;
  // A device that lost audio before the pump could see it (a stop right after a long hold of the
  // thread) still has the recording say so; what it holds is taken all the same, as after the
  // pump's own check.
  bool lost = false;
  const auto note_loss = [&lost](const RunningSource& running) {
    lost = lost || running.device->has_overflowed();
  };
  // A chunk or tick the engine refuses for back-pressure goes again after a pump period, up to
  // kEngineBusyWait past the end; then the chunk is given up and the recording says why.
  const std::uint64_t busy_until =
      end + static_cast<std::uint64_t>(std::chrono::nanoseconds(kEngineBusyWait).count());
  const auto patient = [&] { return factory_->host_time_ns() < busy_until; };
  const auto wait_out_busy = [&] {
    if (!std::exchange(engine_busy_, false)) return false;
    if (patient()) return true;
    if (!failure) failure = engine_busy_failure();
    return false;
  };
  // A backlog the held-up pump left (seconds of it, which the devices keep) goes in as the pump
  // sends one: a second at a time, each followed by its clock tick.
  int idle_tries = 0;
  for (std::uint64_t horizon = last_tick_host_ + kCatchUpStepNs; !failure && horizon < end;
       horizon += kCatchUpStepNs) {
    const auto before = hand_over_points();
    for (AudioSource source : kAudioSources) {
      auto it = active_.find(source);
      if (it == active_.end()) continue;
      note_loss(*it->second);
      if (auto drained = drain(it->second, recording_id, horizon); !drained) {
        failure = drained.error();
        break;
      }
    }
    const bool busy = !failure && wait_out_busy();
    if (failure) break;
    if (busy || backlog_arriving(before, horizon, idle_tries)) {
      auto waiting = QCoro::sleepFor(kPumpPeriod);
      co_await waiting;
      horizon -= kCatchUpStepNs;  // the same step again
      continue;
    }
    const std::uint64_t clock = clock_for(horizon);
    auto ticked_pending = with_client(
        [&](bridge::EngineClient& c) { return c.try_advance_clock(recording_id, clock); });
    auto ticked = co_await ticked_pending;
    if (!ticked && is_engine_busy(ticked.error()) && patient()) {
      auto waiting = QCoro::sleepFor(kPumpPeriod);
      co_await waiting;
      horizon -= kCatchUpStepNs;
      continue;
    }
    if (!ticked) failure = CaptureFailure(ticked.error());
    last_tick_host_ = std::max(last_tick_host_, horizon);
  }
  // Stopped sources whose last chunk the engine was too busy to take.
  std::vector<std::shared_ptr<RunningSource>> finishing;
  while (true) {
    const std::uint64_t now = factory_->host_time_ns();
    for (auto f = finishing.begin(); f != finishing.end();) {
      auto drained = drain(*f, recording_id, end);
      if (drained && wait_out_busy()) {
        ++f;
        continue;
      }
      if (!drained && !failure) failure = drained.error();
      f = finishing.erase(f);
    }
    for (AudioSource source : kAudioSources) {
      auto it = active_.find(source);
      if (it == active_.end()) continue;
      std::shared_ptr<RunningSource> running = it->second;
      note_loss(*running);
      auto drained = drain(running, recording_id, end);
      const bool busy = drained && wait_out_busy();
      if (drained && (busy || (running->device->is_alive() && running->handed_over() < end &&
                               now < end + running->lag_ns + kEndMarginNs))) {
        continue;
      }
      active_.erase(it);
      running->device->stop();
      // What the device captured before the end and still holds belongs to the recording.
      if (drained) drained = drain(running, recording_id, end);
      if (drained && wait_out_busy()) {
        finishing.push_back(std::move(running));
        continue;
      }
      if (!drained && !failure) failure = drained.error();
    }
    if (active_.empty() && finishing.empty()) break;
    auto sleeping = QCoro::sleepFor(kPumpPeriod);
    co_await sleeping;
  }
  if (!failure && lost) failure = CaptureFailure(capture_error("captureCoordinator.overflow"));
  if (failure) co_return std::unexpected(*failure);
  co_return CaptureResult<void>{};
}

}  // namespace pellix::app
