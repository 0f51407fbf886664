/*
 * Puts the settings sheet and the analysis composer on screen and takes them down again, and
 * builds the command scopes for opening settings and starting a manual input. Both sheets share
 * the workspace's one modal slot and pause the library's presentation while they are up. An
 * analysis goes from a composed draft, through the composer's submission, to a refresh of the
 * draft's owner. Dismissal ends in one common step that clears the sheet state and lets the
 * library present again.
 */
#include "models/app_model.h"

#include <QUuid>
#include <utility>


namespace pellix::app {

bool AppModel::can_present_settings() const {
  return !library_->decision() && !composer_->is_submitting() && !is_closing_ &&
         !termination_requested_;
}

bool AppModel::open_settings(SettingsPage page, std::optional<CaptureSettingsKind> focus) {
  if (!can_present_settings()) return false;
  // Paused before the modal is set; settings_sheet_dismissed lifts the pause.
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
        // open_settings tests can_present_settings again, so a state that changed since the
        // command was checked opens nothing.
        if (self && open) self->open_settings(open->page, open->focus);
        co_return;
      }};
  // The scope itself is always active: whether the command can run rests on the handler's own
  // check.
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
    // Tested before the workspace is reached through self, as the scope can outlive the model.
    if (!self) return false;
    const WorkspaceModel& workspace = *self->workspace_;
    return workspace.section() == WorkspaceSection::manual && !self->is_closing_ &&
           !self->termination_requested_ && !workspace.modal() && !self->library_->decision() &&
           !workspace.show_job_status() && !workspace.capture_settings();
  });
}

// Works from its arguments alone. A recording takes its values from the defaults and a screen from
// the screen settings, except for translation: a recording's translation draft has an audio source
// and the language of the defaults, yet the inference and options of the screen settings.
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
  // Read once the draft is final and before it is moved away. The modal carries this id, and
  // submit_analysis compares it to know its own sheet.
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
  // Without a plan the sheet stays open and nothing is refreshed.
  if (!self || !plan) co_return;
  if (draft->source == ArtifactContract::image && draft->kind == AIKind::summary &&
      screen_->selected_screen_id() == draft->owner_id) {
    screen_->set_displayed_summary_scope(draft->scope);
  }
  // Another sheet may have taken the slot during the await; only the one showing this draft is
  // closed.
  if (workspace_->modal() && workspace_->modal()->identity() == draft->id) {
    workspace_->set_modal(std::nullopt);
  }
  auto refreshing = refresh_owner(draft->owner_id);
  co_await refreshing;
}

void AppModel::handle_modal_dismissal() {
  // A sheet replaced by another leaves a modal set, so the pause holds until the slot is empty.
  if (!workspace_->modal() && !is_closing_ && !termination_requested_) settings_sheet_dismissed();
}

// Serves both sheets, whichever was up. The pause is lifted before the next decision is asked for.
void AppModel::settings_sheet_dismissed() {
  presented_settings_.reset();
  composer_->dismiss();
  library_->set_presentation_paused(false);
  library_->present_next_decision();
}

}  // namespace pellix::app
