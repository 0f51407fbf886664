// The root model over a real engine: the arbitration of sheets, the settings and manual scopes,
// a refused quit, overlapping syncs and the navigation from job activity.

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <functional>

#include "capture/testing/event_loop.h"
#include "models/app_command.h"
#include "models/app_model.h"
#include "models/selection_sync.h"
#include "models/testing/engine_models.h"
#include "models/testing/shell_fixture.h"

namespace pellix::app::testing {
namespace {

TEST_F(ShellTest, SettingsOpenOnlyWhenNothingIsInTheWayAndTheApplicationScopeFollows) {
  model_ = started();
  ASSERT_TRUE(model_->is_ready());
  AppModel& model = *model_;
  // The dispatcher gets only the application scope, with nullopt in place of the two others, so a
  // command handled elsewhere finds no handler here.
  const AppCommandDispatcher menus =
      menu_dispatcher(std::nullopt, std::nullopt, model.application_command_scope());
  // No focused scope holds the submit command.
  EXPECT_FALSE(menus.is_available(AppCommandRequest::submit_manual_input()));

  // An item awaiting a decision raises a question. While it stands, the settings are refused both
  // through the menu command and through the direct call, and neither attempt leaves a modal
  // behind.
  model.library().apply_items({awaiting("c")});
  ASSERT_TRUE(model.library().decision());
  EXPECT_FALSE(menus.is_available(AppCommandRequest::open_settings(SettingsPage::general)));
  EXPECT_FALSE(model.open_settings(SettingsPage::general, std::nullopt));
  EXPECT_FALSE(model.workspace().modal());

  model.library().clear_decision();
  model.library().apply_items({});
  // Open capture settings do not stand in the way of the settings sheet: the command below still
  // succeeds, and opening the sheet closes them and pauses the library's questions.
  model.workspace().set_capture_settings(CaptureSettingsKind::video);
  EXPECT_TRUE(run(menus.perform(AppCommandRequest::open_settings(SettingsPage::general))));
  EXPECT_EQ(model.workspace().modal(), WorkspaceModal::settings(SettingsPage::general, std::nullopt));
  EXPECT_EQ(model.presented_settings(), (SettingsSheetSnapshot{SettingsPage::general, std::nullopt}));
  EXPECT_TRUE(model.library().presentation_paused());
  EXPECT_FALSE(model.workspace().capture_settings());

  // The same dispatcher is asked again. Its scope consults the model on every query, so the
  // termination request shows without building a new one.
  model.begin_termination_request();
  EXPECT_FALSE(menus.is_available(AppCommandRequest::open_settings(SettingsPage::general)));
}

TEST_F(ShellTest, TheManualScopeActsOnlyInAnUncoveredManualSection) {
  model_ = started();
  AppModel& model = *model_;
  // The scope is taken once, before any state changes, and every later check uses this one object,
  // so is_active() has to read the model anew at each call.
  const AppCommandScope scope = model.manual_command_scope();
  EXPECT_FALSE(scope.is_active());  // the recording section is shown
  model.workspace().set_section(WorkspaceSection::manual);
  EXPECT_TRUE(scope.is_active());
  // Each case pairs a cover with the step that undoes it. The check after uncover shows that the
  // cover alone made the scope inactive, and it leaves a clear section for the next case.
  struct Case {
    const char* name;
    std::function<void(AppModel&)> cover;
    std::function<void(AppModel&)> uncover;
  };
  const Case kCases[] = {
      {"job status", [](AppModel& m) { m.workspace().set_show_job_status(true); },
       [](AppModel& m) { m.workspace().set_show_job_status(false); }},
      {"capture settings",
       [](AppModel& m) { m.workspace().set_capture_settings(CaptureSettingsKind::recording); },
       [](AppModel& m) { m.workspace().set_capture_settings(std::nullopt); }},
      {"a sheet", [](AppModel& m) { m.workspace().set_modal(WorkspaceModal::analysis("x")); },
       [](AppModel& m) { m.workspace().set_modal(std::nullopt); }},
      {"a question", [](AppModel& m) { m.library().apply_items({awaiting("q")}); },
       [](AppModel& m) {
         // Clearing the decision drops the raised question, and emptying the list then removes the
         // item that could raise it again.
         m.library().clear_decision();
         m.library().apply_items({});
       }},
  };
  for (const Case& c : kCases) {
    c.cover(model);
    EXPECT_FALSE(scope.is_active()) << c.name;
    c.uncover(model);
    EXPECT_TRUE(scope.is_active()) << c.name;
  }
  const AppCommandDispatcher page({scope});
  EXPECT_TRUE(page.is_available(AppCommandRequest::new_manual_input()));
  // The section stays uncovered here, so the activity of the manual editor alone turns the command
  // off.
  model.manual().set_activity(ManualActivity::importing);
  EXPECT_FALSE(page.is_available(AppCommandRequest::new_manual_input()));
}

TEST_F(ShellTest, TheComposerOpensOnlyWithoutAQuestionAndASubmissionClosesItsOwnSheet) {
  model_ = started();
  AppModel& model = *model_;
  // With the question standing, presenting the composer is refused as a whole: neither a draft nor
  // a modal may remain.
  model.library().apply_items({awaiting("c")});
  model.present_analysis_composer("r", "Talk", AIKind::summary, true);
  EXPECT_FALSE(model.composer().draft());
  EXPECT_FALSE(model.workspace().modal());
  model.library().clear_decision();
  model.library().apply_items({});

  // The send callback holds both locals by reference. Changing succeed therefore changes the
  // outcome of the next submission without replacing the callback, which may run only while this
  // body does.
  int sent = 0;
  bool succeed = true;
  model.composer().send =
      [&](bridge::AnalysisRequest) -> QCoro::Task<bridge::EngineResult<AnalysisPlan>> {
    ++sent;
    if (!succeed) co_return std::unexpected(bridge::EngineFailure::failed("refused"));
    co_return AnalysisPlan{};
  };

  // A screen capture's summary, shown: its displayed scope becomes the draft's.
  bridge::ScreenSettings settings = model.screen().settings();
  settings.summary_scope = bridge::SummaryScope::cumulative;
  model.screen().set_settings(settings);
  // The capture is selected first, so it is the one on display when its own summary is submitted.
  run(model.screen().select_screen("s"));
  model.workspace().set_capture_settings(CaptureSettingsKind::video);
  model.present_analysis_composer("s", "Screen", AIKind::summary, false);
  ASSERT_TRUE(model.composer().draft());
  // The id is copied so that later checks can tell that the open sheet is still the one belonging
  // to this draft, not just another analysis sheet.
  const std::string id = model.composer().draft()->id;
  EXPECT_EQ(model.workspace().modal(), WorkspaceModal::analysis(id));
  EXPECT_TRUE(model.library().presentation_paused());
  EXPECT_FALSE(model.workspace().capture_settings());

  succeed = false;  // a failed submission leaves the sheet open
  run(model.submit_analysis());
  EXPECT_EQ(model.workspace().modal(), WorkspaceModal::analysis(id));
  EXPECT_TRUE(model.composer().error());
  succeed = true;
  // The refresh after the submission drops the unlisted capture, so the scope is caught as set.
  bool shown_cumulative = false;
  // The fixture's model outlives this body: the watch must end with it.
  QObject watching;
  QObject::connect(&model.screen(), &ScreenCaptureModel::changed, &watching, [&] {
    // The |= latches a single sighting, so a later change signal that reports another scope cannot
    // undo it.
    shown_cumulative |=
        model.screen().displayed_summary_scope() == bridge::SummaryScope::cumulative;
  });
  run(model.submit_analysis());
  // The count covers the refused attempt and this one: a failed submission can be sent again from
  // the same sheet.
  EXPECT_EQ(sent, 2);
  EXPECT_FALSE(model.workspace().modal());
  EXPECT_TRUE(shown_cumulative);

  // Replaced by the settings sheet before the submission returns: the settings stay.
  model.present_analysis_composer("r", "Talk", AIKind::transcription, true);
  EXPECT_EQ(model.composer().draft()->inference.model, "apple.speech.transcription");
  // A submission closes only the modal that carries its own draft. Here another modal has taken
  // its place by the time the submission returns.
  model.workspace().set_modal(WorkspaceModal::settings(SettingsPage::summary, std::nullopt));
  run(model.submit_analysis());
  EXPECT_EQ(model.workspace().modal(),
            WorkspaceModal::settings(SettingsPage::summary, std::nullopt));
}

TEST_F(ShellTest, ARefusedQuitBringsBackTheSettingsSheetOrTheNextQuestion) {
  model_ = started();
  AppModel& model = *model_;
  // Both a page and a focus are given, because a cancelled quit must bring back the two together.
  ASSERT_TRUE(model.open_settings(SettingsPage::capture, CaptureSettingsKind::screenshot));
  // The request has to begin while the sheet is still open: the modal is cleared right after it,
  // and cancelling must still know which sheet to restore.
  model.begin_termination_request();
  // The window closes the sheet for the quit; its dismissal does not resume the questions.
  model.workspace().set_modal(std::nullopt);
  // The question arrives while the presentation is paused, so it stays pending. If the dismissal
  // below resumed the library, decision() would hold "c".
  model.library().apply_items({awaiting("c")});
  model.handle_modal_dismissal();
  EXPECT_TRUE(model.library().presentation_paused());
  EXPECT_FALSE(model.library().decision());
  model.cancel_termination();
  EXPECT_FALSE(model.termination_requested());
  EXPECT_EQ(model.workspace().modal(),
            WorkspaceModal::settings(SettingsPage::capture, CaptureSettingsKind::screenshot));
  EXPECT_TRUE(model.library().presentation_paused());

  // With no sheet open at the request, the library presents its pending question.
  model.workspace().set_modal(std::nullopt);
  // Dismissing the sheet can already present the waiting question. The decision is therefore
  // cleared and the presentation paused again, which leaves it to cancel_termination() to raise
  // the question.
  model.settings_sheet_dismissed();
  model.library().clear_decision();
  model.library().set_presentation_paused(true);
  model.begin_termination_request();
  model.cancel_termination();
  EXPECT_FALSE(model.library().presentation_paused());
  // The item applied during the first request is still listed, so it is the one presented now.
  EXPECT_EQ(model.library().decision()->id, "c");
}

TEST_F(ShellTest, OverlappingSyncsLeaveTheTabOfMissingMediaAndASyncWhileClosingChangesNothing) {
  model_ = started();
  AppModel& model = *model_;
  // The audio tab needs media, and the item applied below has its media discarded, so a sync that
  // takes effect must move the tab to the transcript.
  model.workspace().set_selected_recording_id("r");
  model.workspace().set_recording_tab(RecordingDetailTab::audio);
  model.library().apply_items(
      {item("r", bridge::CaptureKind::audio, bridge::MediaRetentionState::discarded)});
  // The first sync is still reading when the second starts; the last one decides.
  auto first = model.sync_selection();
  // Both tasks exist before either is awaited, which is what makes them overlap. They are then
  // both run to the end, so the tab is read only after the deciding one has finished.
  auto second = model.sync_selection();
  run(std::move(first));
  run(std::move(second));
  EXPECT_EQ(model.workspace().recording_tab(), RecordingDetailTab::transcript);

  // The tab is put back to audio although the media is still gone. A sync that acted would move it
  // to the transcript again, so an unchanged tab shows that it did nothing.
  model.workspace().set_recording_tab(RecordingDetailTab::audio);
  // The task is kept and awaited only after the sync, so that the sync runs while the model is
  // closing.
  auto closing = model.prepare_for_termination();
  run(model.sync_selection());
  EXPECT_EQ(model.workspace().recording_tab(), RecordingDetailTab::audio);
  EXPECT_TRUE(run(std::move(closing)));
  // The model is destroyed only after the closing task has completed, since that task works on the
  // model.
  model_.reset();
}

TEST_F(ShellTest, OpeningAJobEntryNeedsATargetTheLibraryListsAndNotClosing) {
  model_ = started();
  AppModel& model = *model_;
  // The popover is open during the refused attempts, so the checks after them can show that a
  // refusal leaves both it and the section alone.
  model.workspace().set_show_job_status(true);
  bridge::JobActivityEntry entry;
  entry.kind = bridge::JobActivityKind::summary;
  EXPECT_FALSE(run(model.open_activity_entry(entry)));  // no target
  entry.target = bridge::JobActivityTarget{"nobody", bridge::AnalysisSourceClass::audio};
  EXPECT_FALSE(run(model.open_activity_entry(entry)));  // not listed
  // Only the source class changes and the owner id stays, so the lookup now goes to the manual
  // inputs instead of the library.
  entry.target->source = bridge::AnalysisSourceClass::manual;
  EXPECT_FALSE(run(model.open_activity_entry(entry)));  // no such manual input
  EXPECT_TRUE(model.workspace().show_job_status());
  EXPECT_EQ(model.workspace().section(), WorkspaceSection::recording);

  // A recording the library lists opens on the summary tab and closes the popover.
  run(model.toggle_capture());
  ASSERT_TRUE(model.recording().recording_id());
  // The id is copied before the second toggle stops the capture, because the model's current
  // recording may change with it.
  const std::string id = *model.recording().recording_id();
  testing::play(*factory_, std::chrono::milliseconds(300));
  run(model.toggle_capture());
  // The selection is cleared so that the final check on the selected id can pass only if opening
  // the entry has set it.
  model.workspace().set_selected_recording_id(std::nullopt);
  entry.target = bridge::JobActivityTarget{id, bridge::AnalysisSourceClass::audio};
  // The manual editor busy with an import keeps its section.
  model.workspace().set_section(WorkspaceSection::manual);
  model.manual().set_activity(ManualActivity::importing);
  EXPECT_FALSE(run(model.open_activity_entry(entry)));
  EXPECT_EQ(model.workspace().section(), WorkspaceSection::manual);
  // The entry is the same as in the refused attempt. Only the editor's activity differs, so the
  // import was what held the navigation back.
  model.manual().set_activity(ManualActivity::idle);
  EXPECT_TRUE(run(model.open_activity_entry(entry)));
  EXPECT_EQ(model.workspace().selected_recording_id(), id);
  EXPECT_EQ(model.workspace().recording_tab(), RecordingDetailTab::summary);
  EXPECT_FALSE(model.workspace().show_job_status());
}
}  // namespace
}  // namespace pellix::app::testing
