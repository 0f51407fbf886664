#include "models/app_model.h"

#include <QCoro/QCoroFuture>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>
#include <cstdlib>
#include <utility>

#include "bridge/app_environment.h"
#include "models/capture_sidebar_model.h"
#include "models/machine_defaults.h"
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
    // A start that fails here shows nothing of the analysis side's reads, those that were
    // answered while the install was still under way included.
    analysis_->attach(nullptr);
    co_await connecting;
    if (!installing_model) co_return;
    analysis_->forget_reads();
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

}  // namespace pellix::app
