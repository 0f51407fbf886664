// The root and recording models over scripted audio devices and a real engine in a temporary
// folder: start-up and its failure, recording from the record button to the saved list, the
// selection kept in the settings, and termination saving a running recording.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <filesystem>
#include <fstream>

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QPromise>

#include "app/localization.h"
#include "bindings/testing/one_pixel_png.h"
#include "capture/testing/event_loop.h"
#include "capture/testing/fake_capture.h"
#include "models/app_model.h"
#include "models/capture_controls.h"
#include "models/capture_sidebar_model.h"
#include "models/testing/counting_updater.h"
#include "models/testing/engine_models.h"
#include "models/testing/held_documents.h"
#include "models/testing/scripted_job_activity.h"
#include "platform/media/native_codecs.h"

namespace pellix::app {
namespace {

using testing::pass_time;
using testing::pass_until;
using testing::run;

using bridge::RecordingState;
using testing::FakeFactory;

// The outcome of an engine operation the test asks for itself.
template <class T>
T settled(QFuture<T> future) {
  future.waitForFinished();
  return future.result();
}

// Where a start-up is made to fail.
enum class StartFailure { none, make_client, install_documents, screen_side };

class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::core_application();
    ASSERT_TRUE(dir_.isValid());
    factory_ = std::make_shared<FakeFactory>();
    factory_->set_microphones({{"mic-1", "Built-in", 1, true}});
  }

  AppStartupDependencies dependencies(StartFailure failure = StartFailure::none) {
    AppStartupDependencies startup;
    const std::filesystem::path library = dir_.filePath("library").toStdString();
    startup.directory = [library] { return library; };
    const std::string held_file = dir_.filePath("held.txt").toStdString();
    startup.make_client = [failure, held_file](const std::filesystem::path& directory)
        -> bridge::EngineResult<std::unique_ptr<bridge::EngineClient>> {
      if (failure == StartFailure::make_client) {
        return std::unexpected(bridge::EngineFailure::failed("no engine here"));
      }
      auto client = bridge::EngineClient::create(
          directory, platform::media::make_native_audio_codec(), bridge::AppEnvironment::dev);
      if (!client || failure != StartFailure::install_documents) return client;
      // An import held by its reader: the engine refuses another reader while it runs.
      auto documents = std::make_shared<testing::HeldDocuments>();
      if (!settled((*client)->install_manual_document_provider(documents))) return client;
      auto input = settled((*client)->create_manual_input());
      if (!input) return client;
      std::ofstream(held_file) << "held";
      (void)(*client)->import_manual_file(input->id, "held.txt", bridge::ManualFileKind::text,
                                          held_file);
      EXPECT_TRUE(documents->wait_started());
      return client;
    };
    startup.capture = factory_;
    if (failure == StartFailure::screen_side) {
      startup.screen_capture = [](bridge::EngineClient*) -> QCoro::Task<ScreenCaptureSetup> {
        ScreenCaptureSetup refused;
        refused.failure = "the engine refused the screen's providers";
        co_return refused;
      };
    }
    return startup;
  }
  SettingsStore settings() { return SettingsStore(dir_.filePath("settings.json")); }
  // An available updater that asks `model` how busy the application is.
  UpdateController& updater(AppModel& model) {
    updates_ = std::make_unique<UpdateController>([this](UpdateController&) {
      return std::make_unique<testing::CountingFramework>(&updater_starts_, true);
    });
    updates_->start([&model] { return model.update_activity(); }, bridge::AppEnvironment::dev,
                    {QString::fromLatin1(testing::kTestFeed), testing::key_of(32)});
    EXPECT_TRUE(updates_->is_available());
    return *updates_;
  }

  void play(std::chrono::milliseconds duration) { testing::play(*factory_, duration); }
  template <class Done>
  bool play_until(Done done) {
    return testing::play_until(*factory_, done);
  }

  QTemporaryDir dir_;
  std::shared_ptr<FakeFactory> factory_;
  int updater_starts_ = 0;
  std::unique_ptr<UpdateController> updates_;
};

TEST_F(ModelTest, StoredSelectionsReadByTheirRulesAndAreWrittenTogether) {
  struct Case {
    const char* mode;
    const char* disconnect;
    RecordingMode expected_mode;
    MicrophoneDisconnectPolicy expected_policy;
  };
  const Case kCases[] = {
      {"both", "useDefault", RecordingMode::both, MicrophoneDisconnectPolicy::use_default},
      {"Both", "followDefault", RecordingMode::microphone,
       MicrophoneDisconnectPolicy::choose_again},
      {"system", "chooseAgain", RecordingMode::system, MicrophoneDisconnectPolicy::choose_again},
  };
  for (const Case& c : kCases) {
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
  model.update_microphones({{"mic-9", "USB", 9, true}});
  EXPECT_EQ(model.microphone_uid(), "mic-9");
  EXPECT_EQ(store.string("recording.microphone"), "mic-9");
  EXPECT_TRUE(store.string("recording.mode"));
  EXPECT_TRUE(store.string("recording.disconnect"));
}

TEST_F(ModelTest, StartNeedsAnAttachedCoordinatorAndAMicrophoneUnlessOnlySystemAudio) {
  RecordingModel model(settings());
  EXPECT_FALSE(model.can_start());  // nothing attached
  model.attach(CaptureCoordinator::create(nullptr, factory_));
  model.update_microphones({});
  model.set_mode(RecordingMode::microphone);
  EXPECT_FALSE(model.can_start());
  model.set_mode(RecordingMode::system);
  EXPECT_TRUE(model.can_start());
  model.set_closing(true);
  EXPECT_FALSE(model.can_start());
}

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
    EXPECT_EQ(failing.analysis().templates().empty(), !c.analysis_read);
  }

  AppModel model(settings(), dependencies());
  run(model.start());
  run(model.start());  // a second call does nothing
  EXPECT_TRUE(model.is_ready());
  EXPECT_FALSE(model.error_message());
  EXPECT_EQ(model.microphones().size(), 1U);
  EXPECT_TRUE(model.recording().can_start());
  EXPECT_TRUE(run(model.prepare_for_termination()));
}

