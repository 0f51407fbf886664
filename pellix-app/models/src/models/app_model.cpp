#include "models/app_model.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "models/capture_sidebar_model.h"

namespace pellix::app {

AppModel::AppModel(SettingsStore defaults, AppStartupDependencies startup, QObject* parent)
    : ObservedModel(parent),
      defaults_(defaults),
      startup_(std::move(startup)),
      workspace_(new WorkspaceModel(defaults_, this)),
      recording_(new RecordingModel(defaults, this)),
      playback_(new PlaybackModel(nullptr, this)),
      waveform_(new WaveformModel(nullptr, this)),
      text_display_(new TextDisplayPreferences(defaults, this)),
      preview_(new CapturePreview(nullptr, this)),
      screen_(new ScreenCaptureModel(defaults, preview_, this)),
      library_(new CaptureLibraryModel(this)),
      manual_(new ManualInputModel(this)),
      analysis_(new AnalysisModel(startup_.open_login_url, this)),
      composer_(new AnalysisComposerModel(defaults_, this)),
      activity_(new AIActivityModel(this)),
      job_activity_(new JobActivityModel(this)),
      microphone_retry_(new QTimer(this)) {
  QPointer<AppModel> self(this);
  microphone_retry_->setSingleShot(true);
  connect(microphone_retry_, &QTimer::timeout, this, &AppModel::reload_microphones);
  // Nothing plays and no waveform is read while a recording starts.
  recording_->before_start = [self]() { return before_start_hook(self, true); };
  // The hooks hand their work to coroutines that hold their own copy of the weak pointer: a
  // lambda's captures live in the lambda, which may be gone when the coroutine resumes. A change
  // of one capture reads that capture (and what shows it) again, never the whole library: at
  // 10,000 items that read costs seconds.
  recording_->did_change = [self](std::optional<std::string> owner_id) {
    return change_hook(self, std::move(owner_id));
  };
  screen_->did_change = [self](std::string owner_id) {
    return change_hook(self, std::move(owner_id));
  };
  library_->did_change = [self](std::string owner_id) {
    return change_hook(self, std::move(owner_id));
  };
  // Between the retirement and the end of a discard no media of the item is loaded: playback,
  // waveforms and the preview let go of it first.
  library_->before_discard = [self](bridge::CaptureItem item) {
    return before_discard_hook(self, std::move(item));
  };
  library_->after_discard = [self](std::string id) { return after_discard_hook(self, std::move(id)); };
  library_->finished_discard = [self](bridge::CaptureItem item) {
    if (!self) return;
    for (const auto& id : {std::optional(item.id), item.audio_recording_id}) {
      if (!id) continue;
      self->playback_->release_retired(*id);
      self->waveform_->release_retired(*id);
    }
  };
  screen_->set_activity(activity_);
  // No waveform is read while a screen capture starts.
  screen_->before_start = [self]() { return before_start_hook(self, false); };
  // A new screen capture becomes the selected one.
  screen_->did_create = [self](std::string id) {
    return select_created(self, std::move(id), false);
  };
  for (QObject* model : std::initializer_list<QObject*>{
           workspace_, recording_, playback_, waveform_, preview_, screen_, library_, manual_,
           analysis_, composer_, activity_, job_activity_}) {
    connect(model, SIGNAL(changed()), this, SIGNAL(changed()));
  }
  // What the poll follows starts or stops only with a change of some model.
  connect(this, &ObservedModel::changed, this, &AppModel::wake_poll);
  // The manual composer's choices are checked against what can run now.
  connect(analysis_, &AnalysisModel::changed, manual_,
          [this] { manual_->set_inference_state(analysis_->providers(), analysis_->targets()); });
  // A section shown while the whole library is on its way is listed from its own first page
  // (read at the start already, unless that read failed).
  connect(workspace_, &WorkspaceModel::changed, library_, [this] {
    if (library_->loaded()) return;
    QCoro::connect(library_->read_first_page(workspace_->section(), kSidebarPageItems), this,
                   [] {});
  });
  // The sound server tells of device changes on its own thread; the list is read on this one.
  if (startup_.capture) {
    startup_.capture->watch_devices([this] {
      QMetaObject::invokeMethod(this, &AppModel::reload_microphones, Qt::QueuedConnection);
    });
  }
}

QCoro::Task<> AppModel::change_hook(QPointer<AppModel> self, std::optional<std::string> owner_id) {
  if (!self) co_return;
  auto refreshing = self->reload(std::move(owner_id));
  co_await refreshing;
}

QCoro::Task<> AppModel::select_created(QPointer<AppModel> self, std::string id, bool recording) {
  if (!self) co_return;
  // Its item is read before it is selected: a refresh of another capture that ends meanwhile
  // keeps only selections of items the library holds.
  auto reading = self->library_->refresh_item(id);
  co_await reading;
  if (!self) co_return;
  if (recording) {
    self->workspace_->set_selected_recording_id(std::move(id));
  } else {
    self->workspace_->set_selected_screen_id(std::move(id));
  }
}

QCoro::Task<> AppModel::before_start_hook(QPointer<AppModel> self, bool recording) {
  if (!self) co_return;
  // The capture starts under the save behaviour the user chose last.
  auto writing = self->library_->wait_for_behavior_writer();
  co_await writing;
  if (!self) co_return;
  if (recording) {
    auto stopping = self->playback_->stop();
    co_await stopping;
    if (!self) co_return;
  }
  auto clearing = self->waveform_->stop(std::nullopt);
  co_await clearing;
}

QCoro::Task<> AppModel::before_discard_hook(QPointer<AppModel> self, bridge::CaptureItem item) {
  std::vector<std::string> ids{item.id};
  if (item.audio_recording_id) ids.push_back(*item.audio_recording_id);
  for (const std::string& id : ids) {
    if (!self) co_return;
    auto stopping = self->playback_->retire(id);
    co_await stopping;
    if (!self) co_return;
    auto retiring = self->waveform_->retire(id);
    co_await retiring;
  }
  if (!self) co_return;
  // The preview resets only when it shows this capture.
  auto clearing = self->screen_->preview().clear(item.id);
  co_await clearing;
}

QCoro::Task<> AppModel::after_discard_hook(QPointer<AppModel> self, std::string id) {
  if (!self) co_return;
  auto forgetting = self->screen_->forget_capture(std::move(id));
  co_await forgetting;
}

AppModel::~AppModel() {
  // After this returns no device change calls back into the model.
  if (startup_.capture) startup_.capture->watch_devices({});
  ++loops_generation_;
  if (events_) events_->close();
}

UpdateActivity AppModel::update_activity() const {
  const bool capturing = recording_->is_busy() ||
                         screen_->video_phase() != ScreenCapturePhase::idle ||
                         screen_->screenshot_phase() != ScreenCapturePhase::idle ||
                         screen_->active_screen_id().has_value() || screen_->is_stopping() ||
                         screen_->is_acquiring_current_screen();
  const bool editing = manual_->editor_saving() ||
                       manual_->activity() == ManualActivity::importing ||
                       manual_->history_loading();
  const auto& jobs = job_activity_->snapshot();
  return {is_ready_,
          is_closing_,
          capturing,
          editing,
          jobs ? std::optional(jobs->running) : std::nullopt,
          jobs ? std::optional(jobs->queued) : std::nullopt};
}

bool AppModel::has_active_capture() const {
  return recording_->recording_id().has_value() || recording_->is_starting() ||
         screen_->active_screen_id().has_value() ||
         screen_->video_phase() != ScreenCapturePhase::idle ||
         screen_->screenshot_phase() != ScreenCapturePhase::idle;
}

void AppModel::retry_microphones() {
  // Without a sound server nothing tells when one starts: it is asked again, after a second,
  // then twice as long each time up to a minute.
  constexpr auto kFirst = std::chrono::seconds(1);
  constexpr auto kLongest = std::chrono::seconds(60);
  microphone_backoff_ = microphone_backoff_.count() == 0
                            ? std::chrono::milliseconds(kFirst)
                            : std::min<std::chrono::milliseconds>(microphone_backoff_ * 2, kLongest);
  microphone_retry_->start(microphone_backoff_);
}

void AppModel::reload_microphones() {
  if (!startup_.capture) return;
  auto listed = startup_.capture->microphones();
  if (listed) {
    microphone_backoff_ = std::chrono::milliseconds(0);
    microphone_retry_->stop();
  } else if (!microphone_retry_->isActive()) {
    retry_microphones();
  }
  assign(sound_server_missing_, !listed.has_value());
  // Without a sound server there is nothing to choose: the section shows its no-device state.
  std::vector<MicrophoneDevice> devices = listed ? std::move(*listed) : std::vector<MicrophoneDevice>{};
  assign(microphones_, devices);
  // The screen section's microphone starts as the first listed one; a choice once made stays,
  // even while its device is gone.
  if (screen_->microphone_uid().empty() && !devices.empty()) {
    screen_->set_microphone_uid(devices.front().id);
  }
  recording_->update_microphones(std::move(devices));
}

UILanguagePreferences& AppModel::language_preferences() {
  if (!language_preferences_) {
    language_preferences_ = new UILanguagePreferences(defaults_, launch_language(), {}, this);
  }
  return *language_preferences_;
}

}  // namespace pellix::app

#include "moc_app_model.cpp"
