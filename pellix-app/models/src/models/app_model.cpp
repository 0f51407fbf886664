#include "models/app_model.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QStandardPaths>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "bridge/app_environment.h"
#include "models/capture_sidebar_model.h"
#include "models/machine_defaults.h"
#include "models/next_emission.h"
#include "models/recording_detail.h"
#include "models/selection_sync.h"
#include "models/taken_result.h"
#include "platform/documents/native_documents.h"
#include "platform/documents/native_visual.h"

namespace pellix::app {

namespace {

// Set once the analysis defaults were moved to what this machine runs.
const QString kAnalysisDefaultsFitted = QStringLiteral("analysis.defaultsFitted");

}  // namespace

std::filesystem::path data_directory() {
  if (const char* forced = std::getenv("PELLIX_DATA_DIR"); forced && *forced) return forced;
  const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  return std::filesystem::path(base.toStdString()) /
         std::string(bridge::app_name(bridge::AppEnvironment::dev));
}

std::vector<bridge::RecordingSnapshot> recordings_of_library(
    std::vector<bridge::RecordingSnapshot> recordings,
    const std::vector<bridge::CaptureItem>& items,
    const std::function<const bridge::CaptureItem*(const std::string&)>& find) {
  // Both lists run newest first as a rule: a recording's item is mostly the library's next audio
  // item, met walking it alongside, and only the others are looked up. A lookup per recording
  // reached for 10,000 items' ids scattered over the heap. An id is listed once in the library.
  std::size_t next = 0;
  std::erase_if(recordings, [&](const auto& recording) {
    while (next < items.size() && items[next].kind != bridge::CaptureKind::audio) ++next;
    const bridge::CaptureItem* item = nullptr;
    if (next < items.size() && items[next].id == recording.id) {
      item = &items[next++];
    } else {
      item = find(recording.id);
    }
    return !item || item->kind != bridge::CaptureKind::audio || item->parent_id;
  });
  return recordings;
}

std::vector<bridge::RecordingSnapshot> recordings_of_library(
    std::vector<bridge::RecordingSnapshot> recordings,
    const std::vector<bridge::CaptureItem>& items) {
  // Views of the own audio items' ids, looked up in one step.
  std::unordered_map<std::string_view, const bridge::CaptureItem*> own;
  own.reserve(items.size());
  for (const auto& item : items) {
    if (item.kind == bridge::CaptureKind::audio && !item.parent_id) own.try_emplace(item.id, &item);
  }
  return recordings_of_library(std::move(recordings), items,
                               [&own](const std::string& id) -> const bridge::CaptureItem* {
                                 const auto found = own.find(id);
                                 return found == own.end() ? nullptr : found->second;
                               });
}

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

void AppModel::wake_poll() {
  if (!poll_idle_ || !poll_sleep_) return;
  poll_idle_ = false;
  poll_sleep_->start(0);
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

QCoro::Task<> AppModel::start() {
  if (did_start_ || is_closing_) co_return;
  did_start_ = true;
  assign(is_initializing_, true);
  assign(error_message_, std::optional<PresentationIssue>());

  begin_opening();
  const QPointer<AppModel> opening_model(this);
  auto opening = *std::exchange(opening_, std::nullopt);
  engine_opening_ = true;
  co_await QFuture<void>(opening);
  // A model gone meanwhile leaves the client to the future, which drops it.
  if (!opening_model) co_return;
  engine_opening_ = false;
  emit opening_ended();
  auto made = opening.takeResult();
  if (!made) {
    auto tearing = teardown(made.error().message());
    co_await tearing;
    co_return;
  }
  client_ = std::move(*made);
  recording_->attach(CaptureCoordinator::create(client_.get(), startup_.capture));
  playback_->attach(client_.get());
  waveform_->attach(client_.get());
  library_->attach(client_.get());
  QCoro::connect(read_first_pages(QPointer<AppModel>(this)), this, [] {});
  manual_->attach(client_.get());
  // The engine reads imported documents through the application's reader. Screenshots are read,
  // and frames prepared for models, by the application's own services: one call installs every
  // visual provider (a later call replaces them all), and the screen capture's setup below
  // installs the recognizer again beside its video codec. The three and the analysis side's reads
  // are asked for at once: each asked for once the one before had answered waited for this
  // thread, which paints the first screen's rows meanwhile, and the whole reads behind them
  // waited too.
  const QPointer<AppModel> installing_model(this);
  auto documents = client_->install_manual_document_provider(
      platform::documents::make_native_manual_document_provider());
  auto visual = client_->install_visual_providers(
      platform::documents::make_native_text_recognizer(), nullptr);
  auto images = client_->install_model_image_provider(
      platform::documents::make_native_model_image_provider());
  auto connecting = analysis_->connect(client_.get());
  for (auto* installing : {&documents, &visual, &images}) {
    auto installed = co_await *installing;
    if (!installing_model) co_return;
    if (installed) continue;
    // A start that fails here shows nothing of the analysis side's reads.
    analysis_->attach(nullptr);
    co_await connecting;
    if (!installing_model) co_return;
    auto tearing = teardown(installed.error().message());
    co_await tearing;
    co_return;
  }
  activity_->attach(client_.get());
  job_activity_->attach(client_.get());
  composer_->attach(client_.get());
  if (startup_.provider_notices) analysis_->hold_provider_issues(startup_.provider_notices());
  const QPointer<AppModel> connecting_model(this);
  co_await connecting;
  if (!connecting_model) co_return;
  screen_->attach(client_.get());
  if (startup_.screen_capture) {
    auto making = startup_.screen_capture(client_.get());
    ScreenCaptureSetup setup = co_await making;
    if (!connecting_model) co_return;
    // A screen side the engine refused fails the start like any other attach.
    if (setup.failure) {
      auto tearing = teardown(std::move(*setup.failure));
      co_await tearing;
      co_return;
    }
    screen_->set_backend(setup.backend);
    screen_->set_captures_windows(setup.captures_windows);
    screen_->set_coordinator(std::move(setup.coordinator));
  }
  events_ = client_->subscribe();

  auto refreshing = refresh();
  co_await refreshing;
  reload_microphones();
  if (is_closing_) {
    auto shutting = client_->shutdown();
    co_await shutting;
    end_initializing();
    co_return;
  }
  assign(is_ready_, true);
  const QPointer<AppModel> self(this);
  event_task_.emplace(event_loop(self, events_));
  poll_task_.emplace(poll_loop(self));
  recovery_task_.emplace(recovery(self));
  application_did_become_active();
  end_initializing();
}

QCoro::Task<> AppModel::read_first_pages(QPointer<AppModel> self) {
  if (!self) co_return;
  // The first screen's rows before anything else the start reads: the client's calls take turns,
  // and the whole library's list comes long after.
  const WorkspaceSection shown = self->workspace_->section();
  auto reading = self->library_->read_first_page(shown, kSidebarPageItems);
  co_await reading;
  // The other section's first page only once the shown one has come: a section whose newest
  // items lie behind thousands of the other kind's is found by passing them all, which would
  // otherwise run beside the first screen's rows and take the cores they need. It still comes
  // long before the whole list, so that a change of section while the start runs shows its rows
  // without waiting.
  for (const WorkspaceSection section : {WorkspaceSection::recording, WorkspaceSection::screen}) {
    if (!self) co_return;
    if (section == shown) continue;
    auto following = self->library_->read_first_page(section, kSidebarPageItems);
    co_await following;
  }
}

void AppModel::end_initializing() {
  assign(is_initializing_, false);
  emit initializing_ended();
}

void AppModel::begin_opening() {
  if (opening_) return;
  // The factory reads only what it was given (the settings through their own lock): it may run
  // on any thread.
  opening_thread_.setMaxThreadCount(1);
  opening_thread_.setExpiryTimeout(0);
  opening_ = QtConcurrent::run(
      &opening_thread_,
      [make = startup_.make_client, directory = startup_.directory()] { return make(directory); });
}

QCoro::Task<> AppModel::teardown(std::string description) {
  const QPointer<AppModel> self(this);
  auto stopping_playback = playback_->stop();
  co_await stopping_playback;
  if (!self) co_return;
  auto stopping_waveforms = waveform_->stop(std::nullopt);
  co_await stopping_waveforms;
  if (!self) co_return;
  auto stopping = stop_recording_side();
  co_await stopping;
  if (!self) co_return;
  auto stopping_screen = screen_->stop_for_shutdown();
  co_await stopping_screen;
  if (!self) co_return;
  if (client_) {
    auto shutting = client_->shutdown();
    co_await shutting;
    if (!self) co_return;
    release_client();
  }
  // A later start may capture again.
  auto reactivating = screen_->reactivate();
  co_await reactivating;
  if (!self) co_return;
  did_start_ = false;
  auto issue = PresentationIssue::with_code(text_ref("Workspace", "workspace.startupFailed"),
                                            QString::fromStdString(description));
  // The footer would otherwise wait for job activity that no engine will send.
  job_activity_->set_unavailable(issue);
  assign(error_message_, std::optional<PresentationIssue>(std::move(issue)));
  end_initializing();
}

void AppModel::release_client() {
  // No model keeps reaching the client that is about to go.
  if (events_) events_->close();
  events_.reset();
  playback_->attach(nullptr);
  waveform_->attach(nullptr);
  library_->attach(nullptr);
  manual_->attach(nullptr);
  job_activity_->attach(nullptr);
  analysis_->attach(nullptr);
  composer_->attach(nullptr);
  screen_->attach(nullptr);
  // The coordinator reaches the client until it goes.
  screen_->set_coordinator(nullptr);
  client_.reset();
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

QCoro::Task<> AppModel::refresh() { return reload(std::nullopt); }

QCoro::Task<> AppModel::refresh_owner(std::string owner_id) { return reload(std::move(owner_id)); }

QCoro::Task<> AppModel::reload(std::optional<std::string> owner_id) {
  if (!client_ || is_closing_) co_return;
  // Only a whole refresh begun later voids this one's result, as it reads everything as it is
  // then. Refreshes of single owners (an action's and the engine's announcement of it run side by
  // side) each apply their own owner: one voiding another would lose the other's change.
  const std::int64_t generation = owner_id ? refresh_generation_ : ++refresh_generation_;
  // A model gone meanwhile (the application ending) is left alone.
  const QPointer<AppModel> self(this);
  std::vector<bridge::RecordingSnapshot> recordings;
  std::optional<bridge::RecordingSnapshot> recording;
  std::optional<QCoro::Task<bool>> refreshing_ai;
  if (!owner_id) {
    // The whole reads are independent of one another: all asked for at once, they follow each
    // other on the client without waiting for this thread in between, and each list is taken in
    // here while the engine reads the next. They are asked for in the order they were always
    // read (the recordings before the items that list them), and taken in in that order too.
    auto reading = taken_result(client_->recordings());
    auto refreshing_library = library_->refresh();
    auto refreshing_manual = manual_->refresh();
    refreshing_ai.emplace(refresh_ai_side(generation, std::nullopt));
    recordings = co_await reading;
    if (!self) co_return;
    co_await refreshing_library;
    if (!self) co_return;
    co_await refreshing_manual;
    if (!self) co_return;
  } else {
    // The owner's kind is not named: its recording, its capture and its manual input are each
    // read, and what is not there is not listed.
    auto reading = client_->recording(*owner_id);
    auto read = co_await reading;
    if (!self || !client_) co_return;
    if (read) recording = std::move(*read);
    const bool failed = !read && read.error().kind() != bridge::EngineFailureKind::not_found;
    auto refreshing_item = library_->refresh_item(*owner_id);
    co_await refreshing_item;
    if (!self) co_return;
    if (!recording && !library_->item(*owner_id)) {
      auto refreshing_input = manual_->refresh_input(*owner_id);
      co_await refreshing_input;
      if (!self) co_return;
    }
    // A failed read leaves the listed row as it was.
    if (failed) {
      for (const auto& listed : recording_->recordings()) {
        if (listed.id == *owner_id) recording = listed;
      }
    }
  }
  if (!refreshing_ai) refreshing_ai.emplace(refresh_ai_side(generation, owner_id));
  const bool current = co_await *refreshing_ai;
  if (!self || !current) co_return;
  // The library's items as they stand now, not as they stood when this refresh read them.
  if (owner_id) {
    // Listed only while the library lists it as a recording of its own.
    const bridge::CaptureItem* item = library_->item(*owner_id);
    const bool own = item && item->kind == bridge::CaptureKind::audio && !item->parent_id;
    if (!recording || recording->id != *owner_id || !own) recording.reset();
    recording_->place_recording(*owner_id, std::move(recording));
  } else {
    // A library of thousands is taken in at every start, on the GUI thread: its own index looks
    // the recordings up.
    recording_->set_recordings(
        recordings_of_library(std::move(recordings), library_->items(),
                              [this](const std::string& id) { return library_->item(id); }));
  }
  // The items are taken as they stand, those being discarded passed over, rather than copied
  // whole at every engine event.
  workspace_->reconcile_selection(
      library_->items(), [this](const std::string& id) { return library_->item(id); },
      [this](const std::string& id) { return library_->is_deleting(id); });
  auto syncing = sync_selection();
  co_await syncing;
}

QCoro::Task<> AppModel::refresh_ai() {
  if (!client_ || is_closing_) co_return;
  const QPointer<AppModel> self(this);
  auto refreshing_behavior = library_->refresh_save_behavior();
  co_await refreshing_behavior;
  if (!self) co_return;
  auto refreshing = refresh_ai_side(std::nullopt);
  co_await refreshing;
}

QCoro::Task<bool> AppModel::refresh_ai_side(std::optional<std::int64_t> generation,
                                            std::optional<std::string> owner_id) {
  const QPointer<AppModel> self(this);
  const bool one_owner = owner_id.has_value();
  // The providers come with the overview; a provider operation ending meanwhile voids them.
  const std::uint64_t provider_epoch = analysis_->reserve_provider_epoch();
  auto refreshing_activity =
      owner_id ? activity_->refresh_owner(std::move(*owner_id)) : activity_->refresh();
  // A whole refresh reads the job activity right behind the overview, without waiting for this
  // thread to take the overview in first.
  std::optional<QCoro::Task<>> refreshing_jobs;
  if (!one_owner) refreshing_jobs.emplace(job_activity_->refresh());
  std::optional<records::AIOverview> overview = co_await refreshing_activity;
  if (!self) co_return false;
  if (one_owner) {
    // The engine lists the job activity from every owner of the library: at 10,000 items that
    // read is most of one owner's change. Asked for, it joins the read the engine's own
    // announcement of the change's jobs asks for a moment later.
    job_activity_->request_refresh();
  } else {
    co_await *refreshing_jobs;
  }
  if (!self) co_return false;
  // A later full refresh owns what the window shows; a refresh of the AI side alone voids none.
  const bool superseded = (generation && *generation != refresh_generation_) || is_closing_;
  if (!superseded && overview) {
    auto applying = analysis_->apply_providers(std::move(overview->providers), provider_epoch);
    co_await applying;
    if (!self) co_return false;
  } else if (!is_closing_ && analysis_->provider_snapshot_epoch() == provider_epoch) {
    // The epoch taken above voided every providers list read before it, a provider operation's
    // own among them, and no read has taken one since: the providers are read again, or the
    // window would keep showing a state the engine has left.
    auto reading = analysis_->refresh_providers();
    co_await reading;
    if (!self) co_return false;
  }
  co_return !superseded;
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

void AppModel::sync_waveforms() {
  const WaveformChoice choice =
      choose_waveform(*workspace_, *library_, has_active_capture(), is_closing_);
  const bridge::RecordingSnapshot* target = nullptr;
  // The recordings list each id once, newest first: the search stops at the chosen one.
  if (choice.recording_id) {
    const auto& recordings = recording_->recordings();
    const auto found =
        std::find_if(recordings.begin(), recordings.end(),
                     [&](const auto& recording) { return recording.id == *choice.recording_id; });
    if (found != recordings.end()) target = &*found;
  }
  waveform_->load(target, choice.held_off);
}

bool AppModel::needs_polling() const {
  return has_active_capture() || recording_->is_busy() || screen_->is_stopping() ||
         !analysis_->provider_login_ids().empty();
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

QCoro::Task<> AppModel::event_loop(QPointer<AppModel> self,
                                   std::shared_ptr<bridge::EngineEventSubscription> events) {
  const std::uint64_t generation = self ? self->loops_generation_ : 0;
  while (true) {
    auto waiting = events->next();
    std::optional<bridge::EngineUpdate> update = co_await waiting;
    if (!update) co_return;
    if (!self) continue;
    if (self->loops_generation_ != generation) co_return;
    if (!update->requires_resync && update->kind == bridge::EngineUpdateKind::job_activity) {
      self->job_activity_->request_refresh();
      continue;
    }
    if (!update->requires_resync && update->kind == bridge::EngineUpdateKind::ai_progress) {
      self->handle_progress(update->recording_id);
      continue;
    }
    // An analysis change without an owner (the on-device capabilities, a provider, the save
    // behaviour, the defaults, a template or a style) changes no item of the library: an owner
    // it touches is announced on its own.
    if (!update->requires_resync && update->kind == bridge::EngineUpdateKind::analysis &&
        !update->recording_id) {
      auto refreshing = self->refresh_ai();
      co_await refreshing;
      continue;
    }
    // A change that names its owner touches that owner alone; one without and a lost stretch of
    // the stream are read whole.
    const bool owned = update->kind == bridge::EngineUpdateKind::recording ||
                       update->kind == bridge::EngineUpdateKind::analysis ||
                       update->kind == bridge::EngineUpdateKind::deleted;
    if (!update->requires_resync && owned && update->recording_id) {
      auto refreshing = self->refresh_owner(*update->recording_id);
      co_await refreshing;
      continue;
    }
    auto refreshing = self->refresh();
    co_await refreshing;
  }
}

bool progress_shown(const WorkspaceModel& workspace, const std::string& owner_id) {
  switch (workspace.section()) {
    case WorkspaceSection::recording:
      return workspace.recording_tab() == RecordingDetailTab::summary &&
             workspace.selected_recording_id() == owner_id;
    case WorkspaceSection::screen:
      return (workspace.screen_tab() == ScreenDetailTab::translation ||
              workspace.screen_tab() == ScreenDetailTab::summary) &&
             workspace.selected_screen_id() == owner_id;
    default:
      return false;
  }
}

void AppModel::handle_progress(std::optional<std::string> owner_id) {
  if (is_closing_ || !owner_id || !progress_shown(*workspace_, *owner_id)) return;
  progress_owners_.insert(std::move(*owner_id));
  if (progress_running_) return;  // the running task picks the owner up
  progress_running_ = true;
  progress_task_.emplace(progress_loop(QPointer<AppModel>(this)));
}

QCoro::Task<> AppModel::progress_loop(QPointer<AppModel> self) {
  const std::uint64_t generation = self ? self->loops_generation_ : 0;
  const auto current = [&] { return self && self->loops_generation_ == generation; };
  // Owners no longer shown by the time their pass looks are dropped.
  while (current() && !self->progress_owners_.empty() && !self->is_closing_) {
    const std::set<std::string> owners = std::exchange(self->progress_owners_, {});
    const auto& recording = self->workspace_->selected_recording_id();
    if (recording && owners.contains(*recording) && progress_shown(*self->workspace_, *recording)) {
      ++self->progress_refreshes_;
      auto refreshing = self->analysis_->refresh_progress();
      co_await refreshing;
      if (!current()) break;
    }
    const auto& screen = self->workspace_->selected_screen_id();
    if (screen && owners.contains(*screen) && progress_shown(*self->workspace_, *screen)) {
      ++self->progress_refreshes_;
      auto refreshing = self->screen_->refresh_snapshot();
      co_await refreshing;
    }
  }
  if (self) self->progress_running_ = false;
}

QCoro::Task<> AppModel::poll_loop(QPointer<AppModel> self) {
  const std::uint64_t generation = self ? self->loops_generation_ : 0;
  constexpr auto kPassPeriod = std::chrono::milliseconds(100);
  // Long enough to cost nothing; a change of any model ends it early.
  constexpr auto kIdleSleep = std::chrono::hours(1);
  // While the application closes, passes do nothing, so a refused quit finds the poll still
  // running.
  for (std::uint64_t login_pass = 0;;) {
    if (!self || self->loops_generation_ != generation) co_return;
    if (!self->is_closing_) {
      self->recording_->refresh_telemetry();
      auto polling_screen = self->screen_->refresh_status();
      co_await polling_screen;
      if (!self) co_return;
      self->sync_waveforms();
      // A login finishing in the browser sends no event: it is followed while it is pending.
      if (!self->analysis_->provider_login_ids().empty() && login_pass++ % 10 == 0) {
        auto reading = self->analysis_->refresh_providers_and_targets();
        co_await reading;
        if (!self) co_return;
      }
    }
    if (!self || self->loops_generation_ != generation) co_return;
    // Levels and elapsed times move by themselves only while a capture runs; everything else
    // the passes follow changes with some model first, which wakes the sleep.
    const bool live = !self->is_closing_ && self->needs_polling();
    if (!live) login_pass = 0;
    QTimer sleep;
    sleep.setSingleShot(true);
    sleep.start(live ? std::chrono::milliseconds(kPassPeriod) : std::chrono::milliseconds(kIdleSleep));
    self->poll_sleep_ = &sleep;
    self->poll_idle_ = !live;
    co_await sleep;
    if (!self) co_return;
    self->poll_idle_ = false;
  }
}

QCoro::Task<> AppModel::recovery(QPointer<AppModel> self) {
  if (!self || !self->client_) co_return;
  auto recovering = self->client_->recover_pending();
  auto recovered = co_await recovering;
  if (!self) co_return;
  // What could not be recovered stays listed with its state.
  if (!recovered) {
    self->assign(self->error_message_, std::optional<PresentationIssue>(PresentationIssue::from(
                                           recovered.error(), failed_headline())));
  }
  auto recovering_captures = self->library_->recover();
  const bool captures_recovered = co_await recovering_captures;
  if (!self) co_return;
  // Every recording saved and every capture settled by a recovery is announced with its owner,
  // and the event loop reads that owner again. Only a failed recovery may have left changes
  // that no event names, so only then is the whole library read again: at 10,000 items the
  // read costs seconds of a start-up that otherwise goes idle at once.
  if (recovered && captures_recovered) co_return;
  auto refreshing = self->refresh();
  co_await refreshing;
}

void AppModel::application_did_become_active() {
  if (!is_ready_ || is_closing_ || readiness_running_) return;
  readiness_running_ = true;
  readiness_cancelled_ = false;
  readiness_task_.emplace(readiness_check(QPointer<AppModel>(this)));
}

QCoro::Task<> AppModel::readiness_check(QPointer<AppModel> self) {
  if (!self) co_return;
  auto checking = self->startup_.readiness ? self->startup_.readiness(*self->analysis_)
                                           : self->analysis_->refresh_readiness();
  co_await checking;
  if (!self) co_return;
  if (!self->readiness_cancelled_ && !self->is_closing_) self->fit_analysis_defaults();
  if (!self->readiness_cancelled_ && !self->is_closing_) {
    auto reading = self->activity_->refresh();
    co_await reading;
    if (!self) co_return;
  }
  self->readiness_running_ = false;
}

void AppModel::fit_analysis_defaults() {
  // Once fitted they are the user's to change: a later start leaves a chosen language alone,
  // even when it is the one the defaults were moved away from.
  if (defaults_.value(kAnalysisDefaultsFitted).toBool()) return;
  if (analysis_->capabilities().empty() || analysis_->is_saving()) return;
  const bridge::AnalysisSettings current = analysis_->defaults();
  if (current != initial_analysis_defaults()) return;
  const bridge::AnalysisSettings fitted =
      runnable_analysis_defaults(current, analysis_->readiness());
  if (fitted == current) return;
  analysis_->update_default(&bridge::AnalysisSettings::language, fitted.language);
  (void)defaults_.set(kAnalysisDefaultsFitted, true);
}

void AppModel::cancel_pending_logins() {
  if (analysis_->provider_login_ids().empty()) return;
  // An earlier cancellation still running goes on by itself; termination awaits the latest.
  login_cancellation_.emplace(cancel_logins(QPointer<AnalysisModel>(analysis_)));
}

QCoro::Task<> AppModel::cancel_logins(QPointer<AnalysisModel> analysis) {
  if (!analysis) co_return;
  auto cancelling = analysis->cancel_all_logins();
  co_await cancelling;
}

QCoro::Task<> AppModel::await_login_cancellation() {
  const QPointer<AppModel> self(this);
  // Taken out before the wait, so a cancellation started meanwhile is waited for too and none
  // is dropped while it is awaited.
  while (login_cancellation_) {
    QCoro::Task<> cancelling = std::move(*login_cancellation_);
    login_cancellation_.reset();
    co_await cancelling;
    if (!self) co_return;
  }
}

QCoro::Task<> AppModel::toggle_capture() {
  if (!is_ready_ || is_closing_) co_return;
  // In the manual section the button makes a new input; nothing else changes to refresh.
  if (workspace_->section() == WorkspaceSection::manual) {
    auto creating = manual_->start_new_input();
    co_await creating;
    co_return;
  }
  const QPointer<AppModel> self(this);
  if (workspace_->section() == WorkspaceSection::screen) {
    const std::optional<std::string> running = screen_->active_screen_id();
    auto toggling = toggle_screen_video();
    co_await toggling;
    if (!self) co_return;
    auto refreshing = reload(running ? running : screen_->active_screen_id());
    co_await refreshing;
    co_return;
  }
  if (workspace_->section() != WorkspaceSection::recording) co_return;
  // The recording started or stopped is read again.
  std::optional<std::string> changed = recording_->recording_id();
  if (!changed && !recording_->is_starting()) {
    auto starting = recording_->start();
    changed = co_await starting;
    if (!self) co_return;
    if (changed) {
      auto selecting = select_created(self, *changed, true);
      co_await selecting;
      if (!self) co_return;
    }
  } else {
    auto stopping = recording_->stop();
    co_await stopping;
    if (!self) co_return;
  }
  auto refreshing = reload(std::move(changed));
  co_await refreshing;
}

QCoro::Task<> AppModel::retry_save(std::string id) {
  if (!client_ || is_closing_) co_return;
  const QPointer<AppModel> self(this);
  auto retrying = client_->retry_save(id);
  auto retried = co_await retrying;
  if (!self) co_return;
  if (!retried) recording_->set_error(PresentationIssue::from(retried.error(), failed_headline()));
  auto refreshing = refresh_owner(std::move(id));
  co_await refreshing;
}

QCoro::Task<> AppModel::play_recording(bridge::RecordingSnapshot recording,
                                       bridge::TrackKind track, double at) {
  if (recording_->is_busy() || is_closing_) co_return;
  if (recording.state != bridge::RecordingState::ready || recording.tracks.empty()) co_return;
  // Media being discarded, or gone, is not leased again.
  if (!recording_keeps_media(*library_, recording.id) || library_->is_deleting(recording.id)) {
    co_return;
  }
  auto playing = playback_->play(PlaybackTarget::audio(recording.id, track), recording.title,
                                 static_cast<double>(recording.duration_frames) / 48000.0, at,
                                 true);
  co_await playing;
}

QCoro::Task<> AppModel::play_capture(bridge::CaptureItem item) {
  if (recording_->is_busy() || is_closing_) co_return;
  if (!item.video_path || !bridge::keeps_media(item.media_retention) ||
      library_->is_deleting(item.id)) {
    co_return;
  }
  auto playing = playback_->play(PlaybackTarget::capture_video(item.id), item.title,
                                 static_cast<double>(item.duration_ns) / 1e9, 0, true);
  co_await playing;
}

QCoro::Task<> AppModel::toggle_screen_video() {
  if (!is_ready_ || is_closing_) co_return;
  workspace_->set_capture_settings(std::nullopt);
  const QPointer<AppModel> self(this);
  // The video stopped, or the one started, is read again.
  const std::optional<std::string> running = screen_->active_screen_id();
  if (!running && screen_->video_phase() == ScreenCapturePhase::idle) {
    auto starting = screen_->start_video();
    co_await starting;
  } else {
    auto stopping = screen_->stop();
    co_await stopping;
  }
  if (!self) co_return;
  auto refreshing = reload(running ? running : screen_->active_screen_id());
  co_await refreshing;
}

QCoro::Task<> AppModel::toggle_screenshot() {
  if (!is_ready_ || is_closing_) co_return;
  workspace_->set_capture_settings(std::nullopt);
  const QPointer<AppModel> self(this);
  // A screenshot taken becomes the selected capture, and is read again.
  const std::optional<std::string> selected = screen_->selected_screen_id();
  if (screen_->screenshot_phase() == ScreenCapturePhase::selecting) {
    auto cancelling = screen_->cancel_screenshot();
    co_await cancelling;
  } else {
    auto taking = screen_->take_screenshot();
    co_await taking;
  }
  if (!self) co_return;
  const std::optional<std::string>& now = screen_->selected_screen_id();
  auto refreshing = reload(now != selected ? now : std::nullopt);
  co_await refreshing;
}

QCoro::Task<> AppModel::play_segment(bridge::TranscriptSegment segment) {
  const auto& selected = workspace_->selected_recording_id();
  if (!selected) co_return;
  const auto& recordings = recording_->recordings();
  const auto found = std::find_if(recordings.begin(), recordings.end(),
                                  [&](const auto& recording) { return recording.id == *selected; });
  if (found == recordings.end()) co_return;
  const bridge::TrackKind track = segment.source == bridge::AudioSource::system_audio
                                      ? bridge::TrackKind::system_audio
                                      : bridge::TrackKind::microphone;
  auto playing = play_recording(*found, track, static_cast<double>(segment.start_frame) / 48000.0);
  co_await playing;
}

QCoro::Task<bool> AppModel::prepare_for_termination() {
  // One quit is prepared at a time; the manual editor may refuse before anything stops.
  if (is_closing_) co_return false;
  const QPointer<AppModel> self(this);
  auto asking = manual_->prepare_for_termination();
  const bool agreed = co_await asking;
  if (!self || !agreed) co_return false;
  // A quit while the engine opens waits for it: the captures awaiting their decision can only be
  // asked about once the engine is there. It is attached in the same turn the opening ends, and
  // the signal reaches this wait through the event queue, after that turn.
  if (engine_opening_) {
    co_await next_emission(this, &AppModel::opening_ended);
    if (!self) co_return false;
  }
  if (is_closing_) co_return false;

  // Everything comes to rest; the loops see the flag and start no new work.
  assign(is_closing_, true);
  cancel_readiness_check();
  recording_->set_closing(true);
  library_->set_closing(true);
  library_->clear_decision();
  auto stopping_playback = playback_->stop();
  co_await stopping_playback;
  if (!self) co_return false;
  auto stopping_waveforms = waveform_->stop(std::nullopt);
  co_await stopping_waveforms;
  if (!self) co_return false;
  auto stopping = stop_recording_side();
  co_await stopping;
  if (!self) co_return false;
  auto cancelling_logins = await_login_cancellation();
  co_await cancelling_logins;
  if (!self) co_return false;
  auto stopping_screen = screen_->stop_for_shutdown();
  co_await stopping_screen;
  if (!self) co_return false;
  if (recovery_task_) {
    co_await *recovery_task_;
    if (!self) co_return false;
  }
  // The last change of the save behaviour reaches the engine before the captures are settled.
  auto writing = library_->wait_for_behavior_writer();
  co_await writing;
  if (!self) co_return false;
  // So do the analysis defaults the settings queued.
  auto writing_defaults = analysis_->defaults_written();
  co_await writing_defaults;
  if (!self) co_return false;

  // The captures still awaiting their decision are settled, or the user calls the quit off.
  auto resolving = library_->resolve_for_shutdown();
  const bool resolved = co_await resolving;
  if (!self) co_return false;
  if (!resolved) {
    // What was stopped stays stopped; the flags clear and the section can capture again.
    assign(is_closing_, false);
    manual_->cancel_termination();
    recording_->set_closing(false);
    library_->set_closing(false);
    auto reactivating = screen_->reactivate();
    co_await reactivating;
    if (!self) co_return false;
    // A quit that arrived during start-up had the start-up shut the engine down: with the quit
    // called off, the application starts again rather than stay without an engine. The start-up
    // has ended by the time a queued receiver hears that it did.
    while (is_initializing_) {
      co_await next_emission(this, &AppModel::initializing_ended);
      if (!self) co_return false;
    }
    if (did_start_ && !is_ready_ && client_) {
      release_client();
      did_start_ = false;
      auto starting = start();
      co_await starting;
      if (!self) co_return false;
    }
    auto refreshing = refresh();
    co_await refreshing;
    co_return false;
  }

  ++loops_generation_;
  progress_owners_.clear();
  wake_poll();
  if (events_) events_->close();
  auto closing_jobs = job_activity_->close();
  co_await closing_jobs;
  if (!self) co_return true;
  if (poll_task_) {
    co_await *poll_task_;
    if (!self) co_return true;
  }
  if (client_) {
    auto shutting = client_->shutdown();
    co_await shutting;
    if (!self) co_return true;
  }
  // The engine's shutdown ends the event stream, and with it the event loop.
  if (event_task_) {
    co_await *event_task_;
    if (!self) co_return true;
  }
  if (progress_task_) {
    co_await *progress_task_;
    if (!self) co_return true;
  }
  progress_task_.reset();
  events_.reset();
  event_task_.reset();
  poll_task_.reset();
  recovery_task_.reset();
  assign(is_ready_, false);
  co_return true;
}

QCoro::Task<> AppModel::system_will_sleep(std::function<void()> captures_stopped) {
  // The three stops run side by side; each guards itself, and the refresh does nothing without
  // an engine or while closing.
  const QPointer<AppModel> self(this);
  auto stopping_recording = recording_->stop();
  auto stopping_video = screen_->stop();
  auto cancelling_screenshot = screen_->cancel_screenshot();
  co_await stopping_recording;
  co_await stopping_video;
  co_await cancelling_screenshot;
  if (captures_stopped) captures_stopped();
  if (!self) co_return;
  auto refreshing = refresh();
  co_await refreshing;
}

QCoro::Task<> AppModel::sync_selection() {
  const std::int64_t generation = ++selection_generation_;
  const QPointer<AppModel> self(this);
  // Only the latest sync goes on after each await; an earlier one stops silently.
  const auto superseded = [&] {
    return !self || generation != selection_generation_ || is_closing_;
  };
  // A screen that becomes the selected one has its snapshot read as it is selected: read again
  // below, every new selection (each start's among them) waited for the same read twice.
  const bool screen_changes = screen_->selected_screen_id() != workspace_->selected_screen_id();
  auto selecting = screen_->select_screen(workspace_->selected_screen_id());
  co_await selecting;
  if (superseded()) co_return;
  auto analysing = analysis_->refresh(workspace_->selected_recording_id());
  co_await analysing;
  if (superseded()) co_return;
  if (!screen_changes) {
    auto loading = screen_->load_snapshot();
    co_await loading;
  }
  if (superseded()) co_return;
  // One consistent state decides the tabs and the preview: nothing is awaited in between.
  const SelectionOutcome outcome = settle_selection(*workspace_, *library_, screen_->snapshot());
  workspace_->set_screen_tab(outcome.screen_tab);
  workspace_->set_recording_tab(outcome.recording_tab);
  if (outcome.preview) {
    preview_->load(*outcome.preview);
  } else {
    auto clearing = preview_->clear();
    co_await clearing;
    if (!self) co_return;
  }
  sync_waveforms();
}

QCoro::Task<bool> AppModel::open_activity_entry(bridge::JobActivityEntry entry) {
  if (is_closing_ || !entry.target) co_return false;
  const QPointer<AppModel> self(this);
  const bridge::JobActivityTarget target = *entry.target;
  // Leaving the manual section keeps the editor's draft, or does not leave it.
  if (workspace_->section() == WorkspaceSection::manual) {
    if (manual_->closing() || manual_->activity() != ManualActivity::idle) co_return false;
    auto saving = manual_->save_draft();
    const bool saved = co_await saving;
    if (!self || !saved) co_return false;
  }
  // Only the entry's owner is read again, never a whole list: a large library holds thousands.
  if (target.source == bridge::AnalysisSourceClass::manual) {
    auto refreshing = manual_->refresh_input(target.owner_id);
    const bool listed = co_await refreshing;
    if (!self || is_closing_ || !listed) co_return false;
    auto opening = manual_->select(target.owner_id);
    const bool opened = co_await opening;
    if (!self || !opened || is_closing_) co_return false;
    workspace_->set_section(WorkspaceSection::manual);
    switch (entry.kind) {
      case bridge::JobActivityKind::recognition:
        if (!manual_->source_revision().empty()) {
          manual_->show_source(manual_->source_revision());
          manual_->request_reveal_source();
        }
        break;
      case bridge::JobActivityKind::translation:
        manual_->reveal_results(ManualTab::translation);
        break;
      case bridge::JobActivityKind::summary:
        manual_->reveal_results(ManualTab::summary);
        break;
      default:
        manual_->request_focus_input();
        break;
    }
    workspace_->set_show_job_status(false);
    co_return true;
  }
  // Until the start's whole read of the library has come, only that read lists the owner.
  auto refreshing =
      library_->loaded() ? library_->refresh_item(target.owner_id) : library_->refresh();
  co_await refreshing;
  if (!self || is_closing_) co_return false;
  if (!library_->item(target.owner_id) || library_->is_deleting(target.owner_id)) co_return false;
  workspace_->open(target.owner_id, target.source, entry.kind);
  auto syncing = sync_selection();
  co_await syncing;
  if (!self) co_return false;
  workspace_->set_show_job_status(false);
  co_return true;
}

bool AppModel::can_present_settings() const {
  return !library_->decision() && !composer_->is_submitting() && !is_closing_ &&
         !termination_requested_;
}

bool AppModel::open_settings(SettingsPage page, std::optional<CaptureSettingsKind> focus) {
  if (!can_present_settings()) return false;
  library_->set_presentation_paused(true);
  workspace_->set_capture_settings(std::nullopt);
  presented_settings_ = SettingsSheetSnapshot{page, focus};
  workspace_->set_modal(WorkspaceModal::settings(page, focus));
  return true;
}

AppCommandScope AppModel::application_command_scope() {
  const QPointer<AppModel> self(this);
  AppCommandHandler settings{
      AppCommandID::open_settings,
      [self](const AppCommandRequest&) { return self && self->can_present_settings(); },
      [self](AppCommandRequest request) -> QCoro::Task<> {
        const auto* open = std::get_if<AppCommandRequest::OpenSettings>(&request.request);
        if (self && open) self->open_settings(open->page, open->focus);
        co_return;
      }};
  return AppCommandScope({std::move(settings)}, [] { return true; });
}

AppCommandScope AppModel::manual_command_scope() {
  const QPointer<AppModel> self(this);
  const QPointer<ManualInputModel> manual(manual_);
  AppCommandHandler new_input{
      AppCommandID::new_manual_input,
      [manual](const AppCommandRequest&) {
        return manual && !manual->closing() && manual->activity() == ManualActivity::idle;
      },
      [manual](AppCommandRequest) -> QCoro::Task<> {
        if (!manual) co_return;
        auto creating = manual->start_new_input();
        co_await creating;
      }};
  return AppCommandScope({std::move(new_input)}, [self] {
    if (!self) return false;
    const WorkspaceModel& workspace = *self->workspace_;
    return workspace.section() == WorkspaceSection::manual && !self->is_closing_ &&
           !self->termination_requested_ && !workspace.modal() && !self->library_->decision() &&
           !workspace.show_job_status() && !workspace.capture_settings();
  });
}

AnalysisDraft compose_analysis_draft(std::string id, std::string owner_id, std::string title,
                                     AIKind kind, bool is_recording,
                                     const bridge::AnalysisSettings& defaults,
                                     const bridge::ScreenSettings& settings) {
  AnalysisDraft draft;
  draft.id = std::move(id);
  draft.owner_id = std::move(owner_id);
  draft.title = std::move(title);
  draft.kind = kind;
  draft.source = is_recording ? ArtifactContract::audio : ArtifactContract::image;
  draft.language = is_recording ? defaults.language : settings.target_language;
  draft.template_id = is_recording ? defaults.summary_template_id : settings.template_id;
  draft.include_source_text =
      is_recording ? defaults.include_source_text : settings.include_source_text;
  draft.scope = is_recording ? bridge::SummaryScope::current : settings.summary_scope;
  // A recording's translation follows the screen settings too: they hold the only translation
  // choices there are.
  draft.translation_options = settings.translation_options;
  switch (kind) {
    case AIKind::translation:
      draft.inference = settings.translation_inference;
      break;
    case AIKind::summary:
      draft.inference = is_recording ? defaults.summary_inference : settings.summary_inference;
      break;
    default:
      draft.inference = on_device_default(kind);
      break;
  }
  return draft;
}

void AppModel::present_analysis_composer(std::string owner_id, std::string title, AIKind kind,
                                         bool is_recording) {
  if (!is_ready_ || library_->decision() || composer_->is_submitting() || is_closing_) return;
  // The last analysis of its kind run from here leads: a Regenerate keeps what was chosen. A
  // choice that cannot run now is not the one offered while another can.
  AnalysisDraft draft = runnable_draft(
      composer_->recalled(compose_analysis_draft(
          QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(), std::move(owner_id),
          std::move(title), kind, is_recording, analysis_->defaults(), screen_->settings())),
      analysis_->providers(), analysis_->targets());
  const std::string id = draft.id;
  library_->set_presentation_paused(true);
  workspace_->set_capture_settings(std::nullopt);
  composer_->present(std::move(draft));
  presented_settings_.reset();
  workspace_->set_modal(WorkspaceModal::analysis(id));
}

QCoro::Task<> AppModel::submit_analysis() {
  if (!is_ready_ || is_closing_) co_return;
  // A copy: later edits of the composer cannot change what the steps below compare.
  const std::optional<AnalysisDraft> draft = composer_->draft();
  if (!draft) co_return;
  const QPointer<AppModel> self(this);
  auto submitting = composer_->submit();
  const std::optional<AnalysisPlan> plan = co_await submitting;
  if (!self || !plan) co_return;
  if (draft->source == ArtifactContract::image && draft->kind == AIKind::summary &&
      screen_->selected_screen_id() == draft->owner_id) {
    screen_->set_displayed_summary_scope(draft->scope);
  }
  if (workspace_->modal() && workspace_->modal()->identity() == draft->id) {
    workspace_->set_modal(std::nullopt);
  }
  auto refreshing = refresh_owner(draft->owner_id);
  co_await refreshing;
}

void AppModel::handle_modal_dismissal() {
  if (!workspace_->modal() && !is_closing_ && !termination_requested_) settings_sheet_dismissed();
}

void AppModel::settings_sheet_dismissed() {
  presented_settings_.reset();
  composer_->dismiss();
  library_->set_presentation_paused(false);
  library_->present_next_decision();
}

void AppModel::begin_termination_request() {
  assign(termination_requested_, true);
  terminating_settings_ = presented_settings_;
}

void AppModel::cancel_termination() {
  assign(termination_requested_, false);
  if (terminating_settings_) {
    presented_settings_ = terminating_settings_;
    library_->set_presentation_paused(true);
    workspace_->set_modal(
        WorkspaceModal::settings(terminating_settings_->page, terminating_settings_->focus));
  } else if (!workspace_->modal()) {
    settings_sheet_dismissed();
  }
  terminating_settings_.reset();
}

UILanguagePreferences& AppModel::language_preferences() {
  if (!language_preferences_) {
    language_preferences_ = new UILanguagePreferences(defaults_, launch_language(), {}, this);
  }
  return *language_preferences_;
}

}  // namespace pellix::app

#include "moc_app_model.cpp"