TEST_F(ModelTest, TheRecordButtonRecordsAndTheSavedRecordingIsListedAndSelected) {
  AppModel model(settings(), dependencies());
  run(model.start());
  ASSERT_TRUE(model.is_ready());
  CaptureSidebarModel list(model.library(), model.manual(), model.workspace(),
                           DisplayLanguage::english);
  model.recording().set_mode(RecordingMode::both);
  model.recording().selection_changed();
  run(model.toggle_capture());
  ASSERT_TRUE(model.recording().recording_id());
  EXPECT_EQ(model.workspace().selected_recording_id(), model.recording().recording_id());
  EXPECT_TRUE(model.recording().is_busy());
  // The levels follow the pump, which a slow machine (a sanitizer build) runs late.
  ASSERT_TRUE(play_until([&] {
    return model.recording().elapsed() > 1.0 && model.recording().microphone_level() > 0.5 &&
           model.recording().system_level() > 0.5;
  }));
  const std::string id = *model.recording().recording_id();
  run(model.toggle_capture());
  EXPECT_FALSE(model.recording().recording_id());
  ASSERT_TRUE(play_until([&] {
    const auto& all = model.recording().recordings();
    return all.size() == 1 && all[0].state == RecordingState::ready;
  }));
  // The window's sidebar lists it, once.
  ASSERT_TRUE(play_until([&] { return list.index_of(id).isValid(); }));
  std::size_t listed = 0;
  for (SidebarGroup group : list.groups()) listed += list.rows(group).size();
  EXPECT_EQ(listed, 1U);
  EXPECT_EQ(list.data(list.index_of(id), CaptureSidebarModel::IdRole).toString().toStdString(), id);
  EXPECT_EQ(model.recording().recordings()[0].tracks.size(), 3U);
  EXPECT_EQ(SettingsStore(dir_.filePath("settings.json")).string("recording.mode"), "both");
  EXPECT_TRUE(run(model.prepare_for_termination()));
}

TEST_F(ModelTest, ASourceChangeFixesModeAndMicrophoneAndAPolicyChoiceIsStoredAtOnce) {
  AppModel model(settings(), dependencies());
  run(model.start());
  RecordingModel& recording = model.recording();
  // No recording: the policy is stored and no capture changes.
  recording.set_disconnect_policy(MicrophoneDisconnectPolicy::use_default);
  recording.save_preferences();
  recording.push_disconnect_policy(MicrophoneDisconnectPolicy::use_default);
  EXPECT_EQ(settings().string("recording.disconnect"), "useDefault");
  EXPECT_FALSE(recording.recording_id());
  EXPECT_FALSE(recording.is_changing());

  run(model.toggle_capture());
  ASSERT_TRUE(recording.recording_id());
  play(std::chrono::milliseconds(200));
  recording.set_mode(RecordingMode::both);
  recording.selection_changed();
  ASSERT_TRUE(recording.is_changing());
  EXPECT_EQ(recording_settings_state(recording), (RecordingSettingsState{false, false, false}));
  recording.selection_changed();  // a reconnect while a change runs starts none
  ASSERT_TRUE(play_until([&] { return !recording.is_changing(); }));
  EXPECT_EQ(recording_settings_state(recording), (RecordingSettingsState{true, true, false}));
  EXPECT_EQ(settings().string("recording.mode"), "both");
  EXPECT_TRUE(run(model.prepare_for_termination()));
}

TEST_F(ModelTest, AChoiceMadeWhileASourceChangeRunsIsAppliedWhenItEnds) {
  factory_->set_microphones({{"mic-1", "Built-in", 1, true}, {"mic-2", "USB", 2, false}});
  AppModel model(settings(), dependencies());
  run(model.start());
  RecordingModel& recording = model.recording();
  run(model.toggle_capture());
  ASSERT_TRUE(recording.recording_id());
  play(std::chrono::milliseconds(200));
  recording.set_mode(RecordingMode::both);
  recording.selection_changed();
  ASSERT_TRUE(recording.is_changing());
  recording.set_microphone_uid("mic-2");
  recording.selection_changed();
  // What the controls show is what records, and what is stored.
  ASSERT_TRUE(play_until([&] {
    return !recording.is_changing() &&
           recording.coordinator()->telemetry().selection.microphone_uid == "mic-2";
  }));
  EXPECT_EQ(recording.coordinator()->telemetry().selection.mode, RecordingMode::both);
  EXPECT_EQ(settings().string("recording.microphone"), "mic-2");
  EXPECT_TRUE(run(model.prepare_for_termination()));
}

