#include "models/app_model.h"

#include <chrono>
#include <cstdlib>

#include <QStandardPaths>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>

#include "bridge/app_environment.h"

namespace pellix::app {

std::filesystem::path data_directory() {
  if (const char* forced = std::getenv("PELLIX_DATA_DIR"); forced && *forced) return forced;
  const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  return std::filesystem::path(base.toStdString()) /
         std::string(bridge::app_name(bridge::AppEnvironment::dev));
}

AppModel::AppModel(SettingsStore defaults, AppStartupDependencies startup, QObject* parent)
    : ObservedModel(parent),
      defaults_(defaults),
      startup_(std::move(startup)),
      workspace_(new WorkspaceModel(this)),
      recording_(new RecordingModel(defaults, this)),
      playback_(new PlaybackModel(this)),
      waveform_(new WaveformModel(nullptr, this)),
      text_display_(new TextDisplayPreferences(defaults, this)) {
  QPointer<AppModel> self(this);
  recording_->before_start = [self]() -> QCoro::Task<> {
    if (!self) co_return;
    auto stopping = self->playback_->stop();
    co_await stopping;
  };
  recording_->did_change = [self]() -> QCoro::Task<> {
    if (!self) co_return;
    auto refreshing = self->refresh();
    co_await refreshing;
  };
  for (QObject* model : std::initializer_list<QObject*>{workspace_, recording_, playback_, waveform_}) {
    connect(model, SIGNAL(changed()), this, SIGNAL(changed()));
  }
}

AppModel::~AppModel() {
  ++loops_generation_;
  if (events_) events_->close();
}

QCoro::Task<> AppModel::start() {
  if (did_start_ || is_closing_) co_return;
  did_start_ = true;
  assign(is_initializing_, true);
  assign(error_message_, std::optional<PresentationIssue>());

  auto made = startup_.make_client(startup_.directory());
  if (!made) {
    auto tearing = teardown(made.error().message());
    co_await tearing;
    co_return;
  }
  client_ = std::move(*made);
  recording_->attach(CaptureCoordinator::create(client_.get(), startup_.capture));
  playback_->attach(client_.get());
  waveform_->attach(client_.get());
  events_ = client_->subscribe();

  auto refreshing = refresh();
  co_await refreshing;
  reload_microphones();
  if (is_closing_) {
    auto shutting = client_->shutdown();
    co_await shutting;
    assign(is_initializing_, false);
    co_return;
  }
  assign(is_ready_, true);
  const QPointer<AppModel> self(this);
  event_task_.emplace(event_loop(self, events_));
  poll_task_.emplace(poll_loop(self));
  recovery_task_.emplace(recovery(self));
  assign(is_initializing_, false);
}

QCoro::Task<> AppModel::teardown(std::string description) {
  auto stopping_playback = playback_->stop();
  co_await stopping_playback;
  auto stopping = stop_recording_side();
  co_await stopping;
  if (client_) {
    auto shutting = client_->shutdown();
    co_await shutting;
    client_.reset();
  }
  did_start_ = false;
  assign(error_message_, std::optional<PresentationIssue>(PresentationIssue::with_code(
                             text_ref("Workspace", "workspace.startupFailed"),
                             QString::fromStdString(description))));
  assign(is_initializing_, false);
}

QCoro::Task<> AppModel::stop_recording_side() {
  recording_->advance_revision();
  if (auto coordinator = recording_->coordinator()) {
    auto stopping = coordinator->stop();
    auto stopped = co_await stopping;
    (void)stopped;
    auto settling = settle(coordinator);
    co_await settling;
  }
  recording_->refresh_telemetry();
}

QCoro::Task<> AppModel::refresh() {
  if (!client_ || is_closing_) co_return;
  const std::int64_t generation = ++refresh_generation_;
  auto reading = client_->recordings();
  std::vector<bridge::RecordingSnapshot> recordings = co_await reading;
  if (generation != refresh_generation_ || is_closing_) co_return;
  workspace_->reconcile_selection(recordings);
  recording_->set_recordings(std::move(recordings));
  sync_waveforms();
}

void AppModel::sync_waveforms() {
  const bridge::RecordingSnapshot* target = nullptr;
  if (workspace_->section() == WorkspaceSection::recording) {
    const auto& selected = workspace_->selected_recording_id();
    for (const auto& recording : recording_->recordings()) {
      if (selected && recording.id == *selected) target = &recording;
    }
  }
  waveform_->load(target, has_active_capture() || is_closing_);
}

void AppModel::reload_microphones() {
  if (!startup_.capture) return;
  auto listed = startup_.capture->microphones();
  // Without a sound server there is nothing to choose: the section shows its no-device state.
  std::vector<MicrophoneDevice> devices = listed ? std::move(*listed) : std::vector<MicrophoneDevice>{};
  assign(microphones_, devices);
  recording_->update_microphones(std::move(devices));
}

QCoro::Task<> AppModel::event_loop(QPointer<AppModel> self,
                                   std::shared_ptr<bridge::EngineEventSubscription> events) {
  const std::uint64_t generation = self ? self->loops_generation_ : 0;
  while (true) {
    auto waiting = events->next();
    std::optional<bridge::EngineUpdate> update = co_await waiting;
    if (!update) co_return;
    if (!self) continue;
    if (self->loops_generation_ != generation) co_return;
    const bool quiet = !update->requires_resync &&
                       (update->kind == bridge::EngineUpdateKind::job_activity ||
                        update->kind == bridge::EngineUpdateKind::ai_progress);
    if (quiet) continue;  // no job activity or analysis view follows them yet
    auto refreshing = self->refresh();
    co_await refreshing;
  }
}

QCoro::Task<> AppModel::poll_loop(QPointer<AppModel> self) {
  const std::uint64_t generation = self ? self->loops_generation_ : 0;
  for (std::uint64_t tick = 1;; ++tick) {
    if (!self || self->loops_generation_ != generation || self->is_closing_) co_return;
    self->recording_->refresh_telemetry();
    self->sync_waveforms();
    if (tick % 10 == 0) self->reload_microphones();
    if (tick % 20 == 0) {
      auto refreshing = self->refresh();
      co_await refreshing;
    }
    auto sleeping = QCoro::sleepFor(std::chrono::milliseconds(100));
    co_await sleeping;
  }
}

QCoro::Task<> AppModel::recovery(QPointer<AppModel> self) {
  if (!self || !self->client_) co_return;
  auto recovering = self->client_->recover_pending();
  auto recovered = co_await recovering;
  (void)recovered;  // what could not be recovered stays listed with its state
  if (!self) co_return;
  auto refreshing = self->refresh();
  co_await refreshing;
}

QCoro::Task<> AppModel::toggle_capture() {
  if (!is_ready_ || is_closing_) co_return;
  if (workspace_->section() != WorkspaceSection::recording) co_return;
  if (!recording_->recording_id() && !recording_->is_starting()) {
    auto starting = recording_->start();
    std::optional<std::string> id = co_await starting;
    if (id) workspace_->set_selected_recording_id(id);
  } else {
    auto stopping = recording_->stop();
    co_await stopping;
  }
  auto refreshing = refresh();
  co_await refreshing;
}

QCoro::Task<> AppModel::retry_save(std::string id) {
  if (!client_ || is_closing_) co_return;
  auto retrying = client_->retry_save(std::move(id));
  auto retried = co_await retrying;
  if (!retried) recording_->set_error(PresentationIssue::from(retried.error(), failed_headline()));
  auto refreshing = refresh();
  co_await refreshing;
}

QCoro::Task<> AppModel::play_recording(bridge::RecordingSnapshot recording,
                                       bridge::TrackKind track, double at) {
  if (recording_->is_busy() || is_closing_) co_return;
  if (recording.state != bridge::RecordingState::ready || recording.tracks.empty()) co_return;
  auto playing = playback_->play(PlaybackTarget{recording.id, track}, at);
  co_await playing;
}

QCoro::Task<bool> AppModel::prepare_for_termination() {
  assign(is_closing_, true);
  recording_->set_closing(true);
  auto stopping_playback = playback_->stop();
  co_await stopping_playback;
  auto stopping_waveforms = waveform_->stop(std::nullopt);
  co_await stopping_waveforms;
  auto stopping = stop_recording_side();
  co_await stopping;
  ++loops_generation_;
  if (events_) events_->close();
  for (auto* task : {&poll_task_, &recovery_task_}) {
    if (*task) co_await **task;
  }
  if (client_) {
    auto shutting = client_->shutdown();
    co_await shutting;
  }
  // The engine's shutdown ends the event stream, and with it the event loop.
  if (event_task_) co_await *event_task_;
  co_return true;
}

QCoro::Task<> AppModel::system_will_sleep() {
  if (!client_ || is_closing_) co_return;
  auto stopping = recording_->stop();
  co_await stopping;
  auto refreshing = refresh();
  co_await refreshing;
}

}  // namespace pellix::app
