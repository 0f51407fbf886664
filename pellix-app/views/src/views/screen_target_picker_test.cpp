// The screen target picker over a display server of one display: every display or region it
// picks leaves the backend as it found it, held as often as before. A backend let go of once too
// often at each pick was freed after a few region screenshots, while the screenshot still called
// into it on a pool thread.

#include "views/screen_target_picker.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include "models/capture_preview.h"
#include "models/screen_capture_model.h"
#include "platform/screen/testing/listing_screen_backend.h"
#include "views/testing/window_application.h"

namespace pellix::app {
namespace {

using testing::spin_until;
namespace screen = platform::screen;

QCoro::Task<> pick_into(ScreenTargetPicker& picker, ScreenTargetRequest request,
                        std::optional<TargetSelection>& answer) {
  auto selecting = picker.select_target(request);
  answer = co_await selecting;
}

TEST(ScreenTargetPicker, EveryPickedDisplayOrRegionLeavesTheBackendHeldAsBefore) {
  testing::application();
  if (qEnvironmentVariable("QT_QPA_PLATFORM") != "xcb") GTEST_SKIP() << "needs Xvfb";
  const QRect bounds = QGuiApplication::primaryScreen()->geometry();
  // The test's X screen as the one display.
  auto backend = std::make_shared<screen::testing::ListingScreenBackend>(
      screen::BackendKind::x11,
      std::vector<screen::DisplayInfo>{{7,
                                        "screen",
                                        {static_cast<double>(bounds.x()),
                                         static_cast<double>(bounds.y()),
                                         static_cast<double>(bounds.width()),
                                         static_cast<double>(bounds.height())},
                                        1,
                                        true}},
      false);
  QTemporaryDir dir;
  CapturePreview preview;
  ScreenCaptureModel screen_model(SettingsStore(dir.filePath("screen.json")), &preview);
  screen_model.set_backend(backend);
  QWidget window;
  ScreenTargetPicker picker(screen_model, DisplayLanguage::english, &window);
  const long held = backend.use_count();

  for (const ScreenTargetRequest request :
       {ScreenTargetRequest::display, ScreenTargetRequest::region}) {
    const bool region = request == ScreenTargetRequest::region;
    for (int pick = 0; pick < 4; ++pick) {
      SCOPED_TRACE(std::string(region ? "region " : "display ") + std::to_string(pick + 1));
      std::optional<TargetSelection> answer;
      pick_into(picker, request, answer);
      if (region) {
        // Dragged on the overlay as a user would.
        ASSERT_TRUE(spin_until([&] {
          return answer.has_value() ||
                 (picker.region_picker() && !picker.region_picker()->views().empty());
        }));
        ASSERT_FALSE(answer.has_value());
        const QPointer<RegionSelectionView> view = picker.region_picker()->views().front();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
        QTest::mousePress(view, Qt::LeftButton, Qt::NoModifier, QPoint(100, 100));
        QTest::mouseMove(view, QPoint(200, 150));
        QTest::mouseMove(view, QPoint(300, 250));
        QTest::mouseRelease(view, Qt::LeftButton, Qt::NoModifier, QPoint(300, 250));
      }
      ASSERT_TRUE(spin_until([&] { return answer.has_value(); }));
      ASSERT_TRUE(answer->result.has_value()) << answer->result.error().message;
      const screen::TargetPointer& target = *answer->result;
      EXPECT_EQ(target->content().display_id, 7U);
      EXPECT_EQ(target->target().kind,
                region ? screen::ScreenTargetKind::region : screen::ScreenTargetKind::display);
      if (region) {
        EXPECT_EQ(target->width(), 200U);
      }
      // The listing's own copy goes with its pool task, which may end a moment later.
      ASSERT_TRUE(spin_until([&] { return backend.use_count() == held; }))
          << "the backend is held " << backend.use_count() << " times, not " << held;
    }
  }
}

}  // namespace
}  // namespace pellix::app