TEST_F(ModelTest, TheLevelsShownAreTheSourcesOfTheChosenModeAndThenOfTheRunningRecording) {
  using enum AudioSource;
  const struct {
    RecordingMode mode;
    std::vector<AudioSource> sources;
  } cases[] = {{RecordingMode::microphone, {microphone}},
               {RecordingMode::system, {system_audio}},
               {RecordingMode::both, {microphone, system_audio}}};
  AppModel model(settings(), dependencies());
  run(model.start());
  RecordingModel& recording = model.recording();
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
    recording.set_mode(other);
    play(std::chrono::milliseconds(200));
    EXPECT_EQ(recording.level_sources(), c.sources) << name;
    recording.set_mode(c.mode);
    run(model.toggle_capture());
    ASSERT_TRUE(play_until([&] { return !recording.is_busy(); })) << name;
    recording.set_mode(other);
    EXPECT_NE(recording.level_sources(), c.sources) << name;
  }
  EXPECT_TRUE(run(model.prepare_for_termination()));
}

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
  ASSERT_TRUE(settled(interrupting));
  ASSERT_TRUE(play_until([&] {
    return recording.error_message() &&
           recording.error_message()->details == localized("Audio", "engineMessage.clockDrift");
  }));
  EXPECT_EQ(recording.error_message()->message,
            text_ref("Audio", "captureCoordinator.interrupted"));
  // No warning of a capture that no longer runs ("Input is closed" stayed before).
  EXPECT_FALSE(recording.capture_warning());
  ASSERT_TRUE(play_until([&] { return record_button_state(recording, true, false).enabled; }));
  EXPECT_FALSE(recording.recording_id());
  EXPECT_TRUE(run(model.prepare_for_termination()));
}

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
    factory_->set_microphones({{"mic-1", "Built-in", 1, true}});
    settings().set(QStringLiteral("recording.microphone"), QStringLiteral("mic-1"));
    AppModel model(settings(), dependencies());
    run(model.start());
    RecordingModel& recording = model.recording();
    recording.set_disconnect_policy(c.policy);
    recording.save_preferences();
    ASSERT_TRUE(pass_until([&] { return recording.can_start(); }));
    factory_->set_microphones({{"usb-3", "USB 3", 3, false}, {"mic-2", "Headset", 2, true}});
    pass_time(std::chrono::milliseconds(1500));  // past the next device listing
    ASSERT_EQ(recording.microphones().size(), 2U);
    EXPECT_EQ(recording.microphone_uid(), c.chosen);
    EXPECT_EQ(recording.can_start(), c.can_start);
    EXPECT_TRUE(run(model.prepare_for_termination()));
  }
}

TEST_F(ModelTest, TheUpdateActivityIsBusyWhileRecordingImportingClosingOrBeforeJobsAreRead) {
  AppModel model(settings(), dependencies());
  const UpdateActivity before = model.update_activity();
  EXPECT_FALSE(before.is_ready);
  EXPECT_FALSE(before.running_jobs);  // nothing read yet: never idle
  EXPECT_FALSE(before.queued_jobs);
  run(model.start());
  const UpdateActivity ready = model.update_activity();
  EXPECT_TRUE(ready.is_ready);
  EXPECT_FALSE(ready.is_capturing);
  EXPECT_FALSE(ready.is_editing);
  EXPECT_EQ(ready.running_jobs, 0U);  // the start-up refresh read the engine's jobs
  EXPECT_EQ(ready.queued_jobs, 0U);
  EXPECT_TRUE(ready.is_idle());
  model.manual().set_activity(ManualActivity::importing);
  EXPECT_TRUE(model.update_activity().is_editing);
  model.manual().set_activity(ManualActivity::idle);
  run(model.toggle_capture());
  ASSERT_TRUE(model.recording().recording_id());
  EXPECT_TRUE(model.update_activity().is_capturing);
  EXPECT_TRUE(run(model.prepare_for_termination()));
  EXPECT_TRUE(model.update_activity().is_closing);
}

TEST_F(ModelTest, AnUpdateInstallsAtOnceWhenIdleAndWaitsWhileAnEngineJobRuns) {
  AppModel model(settings(), dependencies());
  run(model.start());
  UpdateController& updates = updater(model);
  int installs = 0;
  EXPECT_FALSE(updates.postpone_relaunch([&] { ++installs; }));  // idle: the updater goes on
  EXPECT_TRUE(updates.installing());
  updates.finish_update_cycle();

  // A job of the engine's own: the window captures nothing, yet the engine is busy.
  auto created = settled(model.client()->create_recording("Engine job"));
  ASSERT_TRUE(created) << created.error().message();
  // The engine's job event starts the coalescing read; a full refresh alone never does.
  EXPECT_TRUE(pass_until([&] { return model.job_activity().refreshing(); }));
  ASSERT_TRUE(pass_until([&] { return model.update_activity().running_jobs.value_or(0) > 0; }));
  EXPECT_FALSE(model.update_activity().is_capturing);
  EXPECT_TRUE(updates.postpone_relaunch([&] { ++installs; }));
  pass_time(std::chrono::milliseconds(1200));
  EXPECT_EQ(installs, 0);

  auto finished = settled(model.client()->finish_input(created->id, 0));
  ASSERT_TRUE(finished) << finished.error().message();
  ASSERT_TRUE(pass_until([&] { return installs == 1; }, std::chrono::seconds(10)));
  EXPECT_TRUE(model.update_activity().is_idle());
  pass_time(std::chrono::milliseconds(1100));
  EXPECT_EQ(installs, 1);
  EXPECT_TRUE(run(model.prepare_for_termination()));
}

TEST_F(ModelTest, AQueuedJobHoldsTheUpdateBackUntilAJobEventShowsTheQueueEmpty) {
  testing::ScriptedJobActivity jobs;
  AppModel model(settings(), dependencies());
  run(model.start());
  jobs.answer_always(testing::job_counts(0, 1));
  model.job_activity().attach(&jobs);
  run(model.refresh());  // every full refresh reads the job activity too
  EXPECT_EQ(model.update_activity().queued_jobs, 1U);
  UpdateController& updates = updater(model);
  int installs = 0;
  EXPECT_TRUE(updates.postpone_relaunch([&] { ++installs; }));
  pass_time(std::chrono::milliseconds(1200));
  EXPECT_EQ(installs, 0);
  jobs.answer_always(testing::job_counts(0, 0));
  model.job_activity().request_refresh();  // what the engine's "job_activity" event asks for
  ASSERT_TRUE(pass_until([&] { return installs == 1; }));
  EXPECT_EQ(model.update_activity().queued_jobs, 0U);
  EXPECT_TRUE(run(model.prepare_for_termination()));
  EXPECT_TRUE(model.job_activity().closed());
  EXPECT_FALSE(model.job_activity().refreshing());
}

