#include "models/app_model.h"

#include <QCoro/QCoroFuture>
#include <utility>

#include "models/next_emission.h"

namespace pellix::app {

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

}  // namespace pellix::app
