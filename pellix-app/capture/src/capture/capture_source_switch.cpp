// The capture coordinator's switches of sources while a recording runs: a new selection, a
// device that went away or changed, the default output moving, and the hand-over between the
// sources that go and those that come, at one common instant.

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>
#include <algorithm>
#include <chrono>

#include "app/localization.h"
#include "capture/capture_coordinator.h"
#include "capture/capture_coordinator_timing.h"
#include "capture/seam_fade.h"

// Every awaited task or future is first kept in a named variable, and so is its result, also when
// it is not used: GCC 12 can destroy the temporaries of a full expression holding a co_await twice.

namespace pellix::app {

using bridge::SourceState;
using coordinator_timing::channels_of;
using coordinator_timing::engine_busy_failure;
using coordinator_timing::kBacklogIdleTries;
using coordinator_timing::kEndMarginNs;
using coordinator_timing::kEngineBusyWait;
using coordinator_timing::kMaxSourceWaitNs;
using coordinator_timing::kOpenOrder;
using coordinator_timing::kOutputSwitchFirstAudioWait;
using coordinator_timing::kPumpPeriod;
using coordinator_timing::kSwitchSeamNs;

QCoro::Task<Async<void>> CaptureCoordinator::change(CaptureSelection selection, bool reopen,
                                                    bool reopen_system) {
  const std::optional<std::string> id = recording_id_;
  if (!id) {
    selection_ = selection;
    co_return CaptureResult<void>{};
  }
  if (mutating_) co_return std::unexpected(capture_error("captureCoordinator.changing"));
  mutating_ = true;
  const std::uint64_t revision = ++operation_revision_;
  const CaptureSelection old = selection_;
  std::map<AudioSource, std::shared_ptr<CaptureDevice>> opened;
  auto unchanged = [&] { return operation_revision_ == revision && recording_id_ == id; };
  auto fail = [&](CaptureFailure failure) -> CaptureResult<void> {
    for (auto& [source, device] : opened) device->stop();
    mutating_ = false;
    return std::unexpected(std::move(failure));
  };
  const bool wants_microphone = includes(selection.mode, AudioSource::microphone);
  const bool old_microphone = includes(old.mode, AudioSource::microphone);
  const bool microphone_running = active_.contains(AudioSource::microphone);

  if (wants_microphone && !microphone_running &&
      (reopen || !old_microphone || selection.microphone_uid != old.microphone_uid)) {
    if (auto access = factory_->request_microphone_access(); !access)
      co_return fail(access.error());
    if (!unchanged()) co_return fail(Cancelled{});
  }

  // Opening phase: the pump still runs, so the recording goes on if this fails.
  for (AudioSource source : kOpenOrder) {
    if (!includes(selection.mode, source)) continue;
    if (source == AudioSource::system_audio) {
      if (active_.contains(source) && !reopen_system) continue;
    } else {
      const bool left_missing = !reopen && old_microphone &&
                                selection.microphone_uid == old.microphone_uid &&
                                !active_.contains(source);
      if (left_missing) continue;
      auto running = active_.find(source);
      if (running != active_.end() &&
          running->second->device->device_uid() == selection.microphone_uid) {
        continue;
      }
    }
    auto device_outcome_pending = open_source(source, selection.microphone_uid);
    auto device_outcome = co_await device_outcome_pending;
    auto& device = device_outcome.result;
    if (!device) co_return fail(device.error());
    opened[source] = *device;
    if (!unchanged()) co_return fail(Cancelled{});
  }

  // Handing over: every changed source switches at one common instant, up to which the sources
  // that go send what they captured, a device that hands its audio over late included.
  std::uint64_t now = factory_->host_time_ns();
  std::vector<std::shared_ptr<RunningSource>> outgoing;
  for (AudioSource source : kAudioSources) {
    if (includes(selection.mode, source) && !opened.contains(source)) continue;
    if (auto it = active_.find(source); it != active_.end()) outgoing.push_back(it->second);
  }
  std::map<AudioSource, std::shared_ptr<RunningSource>> incoming;
  for (auto& [source, device] : opened) {
    incoming[source] = std::make_shared<RunningSource>();
    incoming[source]->device = device;
    incoming[source]->minimum_host_time = now;
  }
  // An output that is no longer the default but still plays is recorded on until the new
  // output's stream has sound: a switch at the instant that stream was opened left its start,
  // tens of milliseconds on a sound server, as silence between two outputs that both played;
  // and a new stream can begin with the server's zeros before the output's sound.
  const auto following = incoming.find(AudioSource::system_audio);
  const auto followed = active_.find(AudioSource::system_audio);
  if (reopen_system && following != incoming.end() && followed != active_.end() &&
      followed->second->device->is_alive()) {
    RunningSource& arriving = *following->second;
    std::optional<std::uint64_t> sound;
    for (const auto since = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() - since < kOutputSwitchFirstAudioWait;) {
      if (auto kept = keep_incoming(arriving); !kept) co_return fail(kept.error());
      sound = first_sound(arriving);
      if (sound) break;
      auto waiting = QCoro::sleepFor(kPumpPeriod);
      co_await waiting;
      if (!unchanged()) co_return fail(Cancelled{});
    }
    if (sound) {
      now = std::max(now, *sound);
    } else if (!arriving.backlog.empty()) {
      now = std::max(now, arriving.backlog.front().host_ns);
    }
    // What the old output already sent stays: the new one's audio begins after it.
    for (const auto& running : outgoing) now = std::max(now, running->delivered_until);
    for (auto& [source, running] : incoming) running->minimum_host_time = now;
  }
  auto handing_pending = hand_over(*id, revision, now, outgoing, incoming);
  auto handing_outcome = co_await handing_pending;
  auto& handed = handing_outcome.result;
  if (!handed) {
    for (const auto& running : outgoing) {
      running->hand_over_at = std::numeric_limits<std::uint64_t>::max();
    }
    co_return fail(handed.error());
  }

  auto waiting = wait_for_pump();
  co_await waiting;
  if (!unchanged()) co_return fail(Cancelled{});

  // Switching phase: the new epochs are announced at the instant the old ones ended.
  std::optional<CaptureFailure> failure;
  for (AudioSource source : kAudioSources) {
    const bool opened_here = opened.contains(source);
    if (includes(selection.mode, source) && !opened_here) continue;
    // Whether the track is silent up to the switch: the source that goes ended in silence or
    // before the switch, or there was none.
    bool silent_before = true;
    if (auto it = active_.find(source); it != active_.end()) {
      std::shared_ptr<RunningSource> running = it->second;
      active_.erase(it);
      running->device->stop();
      // What the device captured before the switch and still holds belongs to the recording,
      // sent again while the engine is busy.
      auto drained = drain(running, *id, now);
      for (const auto since = std::chrono::steady_clock::now();
           drained && std::exchange(engine_busy_, false);) {
        if (std::chrono::steady_clock::now() - since > kEngineBusyWait) {
          drained = std::unexpected(engine_busy_failure());
          break;
        }
        auto waiting = QCoro::sleepFor(kPumpPeriod);
        co_await waiting;
        drained = drain(running, *id, now);
      }
      if (!drained) {
        failure = drained.error();
        break;
      }
      silent_before = running->ended_silent || running->delivered_until < now;
    }
    levels_[source] = 0;
    if (opened_here) {
      auto activated_outcome_pending =
          activate(opened[source], source, *id, now, std::move(incoming[source]->backlog));
      auto activated_outcome = co_await activated_outcome_pending;
      auto& activated = activated_outcome.result;
      if (!activated) {
        failure = activated.error();
        break;
      }
      if (source == AudioSource::system_audio) {
        active_[source]->fade_in = RunningSource::FadeIn{silent_before, now + kSwitchSeamNs};
      }
    } else {
      SourceState disabled{source, false, false, next_epoch(source), {}, {}};
      auto announced_pending = announce(*id, disabled, now);
      auto announced = co_await announced_pending;
      if (!announced.result) {
        failure = std::move(announced.result.error());
        break;
      }
    }
  }
  if (failure) {
    if (unchanged()) {
      auto ignored_pending = stop(description(*failure));
      auto ignored = co_await ignored_pending;
      (void)ignored;
    }
    co_return fail(*failure);
  }
  if (!unchanged()) co_return fail(Cancelled{});

  selection_ = selection;
  if (wants_microphone && !active_.contains(AudioSource::microphone)) {
    warning_ = capture_error("captureCoordinator.disconnected").message;
  } else {
    warning_.reset();
  }
  start_pump();
  mutating_ = false;
  co_return CaptureResult<void>{};
}

QCoro::Task<Async<void>> CaptureCoordinator::hand_over(
    std::string recording_id, std::uint64_t revision, std::uint64_t at,
    std::vector<std::shared_ptr<RunningSource>> outgoing,
    std::map<AudioSource, std::shared_ptr<RunningSource>>& incoming) {
  for (const auto& running : outgoing) running->hand_over_at = at;
  // The pump goes on meanwhile: it sends the outgoing sources' audio up to `at` as it arrives,
  // and the other sources' as ever.
  while (true) {
    if (operation_revision_ != revision || recording_id_ != recording_id) {
      co_return CaptureResult<void>(std::unexpected(CaptureFailure(Cancelled{})));
    }
    for (auto& [source, running] : incoming) {
      if (auto kept = keep_incoming(*running); !kept) co_return kept;
    }
    const std::uint64_t now = factory_->host_time_ns();
    const bool owing = std::any_of(outgoing.begin(), outgoing.end(), [&](const auto& running) {
      const std::uint64_t wait = std::min(running->lag_ns + kEndMarginNs, kMaxSourceWaitNs);
      return running->device->is_alive() && running->handed_over() < at && now < at + wait;
    });
    if (!owing) co_return CaptureResult<void>{};
    auto sleeping = QCoro::sleepFor(kPumpPeriod);
    co_await sleeping;
  }
}

CaptureResult<void> CaptureCoordinator::keep_incoming(RunningSource& incoming) {
  const std::uint64_t rate = std::max<std::uint32_t>(incoming.device->sample_rate(), 1);
  const std::size_t frame_bytes = 4U * channels_of(incoming.device->source());
  while (true) {
    auto next = incoming.device->next_packet();
    if (!next) return std::unexpected(next.error());
    if (!*next) return {};
    const std::uint64_t frames = (*next)->bytes.size() / frame_bytes;
    // Wholly before the switch: it would be dropped at once.
    if ((*next)->host_ns + frames * 1'000'000'000ULL / rate <= incoming.minimum_host_time) continue;
    incoming.backlog.push_back(std::move(**next));
  }
}

std::optional<std::uint64_t> CaptureCoordinator::first_sound(const RunningSource& incoming) {
  const std::uint64_t rate = std::max<std::uint32_t>(incoming.device->sample_rate(), 1);
  const std::size_t channels = channels_of(incoming.device->source());
  for (const CapturedPCM& packet : incoming.backlog) {
    const std::size_t frames = packet.bytes.size() / (4 * channels);
    for (std::size_t i = 0; i < frames; ++i) {
      const std::uint64_t at = packet.host_ns + i * 1'000'000'000ULL / rate;
      if (at < incoming.minimum_host_time) continue;
      if (!seam_fade::frame_silent(packet.bytes.data() + i * 4 * channels, channels)) return at;
    }
  }
  return std::nullopt;
}

std::map<AudioSource, std::uint64_t> CaptureCoordinator::hand_over_points() const {
  std::map<AudioSource, std::uint64_t> points;
  for (const auto& [source, running] : active_) points[source] = running->handed_over();
  return points;
}

bool CaptureCoordinator::backlog_arriving(const std::map<AudioSource, std::uint64_t>& before,
                                          std::uint64_t horizon, int& idle_tries) const {
  bool owing = false;
  bool coming = false;
  for (const auto& [source, running] : active_) {
    const auto was = before.find(source);
    // A source being replaced owes nothing past its switch; a dead one nothing at all.
    if (was == before.end() || !running->device->is_alive() ||
        running->handed_over() >= std::min(horizon, running->hand_over_at)) {
      continue;
    }
    owing = true;
    coming = coming || running->handed_over() > was->second;
  }
  if (!owing) return false;
  idle_tries = coming ? 0 : idle_tries + 1;
  return idle_tries <= kBacklogIdleTries;
}

void CaptureCoordinator::fail_pump(const std::string& text) {
  warning_ = text;
  pumping_ = false;
  if (stopped_for_error_) return;
  stopped_for_error_ = true;
  [](std::shared_ptr<CaptureCoordinator> self, std::string reason) -> QCoro::Task<> {
    auto ignored6_pending = self->stop(reason);
    auto ignored6 = co_await ignored6_pending;
    (void)ignored6;
  }(shared_from_this(), text);
}

QCoro::Task<> CaptureCoordinator::handle_microphone_loss() {
  const std::optional<std::string> id = recording_id_;
  if (!id || mutating_) {
    automatic_change_pending_ = false;
    co_return;
  }
  auto waiting = wait_for_pump();
  co_await waiting;
  if (recording_id_ != id) {
    automatic_change_pending_ = false;
    co_return;
  }
  const std::uint64_t now = factory_->host_time_ns();
  std::optional<std::string> restart_uid;
  bool any_removed = false;
  bool reopen_system = false;
  for (AudioSource source : kAudioSources) {
    auto it = active_.find(source);
    if (it == active_.end()) continue;
    std::shared_ptr<RunningSource> running = it->second;
    CaptureDevice& device = *running->device;
    if (device.is_alive() && !device.configuration_changed()) continue;
    const bool was_alive = device.is_alive();
    // The output it followed is still there: it records on until the new default's takes its
    // place at one instant, as a switch of microphones does.
    if (source == AudioSource::system_audio && was_alive) {
      reopen_system = true;
      continue;
    }
    device.stop();
    active_.erase(it);
    levels_[source] = 0;
    // What a troubled device still holds is dropped with it.
    SourceState unavailable{
        source, true, false, next_epoch(source), device.device_uid(), device.device_name()};
    auto ignored7_pending = announce(*id, unavailable, now);
    auto ignored7 = co_await ignored7_pending;
    (void)ignored7;
    any_removed = true;
    if (source == AudioSource::microphone) {
      if (was_alive) {
        restart_uid = device.device_uid();
      } else {
        warning_ = capture_error("captureCoordinator.microphoneLost").message;
      }
    }
  }
  start_pump();
  if (includes(selection_.mode, AudioSource::microphone) &&
      !active_.contains(AudioSource::microphone) &&
      selection_.disconnect_policy == MicrophoneDisconnectPolicy::use_default) {
    restart_uid.reset();
    if (auto listed = factory_->microphones(); listed) {
      auto found = std::find_if(listed->begin(), listed->end(),
                                [](const MicrophoneDevice& d) { return d.is_default; });
      if (found != listed->end()) restart_uid = found->id;
    }
  }
  if (!restart_uid && !any_removed && !reopen_system) {
    automatic_change_pending_ = false;
    co_return;
  }
  CaptureSelection next{selection_.mode, restart_uid.value_or(selection_.microphone_uid),
                        selection_.disconnect_policy};
  auto changed_outcome_pending = change(next, restart_uid.has_value(), reopen_system);
  auto changed_outcome = co_await changed_outcome_pending;
  auto& changed = changed_outcome.result;
  if (!changed) warning_ = description(changed.error());
  automatic_change_pending_ = false;
}

}  // namespace pellix::app
