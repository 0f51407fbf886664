// The screen road through the window on the test's own X display: the video button opens the
// region overlay, a dragged region is recorded for a few seconds through the real engine and the
// real X11 capture, the stop saves the capture with its video into the library, and the
// capture's detail plays that video with its picture.

#include "views/screen_section.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVideoFrame>
#include <QVideoSink>
#include <QVideoWidget>
#include <filesystem>

#include "models/app_model.h"
#include "models/testing/engine_models.h"
#include "views/main_window.h"
#include "views/region_selection.h"
#include "views/testing/window_application.h"

namespace pellix::app {
namespace {

using testing::spin;
using testing::spin_until;

class ScreenWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::application();
    output_ = qEnvironmentVariable("PELLIX_TEST_OUTPUT", dir_.path());
  }

  AppStartupDependencies dependencies() {
    // A capture without sound needs no audio devices.
    AppStartupDependencies startup = testing::engine_startup(dir_, nullptr);
    startup.screen_capture = [](bridge::EngineClient* client) {
      return make_session_screen_capture(client, nullptr);
    };
    return startup;
  }

  static RegionSelectionView* open_overlay() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* view = qobject_cast<RegionSelectionView*>(widget);
      if (view && view->isVisible() && !view->finished()) return view;
    }
    return nullptr;
  }

  void shot(QWidget& window, const QString& name) {
    window.grab().save(QDir(output_).filePath(QStringLiteral("screen-%1.png").arg(name)));
  }

  QTemporaryDir dir_;
  QString output_;
};

TEST_F(ScreenWindowTest, ARegionRecordedThroughTheWindowIsSavedWithItsVideoAndPlaysItsPicture) {
  if (qEnvironmentVariable("QT_QPA_PLATFORM") != "xcb") GTEST_SKIP() << "needs Xvfb";
  AppModel model(SettingsStore(dir_.filePath("settings.json")), dependencies());
  MainWindow window(model, DisplayLanguage::english);
  window.show();
  model.start();
  ASSERT_TRUE(spin_until([&] { return model.is_ready(); }));
  model.workspace().set_section(WorkspaceSection::screen);
  auto* video = window.findChild<QPushButton*>("workspaceVideoButton");
  ASSERT_TRUE(video);
  ASSERT_TRUE(spin_until([&] { return video->isVisible() && video->isEnabled(); }));
  EXPECT_EQ(model.screen().capture_system(), platform::screen::BackendKind::x11);
  EXPECT_EQ(video->text(), "Start screen recording");

  video->click();
  RegionSelectionView* overlay = nullptr;
  ASSERT_TRUE(spin_until([&] { return (overlay = open_overlay()) != nullptr; }));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(overlay));
  EXPECT_EQ(video->text(), "Cancel screen recording");
  QTest::mousePress(overlay, Qt::LeftButton, Qt::NoModifier, QPoint(40, 60));
  QTest::mouseMove(overlay, QPoint(200, 160));
  QTest::mouseMove(overlay, QPoint(360, 300));
  QTest::mouseRelease(overlay, Qt::LeftButton, Qt::NoModifier, QPoint(360, 300));
  ASSERT_TRUE(spin_until([&] { return model.screen().active_screen_id().has_value(); }));
  const std::string id = *model.screen().active_screen_id();
  EXPECT_EQ(video->text(), "Stop screen recording");
  // The new capture is selected once the library has read it.
  EXPECT_TRUE(spin_until([&] { return model.workspace().selected_screen_id() == id; }));
  spin(std::chrono::milliseconds(3000));
  shot(window, "recording");
  video->click();
  const bridge::CaptureItem* saved = nullptr;
  ASSERT_TRUE(spin_until([&] {
    saved = model.library().item(id);
    return !model.screen().active_screen_id() && saved &&
           saved->state == bridge::ScreenState::ready && saved->video_path.has_value();
  }));
  EXPECT_FALSE(model.screen().video_error());
  EXPECT_GE(saved->duration_ns, 2'000'000'000U);
  ASSERT_TRUE(std::filesystem::exists(*saved->video_path));
  EXPECT_GT(std::filesystem::file_size(*saved->video_path), 0U);
  ASSERT_TRUE(saved->target.has_value());
  EXPECT_EQ(saved->target->rect, (bridge::ScreenRect{40, 60, 320, 240}));

  // The detail plays the capture's video with its picture.
  auto* list = window.findChild<QListWidget*>("screenList");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->count(), 1);
  auto* play = window.findChild<QPushButton*>("screenPlayButton");
  ASSERT_TRUE(play);
  ASSERT_TRUE(spin_until([&] { return play->isVisible() && play->isEnabled(); }));
  auto* surface = window.findChild<QVideoWidget*>("screenVideo");
  ASSERT_TRUE(surface);
  int frames = 0;
  QSize frame_size;
  QObject::connect(surface->videoSink(), &QVideoSink::videoFrameChanged,
                   [&](const QVideoFrame& frame) {
                     if (!frame.isValid()) return;
                     ++frames;
                     frame_size = frame.size();
                   });
  play->click();
  ASSERT_TRUE(spin_until([&] { return frames > 0; }));
  EXPECT_TRUE(surface->isVisible());
  EXPECT_FALSE(play->isVisible());
  EXPECT_EQ(frame_size, QSize(320, 240));
  shot(window, "playing");
}

}  // namespace
}  // namespace pellix::app
