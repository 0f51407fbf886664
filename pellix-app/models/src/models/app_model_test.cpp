// The root and recording models over scripted audio devices and a real engine in a temporary
// folder: start-up and its failure, recording from the record button to the saved list, the
// selection kept in the settings, and termination saving a running recording.

#include "models/app_model.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/localization.h"
#include "capture/testing/event_loop.h"
#include "models/capture_controls.h"
#include "models/capture_sidebar_model.h"
#include "models/testing/app_model_fixture.h"
#include "models/testing/engine_models.h"

namespace pellix::app::testing {
namespace {

using bridge::RecordingState;

// Values that match no known spelling fall back without an error, and a microphone listing alone
// is enough to make and store a choice.
TEST_F(ModelTest, StoredSelectionsReadByTheirRulesAndAreWrittenTogether) {
  struct Case {
    const char* mode;
    const char* disconnect;
    RecordingMode expected_mode;
    MicrophoneDisconnectPolicy expected_policy;
  };
  // The second row holds the fallbacks: "Both" differs from "both" only in its capital letter and
  // still reads as microphone, and "followDefault" reads as choose_again. The match is therefore
  // exact, and neither unknown text is an error.
  const Case kCases[] = {
      {"both", "useDefault", RecordingMode::both, MicrophoneDisconnectPolicy::use_default},
      {"Both", "followDefault", RecordingMode::microphone,
       MicrophoneDisconnectPolicy::choose_again},
      {"system", "chooseAgain", RecordingMode::system, MicrophoneDisconnectPolicy::choose_again},
  };
  for (const Case& c : kCases) {
    // Both keys are set before the model is built, because mode() and disconnect_policy() are
    // asked straight after construction, with no call in between that could load them.
    SettingsStore store = settings();
    store.set("recording.mode", QString(c.mode));
    store.set("recording.disconnect", QString(c.disconnect));
    RecordingModel model(store);
    EXPECT_EQ(model.mode(), c.expected_mode) << c.mode;
    EXPECT_EQ(model.disconnect_policy(), c.expected_policy) << c.disconnect;
  }
  // An empty choice takes the first listed microphone and stores all three keys.
  SettingsStore store = settings();
  store.remove("recording.microphone");
  RecordingModel model(store);
  // No save_preferences() stands between this listing and the reads below, so update_microphones()
  // itself has to write the choice it made.
  model.update_microphones({{"mic-9", "USB", 9, true}});
  EXPECT_EQ(model.microphone_uid(), "mic-9");
  EXPECT_EQ(store.string("recording.microphone"), "mic-9");
  EXPECT_TRUE(store.string("recording.mode"));
  EXPECT_TRUE(store.string("recording.disconnect"));
}

// can_start() is taken through its conditions one at a time, so that each expectation differs from
// the one before by a single cause.
TEST_F(ModelTest, StartNeedsAnAttachedCoordinatorAndAMicrophoneUnlessOnlySystemAudio) {
  RecordingModel model(settings());
  EXPECT_FALSE(model.can_start());  // nothing attached
  model.attach(CaptureCoordinator::create(nullptr, factory_));
  // With an empty device list, microphone mode has nothing to record from, while system mode needs
  // no microphone and may start.
  model.update_microphones({});
  model.set_mode(RecordingMode::microphone);
  EXPECT_FALSE(model.can_start());
  model.set_mode(RecordingMode::system);
  EXPECT_TRUE(model.can_start());
  // System mode was startable a line ago, so closing alone turns the answer to false.
  model.set_closing(true);
  EXPECT_FALSE(model.can_start());
}

// For three points at which start-up can break, the model must end neither ready nor initializing,
// without a client, and with the failure's own text as details under one common headline.
TEST_F(ModelTest, AFailedStartShowsTheStartupIssueAndASecondStartRunsAgain) {
  struct Case {
    const char* name;
    StartFailure failure;
    QString details;
    // Whether the analysis side's reads came in before the start failed.
    bool analysis_read;
  };
  const Case kCases[] = {
      {"no engine client", StartFailure::make_client, "no engine here", false},
      {"the document reader refused", StartFailure::install_documents, "Manual work is active",
       false},
      {"the screen side refused", StartFailure::screen_side,
       "the engine refused the screen's providers", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new model is built for each row, so no state of an earlier failure can make a later row
    // pass.
    AppModel failing(settings(), dependencies(c.failure));
    run(failing.start());
    ASSERT_TRUE(failing.error_message());
    EXPECT_EQ(failing.error_message()->message, text_ref("Workspace", "workspace.startupFailed"));
    EXPECT_EQ(failing.error_message()->details, c.details);
    EXPECT_FALSE(failing.is_ready());
    EXPECT_FALSE(failing.is_initializing());
    EXPECT_FALSE(failing.client());
    // The footer says no job activity will come instead of waiting for it.
    EXPECT_EQ(failing.job_activity().footer_text(),
              text_ref("Screen", "aiStatus.footerUnavailable"));
    // The flag is negated because emptiness is tested: in the third row the templates must be
    // present although start-up failed, in the first two there must be none.
    EXPECT_EQ(failing.analysis().templates().empty(), !c.analysis_read);
  }

  AppModel model(settings(), dependencies());
  run(model.start());
  run(model.start());  // a second call does nothing
  EXPECT_TRUE(model.is_ready());
  EXPECT_FALSE(model.error_message());
  // No test line sets the devices here, so this one microphone comes from the fixture's factory.
  EXPECT_EQ(model.microphones().size(), 1U);
  EXPECT_TRUE(model.recording().can_start());
  EXPECT_TRUE(run(model.prepare_for_termination()));
}

// Two presses of the same button make one recording. The test follows it from the running state
// through the saved list to the sidebar.
TEST_F(ModelTest, TheRecordButtonRecordsAndTheSavedRecordingIsListedAndSelected) {
  AppModel model(settings(), dependencies());
  run(model.start());
  ASSERT_TRUE(model.is_ready());
  // The sidebar model is built before anything is recorded, so the new row has to reach it as an
  // update and not through its first read.
  CaptureSidebarModel list(model.library(), model.manual(), model.workspace(),
                           DisplayLanguage::english);
  // set_mode() changes the choice, and selection_changed() makes the model act on it. Without the
  // second call a running recording stays on its sources.
  model.recording().set_mode(RecordingMode::both);
  model.recording().selection_changed();
  run(model.toggle_capture());
  // This has to be an ASSERT, since the optional is dereferenced further down.
  ASSERT_TRUE(model.recording().recording_id());
  EXPECT_EQ(model.workspace().selected_recording_id(), model.recording().recording_id());
  EXPECT_TRUE(model.recording().is_busy());
  // The levels follow the pump, which a slow machine (a sanitizer build) runs late.
  ASSERT_TRUE(play_until([&] {
    return model.recording().elapsed() > 1.0 && model.recording().microphone_level() > 0.5 &&
           model.recording().system_level() > 0.5;
  }));
  // The id is copied before the second toggle, because stopping empties recording_id() and the
  // checks after it still need the value.
  const std::string id = *model.recording().recording_id();
  run(model.toggle_capture());
  EXPECT_FALSE(model.recording().recording_id());
  // The stop has already cleared recording_id(), but the ready state may reach the list later, so
  // it is waited for instead of read at once.
  ASSERT_TRUE(play_until([&] {
    const auto& all = model.recording().recordings();
    return all.size() == 1 && all[0].state == RecordingState::ready;
  }));
  // The window's sidebar lists it, once.
  ASSERT_TRUE(play_until([&] { return list.index_of(id).isValid(); }));
  // Rows are added up over the groups, so a recording shown under two headings would give 2 and
  // fail, which index_of() alone would not reveal.
  std::size_t listed = 0;
  for (SidebarGroup group : list.groups()) listed += list.rows(group).size();
  EXPECT_EQ(listed, 1U);
  EXPECT_EQ(list.data(list.index_of(id), CaptureSidebarModel::IdRole).toString().toStdString(), id);
  // Mode both names two sources, yet the saved recording has three tracks. Code that reads tracks
  // must not assume one for each source.
  EXPECT_EQ(model.recording().recordings()[0].tracks.size(), 3U);
  // A store opened anew on the settings file shows that the mode was written there and is not
  // merely held by the model.
  EXPECT_EQ(SettingsStore(dir_.filePath("settings.json")).string("recording.mode"), "both");
  EXPECT_TRUE(run(model.prepare_for_termination()));
}

// A policy choice and a source change take different ways: the first is stored without touching a
// capture, the second locks the controls until the switch is over.
TEST_F(ModelTest, ASourceChangeFixesModeAndMicrophoneAndAPolicyChoiceIsStoredAtOnce) {
  AppModel model(settings(), dependencies());
  run(model.start());
  RecordingModel& recording = model.recording();
  // No recording: the policy is stored and no capture changes.
  recording.set_disconnect_policy(MicrophoneDisconnectPolicy::use_default);
  recording.save_preferences();
  // The push is made with nothing running, and must leave recording_id() empty and is_changing()
  // false.
  recording.push_disconnect_policy(MicrophoneDisconnectPolicy::use_default);
  EXPECT_EQ(settings().string("recording.disconnect"), "useDefault");
  EXPECT_FALSE(recording.recording_id());
  EXPECT_FALSE(recording.is_changing());

  run(model.toggle_capture());
  ASSERT_TRUE(recording.recording_id());
  play(std::chrono::milliseconds(200));
  recording.set_mode(RecordingMode::both);
  recording.selection_changed();
  // The flag has to be set as soon as selection_changed() returns, before the event loop runs
  // again. Otherwise the controls would stay open for a moment during the switch.
  ASSERT_TRUE(recording.is_changing());
  EXPECT_EQ(recording_settings_state(recording), (RecordingSettingsState{false, false, false}));
  recording.selection_changed();  // a reconnect while a change runs starts none
  ASSERT_TRUE(play_until([&] { return !recording.is_changing(); }));
  // The first two flags come back when the change ends. The third stays false, as the recording
  // itself is still running.
  EXPECT_EQ(recording_settings_state(recording), (RecordingSettingsState{true, true, false}));
  EXPECT_EQ(settings().string("recording.mode"), "both");
  EXPECT_TRUE(run(model.prepare_for_termination()));
}

// The second choice falls into the middle of the first switch and must neither be lost nor undo
// it.
TEST_F(ModelTest, AChoiceMadeWhileASourceChangeRunsIsAppliedWhenItEnds) {
  // The devices are set before start(), so that mic-2 is already listed when it is chosen below.
  factory_->set_microphones({{"mic-1", "Built-in", 1, true}, {"mic-2", "USB", 2, false}});
  AppModel model(settings(), dependencies());
  run(model.start());
  RecordingModel& recording = model.recording();
  run(model.toggle_capture());
  ASSERT_TRUE(recording.recording_id());
  play(std::chrono::milliseconds(200));
  recording.set_mode(RecordingMode::both);
  recording.selection_changed();
  // This proves the overlap: if the first change had already ended, the choice of mic-2 would be
  // an ordinary second change and the test would show nothing.
  ASSERT_TRUE(recording.is_changing());
  recording.set_microphone_uid("mic-2");
  recording.selection_changed();
  // What the controls show is what records, and what is stored.
  ASSERT_TRUE(play_until([&] {
    // The microphone is part of the condition because the end of the first change alone would not
    // tell whether the later choice was applied.
    return !recording.is_changing() &&
           recording.coordinator()->telemetry().selection.microphone_uid == "mic-2";
  }));
  // The mode came with the first change and has to survive the second, which altered only the
  // microphone.
  EXPECT_EQ(recording.coordinator()->telemetry().selection.mode, RecordingMode::both);
  EXPECT_EQ(settings().string("recording.microphone"), "mic-2");
  EXPECT_TRUE(run(model.prepare_for_termination()));
}

// While idle the level sources follow the chosen mode. While recording they follow what is being
// recorded, even if the choice has moved on.
TEST_F(ModelTest, TheLevelsShownAreTheSourcesOfTheChosenModeAndThenOfTheRunningRecording) {
  using enum AudioSource;
  const struct {
    RecordingMode mode;
    // The vectors are compared in order, so for mode both the microphone has to come before the
    // system audio.
    std::vector<AudioSource> sources;
  } cases[] = {{RecordingMode::microphone, {microphone}},
               {RecordingMode::system, {system_audio}},
               {RecordingMode::both, {microphone, system_audio}}};
  AppModel model(settings(), dependencies());
  run(model.start());
  RecordingModel& recording = model.recording();
  // One model serves the three modes in turn, so each pass has to end idle before the next begins.
  for (const auto& c : cases) {
    const std::string name(raw_value(c.mode));
    recording.set_mode(c.mode);
    recording.selection_changed();
    EXPECT_EQ(recording.level_sources(), c.sources) << name;
    run(model.toggle_capture());
    ASSERT_TRUE(recording.recording_id()) << name;
    play(std::chrono::milliseconds(200));
    EXPECT_EQ(recording.level_sources(), c.sources) << name;
    // A choice not yet switched to leaves the recording on its sources.
    const RecordingMode other =
        c.mode == RecordingMode::both ? RecordingMode::microphone : RecordingMode::both;
    // selection_changed() is left out on purpose: the choice now differs from the running capture,
    // and the time played next gives a wrong switch the chance to show.
    recording.set_mode(other);
    play(std::chrono::milliseconds(200));
    EXPECT_EQ(recording.level_sources(), c.sources) << name;
    recording.set_mode(c.mode);
    run(model.toggle_capture());
    // The levels return to the choice only once the recording is over, so the last check of the
    // pass has to wait for that.
    ASSERT_TRUE(play_until([&] { return !recording.is_busy(); })) << name;
    // Now idle, the sources change with set_mode() alone. After the microphone pass, for instance,
    // the other mode is both, and the list grows from one source to two.
    recording.set_mode(other);
    EXPECT_NE(recording.level_sources(), c.sources) << name;
  }
  EXPECT_TRUE(run(model.prepare_for_termination()));
}

// The stop comes from the engine and not from the button, so the model has to notice it, explain
// it and return to a state in which recording can start again.
TEST_F(ModelTest, ARecordingTheEngineEndedShowsItsReasonAndRecordIsOfferedAgain) {
  AppModel model(settings(), dependencies());
  run(model.start());
  RecordingModel& recording = model.recording();
  run(model.toggle_capture());
  ASSERT_TRUE(recording.recording_id());
  play(std::chrono::milliseconds(300));
  // The engine's road stops the recording with its own fixed text.
  auto interrupting = model.client()->interrupt_recording(
      *recording.recording_id(), "Audio input interrupted: 音声の時刻が録音時計から離れています");
  // The request goes directly to the client and past the recording model. Its answer says that the
  // engine has dealt with it, not that the model has heard of it, hence the wait that follows.
  ASSERT_TRUE(settled(interrupting));
  // The engine's Japanese reason must not be shown as it came. It has to turn into the localized
  // clock drift text, while the headline stays the general one for interruptions.
  ASSERT_TRUE(play_until([&] {
    return recording.error_message() &&
           recording.error_message()->details == localized("Audio", "engineMessage.clockDrift");
  }));
  EXPECT_EQ(recording.error_message()->message,
            text_ref("Audio", "captureCoordinator.interrupted"));
  // No warning of a capture that no longer runs ("Input is closed" stayed before).
  EXPECT_FALSE(recording.capture_warning());
  // The button may become usable later than the error appears, so recording_id() is read only
  // after this wait.
  ASSERT_TRUE(play_until([&] { return record_button_state(recording, true, false).enabled; }));
  EXPECT_FALSE(recording.recording_id());
  EXPECT_TRUE(run(model.prepare_for_termination()));
}

// The chosen device disappears while nothing is recording, and the stored policy decides whether
// another one takes its place.
TEST_F(ModelTest, AChosenMicrophoneThatWentAwayFollowsTheDefaultOnlyWhenThePolicySaysSo) {
  struct Case {
    MicrophoneDisconnectPolicy policy;
    const char* chosen;
    bool can_start;
  };
  const Case kCases[] = {
      {MicrophoneDisconnectPolicy::use_default, "mic-2", true},
      {MicrophoneDisconnectPolicy::choose_again, "mic-1", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(raw_value(c.policy));
    // Devices and stored choice are both put back for every pass, because the pass before ends
    // with mic-1 gone and possibly another microphone chosen.
    factory_->set_microphones({{"mic-1", "Built-in", 1, true}});
    settings().set(QStringLiteral("recording.microphone"), QStringLiteral("mic-1"));
    AppModel model(settings(), dependencies());
    run(model.start());
    RecordingModel& recording = model.recording();
    recording.set_disconnect_policy(c.policy);
    recording.save_preferences();
    // Starting must be possible before the devices change. Only then does a false answer
    // afterwards come from the lost microphone.
    ASSERT_TRUE(pass_until([&] { return recording.can_start(); }));
    // The default, mic-2, stands second on purpose: code that simply took the first listed device
    // would choose usb-3 and fail the first row.
    factory_->set_microphones({{"usb-3", "USB 3", 3, false}, {"mic-2", "Headset", 2, true}});
    pass_time(std::chrono::milliseconds(1500));  // past the next device listing
    ASSERT_EQ(recording.microphones().size(), 2U);
    // Under choose_again the model keeps the id mic-1 although it is no longer listed, and for
    // that reason it cannot start.
    EXPECT_EQ(recording.microphone_uid(), c.chosen);
    EXPECT_EQ(recording.can_start(), c.can_start);
    EXPECT_TRUE(run(model.prepare_for_termination()));
  }
}

// Four recordings are made in the engine, two of which belong in the list: the sound of a screen
// capture and a recording without a library item must stay out.
TEST_F(ModelTest, TheRecordingListHoldsTheLibrarysOwnRecordingsNotAScreenCapturesSound) {
  AppModel model(settings(), dependencies());
  run(model.start());
  EXPECT_TRUE(model.recording().recordings().empty());
  bridge::EngineClient& client = *model.client();
  // The engine records one at a time: each recording is finished before the next.
  const auto record = [&](std::string title, std::optional<std::string> parent, bool capture) {
    // The parent is passed on only in the capture form. create_recording() takes a title alone, so
    // the argument has no effect when capture is false.
    auto made = settled(capture ? client.create_capture_recording(title, parent)
                                : client.create_recording(title));
    // GoogleTest evaluates the streamed text only when the expectation fails, so error() is not
    // called on a result that holds a value.
    EXPECT_TRUE(made) << title << ": " << made.error().message();
    // An ASSERT cannot be used in a lambda that returns a value, so a failure is reported by the
    // expectation above and ends here with an empty id.
    if (!made) return std::string();
    auto finished = settled(client.finish_input(made->id, 0));
    EXPECT_TRUE(finished) << title << ": " << finished.error().message();
    return made->id;
  };
  const std::string first = record("First", std::nullopt, true);
  auto providers =
      settled(client.install_visual_providers(nullptr, platform::media::make_native_video_codec()));
  ASSERT_TRUE(providers) << providers.error().message();
  bridge::ScreenStart start;
  start.target.rect = {0, 0, 640, 480};
  start.target.title = "Display";
  start.audio = bridge::ScreenAudio::system;
  start.width = 640;
  start.height = 480;
  auto screen = settled(client.start_screen(start));
  ASSERT_TRUE(screen) << screen.error().message();
  // The parent id ties this recording to the screen capture, which sets it apart from "First" and
  // "Second", made by the same call without a parent.
  const std::string sound = record("Screen sound", screen->id, true);
  record("Bare", std::nullopt, false);  // no library item at all
  const std::string second = record("Second", std::nullopt, true);

  run(model.refresh());
  std::vector<std::string> expected;
  std::vector<std::string> engine;
  // The expected ids are picked from the engine's own list in its order, so the comparison below
  // tests order as well as content without fixing what that order is.
  for (const auto& recording : settled(client.recordings())) {
    engine.push_back(recording.id);
    if (recording.id == first || recording.id == second) expected.push_back(recording.id);
  }
  EXPECT_EQ(expected.size(), 2U);
  // The sound must be present in the engine's list. Otherwise its absence from the model's list
  // would prove nothing.
  EXPECT_EQ(std::count(engine.begin(), engine.end(), sound), 1);
  // Refreshes the engine's own events started may overtake this one: the newest applies.
  const auto listed = [&] {
    std::vector<std::string> ids;
    for (const auto& recording : model.recording().recordings()) ids.push_back(recording.id);
    return ids;
  };
  EXPECT_TRUE(pass_until([&] { return listed() == expected; })) << listed().size();

  // A selection stays while its capture is listed; one being discarded gives way to the newest
  // saved recording.
  model.workspace().set_selected_recording_id(first);
  // "Second" is newer, but a refresh must not take the selection away from a recording that is
  // still listed.
  run(model.refresh());
  EXPECT_EQ(model.workspace().selected_recording_id(), first);
  // Marking is enough: nothing is deleted in the engine here, and the selection must still move on
  // to "Second".
  model.library().set_deleting(first, true);
  run(model.refresh());
  EXPECT_TRUE(pass_until([&] { return model.workspace().selected_recording_id() == second; }));
  EXPECT_TRUE(run(model.prepare_for_termination()));
}

// No second press of the button ends this recording, so termination itself has to stop and save
// it.
TEST_F(ModelTest, TerminationWhileRecordingSavesTheRecording) {
  // The id lives outside the block because it is compared after the first model is destroyed.
  std::string id;
  {
    AppModel model(settings(), dependencies());
    run(model.start());
    run(model.toggle_capture());
    ASSERT_TRUE(model.recording().recording_id());
    id = *model.recording().recording_id();
    play(std::chrono::milliseconds(800));
    EXPECT_TRUE(run(model.prepare_for_termination()));
    EXPECT_FALSE(model.recording().recording_id());
  }
  // The next run finds it saved.
  AppModel again(settings(), dependencies());
  run(again.start());
  // There is no wait here: the saved recording has to be in the list by the time start() ends.
  ASSERT_EQ(again.recording().recordings().size(), 1U);
  EXPECT_EQ(again.recording().recordings()[0].id, id);
  EXPECT_EQ(again.recording().recordings()[0].state, RecordingState::ready);
  EXPECT_TRUE(run(again.prepare_for_termination()));
}
}  // namespace
}  // namespace pellix::app::testing
