/*
 * Drives a shared capture coordinator for the recording section and mirrors what it reports.
 * attach has to come before a start, since can_start requires is_ready_; refresh_telemetry then
 * copies the state of the running capture. Starts, stops and source changes run as coroutines:
 * each raises a flag before it waits, and checks a QPointer before it touches the model again.
 * operation_revision_ lets a stop or advance_revision end a start that still waits in
 * before_start. The recordings are kept apart from this, with a count of the active ones and a set
 * of their ids.
 */
#include "models/recording_model.h"

#include <algorithm>
#include <chrono>
#include <iterator>

#include <QPointer>
#include <QCoro/QCoroTimer>

namespace pellix::app {
namespace {

constexpr auto kModeKey = "recording.mode";
constexpr auto kMicrophoneKey = "recording.microphone";
constexpr auto kDisconnectKey = "recording.disconnect";

}  // namespace

RecordingModel::RecordingModel(SettingsStore preferences, QObject* parent)
    : ObservedModel(parent), preferences_(std::move(preferences)) {
  const auto mode = preferences_.string(kModeKey);
  // A missing or unknown stored mode falls back to the microphone.
  mode_ = mode ? recording_mode_from_raw(mode->toStdString()).value_or(RecordingMode::microphone)
               : RecordingMode::microphone;
  microphone_uid_ = preferences_.string(kMicrophoneKey).value_or(QString()).toStdString();
  // Any other stored text, or none, means choose_again. save_preferences writes raw_value of the
  // policy, so that text has to stay equal to the one compared here.
  disconnect_policy_ = preferences_.string(kDisconnectKey) == QStringLiteral("useDefault")
                           ? MicrophoneDisconnectPolicy::use_default
                           : MicrophoneDisconnectPolicy::choose_again;
}

RecordingModel::~RecordingModel() {
  if (coordinator_) coordinator_->detach();
}

bool RecordingModel::is_busy() const {
  return recording_id_ || is_starting_ || is_stopping_ || active_recordings_ > 0;
}

bool RecordingModel::can_start() const {
  if (!is_ready_ || is_busy() || is_closing_) return false;
  // A mode without the microphone needs no device. Otherwise the chosen one must be present now: a
  // saved id whose device is unplugged blocks the start.
  if (!includes(mode_, AudioSource::microphone)) return true;
  return std::any_of(microphones_.begin(), microphones_.end(),
                     [&](const MicrophoneDevice& d) { return d.id == microphone_uid_; });
}

std::vector<AudioSource> RecordingModel::level_sources() const {
  // start assigns the id just before refresh_telemetry fills running_mode_, so an id without a
  // mode falls back to the chosen one.
  const RecordingMode mode = recording_id_ && running_mode_ ? *running_mode_ : mode_;
  std::vector<AudioSource> sources;
  std::copy_if(std::begin(kAudioSources), std::end(kAudioSources), std::back_inserter(sources),
               [mode](AudioSource source) { return includes(mode, source); });
  return sources;
}

void RecordingModel::set_mode(RecordingMode mode) { assign(mode_, mode); }
void RecordingModel::set_microphone_uid(std::string uid) { assign(microphone_uid_, std::move(uid)); }
void RecordingModel::set_disconnect_policy(MicrophoneDisconnectPolicy policy) {
  assign(disconnect_policy_, policy);
}
void RecordingModel::set_recordings(std::vector<bridge::RecordingSnapshot> recordings) {
  if (recordings_ == recordings) return;
  recordings_ = std::move(recordings);
  recording_ids_.clear();
  recording_ids_stale_ = true;
  active_recordings_ = static_cast<std::size_t>(
      std::count_if(recordings_.begin(), recordings_.end(),
                    [](const bridge::RecordingSnapshot& r) { return r.is_active(); }));
  // Emitted last, so that a listener asking is_busy already gets the new count.
  emit changed();
}

void RecordingModel::place_recording(const std::string& id,
                                     std::optional<bridge::RecordingSnapshot> read) {
  if (recording_ids_stale_) {
    recording_ids_.reserve(recordings_.size());
    for (const auto& recording : recordings_) recording_ids_.insert(recording.id);
    recording_ids_stale_ = false;
  }
  if (!read && !recording_ids_.contains(id)) return;
  const auto found = std::find_if(recordings_.begin(), recordings_.end(),
                                  [&](const auto& recording) { return recording.id == id; });
  // Nothing changes when an unlisted recording was not read or a listed one reads the same.
  // Otherwise the old row is erased, the new one inserted, or both.
  if (found == recordings_.end() ? !read : read && *found == *read) return;
  if (found != recordings_.end()) {
    // The count is corrected while `found` is still valid; the erase below invalidates it.
    if (found->is_active()) --active_recordings_;
    recordings_.erase(found);
    recording_ids_.erase(id);
  }
  if (read) {
    // upper_bound needs recordings_ to be sorted by this very order. With equal starts, id "b"
    // goes before "a".
    const auto newer = [](const bridge::RecordingSnapshot& a, const bridge::RecordingSnapshot& b) {
      if (a.started_at_ms != b.started_at_ms) return a.started_at_ms > b.started_at_ms;
      return a.id > b.id;
    };
    // The count and the id set are updated before the insert moves the snapshot away. In the
    // insert call std::move is only a cast, so upper_bound still compares an intact snapshot.
    if (read->is_active()) ++active_recordings_;
    recording_ids_.insert(read->id);
    recordings_.insert(std::upper_bound(recordings_.begin(), recordings_.end(), *read, newer),
                       std::move(*read));
  }
  emit changed();
}
void RecordingModel::set_closing(bool closing) { assign(is_closing_, closing); }
void RecordingModel::set_error(std::optional<PresentationIssue> issue) {
  assign(error_message_, std::move(issue));
}

void RecordingModel::attach(std::shared_ptr<CaptureCoordinator> coordinator) {
  // Set before is_ready_, so that whoever reacts to that change finds the coordinator.
  coordinator_ = std::move(coordinator);
  assign(is_ready_, true);
}

void RecordingModel::save_preferences() {
  preferences_.set(kModeKey, QString::fromUtf8(raw_value(mode_)));
  preferences_.set(kMicrophoneKey, QString::fromStdString(microphone_uid_));
  preferences_.set(kDisconnectKey, QString::fromUtf8(raw_value(disconnect_policy_)));
}

void RecordingModel::update_microphones(std::vector<MicrophoneDevice> devices) {
  assign(microphones_, std::move(devices));
  // With no device present the chosen id is kept, so the same microphone is selected again when it
  // returns.
  if (microphones_.empty()) return;
  const bool listed =
      std::any_of(microphones_.begin(), microphones_.end(),
                  [&](const MicrophoneDevice& d) { return d.id == microphone_uid_; });
  // "Switch to the default microphone" holds between recordings too: a chosen microphone that
  // went away must not leave Record disabled while another one is there. A running recording's
  // coordinator makes that switch itself.
  const bool follow_default = !listed &&
                              disconnect_policy_ == MicrophoneDisconnectPolicy::use_default &&
                              !is_busy() && !is_changing_;
  // An empty id always gets a device, a chosen one is replaced only under follow_default. If C is
  // chosen but only A (the default) and B are present, use_default takes and saves A, while
  // choose_again keeps C and can_start stays false for a microphone mode.
  if (!microphone_uid_.empty() && !follow_default) return;
  auto chosen = std::find_if(microphones_.begin(), microphones_.end(),
                             [](const MicrophoneDevice& d) { return d.is_default; });
  assign(microphone_uid_, (chosen != microphones_.end() ? *chosen : microphones_.front()).id);
  save_preferences();
}

void RecordingModel::refresh_telemetry() {
  if (!coordinator_) return;
  const CaptureTelemetry telemetry = coordinator_->telemetry();
  // Read before the next line overwrites the id, so the end of a recording shows as true here with
  // no id afterwards.
  const bool was_recording = recording_id_.has_value();
  assign(recording_id_, telemetry.recording_id);
  assign(elapsed_, telemetry.elapsed);
  assign(microphone_level_, telemetry.microphone_level);
  assign(system_level_, telemetry.system_level);
  // A warning speaks of the running capture. A recording that ended by itself (its audio could
  // not go on) is a failure of the section: shown until the next start, never as a stale warning
  // beside an enabled Record button.
  if (was_recording && !recording_id_ && !is_stopping_ && !is_starting_) ended_by_itself_ = true;
  // Its stop may still be finishing and only then know the engine's own reason: the issue
  // follows the warning until the next start or stop.
  if (ended_by_itself_ && telemetry.warning) {
    set_error(PresentationIssue{text_ref("Audio", "captureCoordinator.interrupted"),
                                QString::fromStdString(*telemetry.warning)});
  }
  assign(capture_warning_, recording_id_ ? telemetry.warning : std::nullopt);
  assign(running_mode_, recording_id_ ? std::optional(telemetry.selection.mode) : std::nullopt);
  // The coordinator switched the microphone itself (its device went away): follow it, also when
  // the recording ended before a poll saw it running on the new one.
  const std::string& running_uid = telemetry.selection.microphone_uid;
  // exchange stores the new id and returns the previous one, so a switch from A to B is true for
  // one poll only.
  const bool switched = running_uid != std::exchange(last_running_uid_, running_uid);
  // During a start or a change the picker may hold a newer choice than the coordinator, and
  // copying the running microphone would overwrite it.
  if ((recording_id_ || switched) && !is_changing_ && !is_starting_ &&
      microphone_uid_ != running_uid) {
    assign(microphone_uid_, running_uid);
    save_preferences();
  }
}

// The coordinator is passed by value, so the coroutine's own reference keeps it alive while it
// sleeps.
QCoro::Task<> settle(std::shared_ptr<CaptureCoordinator> coordinator) {
  while (coordinator->mutating()) {
    auto sleeping = QCoro::sleepFor(std::chrono::milliseconds(10));
    co_await sleeping;
  }
}

QCoro::Task<std::optional<std::string>> RecordingModel::start() {
  if (!can_start() || !coordinator_) co_return std::nullopt;
  const std::int64_t revision = ++operation_revision_;
  const QPointer<RecordingModel> self(this);
  std::shared_ptr<CaptureCoordinator> coordinator = coordinator_;
  // Raised before the first wait, which makes is_busy true and turns a second start away.
  assign(is_starting_, true);
  ended_by_itself_ = false;
  set_error(std::nullopt);
  if (before_start) {
    auto hook = before_start();
    co_await hook;
    if (!self) co_return std::nullopt;
  }
  // A stop, an advance_revision or a closing application during the hook ends the start here,
  // before the coordinator is asked for anything.
  if (operation_revision_ != revision || is_closing_) {
    assign(is_starting_, false);
    co_return std::nullopt;
  }
  auto starting = coordinator->start(selection(), true, std::nullopt);
  auto started = co_await starting;
  // A model gone meanwhile has detached the coordinator, which stopped what it had opened.
  if (!self) co_return std::nullopt;
  if (started.result && is_closing_) {
    // The application began to quit meanwhile: the new recording is saved again at once.
    auto stopping = coordinator->stop();
    auto stopped = co_await stopping;
    (void)stopped;
    auto settling = settle(coordinator);
    co_await settling;
    if (!self) co_return std::nullopt;
    assign(is_starting_, false);
    co_return std::nullopt;
  }
  if (started.result) {
    // The id is set before is_starting_ falls, so is_busy has no gap between them.
    assign(recording_id_, std::optional<std::string>(started.result->id));
    refresh_telemetry();
    assign(is_starting_, false);
    co_return started.result->id;
  }
  // A cancelled start ends without a failure being shown.
  if (!is_cancelled(started.result.error())) {
    set_error(PresentationIssue::from(started.result.error(), failed_headline()));
  }
  assign(is_starting_, false);
  co_return std::nullopt;
}

QCoro::Task<> RecordingModel::stop() {
  // Counted even when the next line returns, so that a start waiting in its hook gives up.
  ++operation_revision_;
  if (is_stopping_ || !coordinator_) co_return;
  const QPointer<RecordingModel> self(this);
  std::shared_ptr<CaptureCoordinator> coordinator = coordinator_;
  // Copied now because a poll during the wait may clear recording_id_, and did_change still has to
  // be told which recording stopped.
  const std::optional<std::string> stopped_id = recording_id_;
  assign(is_stopping_, true);
  ended_by_itself_ = false;
  auto stopping = coordinator->stop();
  auto stopped = co_await stopping;
  if (!self) co_return;
  if (!stopped.result) set_error(PresentationIssue::from(stopped.result.error(), failed_headline()));
  // Cleared after a failed stop too; the failure remains visible through set_error.
  assign(recording_id_, std::optional<std::string>());
  if (did_change) {
    auto hook = did_change(stopped_id);
    co_await hook;
    if (!self) co_return;
  }
  // Stays raised until did_change has finished, so no new start gets in between.
  assign(is_stopping_, false);
}

// Without a running recording the choice is simply saved. With one it is saved only after the
// coordinator has accepted it.
void RecordingModel::selection_changed() {
  if (!recording_id_ || !coordinator_) {
    save_preferences();
    return;
  }
  // A choice made during a running change is not lost: the comparison at the end of the coroutine
  // finds it.
  if (is_changing_) return;
  assign(is_changing_, true);
  // The lambda captures nothing and takes all it needs as parameters. Those are copied into the
  // coroutine frame, whereas captures would live in the temporary lambda, which is gone once this
  // statement ends.
  [](QPointer<RecordingModel> self, std::shared_ptr<CaptureCoordinator> coordinator,
     CaptureSelection selection, std::string recording_id) -> QCoro::Task<> {
    auto changing = coordinator->change(selection, true);
    auto changed = co_await changing;
    if (!self) co_return;
    if (changed.result) {
      self->save_preferences();
    } else {
      if (!is_cancelled(changed.result.error())) {
        self->set_error(PresentationIssue::from(changed.result.error(), failed_headline()));
      }
      // Show what the coordinator really records.
      const CaptureSelection running = coordinator->telemetry().selection;
      // The controls return to the running sources, but the settings are not written.
      self->assign(self->mode_, running.mode);
      self->assign(self->microphone_uid_, running.microphone_uid);
    }
    if (self->did_change) {
      auto hook = self->did_change(std::move(recording_id));
      co_await hook;
    }
    if (!self) co_return;
    // Lowered before the call below, which would otherwise return at once.
    self->assign(self->is_changing_, false);
    // The user chose again while this change ran: what the controls show is applied now, so the
    // recording never runs on other sources than the ones shown.
    if (changed.result && self->recording_id_ &&
        (self->mode_ != selection.mode || self->microphone_uid_ != selection.microphone_uid)) {
      // If the change to A succeeded while the user picked B, this call applies B. After a failed
      // change nothing is repeated.
      self->selection_changed();
    }
  }(this, coordinator_, selection(), *recording_id_);
}

// Only hands the policy on; writing it to the settings is left to save_preferences.
void RecordingModel::push_disconnect_policy(MicrophoneDisconnectPolicy policy) {
  if (coordinator_) coordinator_->set_disconnect_policy(policy);
}

}  // namespace pellix::app

#include "moc_recording_model.cpp"
