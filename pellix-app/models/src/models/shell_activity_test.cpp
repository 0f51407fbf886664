// The root model over a real engine: update activity, the recording's start hook, microphones,
// playback guards, sleep, quit and the progress of the owner on screen.

#include <gtest/gtest.h>

#include <functional>

#include "bindings/testing/one_pixel_png.h"
#include "capture/testing/event_loop.h"
#include "models/app_model.h"
#include "models/testing/engine_models.h"
#include "models/testing/shell_fixture.h"

namespace pellix::app::testing {
namespace {

// ---------------------------------------------------------------------------------------------
// Update activity, the recording's start hook, microphones, playback guards, sleep and quit.

TEST_F(ShellTest, EveryScreenAndManualActivityHoldsAnUpdateBack) {
  model_ = started();
  AppModel& model = *model_;
  // The baseline: every case below turns one activity on in an idle model, so a busy answer can
  // come from that activity alone.
  ASSERT_TRUE(model.update_activity().is_idle());
  ScreenCaptureModel& screen = model.screen();
  ManualInputModel& manual = model.manual();
  struct Case {
    const char* name;
    std::function<void(bool)> set;
    bool capturing;  // else editing
  };
  const Case kCases[] = {
      {"a screen capture stopping", [&](bool on) { screen.set_stopping(on); }, true},
      {"the current screen being captured",
       [&](bool on) { screen.set_acquiring_current_screen(on); }, true},
      {"the editor saving", [&](bool on) { manual.set_editor_saving(on); }, false},
      {"an import",
       [&](bool on) { manual.set_activity(on ? ManualActivity::importing : ManualActivity::idle); },
       false},
      {"the history loading", [&](bool on) { manual.set_history_loading(on); }, false},
  };
  // Each activity is switched off before the next one starts, and the idle check after it shows
  // that nothing lingers. Just one of the two flags may be set: for the import, capturing is
  // false, so is_capturing must be false and is_editing true.
  for (const Case& c : kCases) {
    c.set(true);
    const UpdateActivity busy = model.update_activity();
    EXPECT_EQ(busy.is_capturing, c.capturing) << c.name;
    EXPECT_EQ(busy.is_editing, !c.capturing) << c.name;
    EXPECT_FALSE(busy.is_idle()) << c.name;
    c.set(false);
    EXPECT_TRUE(model.update_activity().is_idle()) << c.name;
  }
  // A submission or a deletion in the editor does not hold an update back.
  manual.set_activity(ManualActivity::submitting);
  EXPECT_TRUE(model.update_activity().is_idle());
  manual.set_activity(ManualActivity::idle);
}

TEST_F(ShellTest, ARecordingStartStopsPlaybackAndClearsTheWaveformAndAFailedStartDoesToo) {
  bridge::RecordingSnapshot shown;
  shown.id = "r";
  shown.state = bridge::RecordingState::ready;
  AppModel model(SettingsStore(dir_.filePath("settings.json")), AppStartupDependencies{
      [this] { return std::filesystem::path(dir_.filePath("library").toStdString()); },
      [](const std::filesystem::path&) -> bridge::EngineResult<std::unique_ptr<bridge::EngineClient>> {
        // No engine ever opens, so the start() further down takes its failure path. The hook
        // before it is run by hand and needs no engine.
        return std::unexpected(bridge::EngineFailure::failed("no engine"));
      },
      factory_});
  // Gives the waveform an owner first; without the check that it is "r", the empty owner expected
  // later would prove nothing.
  model.waveform().load(&shown, false);
  ASSERT_EQ(model.waveform().owner_id(), "r");
  ASSERT_TRUE(model.recording().before_start);
  run(model.recording().before_start());
  EXPECT_FALSE(model.waveform().owner_id());
  EXPECT_FALSE(model.waveform().desired());

  // Loaded again because the hook has just cleared it; otherwise the checks after the failed start
  // would pass on a waveform that was already empty.
  model.waveform().load(&shown, false);
  run(model.start());  // fails: the teardown leaves no waveform either
  ASSERT_TRUE(model.error_message());
  EXPECT_FALSE(model.waveform().owner_id());
  EXPECT_FALSE(model.waveform().desired());
}

TEST_F(ShellTest, TheScreenMicrophoneStartsAsTheFirstListedAndAChoiceStays) {
  model_ = started();
  AppModel& model = *model_;
  EXPECT_EQ(model.screen().microphone_uid(), "mic-1");
  // A second store on the same file reads what was written to disk, not what the model holds in
  // memory, so this shows that the automatic choice is saved as well.
  EXPECT_EQ(SettingsStore(dir_.filePath("settings.json")).string("screen.microphone"), "mic-1");
  struct Case {
    const char* name;
    std::string chosen;
    std::vector<MicrophoneDevice> listed;
    std::string kept;
  };
  // A choice that is not empty stays even when its device is not listed: "gone" survives a list
  // with only mic-2. An empty one takes the first device listed, so mic-3 is kept although the
  // last field is true for mic-4 and false for mic-3.
  const Case kCases[] = {
      {"a choice whose device went away", "gone", {{"mic-2", "USB", 2, true}}, "gone"},
      {"no choice and nothing listed", "", {}, ""},
      {"no choice and two listed", "", {{"mic-3", "A", 3, false}, {"mic-4", "B", 4, true}},
       "mic-3"},
  };
  // The choice is set before the list changes and the reload comes last, as it is the reload that
  // weighs one against the other. Each case sets both, so nothing carries over from the case
  // before.
  for (const Case& c : kCases) {
    model.screen().set_microphone_uid(c.chosen);
    factory_->set_microphones(c.listed);
    model.reload_microphones();
    EXPECT_EQ(model.screen().microphone_uid(), c.kept) << c.name;
    EXPECT_EQ(SettingsStore(dir_.filePath("settings.json")).string("screen.microphone"),
              QString::fromStdString(c.kept))
        << c.name;
  }
}

TEST_F(ShellTest, NothingPlaysWhoseMediaIsGoneOrBeingDiscardedAndASegmentPlaysItsSourcesTrack) {
  model_ = started();
  AppModel& model = *model_;
  // Both sources are recorded because the segment played at the end comes from the system audio
  // and expects that track.
  model.recording().set_mode(RecordingMode::both);
  run(model.toggle_capture());
  ASSERT_TRUE(model.recording().recording_id());
  const std::string id = *model.recording().recording_id();
  testing::play(*factory_, std::chrono::milliseconds(400));
  run(model.toggle_capture());
  // The recording is not taken as ready when the second toggle returns: the factory keeps playing
  // until the one recording listed reaches that state.
  ASSERT_TRUE(testing::play_until(*factory_, [&] {
    const auto& all = model.recording().recordings();
    return all.size() == 1 && all[0].state == bridge::RecordingState::ready;
  }));
  const bridge::RecordingSnapshot recording = model.recording().recordings()[0];
  const bridge::CaptureItem listed = *model.library().item(id);

  // A copy that differs from the listed item in its retention alone, so the refusal below can only
  // come from the discarded media. The untouched item is kept to be put back.
  bridge::CaptureItem discarded = listed;
  discarded.media_retention = bridge::MediaRetentionState::discarded;
  model.library().apply_items({discarded});
  run(model.play_recording(recording, bridge::TrackKind::mix, 0));
  EXPECT_FALSE(model.playback().target());
  // Restores the media before marking the recording as being deleted, so that the second refusal
  // has the deletion as its only cause.
  model.library().apply_items({listed});
  model.library().set_deleting(id, true);
  run(model.play_recording(recording, bridge::TrackKind::mix, 0));
  EXPECT_FALSE(model.playback().target());
  model.library().set_deleting(id, false);

  bridge::TranscriptSegment segment;
  segment.source = bridge::AudioSource::system_audio;
  segment.start_frame = 96000;
  model.workspace().set_selected_recording_id(std::nullopt);
  run(model.play_segment(segment));  // nothing selected
  EXPECT_FALSE(model.playback().target());
  model.workspace().set_selected_recording_id(id);
  run(model.play_segment(segment));
  // The track follows the segment's source: system_audio here, where the refused attempts above
  // asked for the mix. It is also the first target set in this test, which shows that the
  // recording can be played once neither guard holds.
  EXPECT_EQ(model.playback().target(), (PlaybackTarget{id, bridge::TrackKind::system_audio}));
  run(model.playback().stop());
}

TEST_F(ShellTest, TheCaptureButtonShowsANewInputInTheManualSectionThatIsStoredOnlyOnceTyped) {
  model_ = started();
  AppModel& model = *model_;
  // The section decides what the capture button does: the same toggle_capture that starts a
  // recording in other tests opens a new input here. The last check confirms that no recording was
  // started.
  model.workspace().set_section(WorkspaceSection::manual);
  // Taken before the button is used, since the later checks count from here: two presses must
  // raise the focus request by two but leave the number of inputs alone.
  const std::size_t before = model.manual().items().size();
  const std::uint64_t focus = model.manual().focus_input_request();
  run(model.toggle_capture());
  run(model.toggle_capture());
  // An empty new draft is reused: no input reaches the library until something is typed.
  EXPECT_EQ(model.manual().focus_input_request(), focus + 2);
  EXPECT_FALSE(model.manual().current_input_id());
  // Asks the engine for its inputs instead of trusting the model's list, so a draft stored too
  // early would be seen.
  EXPECT_EQ(testing::answer_of(model.client()->manual_inputs())->size(), before);
  model.manual().set_body("Notes");
  EXPECT_TRUE(run(model.manual().save_draft()));
  ASSERT_TRUE(model.manual().current_input_id());
  EXPECT_EQ(testing::answer_of(model.client()->manual_inputs())->size(), before + 1);
  EXPECT_FALSE(model.recording().recording_id());
}

TEST_F(ShellTest, SleepEndsTheRunningRecordingAndEvenBeforeStartUpDoesNothingElse) {
  // This model is never started and gets no dependencies, so it has no client; the sleep must
  // still run to its end and must not create one.
  AppModel idle(SettingsStore(dir_.filePath("idle.json")), AppStartupDependencies{});
  run(idle.system_will_sleep());
  EXPECT_FALSE(idle.client());

  model_ = started();
  AppModel& model = *model_;
  run(model.toggle_capture());
  ASSERT_TRUE(model.recording().recording_id());
  testing::play(*factory_, std::chrono::milliseconds(300));
  run(model.system_will_sleep());
  // The id is gone as soon as the sleep has been handled, while the recording itself may become
  // ready only later, hence the wait that follows.
  EXPECT_FALSE(model.recording().recording_id());
  EXPECT_TRUE(testing::play_until(*factory_, [&] {
    const auto& all = model.recording().recordings();
    return all.size() == 1 && all[0].state == bridge::RecordingState::ready;
  }));
}

TEST_F(ShellTest, ASecondQuitWhileOneIsPreparedIsRefusedAndACommitLeavesTheModelClosed) {
  model_ = started();
  AppModel& model = *model_;
  // An item that awaits a decision gives the library something to show, so that its disappearance
  // when the quit begins can be observed.
  model.library().apply_items({awaiting("c")});
  ASSERT_TRUE(model.library().decision());
  // The task is held and not yet run to its end. A QCoro task starts running when it is called, so
  // the closing flags are already set and the decision is gone before anything waits for it.
  auto first = model.prepare_for_termination();
  EXPECT_TRUE(model.is_closing());
  EXPECT_TRUE(model.manual().closing());
  EXPECT_TRUE(model.library().closing());
  EXPECT_FALSE(model.library().decision());
  // The refusal comes back while the first quit is still pending and must not disturb it: the
  // first one goes on to answer true.
  EXPECT_FALSE(run(model.prepare_for_termination()));
  EXPECT_TRUE(run(std::move(first)));
  EXPECT_FALSE(model.is_ready());
  EXPECT_TRUE(model.is_closing());
  EXPECT_FALSE(run(model.prepare_for_termination()));  // after the commit too
  // Asking for the next decision outright must show none either, as the library stays closed after
  // the commit.
  model.library().present_next_decision();
  EXPECT_FALSE(model.library().decision());
  model_.reset();
}

TEST(ManualTermination, AQuitClosesTheModelOnceAndARefusalOpensItAgain) {
  testing::core_application();
  ManualInputModel manual;
  EXPECT_TRUE(run(manual.prepare_for_termination()));
  EXPECT_TRUE(manual.closing());
  // Refused because the first call has already closed the model; only cancel_termination opens it
  // again, after which the last call is accepted like the first.
  EXPECT_FALSE(run(manual.prepare_for_termination()));
  manual.cancel_termination();
  EXPECT_FALSE(manual.closing());
  EXPECT_TRUE(run(manual.prepare_for_termination()));
}

TEST(Progress, OnlyARecordingsSummaryOrAScreenCapturesTranslationOrSummaryFollowsItsProgress) {
  testing::core_application();
  struct Case {
    WorkspaceSection section;
    RecordingDetailTab recording_tab;
    ScreenDetailTab screen_tab;
    const char* owner;
    bool shown;
  };
  // Both a recording "r" and a screen capture "s" are selected in every case, so the section and
  // its own tab decide. In the second row "s" stays hidden although the screen tab is on its
  // summary, because the section is recording.
  const Case kCases[] = {
      {WorkspaceSection::recording, RecordingDetailTab::summary, ScreenDetailTab::preview, "r", true},
      {WorkspaceSection::recording, RecordingDetailTab::summary, ScreenDetailTab::summary, "s", false},
      {WorkspaceSection::recording, RecordingDetailTab::transcript, ScreenDetailTab::summary, "r",
       false},
      {WorkspaceSection::recording, RecordingDetailTab::audio, ScreenDetailTab::summary, "r", false},
      {WorkspaceSection::screen, RecordingDetailTab::summary, ScreenDetailTab::translation, "s", true},
      {WorkspaceSection::screen, RecordingDetailTab::summary, ScreenDetailTab::summary, "s", true},
      {WorkspaceSection::screen, RecordingDetailTab::summary, ScreenDetailTab::original, "s", false},
      {WorkspaceSection::screen, RecordingDetailTab::summary, ScreenDetailTab::preview, "s", false},
      {WorkspaceSection::screen, RecordingDetailTab::summary, ScreenDetailTab::summary, "r", false},
      {WorkspaceSection::manual, RecordingDetailTab::summary, ScreenDetailTab::summary, "r", false},
  };
  for (const Case& c : kCases) {
    // A new workspace for each case, so no section, tab or selection is left over from the one
    // before.
    WorkspaceModel workspace;
    workspace.set_section(c.section);
    workspace.set_recording_tab(c.recording_tab);
    workspace.set_screen_tab(c.screen_tab);
    workspace.set_selected_recording_id(std::string("r"));
    workspace.set_selected_screen_id(std::string("s"));
    EXPECT_EQ(progress_shown(workspace, c.owner), c.shown)
        << static_cast<int>(c.section) << " " << c.owner;
  }
}

TEST_F(ShellTest, ProgressOfTheOwnerOnScreenIsRefreshedAndAnyOtherOrAnyWhileClosingIsDropped) {
  model_ = started();
  AppModel& model = *model_;
  WorkspaceModel& workspace = model.workspace();
  workspace.set_section(WorkspaceSection::recording);
  workspace.set_recording_tab(RecordingDetailTab::summary);
  workspace.set_selected_recording_id(std::string("r"));
  // Progress without an owner and progress of an owner that is not selected are both dropped at
  // once: no refresh is running and the count stays 0.
  model.handle_progress(std::nullopt);
  model.handle_progress(std::string("other"));
  EXPECT_FALSE(model.progress_refreshing());
  EXPECT_EQ(model.progress_refreshes(), 0U);
  model.handle_progress(std::string("r"));  // reads the recording's analysis again
  // The count goes up within handle_progress itself, before the event loop runs; the refresh it
  // started ends later, which the next line waits for.
  EXPECT_EQ(model.progress_refreshes(), 1U);
  EXPECT_TRUE(testing::pass_until([&] { return !model.progress_refreshing(); }));
  // Switching to the summary of another recording does not replay its dropped progress.
  workspace.set_selected_recording_id(std::string("other"));
  // Gives a late replay time to happen: had the progress of "other" been kept instead of dropped,
  // the count would move past 1 here.
  testing::pass_time(std::chrono::milliseconds(50));
  EXPECT_EQ(model.progress_refreshes(), 1U);

  workspace.set_section(WorkspaceSection::screen);
  workspace.set_screen_tab(ScreenDetailTab::translation);
  workspace.set_selected_screen_id(std::string("s"));
  // Nothing runs between the choice and the progress: a full refresh would reconcile the choice
  // away, as the library lists no "s".
  model.handle_progress(std::string("s"));  // reads the capture's snapshot again
  EXPECT_EQ(model.progress_refreshes(), 2U);
  EXPECT_TRUE(testing::pass_until([&] { return !model.progress_refreshing(); }));
  // The capture is the same and only the tab changes. The original is not a tab that follows
  // progress, so the count stays at 2.
  workspace.set_screen_tab(ScreenDetailTab::original);
  model.handle_progress(std::string("s"));
  EXPECT_EQ(model.progress_refreshes(), 2U);

  // Back on a tab that does follow progress, so that closing is the only reason left for dropping
  // what comes next.
  workspace.set_screen_tab(ScreenDetailTab::summary);
  // Held without being run to its end, which puts the progress below in the middle of a quit. The
  // count is read once more after the quit is done, in case a refresh was merely delayed.
  auto closing = model.prepare_for_termination();
  model.handle_progress(std::string("s"));
  EXPECT_FALSE(model.progress_refreshing());
  EXPECT_TRUE(run(std::move(closing)));
  EXPECT_EQ(model.progress_refreshes(), 2U);
  model_.reset();
}

TEST_F(ShellTest, TheScreenHooksClearTheWaveformSelectTheNewCaptureAndRefreshLikeTheLibrarys) {
  model_ = started();
  AppModel& model = *model_;
  bridge::RecordingSnapshot shown;
  shown.id = "r";
  shown.state = bridge::RecordingState::ready;
  model.waveform().load(&shown, false);
  ASSERT_EQ(model.waveform().owner_id(), "r");
  // The hooks are called directly below, so each one has to be set first; calling an empty one
  // would end the test without a clear message.
  ASSERT_TRUE(model.screen().before_start && model.screen().did_change &&
              model.screen().did_create && model.library().did_change);
  run(model.screen().before_start());
  EXPECT_FALSE(model.waveform().owner_id());
  // A capture just made is in the library's list by the time it is selected, so a refresh of
  // another capture ending next keeps the selection on it.
  const std::optional<bridge::CaptureItem> made =
      testing::finished_screenshot(*model.client(), bindings::testing::kOnePixelPng);
  ASSERT_TRUE(made);
  // The capture was made through the engine's client, not through the screen model, so the library
  // does not list it yet. It is did_create that has to bring it in before selecting it.
  ASSERT_FALSE(model.library().item(made->id));
  run(model.screen().did_create(made->id));
  EXPECT_EQ(model.workspace().selected_screen_id(), made->id);
  EXPECT_TRUE(model.library().item(made->id));
  run(model.refresh_owner("another"));
  EXPECT_EQ(model.workspace().selected_screen_id(), made->id);
  // The next capture made takes the selection in its turn. It is a real one: the refreshes the
  // engine's events for the first start may still end after it, and they keep only a selection
  // the library lists.
  const std::optional<bridge::CaptureItem> next =
      testing::finished_screenshot(*model.client(), bindings::testing::kOnePixelPng);
  ASSERT_TRUE(next);
  run(model.screen().did_create(next->id));
  EXPECT_EQ(model.workspace().selected_screen_id(), next->id);
  // Each hook reads the capture it names again, which keeps only a selection the library lists
  // (else the newest saved capture is selected). A refresh of the shell's own that began
  // meanwhile supersedes the hook's, and reconciles in its place.
  const bridge::CaptureItem* first = model.library().item(made->id);
  // Both pointers are read before the event loop runs again, and the fallback worked out from them
  // holds its own copy of the id, so a later refresh of the library cannot affect it.
  const bridge::CaptureItem* second = model.library().item(next->id);
  ASSERT_TRUE(first && second);
  // With equal retention the two captures differ only in time and id, so one comparison is enough
  // to tell which of them is selected.
  ASSERT_EQ(first->retention, second->retention);
  // The later creation time wins, and on a tie the smaller id: if both were made in the same
  // millisecond with ids "a" and "b", "a" counts as the newer.
  const bool second_newer = second->created_at_ms > first->created_at_ms ||
                            (second->created_at_ms == first->created_at_ms && second->id < first->id);
  // If the captures are not saved there is nothing to fall back on, and the selection is expected
  // to end up empty.
  const std::optional<std::string> fallback =
      first->retention == bridge::RetentionState::saved
          ? std::optional(second_newer ? next->id : made->id)
          : std::nullopt;
  // Reads the selection anew on each call, as pass_until needs: a refresh that supersedes the
  // hook's may end after the hook has returned.
  const auto falls_back = [&] { return model.workspace().selected_screen_id() == fallback; };
  // An id the library does not list, so the refresh cannot keep it and has to move the selection
  // to the fallback.
  model.workspace().set_selected_screen_id(std::string("s1"));
  run(model.screen().did_change("s1"));
  EXPECT_TRUE(testing::pass_until(falls_back));
  // The selection is moved off the fallback again; left where the first hook put it, the last
  // check would pass even if the library's hook did nothing.
  model.workspace().set_selected_screen_id(std::string("s2"));
  run(model.library().did_change("s2"));
  EXPECT_TRUE(testing::pass_until(falls_back));
}
}  // namespace
}  // namespace pellix::app::testing
