// The recording's capture settings button: its popover follows the workspace model, shows the
// compact recording settings, and a dismissal by the platform closes it in the model too.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QFrame>
#include <QPixmap>
#include <QTemporaryDir>

#include "models/app_model.h"
#include "views/capture_settings_button.h"
#include "views/recording_settings_view.h"
#include "views/testing/window_application.h"

namespace pellix::app {
namespace {

TEST(CaptureSettingsButton, ItsPopoverFollowsTheModelAndShowsTheCompactRecordingSettings) {
  testing::application();
  QTemporaryDir dir;
  AppStartupDependencies startup;
  startup.directory = [] { return std::filesystem::path("/nonexistent"); };
  startup.make_client = [](const std::filesystem::path&)
      -> bridge::EngineResult<std::unique_ptr<bridge::EngineClient>> {
    return std::unexpected(bridge::EngineFailure::failed("not in these tests"));
  };
  AppModel model(SettingsStore(dir.filePath("settings.json")), startup);
  WorkspaceModel& workspace = model.workspace();
  QWidget host;
  auto* button = new CaptureSettingsButton(
      workspace, CaptureSettingsKind::recording,
      [&](QWidget* parent) {
        return new RecordingSettingsView(model.recording(), DisplayLanguage::english, true, parent);
      },
      DisplayLanguage::english, &host);
  host.show();
  EXPECT_EQ(button->objectName(), "recordingSettingsButton");
  EXPECT_EQ(button->toolTip(), "Audio");

  button->click();
  EXPECT_EQ(workspace.capture_settings(), CaptureSettingsKind::recording);
  ASSERT_TRUE(button->popover());
  EXPECT_TRUE(button->popover()->isVisible());
  EXPECT_TRUE(button->popover()->findChild<QComboBox*>("recordingModePicker"));
  EXPECT_TRUE(button->popover()->findChild<QComboBox*>("microphonePicker"));
  EXPECT_FALSE(button->popover()->findChild<QComboBox*>("disconnectPolicyPicker"));
  if (qEnvironmentVariableIsSet("PELLIX_TEST_OUTPUT")) {
    button->popover()->grab().save(qEnvironmentVariable("PELLIX_TEST_OUTPUT") +
                                   "/recording-settings-popover.png");
  }
  button->click();
  EXPECT_FALSE(workspace.capture_settings());
  EXPECT_FALSE(button->popover());

  // Another writer of the model opens and closes it without a press.
  workspace.set_capture_settings(CaptureSettingsKind::recording);
  ASSERT_TRUE(button->popover());
  workspace.set_capture_settings(CaptureSettingsKind::video);
  EXPECT_FALSE(button->popover());
  EXPECT_EQ(workspace.capture_settings(), CaptureSettingsKind::video);

  // The platform closes the open popover (a click outside it): the model follows.
  workspace.set_capture_settings(CaptureSettingsKind::recording);
  ASSERT_TRUE(button->popover());
  button->popover()->close();
  EXPECT_FALSE(workspace.capture_settings());
  EXPECT_FALSE(button->popover());
}

}  // namespace
}  // namespace pellix::app
