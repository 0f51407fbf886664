#include "models/app_model.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>
#include <chrono>
#include <set>
#include <utility>


namespace pellix::app {

void AppModel::wake_poll() {
  if (!poll_idle_ || !poll_sleep_) return;
  poll_idle_ = false;
  poll_sleep_->start(0);
}

bool AppModel::needs_polling() const {
  return has_active_capture() || recording_->is_busy() || screen_->is_stopping() ||
         !analysis_->provider_login_ids().empty();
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

}  // namespace pellix::app
