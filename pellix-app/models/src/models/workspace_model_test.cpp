// The one capture settings popover of the window: a press opens or closes its own kind's, and
// moves it from another kind; a dismissal closes only the popover that is still open.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include "models/playback_model.h"
#include "models/workspace_model.h"

namespace pellix::app {
namespace {

TEST(CaptureSettingsPopover, APressTogglesItsKindAndADismissalClosesOnlyTheOpenOne) {
  using Kind = CaptureSettingsKind;
  enum class Step : unsigned char { press, dismiss };
  struct Case {
    std::optional<Kind> open;
    Step step;
    Kind kind;
    std::optional<Kind> expected;
  };
  // Each row gives the popover open beforehand, what happens, the kind it happens to and the
  // popover expected afterwards. In the third row a press on video while screenshot is open must
  // give video, not none: a toggle that only closed whatever was open would fail there.
  const Case kCases[] = {
      {std::nullopt, Step::press, Kind::recording, Kind::recording},
      {Kind::recording, Step::press, Kind::recording, std::nullopt},
      {Kind::screenshot, Step::press, Kind::video, Kind::video},
      {Kind::recording, Step::dismiss, Kind::recording, std::nullopt},
      // A dismissal that follows a switch to another kind leaves the new popover open.
      {Kind::video, Step::dismiss, Kind::screenshot, Kind::video},
      {std::nullopt, Step::dismiss, Kind::recording, std::nullopt},
  };
  for (const Case& c : kCases) {
    // A new model for each row keeps one row's popover out of the next. It is built without a
    // settings store, so nothing touches the disk.
    WorkspaceModel workspace;
    workspace.set_capture_settings(c.open);
    if (c.step == Step::press) {
      workspace.toggle_capture_settings(c.kind);
    } else {
      workspace.capture_settings_dismissed(c.kind);
    }
    EXPECT_EQ(workspace.capture_settings(), c.expected)
        << static_cast<int>(c.step) << " " << static_cast<int>(c.kind);
  }
}

// The section and the sidebar come back at the next start; a stored value that is not exactly
// ours gives the recording section and a shown sidebar. The sidebar is written back at every
// start, the section only when it is chosen.
TEST(WorkspaceMemory, TheSectionAndTheSidebarComeBackAndOnlyExactValuesCount) {
  struct Case {
    QJsonValue section;
    QJsonValue sidebar;
    WorkspaceSection expected_section;
    bool expected_sidebar;
  };
  // An undefined value means that the key is never written, as at a first start. "Screen" differs
  // from the stored name only in its capital letter, and "false" and 0 are not JSON booleans, so
  // these rows must give the defaults instead of a lenient conversion.
  const Case kCases[] = {
      {QJsonValue::Undefined, QJsonValue::Undefined, WorkspaceSection::recording, true},
      {"screen", false, WorkspaceSection::screen, false},
      {"manual", true, WorkspaceSection::manual, true},
      {"Screen", "false", WorkspaceSection::recording, true},
      {"audio", 0, WorkspaceSection::recording, true},
  };
  for (const Case& c : kCases) {
    // Each row has its own folder, as a key left by an earlier row would spoil the rows that need
    // it absent.
    QTemporaryDir dir;
    SettingsStore store(dir.filePath("settings.json"));
    if (!c.section.isUndefined()) {
      ASSERT_TRUE(store.set("workspace.section", c.section));
    }
    if (!c.sidebar.isUndefined()) {
      ASSERT_TRUE(store.set("workspace.sidebar", c.sidebar));
    }
    WorkspaceModel workspace(store);
    const QString shown = QJsonDocument(QJsonArray{c.section, c.sidebar}).toJson();
    EXPECT_EQ(workspace.section(), c.expected_section) << shown.toStdString();
    EXPECT_EQ(workspace.sidebar_shown(), c.expected_sidebar) << shown.toStdString();
    // A second store opened on the same path reads the value back. For the rows with "false" and 0
    // it must find true, so the unusable value has been replaced.
    EXPECT_EQ(SettingsStore(store.path()).value("workspace.sidebar"),
              QJsonValue(c.expected_sidebar));
    // The section keeps what was there before the start: "audio" is still "audio" although the
    // model shows the recording section, and an absent key stays absent.
    EXPECT_EQ(SettingsStore(store.path()).value("workspace.section"), c.section);
  }
}

TEST(WorkspaceMemory, ChoicesSelectionsAndTheWindowShapeSurviveARestart) {
  QTemporaryDir dir;
  const QString path = dir.filePath("settings.json");
  {
    // The first model lives only in this block, so it is gone before the second one reads the same
    // settings.
    WorkspaceModel workspace{SettingsStore(path)};
    int notified = 0;
    QObject::connect(&workspace, &WorkspaceModel::changed, [&] { ++notified; });
    workspace.set_section(WorkspaceSection::screen);
    workspace.set_column_visibility(ColumnVisibility::detail_only);
    workspace.set_selected_recording_id("r-2");
    // This goes to the screen selection because the section was set to screen above; with the
    // recording section shown it would replace "r-2" instead.
    workspace.set_selected_capture_id("s-7");
    EXPECT_EQ(notified, 4);
    // The same section again tells nobody but is stored again.
    ASSERT_TRUE(SettingsStore(path).remove("workspace.section"));
    // The key was removed just before, so finding "screen" again proves a new write; otherwise the
    // value of the first call would still be there.
    workspace.set_section(WorkspaceSection::screen);
    EXPECT_EQ(notified, 4);
    EXPECT_EQ(SettingsStore(path).string("workspace.section"), "screen");
    // The two selections are stored by this call, not by their setters, so the restored model
    // depends on it. The length is given because the bytes hold a zero: 8 for "geometry", 1 for
    // the zero and 5 for "bytes" make 14, while a length taken from the text would end at 8.
    workspace.remember_window({QByteArray("geometry\0bytes", 14), 312});
  }
  WorkspaceModel restored{SettingsStore(path)};
  EXPECT_EQ(restored.section(), WorkspaceSection::screen);
  EXPECT_FALSE(restored.sidebar_shown());
  EXPECT_EQ(restored.selected_recording_id(), "r-2");
  EXPECT_EQ(restored.selected_screen_id(), "s-7");
  EXPECT_EQ(restored.window_layout().geometry, QByteArray("geometry\0bytes", 14));
  EXPECT_EQ(restored.window_layout().sidebar_width, 312);
  // Showing the sidebar again in any form stores true.
  restored.set_column_visibility(ColumnVisibility::double_column);
  // The restored model began with a hidden sidebar, so the stored value was false until the call
  // above.
  EXPECT_EQ(SettingsStore(path).value("workspace.sidebar"), QJsonValue(true));
}

TEST(WorkspaceSelection, TheManualSectionHasNoSelectionAndIgnoresAWrite) {
  WorkspaceModel workspace;
  workspace.set_selected_recording_id("r");
  workspace.set_section(WorkspaceSection::manual);
  EXPECT_EQ(workspace.selected_capture_id(), std::nullopt);
  // The recording selection made earlier must survive both the switch of section and this write,
  // and "x" must not land in the screen selection either, so both are checked.
  workspace.set_selected_capture_id("x");
  EXPECT_EQ(workspace.selected_recording_id(), "r");
  EXPECT_EQ(workspace.selected_screen_id(), std::nullopt);
}

TEST(WorkspaceReveal, WhatIsPlayingIsShownOnItsOwnPage) {
  WorkspaceModel workspace;
  // The model starts away from the expected section and tab, so the checks below pass only if the
  // reveal moves both. The track needs no such step, as it starts as the mix.
  workspace.set_section(WorkspaceSection::manual);
  workspace.set_recording_tab(RecordingDetailTab::transcript);
  workspace.reveal(PlaybackTarget::audio("r-1", bridge::TrackKind::system_audio));
  EXPECT_EQ(workspace.section(), WorkspaceSection::recording);
  EXPECT_EQ(workspace.selected_recording_id(), "r-1");
  EXPECT_EQ(workspace.recording_track(), bridge::TrackKind::system_audio);
  EXPECT_EQ(workspace.recording_tab(), RecordingDetailTab::audio);
  workspace.set_screen_tab(ScreenDetailTab::summary);
  workspace.reveal(PlaybackTarget::capture_video("s-1"));
  EXPECT_EQ(workspace.section(), WorkspaceSection::screen);
  EXPECT_EQ(workspace.selected_screen_id(), "s-1");
  EXPECT_EQ(workspace.screen_tab(), ScreenDetailTab::preview);
}

TEST(ElapsedText, SecondsBecomeAClockTextWithoutLocaleOrOverflow) {
  struct Case {
    double seconds;
    const char* expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Fractions are cut, not rounded: 3599.5 stays at 59:59 and does not become an hour. Hours run
  // on past a day, so 90000 seconds are 25 hours. -0.3 would be cut to zero anyway, but counts as
  // negative. 1e30 is held at 9000000000000000000 seconds, which divided by 3600 gives the
  // 2500000000000000 hours expected, still within a signed 64-bit integer.
  const Case kCases[] = {
      {59.999, "00:59"},   {3599.5, "59:59"},     {86399, "23:59:59"},
      {90000, "25:00:00"}, {360000, "100:00:00"}, {-0.3, "00:00"},
      {inf, "00:00"},      {-inf, "00:00"},       {1e30, "2500000000000000:00:00"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(format_elapsed(c.seconds).toStdString(), c.expected) << c.seconds;
  }
}

}  // namespace
}  // namespace pellix::app