TEST_F(ModelTest, TheRecordingListHoldsTheLibrarysOwnRecordingsNotAScreenCapturesSound) {
  AppModel model(settings(), dependencies());
  run(model.start());
  EXPECT_TRUE(model.recording().recordings().empty());
  bridge::EngineClient& client = *model.client();
  // The engine records one at a time: each recording is finished before the next.
  const auto record = [&](std::string title, std::optional<std::string> parent, bool capture) {
    auto made = settled(capture ? client.create_capture_recording(title, parent)
                                : client.create_recording(title));
    EXPECT_TRUE(made) << title << ": " << made.error().message();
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
  const std::string sound = record("Screen sound", screen->id, true);
  record("Bare", std::nullopt, false);  // no library item at all
  const std::string second = record("Second", std::nullopt, true);

  run(model.refresh());
  std::vector<std::string> expected;
  std::vector<std::string> engine;
  for (const auto& recording : settled(client.recordings())) {
    engine.push_back(recording.id);
    if (recording.id == first || recording.id == second) expected.push_back(recording.id);
  }
  EXPECT_EQ(expected.size(), 2U);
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
  run(model.refresh());
  EXPECT_EQ(model.workspace().selected_recording_id(), first);
  model.library().set_deleting(first, true);
  run(model.refresh());
  EXPECT_TRUE(pass_until([&] { return model.workspace().selected_recording_id() == second; }));
  EXPECT_TRUE(run(model.prepare_for_termination()));
}

// A change the engine announces for one owner costs that owner's rows: recordings made and
// finished one after the other reach the list without the library being listed whole again, and
// with nothing running the poll sleeps and no timer reads the library.
TEST_F(ModelTest, AChangeOfOneRecordingReadsThatRecordingAloneAndNothingReadsOnATimer) {
  AppStartupDependencies startup = dependencies();
  // No readiness check: it would announce the device's capabilities, a change without an owner.
  startup.readiness = [](AnalysisModel&) -> QCoro::Task<> { co_return; };
  AppModel model(settings(), std::move(startup));
  run(model.start());
  ASSERT_TRUE(pass_until([&] { return !model.recovering(); }));
  bridge::EngineClient& client = *model.client();
  const auto record = [&](std::string title) {
    auto made = settled(client.create_capture_recording(title, std::nullopt));
    EXPECT_TRUE(made) << title << ": " << made.error().message();
    if (!made) return std::string();
    auto finished = settled(client.finish_input(made->id, 0));
    EXPECT_TRUE(finished) << title << ": " << finished.error().message();
    return made->id;
  };
  // The listed ids once every listed recording has come to rest (an empty one ends failed).
  const auto settled_ids = [&] {
    std::vector<std::string> ids;
    for (const auto& recording : model.recording().recordings()) {
      if (recording.state == RecordingState::recording ||
          recording.state == RecordingState::finalizing) {
        return std::vector<std::string>{};
      }
      ids.push_back(recording.id);
    }
    return ids;
  };
  const std::string first = record("First");
  // Updates are handled one by one in order: once this one shows, the earlier ones were read.
  using Ids = std::vector<std::string>;
  ASSERT_TRUE(pass_until([&] { return settled_ids() == Ids{first}; }));
  const bridge::EngineClient::LibraryReads before = client.library_reads();

  const std::string second = record("Second");
  ASSERT_TRUE(pass_until([&] { return settled_ids() == Ids{second, first}; }));
  EXPECT_EQ(client.library_reads().listings, before.listings);
  EXPECT_GT(client.library_reads().rows, before.rows);
  ASSERT_TRUE(model.library().item(second));

  EXPECT_TRUE(pass_until([&] { return model.poll_sleeping(); }));
  const bridge::EngineClient::LibraryReads idle = client.library_reads();
  testing::pass_time(std::chrono::milliseconds(2500));
  EXPECT_EQ(client.library_reads().listings, idle.listings);
  EXPECT_TRUE(run(model.prepare_for_termination()));
}

// A change of one owner's AI work reads that owner's jobs alone, never the whole overview (at
// 10,000 recordings most of a change's cost), and what the window holds afterwards is what a
// whole read answers.
TEST_F(ModelTest, AChangeOfOneOwnersAIWorkReadsThatOwnersJobsAlone) {
  AppStartupDependencies startup = dependencies();
  // No readiness check: it would announce the device's capabilities, a change without an owner.
  startup.readiness = [](AnalysisModel&) -> QCoro::Task<> { co_return; };
  AppModel model(settings(), std::move(startup));
  run(model.start());
  ASSERT_TRUE(pass_until([&] { return !model.recovering(); }));
  bridge::EngineClient& client = *model.client();
  std::vector<std::string> owners;
  for (const char* title : {"First", "Second"}) {
    auto made = settled(client.create_capture_recording(title, std::nullopt));
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_TRUE(settled(client.finish_input(made->id, 0)));
    owners.push_back(made->id);
  }
  const auto lists = [&](const std::string& owner) {
    const auto& jobs = model.activity().overview().jobs;
    return std::any_of(jobs.begin(), jobs.end(),
                       [&](const auto& job) { return job.owner_id == owner; });
  };
  ASSERT_TRUE(pass_until([&] { return model.library().item(owners[1]) && model.poll_sleeping(); }));
  const bridge::EngineClient::LibraryReads before = client.library_reads();

  for (const auto& owner : owners) {
    auto asked = settled(client.transcribe(owner, false));
    ASSERT_TRUE(asked) << asked.error().message();
    ASSERT_TRUE(pass_until([&] { return lists(owner); })) << owner;
  }
  ASSERT_TRUE(pass_until([&] { return model.poll_sleeping(); }));
  const bridge::EngineClient::LibraryReads after = client.library_reads();
  EXPECT_EQ(after.overviews, before.overviews);
  EXPECT_GT(after.owner_overviews, before.owner_overviews);
  auto whole = settled(client.ai_overview());
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(model.activity().overview().jobs, whole->jobs);
  EXPECT_EQ(model.activity().overview().job_sources, whole->job_sources);
  EXPECT_TRUE(run(model.prepare_for_termination()));
}

// At start-up the library is listed once: a recovery that finds nothing to recover, the
// capabilities the readiness check announces and a template saved (changes without an owner)
// read the AI side alone. At 10,000 recordings each listing costs seconds.
TEST_F(ModelTest, StartUpListsTheLibraryOnceAndAChangeWithoutAnOwnerReadsOnlyTheAISide) {
  AppModel model(settings(), dependencies());
  run(model.start());
  ASSERT_TRUE(pass_until([&] { return !model.recovering() && model.poll_sleeping(); }));
  bridge::EngineClient& client = *model.client();
  const bridge::EngineClient::LibraryReads started = client.library_reads();
  // recordings(), capture_items() and manual_inputs(), once each.
  EXPECT_EQ(started.listings, 3U);

  int overviews = 0;
  // Gone before the model is: a change it announces while it shuts down counts nothing.
  QObject counting;
  QObject::connect(&model.activity(), &AIActivityModel::changed, &counting, [&] { ++overviews; });
  auto saved = settled(client.save_template(std::nullopt, "Minutes", "List the decisions."));
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_TRUE(pass_until([&] { return overviews > 0; }));
  testing::pass_time(std::chrono::milliseconds(300));
  EXPECT_EQ(client.library_reads().listings, started.listings);
  EXPECT_TRUE(run(model.prepare_for_termination()));
}

// Opening a job's owner from the job activity reads that owner alone: a recording and a manual
// input each open without the library being listed (at 10,000 captures a listing costs seconds).
TEST_F(ModelTest, OpeningAJobEntryReadsItsOwnerAloneNotTheWholeLibrary) {
  AppStartupDependencies startup = dependencies();
  // No readiness check: it would announce the device's capabilities, a change without an owner.
  startup.readiness = [](AnalysisModel&) -> QCoro::Task<> { co_return; };
  AppModel model(settings(), std::move(startup));
  run(model.start());
  ASSERT_TRUE(pass_until([&] { return !model.recovering() && model.library().loaded(); }));
  bridge::EngineClient& client = *model.client();
  auto made = settled(client.create_capture_recording("Standup", std::nullopt));
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_TRUE(settled(client.finish_input(made->id, 0)));
  auto input = settled(client.create_manual_input());
  ASSERT_TRUE(input) << input.error().message();
  ASSERT_TRUE(pass_until([&] { return model.library().item(made->id) && model.poll_sleeping(); }));

  struct Case {
    std::string owner;
    bridge::AnalysisSourceClass source;
    WorkspaceSection section;
  };
  const Case kCases[] = {
      {made->id, bridge::AnalysisSourceClass::audio, WorkspaceSection::recording},
      {input->id, bridge::AnalysisSourceClass::manual, WorkspaceSection::manual},
  };
  for (const Case& c : kCases) {
    model.workspace().set_section(WorkspaceSection::screen);
    model.workspace().set_show_job_status(true);
    bridge::JobActivityEntry entry;
    entry.kind = bridge::JobActivityKind::summary;
    entry.target = bridge::JobActivityTarget{c.owner, c.source};
    const bridge::EngineClient::LibraryReads before = client.library_reads();
    EXPECT_TRUE(run(model.open_activity_entry(entry))) << c.owner;
    EXPECT_EQ(model.workspace().section(), c.section) << c.owner;
    EXPECT_FALSE(model.workspace().show_job_status()) << c.owner;
    EXPECT_EQ(client.library_reads().listings, before.listings) << c.owner;
    EXPECT_GT(client.library_reads().rows, before.rows) << c.owner;
  }
  EXPECT_EQ(model.workspace().selected_recording_id(), made->id);
  EXPECT_TRUE(run(model.prepare_for_termination()));
}

// Counts the timer events of the whole application: a wait that polls wakes on a timer.
class OpeningWakeCounter : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Timer) ++timers;
    return QObject::eventFilter(watched, event);
  }
  int timers = 0;
};

