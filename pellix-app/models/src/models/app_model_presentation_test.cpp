// The root model's presentation decisions without an engine: the elapsed time, known issues, the
// recording list, the workspace's selection and the capture controls.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <algorithm>

#include "app/localization.h"
#include "capture/testing/fake_capture.h"
#include "models/app_model.h"
#include "models/capture_controls.h"
#include "models/testing/engine_models.h"

namespace pellix::app::testing {
namespace {


// Fractions of a second are cut off, not rounded, so a running time doesn't show a second before
// it has passed. The hour field appears once the time reaches 3600 seconds and carries no leading
// zero.
TEST(FormatElapsed, ShowsMinutesAndSecondsAndHoursFromAnHourOn) {
  struct Case {
    double seconds;
    const char* text;
  };
  // 59.9 stays at 00:59 and 61 carries into 01:01. 3599 is the last value in the two-field form,
  // and 3600 switches to 1:00:00. A negative time and a NaN both read 00:00, so a duration that
  // can't be shown still gives a valid label.
  const Case kCases[] = {{0, "00:00"},       {59.9, "00:59"}, {61, "01:01"},
                         {3599, "59:59"},    {3600, "1:00:00"}, {-5, "00:00"},
                         {std::nan(""), "00:00"}};
  for (const Case& c : kCases) EXPECT_EQ(format_elapsed(c.seconds), c.text) << c.seconds;
}

TEST(PresentationIssues, KnownFailuresGetTheirHeadlineAndTheMessageAsDetails) {
  using bridge::EngineFailure;
  using bridge::EngineFailureKind;
  // This headline is handed to every conversion below, but it may only come back where no more
  // specific one applies: the plain failure "odd" and the cancellation.
  const TextRef fallback = failed_headline();
  struct Case {
    CaptureFailure failure;
    TextRef headline;
    std::optional<QString> details;
  };
  // An empty message must give no details rather than an empty string. The message
  // "media_recovery_discarded" works as a code: it picks its own headline and isn't repeated as
  // details. A CaptureError and an engine failure of kind input_interrupted end in the same
  // headline, and a cancellation, which brings no message here, gets a localized one.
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

// Builds a library item with only the fields these tests depend on. The defaults describe a saved
// item without a parent, created at time 0, so a case spells out only what it is about.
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

// An entry has to pass two checks: the library holds an item with its id, and that item is audio
// without a parent. The order comes from the recordings, whatever order the library items are in.
TEST(RecordingList, ListsOnlyAudioCapturesWithoutAParentInTheEnginesOrder) {
  using bridge::CaptureKind;
  // The ids run from "e" down to "a", so a result sorted by id, or one that took over the
  // library's order in the first case, would differ from the expected list.
  std::vector<bridge::RecordingSnapshot> recordings(5);
  const char* ids[] = {"e", "d", "c", "b", "a"};
  for (std::size_t i = 0; i < recordings.size(); ++i) recordings[i].id = ids[i];
  struct Case {
    const char* name;
    std::vector<bridge::CaptureItem> items;
    std::vector<std::string> listed;
  };
  // In the second case "s" matches no recording and "d" matches one but has a parent, which leaves
  // e, c, a. An id match alone isn't enough either: "b" is a recording, yet its library item is a
  // screen capture, so nothing is listed.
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

// The recording and screen selections are settled independently, each among its own kinds of item,
// with screen captures and snapshots sharing the screen side. A selection that can't stay and has
// no saved replacement becomes empty.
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
  // In the case of the discarded selection, "r" (time 9) is discarded and "t" (8) only temporary,
  // so the choice is between "n" (5) and "o" (1), and "n" wins. An item awaiting its decision
  // keeps an existing selection even though a newer saved one exists. With equal times "x" beats
  // "y" although "y" is listed first.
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
    // Comparing a string with an empty optional is false, so a case that names no hidden item
    // hides nothing.
    const WorkspaceModel::HiddenItem hidden = [&](const std::string& id) {
      return id == c.hidden;
    };
    // Returns a pointer into the case's own items, which outlive the call, or null for an id that
    // isn't listed.
    const WorkspaceModel::FindItem find = [&](const std::string& id) {
      const auto found = std::find_if(c.items.begin(), c.items.end(),
                                      [&](const auto& item) { return item.id == id; });
      return found == c.items.end() ? nullptr : &*found;
    };
    // Walked whole, or with the selection looked up by id: the same answer.
    for (const bool looked_up : {false, true}) {
      // A fresh workspace for each pass, so the outcome of the first can't serve as the starting
      // selection of the second.
      WorkspaceModel workspace;
      workspace.set_selected_recording_id(c.recording);
      workspace.set_selected_screen_id(c.screen);
      // An empty FindItem leaves only the walk over the items to find the selection. Both ways
      // must agree, so the lookup can change the cost but not the result.
      workspace.reconcile_selection(c.items, looked_up ? find : WorkspaceModel::FindItem(),
                                    hidden);
      EXPECT_EQ(workspace.selected_recording_id(), c.want_recording) << c.name << looked_up;
      EXPECT_EQ(workspace.selected_screen_id(), c.want_screen) << c.name << looked_up;
    }
  }
}

// The placeholder is an extra entry at the front, added when the selected id matches no device. No
// selection and a selection that has disappeared get different texts.
TEST(CaptureControls, TheMicrophonePickerShowsAPlaceholderForAnUnlistedChoice) {
  const std::vector<MicrophoneDevice> devices{{"a", "Built-in", 1, true}};
  struct Case {
    std::string selected;
    std::optional<TextRef> placeholder;
    std::size_t entries;
  };
  // With one device, the listed choice "a" gives one entry and no placeholder, while the empty and
  // the unknown id give the placeholder plus the device, which makes two.
  const Case kCases[] = {
      {"a", std::nullopt, 1},
      {"", text_ref("Recording", "captureControls.microphone.missing"), 2},
      {"gone", text_ref("Recording", "captureControls.microphone.disconnected"), 2},
  };
  for (const Case& c : kCases) {
    const auto choices = microphone_choices(devices, c.selected);
    // Stops the test on a wrong count, because the next line indexes the first entry and an empty
    // list would make that undefined.
    ASSERT_EQ(choices.size(), c.entries) << c.selected;
    EXPECT_EQ(choices[0].placeholder, c.placeholder) << c.selected;
  }
  // Without devices the placeholder stands alone, so the picker still has an entry to show.
  EXPECT_EQ(microphone_choices({}, "").size(), 1U);
}

TEST(CaptureControls, TheRecordButtonStartsStopsOrCancels) {
  QTemporaryDir dir;
  RecordingModel model(SettingsStore(dir.filePath("s.json")));
  EXPECT_FALSE(record_button_state(model, true, false).enabled);  // nothing attached
  // Attaching a coordinator is what separates the disabled button above from the enabled one
  // below: the same two flags are passed both times.
  model.attach(CaptureCoordinator::create(nullptr, std::make_shared<testing::FakeFactory>()));
  model.set_mode(RecordingMode::system);
  const RecordButtonState ready = record_button_state(model, true, false);
  EXPECT_TRUE(ready.enabled);
  EXPECT_FALSE(ready.stops);
  EXPECT_EQ(ready.title, text_ref("Recording", "captureControls.action.start"));
  // Only the last flag differs from the enabled call above, so it alone is enough to disable the
  // button.
  EXPECT_FALSE(record_button_state(model, true, true).enabled);
}

// A whole list taken in, then one owner at a time: a listed recording gone leaves, one not
// listed changes nothing, a new one comes in its place in the order (newest first), and a whole
// list taken again is what the owners' changes find.
TEST(RecordingList, OneOwnerChangesTheListTakenWhole) {
  // Declared before the model so that it is destroyed after it: the settings file's directory
  // exists for as long as the model does.
  QTemporaryDir dir;
  RecordingModel model(SettingsStore(dir.filePath("s.json")));
  const auto snapshot = [](std::string id, std::uint64_t started) {
    bridge::RecordingSnapshot s;
    s.id = std::move(id);
    s.started_at_ms = started;
    s.state = bridge::RecordingState::ready;
    return s;
  };
  // Reads the model again on every call, so each check sees the list as the latest change left it.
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
  // Clears what the setup emitted, so the next check counts the signals of one call alone.
  changes = 0;
  // Removing an id that isn't listed must stay silent, not just leave the list equal: a changed
  // signal would make observers update for nothing.
  model.place_recording("screen-1", std::nullopt);
  EXPECT_EQ(changes, 0);
  // Started at 15, "d" belongs between "c" (30) and "a" (10), which tells placing by start time
  // from adding at either end.
  model.place_recording("d", snapshot("d", 15));
  EXPECT_EQ(ids(), (std::vector<std::string>{"c", "d", "a"}));
  // The new list replaces everything, including the "d" placed on its own. Removing "a" then
  // leaves "e", and removing "d" finds nothing left to remove.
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
  // Only the second flag depends on the mode: false for system audio alone, true as soon as the
  // microphone takes part. The values are positional, so their order must follow the fields of
  // RecordingSettingsState.
  const Case kCases[] = {
      {RecordingMode::system, {true, false, false}},
      {RecordingMode::microphone, {true, true, false}},
      {RecordingMode::both, {true, true, false}},
  };
  // One model goes through the modes in turn, so a state left over from the previous mode would
  // show up as a mismatch.
  for (const Case& c : kCases) {
    model.set_mode(c.mode);
    EXPECT_EQ(recording_settings_state(model), c.state) << raw_value(c.mode);
  }
}
}  // namespace
}  // namespace pellix::app::testing
