// The recording page and the source controls wired to their models, without an engine: a listed
// recording's header, tabs, failure rows and play button, and the controls' compact form. The
// recording and screen sections show what the window's sidebar chose and list nothing of their own.

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTabBar>
#include <QTemporaryDir>

#include "models/app_model.h"
#include "views/recording_section.h"
#include "views/recording_settings_view.h"
#include "views/screen_section.h"
#include "views/testing/window_application.h"

namespace pellix::app {
namespace {

using testing::application;

// Runs the section against a real AppModel that has temporary settings and no engine. A test calls
// list() first and then creates section_, so the constructor's first sync already finds the
// recording. Later calls to list() check that a living section follows the model.
class RecordingPageTest : public ::testing::Test {
 protected:
  // The client factory returns a failure, so the model never gets an engine, and the state under
  // test is only what the tests put into the models.
  static AppStartupDependencies no_engine() {
    AppStartupDependencies startup;
    startup.directory = [] { return std::filesystem::path("/nonexistent"); };
    startup.make_client = [](const std::filesystem::path&)
        -> bridge::EngineResult<std::unique_ptr<bridge::EngineClient>> {
      return std::unexpected(bridge::EngineFailure::failed("not in these tests"));
    };
    return startup;
  }
  // Replaces the whole list with one recording under the fixed id r1 and selects it. A second call
  // therefore swaps the state and error of the recording on show instead of adding another.
  void list(bridge::RecordingState state, std::optional<std::string> error) {
    bridge::RecordingSnapshot recording;
    recording.id = "r1";
    recording.title = "Meeting";
    recording.state = state;
    recording.duration_frames = 48000ULL * 65;
    recording.started_at_ms = 1'700'000'000'000ULL;
    // System audio is left out on purpose of variety in neither count nor kind: the recording
    // simply has two tracks, microphone and mix.
    for (bridge::TrackKind kind : {bridge::TrackKind::microphone, bridge::TrackKind::mix}) {
      recording.tracks.push_back({kind, "/nonexistent/track.m4a", 48000ULL * 65, 1000});
    }
    recording.error = std::move(error);
    model_.recording().set_recordings({recording});
    model_.workspace().set_selected_recording_id("r1");
  }
  template <class T>
  T* find(const char* name) {
    // Looks a widget up by the object name set in the section's constructor, so renaming one there
    // breaks the tests here. ASSERT_TRUE cannot be used in a function that returns a value, so
    // EXPECT_TRUE records the missing name instead.
    T* widget = section_->findChild<T*>(name);
    EXPECT_TRUE(widget) << name;
    return widget;
  }