// The timer events of the whole application while its events are handled for `span`.
int timers_over(std::chrono::milliseconds span) {
  OpeningWakeCounter wakes;
  QCoreApplication::instance()->installEventFilter(&wakes);
  const auto held_until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < held_until) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  QCoreApplication::instance()->removeEventFilter(&wakes);
  return wakes.timers;
}

// A quit while the engine still opens waits for the opening without waking meanwhile, and then
// quits as it would have once the engine was there.
TEST_F(ModelTest, AQuitWhileTheEngineOpensAwaitsTheOpeningWithoutWaking) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  AppStartupDependencies startup = dependencies();
  startup.make_client = [make = startup.make_client, released](const std::filesystem::path& dir) {
    released.wait();
    return make(dir);
  };
  AppModel model(settings(), std::move(startup));
  QCoro::Task<> starting = model.start();
  QCoro::Task<bool> quitting = model.prepare_for_termination();
  EXPECT_EQ(timers_over(std::chrono::milliseconds(300)), 0);
  EXPECT_FALSE(quitting.isReady());
  release.set_value();
  EXPECT_TRUE(run(std::move(quitting)));
  run(std::move(starting));
  EXPECT_FALSE(model.is_ready());
  EXPECT_TRUE(model.is_closing());
}

// A screen side whose making waits until `released` finishes: the start-up is held there, with
// the engine open.
QCoro::Task<ScreenCaptureSetup> held_screen_side(QFuture<void> released) {
  co_await released;
  co_return ScreenCaptureSetup{};
}

QCoro::Task<ShutdownChoice> chosen_at_once(ShutdownChoice choice) { co_return choice; }

// A quit called off (its question about an undecided capture cancelled) while the start-up still
// runs waits for the start-up to end without waking meanwhile, then leaves the application
// started; a later quit ends it.
TEST_F(ModelTest, AQuitCalledOffDuringStartUpWaitsForItWithoutWakingAndALaterQuitEndsIt) {
  {
    // A capture an earlier run left undecided, with nobody there to ask at its quit.
    AppModel earlier(settings(), dependencies());
    run(earlier.start());
    ASSERT_TRUE(settled(earlier.client()->set_save_behavior(bridge::SaveBehavior::ask)));
    ASSERT_TRUE(testing::finished_screenshot(*earlier.client(), bindings::testing::kOnePixelPng));
    earlier.library().shutdown_choice = nullptr;
    EXPECT_TRUE(run(earlier.prepare_for_termination()));
  }
  QPromise<void> release;
  release.start();
  AppStartupDependencies startup = dependencies();
  startup.screen_capture = [released = release.future()](bridge::EngineClient*) {
    return held_screen_side(released);
  };
  AppModel model(settings(), std::move(startup));
  int asked = 0;
  model.library().shutdown_choice = [&asked](bridge::CaptureItem) {
    ++asked;
    return chosen_at_once(ShutdownChoice::cancel());
  };
  QCoro::Task<> starting = model.start();
  QCoro::Task<bool> quitting = model.prepare_for_termination();
  ASSERT_TRUE(pass_until([&] { return asked == 1; }));
  EXPECT_EQ(timers_over(std::chrono::milliseconds(300)), 0);
  EXPECT_FALSE(quitting.isReady());
  EXPECT_TRUE(model.is_initializing());

  release.finish();
  EXPECT_FALSE(run(std::move(quitting)));
  run(std::move(starting));
  EXPECT_TRUE(model.is_ready());
  EXPECT_FALSE(model.is_closing());
  EXPECT_FALSE(model.is_initializing());
  ASSERT_TRUE(model.client());

  model.library().shutdown_choice = [](bridge::CaptureItem) {
    return chosen_at_once(ShutdownChoice::save(false));
  };
  EXPECT_TRUE(run(model.prepare_for_termination()));
  EXPECT_FALSE(model.is_ready());
  EXPECT_TRUE(model.is_closing());
}

TEST_F(ModelTest, TerminationWhileRecordingSavesTheRecording) {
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
  ASSERT_EQ(again.recording().recordings().size(), 1U);
  EXPECT_EQ(again.recording().recordings()[0].id, id);
  EXPECT_EQ(again.recording().recordings()[0].state, RecordingState::ready);
  EXPECT_TRUE(run(again.prepare_for_termination()));
}

TEST(FormatElapsed, ShowsMinutesAndSecondsAndHoursFromAnHourOn) {
  struct Case {
    double seconds;
    const char* text;
  };
  const Case kCases[] = {{0, "00:00"},       {59.9, "00:59"}, {61, "01:01"},
                         {3599, "59:59"},    {3600, "1:00:00"}, {-5, "00:00"},
                         {std::nan(""), "00:00"}};
  for (const Case& c : kCases) EXPECT_EQ(format_elapsed(c.seconds), c.text) << c.seconds;
}

TEST(PresentationIssues, KnownFailuresGetTheirHeadlineAndTheMessageAsDetails) {
  using bridge::EngineFailure;
  using bridge::EngineFailureKind;
  const TextRef fallback = failed_headline();
  struct Case {
    CaptureFailure failure;
    TextRef headline;
    std::optional<QString> details;
  };
  const Case kCases[] = {
      {EngineFailure::classified(EngineFailureKind::storage, "disk full"),
       text_ref("App", "presentationIssue.storage"), "disk full"},
      {EngineFailure::failed("odd"), fallback, "odd"},
      {EngineFailure::classified(EngineFailureKind::not_found, ""),
       text_ref("App", "presentationIssue.notFound"), std::nullopt},
      {EngineFailure::classified(EngineFailureKind::invalid_state, "media_recovery_discarded"),
       text_ref("Screen", "captureRetention.recoveryDiscarded"), std::nullopt},
      {CaptureError{"gone"}, text_ref("Audio", "captureCoordinator.interrupted"), "gone"},
      {EngineFailure::classified(EngineFailureKind::input_interrupted, "gone"),
       text_ref("Audio", "captureCoordinator.interrupted"), "gone"},
      {Cancelled{}, fallback, localized("Audio", "engineMessage.cancelled")},
  };
  for (const Case& c : kCases) {
    const PresentationIssue issue = PresentationIssue::from(c.failure, fallback);
    EXPECT_EQ(issue.message, c.headline) << c.headline.key.toStdString();
    EXPECT_EQ(issue.details, c.details) << c.headline.key.toStdString();
  }
}

}  // namespace
}  // namespace pellix::app