  // The order of these members matters. The application must exist before any widget, the
  // directory before the settings file inside it, and section_ comes last so that it is destroyed
  // while the model it refers to is still alive.
  QApplication& application_ = application();
  QTemporaryDir dir_;
  AppModel model_{SettingsStore(dir_.filePath("settings.json")), no_engine()};
  std::unique_ptr<RecordingSection> section_;
};

// Checks that the error and the state drive separate rows: ready with an error shows the issue and
// Play without a retry, while failed without an error shows only the retry.
TEST_F(RecordingPageTest, TheTabsSwapOnlyTheContentAndTheFailureRowsFollowErrorAndState) {
  list(bridge::RecordingState::ready, "disk full");
  section_ = std::make_unique<RecordingSection>(model_, DisplayLanguage::english);
  section_->resize(900, 700);
  // isVisible() is true only when the ancestors are shown too, so without this call the positive
  // checks below would fail.
  section_->show();
  EXPECT_EQ(find<QLabel>("recordingLength")->text(), "01:05");
  // Only checked for being present, as its wording depends on language and time zone.
  EXPECT_FALSE(find<QLabel>("recordingDate")->text().isEmpty());
  EXPECT_TRUE(find<QWidget>("playRecording")->isVisible());
  EXPECT_TRUE(find<QWidget>("saveFailureIssue")->isVisible());
  EXPECT_FALSE(find<QWidget>("retrySave")->isVisible());
  EXPECT_TRUE(find<QWidget>("recordingAudioTab")->isVisible());

  // Stands in for a click: the tab bar emits the same signal, which has to reach the workspace
  // model. Setting the tab on the model further down tests the opposite direction.
  find<QTabBar>("recordingDetailTabs")->setCurrentIndex(1);
  EXPECT_EQ(model_.workspace().recording_tab(), RecordingDetailTab::transcript);
  EXPECT_FALSE(find<QWidget>("recordingAudioTab")->isVisible());
  EXPECT_TRUE(find<QWidget>("recordingAnalysis")->isVisible());
  EXPECT_TRUE(find<QWidget>("recordingTitle")->isVisible());
  EXPECT_TRUE(find<QWidget>("recordingDetailTabs")->isVisible());
  EXPECT_TRUE(find<QWidget>("saveFailureIssue")->isVisible());
  model_.workspace().set_recording_tab(RecordingDetailTab::audio);
  EXPECT_EQ(find<QTabBar>("recordingDetailTabs")->currentIndex(), 0);
  EXPECT_TRUE(find<QWidget>("recordingAudioTab")->isVisible());

  // The section already exists here, so these checks pass only if the model's change signal
  // reaches it.
  list(bridge::RecordingState::failed, std::nullopt);
  EXPECT_FALSE(find<QWidget>("playRecording")->isVisible());
  EXPECT_FALSE(find<QWidget>("saveFailureIssue")->isVisible());
  EXPECT_TRUE(find<QWidget>("retrySave")->isVisible());
}

// Whether an item view of `section` (a combo box's popup aside) has a row that names or holds
// one of `ids`.
bool recording_page_test_lists(QWidget& section, const QStringList& ids) {
  for (QAbstractItemView* view : section.findChildren<QAbstractItemView*>()) {
    if (qobject_cast<QComboBox*>(view->parentWidget()) || !view->model()) continue;
    const QAbstractItemModel& rows = *view->model();
    for (int row = 0; row < rows.rowCount(); ++row) {
      // Looks at the visible text and at two data roles, so an id kept behind a row is found as
      // well as a title. Only the first column of the top-level rows is read.
      for (int role : {int(Qt::DisplayRole), int(Qt::UserRole), int(Qt::UserRole) + 1}) {
        const QString shown = rows.index(row, 0).data(role).toString();
        for (const QString& id : ids) {
          // A substring is enough for a match, so a row that merely contains a title or id also
          // counts as listing it.
          if (!shown.isEmpty() && shown.contains(id)) return true;
        }
      }
    }
  }
  return false;
}

// Puts one recording and one screen capture into the models, then selects them in different
// combinations and checks both sections after each.
TEST_F(RecordingPageTest, TheSectionsShowTheSidebarsChoiceOrTheirEmptyStateAndListNothing) {
  list(bridge::RecordingState::ready, std::nullopt);
  bridge::CaptureItem capture;
  capture.id = "s1";
  capture.title = "Whiteboard";
  capture.retention = bridge::RetentionState::saved;
  capture.media_retention = bridge::MediaRetentionState::saved;
  capture.state = bridge::ScreenState::ready;
  model_.library().apply_items({capture});
  section_ = std::make_unique<RecordingSection>(model_, DisplayLanguage::english);
  ScreenSection screen(model_, DisplayLanguage::english);
  section_->resize(900, 700);
  screen.resize(900, 700);
  section_->show();
  screen.show();
  struct Case {
    std::optional<std::string> recording;
    std::optional<std::string> screen;
    bool recording_shown;
    bool screen_shown;
  };
  // A recording the list does not hold (yet) leaves the empty state; the screen page follows
  // the id alone, its capture read by the screen model.
  const Case kCases[] = {{"r1", std::nullopt, true, false},
                         {std::nullopt, "s1", false, true},
                         {"not-yet-listed", "s1", false, true},
                         {"r1", "s1", true, true}};
  for (const Case& c : kCases) {
    model_.workspace().set_selected_recording_id(c.recording);
    model_.workspace().set_selected_screen_id(c.screen);
    // Labels a failure with the pair of ids, such as r1/- when no screen capture is selected.
    const std::string name = c.recording.value_or("-") + "/" + c.screen.value_or("-");
    EXPECT_EQ(find<QWidget>("recordingDetail")->isVisible(), c.recording_shown) << name;
    EXPECT_EQ(find<QWidget>("recordingEmptyState")->isVisible(), !c.recording_shown) << name;
    auto* screen_empty = screen.findChild<QWidget*>("screenEmptyState");
    // Stops the test here when the widget is missing, because the next line dereferences it.
    ASSERT_TRUE(screen_empty);
    EXPECT_EQ(screen_empty->isVisible(), !c.screen_shown) << name;
    // The captures are listed and chosen in the window's sidebar alone.
    const QStringList captures = {"r1", "Meeting", "s1", "Whiteboard"};
    EXPECT_FALSE(recording_page_test_lists(*section_, captures)) << name;
    EXPECT_FALSE(recording_page_test_lists(screen, captures)) << name;
  }
  // The last case selected r1 again, so its title must be back on the page.
  EXPECT_EQ(find<QLabel>("recordingTitle")->text(), "Meeting");
}

// Both passes share one model. Each ends in the both mode, so the second pass again makes a real
// change when it picks system.
TEST_F(RecordingPageTest, TheCompactControlsLeaveOutTheDisconnectChoiceAndSystemAudioNeedsNoMicrophone) {
  for (bool compact : {true, false}) {
    RecordingSettingsView view(model_.recording(), DisplayLanguage::japanese, compact);
    view.show();
    EXPECT_EQ(view.findChild<QComboBox*>("disconnectPolicyPicker") != nullptr, !compact);
    EXPECT_FALSE(view.findChild<QPushButton*>("reconnectCapture")->isVisible());
    auto* mode = view.findChild<QComboBox*>("recordingModePicker");
    auto* microphone = view.findChild<QComboBox*>("microphonePicker");
    // Found by the stored value instead of by position or label, so the lookup holds in the
    // Japanese view.
    const int system = mode->findData("system");
    mode->setCurrentIndex(system);
    // setCurrentIndex alone does not emit activated, so the test sends the signal that a user's
    // choice would.
    emit mode->activated(system);
    EXPECT_EQ(model_.recording().mode(), RecordingMode::system);
    EXPECT_FALSE(microphone->isEnabled());
    const int both = mode->findData("both");
    mode->setCurrentIndex(both);
    emit mode->activated(both);
    EXPECT_TRUE(microphone->isEnabled());
    EXPECT_GT(testing::check_texts(view, DisplayLanguage::japanese, false), 2);
  }
}

}  // namespace
}  // namespace pellix::app