namespace pellix::app {
namespace {

bridge::CaptureItem capture(std::string id, bridge::CaptureKind kind,
                            std::optional<std::string> parent = std::nullopt,
                            bridge::RetentionState retention = bridge::RetentionState::saved,
                            std::uint64_t created = 0) {
  bridge::CaptureItem item;
  item.id = std::move(id);
  item.kind = kind;
  item.parent_id = std::move(parent);
  item.retention = retention;
  item.created_at_ms = created;
  return item;
}

TEST(RecordingList, ListsOnlyAudioCapturesWithoutAParentInTheEnginesOrder) {
  using bridge::CaptureKind;
  std::vector<bridge::RecordingSnapshot> recordings(5);
  const char* ids[] = {"e", "d", "c", "b", "a"};
  for (std::size_t i = 0; i < recordings.size(); ++i) recordings[i].id = ids[i];
  struct Case {
    const char* name;
    std::vector<bridge::CaptureItem> items;
    std::vector<std::string> listed;
  };
  const Case kCases[] = {
      {"own audio in the engine's order, not the library's",
       {capture("a", CaptureKind::audio), capture("c", CaptureKind::audio),
        capture("e", CaptureKind::audio)},
       {"e", "c", "a"}},
      // Met walking the library alongside the recordings, each still judged as it is.
      {"the library's own order, other items between",
       {capture("e", CaptureKind::audio), capture("s", CaptureKind::screen),
        capture("d", CaptureKind::audio, "screen-1"), capture("c", CaptureKind::audio),
        capture("a", CaptureKind::audio)},
       {"e", "c", "a"}},
      {"a screen capture's sound", {capture("d", CaptureKind::audio, "screen-1")}, {}},
      {"a screen item sharing the id", {capture("b", CaptureKind::screen)}, {}},
      {"no library item", {capture("z", CaptureKind::audio)}, {}},
      {"an empty library", {}, {}},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> listed;
    for (const auto& recording : recordings_of_library(recordings, c.items)) {
      listed.push_back(recording.id);
    }
    EXPECT_EQ(listed, c.listed) << c.name;
  }
}

TEST(WorkspaceSelection, ASelectionStaysWhileListedAndNotDiscardedElseTheNewestSavedIsTaken) {
  using bridge::CaptureKind;
  using bridge::RetentionState;
  using Id = std::optional<std::string>;
  struct Case {
    const char* name;
    Id recording;
    Id screen;
    std::vector<bridge::CaptureItem> items;
    Id want_recording;
    Id want_screen;
    // An item being discarded.
    Id hidden = std::nullopt;
  };
  const Case kCases[] = {
      {"an empty library", "r", "s", {}, std::nullopt, std::nullopt},
      {"one being discarded gives way to the newest saved shown",
       "r", "s",
       {capture("r", CaptureKind::audio, std::nullopt, RetentionState::saved, 9),
        capture("n", CaptureKind::audio, std::nullopt, RetentionState::saved, 5),
        capture("s", CaptureKind::snapshot, std::nullopt, RetentionState::saved, 1)},
       "n", "s", "r"},
      {"the newest saved is passed over while it is being discarded",
       std::nullopt, std::nullopt,
       {capture("r", CaptureKind::audio, std::nullopt, RetentionState::saved, 9),
        capture("n", CaptureKind::audio, std::nullopt, RetentionState::saved, 5)},
       "n", std::nullopt, "r"},
      {"kept while awaiting its decision",
       "r", std::nullopt,
       {capture("r", CaptureKind::audio, std::nullopt, RetentionState::awaiting_decision, 1),
        capture("n", CaptureKind::audio, std::nullopt, RetentionState::saved, 9)},
       "r", std::nullopt},
      {"a discarded one gives way to the newest saved",
       "r", std::nullopt,
       {capture("r", CaptureKind::audio, std::nullopt, RetentionState::discarded, 9),
        capture("o", CaptureKind::audio, std::nullopt, RetentionState::saved, 1),
        capture("n", CaptureKind::audio, std::nullopt, RetentionState::saved, 5),
        capture("t", CaptureKind::audio, std::nullopt, RetentionState::temporary, 8)},
       "n", std::nullopt},
      {"equal times choose the first id",
       std::nullopt, std::nullopt,
       {capture("y", CaptureKind::screen, std::nullopt, RetentionState::saved, 3),
        capture("x", CaptureKind::snapshot, std::nullopt, RetentionState::saved, 3)},
       std::nullopt, "x"},
      {"items with a parent never count",
       "child", "shot",
       {capture("child", CaptureKind::audio, "s1"), capture("shot", CaptureKind::snapshot, "s1")},
       std::nullopt, std::nullopt},
      {"an audio id is no screen selection",
       std::nullopt, "a",
       {capture("a", CaptureKind::audio, std::nullopt, RetentionState::saved, 2)},
       "a", std::nullopt},
  };
  for (const Case& c : kCases) {
    const WorkspaceModel::HiddenItem hidden = [&](const std::string& id) {
      return id == c.hidden;
    };
    const WorkspaceModel::FindItem find = [&](const std::string& id) {
      const auto found = std::find_if(c.items.begin(), c.items.end(),
                                      [&](const auto& item) { return item.id == id; });
      return found == c.items.end() ? nullptr : &*found;
    };
    // Walked whole, or with the selection looked up by id: the same answer.
    for (const bool looked_up : {false, true}) {
      WorkspaceModel workspace;
      workspace.set_selected_recording_id(c.recording);
      workspace.set_selected_screen_id(c.screen);
      workspace.reconcile_selection(c.items, looked_up ? find : WorkspaceModel::FindItem(),
                                    hidden);
      EXPECT_EQ(workspace.selected_recording_id(), c.want_recording) << c.name << looked_up;
      EXPECT_EQ(workspace.selected_screen_id(), c.want_screen) << c.name << looked_up;
    }
  }
}

TEST(CaptureControls, TheMicrophonePickerShowsAPlaceholderForAnUnlistedChoice) {
  const std::vector<MicrophoneDevice> devices{{"a", "Built-in", 1, true}};
  struct Case {
    std::string selected;
    std::optional<TextRef> placeholder;
    std::size_t entries;
  };
  const Case kCases[] = {
      {"a", std::nullopt, 1},
      {"", text_ref("Recording", "captureControls.microphone.missing"), 2},
      {"gone", text_ref("Recording", "captureControls.microphone.disconnected"), 2},
  };
  for (const Case& c : kCases) {
    const auto choices = microphone_choices(devices, c.selected);
    ASSERT_EQ(choices.size(), c.entries) << c.selected;
    EXPECT_EQ(choices[0].placeholder, c.placeholder) << c.selected;
  }
  EXPECT_EQ(microphone_choices({}, "").size(), 1U);
}

TEST(CaptureControls, TheRecordButtonStartsStopsOrCancels) {
  QTemporaryDir dir;
  RecordingModel model(SettingsStore(dir.filePath("s.json")));
  EXPECT_FALSE(record_button_state(model, true, false).enabled);  // nothing attached
  model.attach(CaptureCoordinator::create(nullptr, std::make_shared<testing::FakeFactory>()));
  model.set_mode(RecordingMode::system);
  const RecordButtonState ready = record_button_state(model, true, false);
  EXPECT_TRUE(ready.enabled);
  EXPECT_FALSE(ready.stops);
  EXPECT_EQ(ready.title, text_ref("Recording", "captureControls.action.start"));
  EXPECT_FALSE(record_button_state(model, true, true).enabled);
}

// A whole list taken in, then one owner at a time: a listed recording gone leaves, one not
// listed changes nothing, a new one comes in its place in the order (newest first), and a whole
// list taken again is what the owners' changes find.
TEST(RecordingList, OneOwnerChangesTheListTakenWhole) {
  QTemporaryDir dir;
  RecordingModel model(SettingsStore(dir.filePath("s.json")));
  const auto snapshot = [](std::string id, std::uint64_t started) {
    bridge::RecordingSnapshot s;
    s.id = std::move(id);
    s.started_at_ms = started;
    s.state = bridge::RecordingState::ready;
    return s;
  };
  const auto ids = [&] {
    std::vector<std::string> listed;
    for (const auto& r : model.recordings()) listed.push_back(r.id);
    return listed;
  };
  int changes = 0;
  QObject::connect(&model, &ObservedModel::changed, [&] { ++changes; });
  model.set_recordings({snapshot("c", 30), snapshot("b", 20), snapshot("a", 10)});
  model.place_recording("b", std::nullopt);
  EXPECT_EQ(ids(), (std::vector<std::string>{"c", "a"}));
  changes = 0;
  model.place_recording("screen-1", std::nullopt);
  EXPECT_EQ(changes, 0);
  model.place_recording("d", snapshot("d", 15));
  EXPECT_EQ(ids(), (std::vector<std::string>{"c", "d", "a"}));
  model.set_recordings({snapshot("e", 50), snapshot("a", 10)});
  model.place_recording("a", std::nullopt);
  model.place_recording("d", std::nullopt);
  EXPECT_EQ(ids(), (std::vector<std::string>{"e"}));
}

TEST(CaptureControls, SystemAudioAloneLeavesNoMicrophoneToPickAndNoWarningNoReconnect) {
  QTemporaryDir dir;
  RecordingModel model(SettingsStore(dir.filePath("s.json")));
  struct Case {
    RecordingMode mode;
    RecordingSettingsState state;
  };
  const Case kCases[] = {
      {RecordingMode::system, {true, false, false}},
      {RecordingMode::microphone, {true, true, false}},
      {RecordingMode::both, {true, true, false}},
  };
  for (const Case& c : kCases) {
    model.set_mode(c.mode);
    EXPECT_EQ(recording_settings_state(model), c.state) << raw_value(c.mode);
  }
}

// The manual editor's autosave in the whole application: at 500 stored inputs a save, and the
// engine's announcement of it, read that one input again and never list the library.
TEST_F(ModelTest, AManualSaveAmongFiveHundredInputsReadsThatInputAloneAtTheApplicationLevel) {
  AppStartupDependencies startup = dependencies();
  startup.readiness = [](AnalysisModel&) -> QCoro::Task<> { co_return; };
  AppModel model(settings(), std::move(startup));
  run(model.start());
  ASSERT_TRUE(pass_until([&] { return !model.recovering() && model.poll_sleeping(); }));
  bridge::EngineClient& client = *model.client();
  constexpr std::size_t kInputs = 500;
  std::vector<QFuture<bridge::EngineResult<bridge::ManualInput>>> creating;
  for (std::size_t i = 0; i < kInputs; ++i) creating.push_back(client.create_manual_input());
  for (auto& future : creating) ASSERT_TRUE(settled(future));
  ASSERT_TRUE(pass_until([&] { return model.manual().items().size() == kInputs; },
                         std::chrono::seconds(60)));
  // Whatever the burst of creations still has the application read settles first.
  ASSERT_TRUE(pass_until([&] { return model.poll_sleeping(); }));
  testing::pass_time(std::chrono::milliseconds(500));
  model.workspace().set_section(WorkspaceSection::manual);
  const bridge::EngineClient::LibraryReads before = client.library_reads();
  const auto saved = [&] {
    return !model.manual().has_unsaved_changes() && !model.manual().editor_saving() &&
           model.manual().session().destination().saved();
  };
  model.manual().set_body("one draft");
  ASSERT_TRUE(pass_until([&] { return saved() && model.manual().items().size() == kInputs + 1; }));
  model.manual().set_body("one draft, edited");
  ASSERT_TRUE(pass_until([&] { return saved() && !model.manual().session().autosave_pending(); }));
  testing::pass_time(std::chrono::milliseconds(500));
  EXPECT_EQ(client.library_reads().listings, before.listings);
  EXPECT_EQ(model.manual().items().front().id, model.manual().session().destination().id);
  EXPECT_TRUE(run(model.prepare_for_termination()));
}

}  // namespace
}  // namespace pellix::app
