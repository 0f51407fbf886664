// The region overlay on a real X display: a drag answers the display and the rectangle in that
// display's coordinates, a region too small is refused with its message and the overlay stays,
// Escape and a right click cancel once, and no display means no overlay.

#include "views/region_selection.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <QLabel>
#include <QScreen>
#include <QTest>

#include "views/testing/window_application.h"

namespace pellix::app {
namespace {

struct Answer {
  std::optional<RegionResult> result;
};

QCoro::Task<> select_into(RegionSelectionController& controller,
                          std::vector<RegionDisplay> displays, Answer& run) {
  run.result = co_await controller.select(std::move(displays));
}

// Two displays side by side on the test's one X screen.
std::vector<RegionDisplay> two_displays() {
  const QRect whole = QGuiApplication::primaryScreen()->geometry();
  const int half = whole.width() / 2;
  return {{41, QRect(whole.x(), whole.y(), half, whole.height())},
          {42, QRect(whole.x() + half, whole.y(), whole.width() - half, whole.height())}};
}

void drag(QWidget* view, QPoint from, QPoint to) {
  QTest::mousePress(view, Qt::LeftButton, Qt::NoModifier, from);
  QTest::mouseMove(view, (from + to) / 2);
  QTest::mouseMove(view, to);
  QTest::mouseRelease(view, Qt::LeftButton, Qt::NoModifier, to);
}

TEST(RegionSelection, ADragAnswersItsDisplayAndTheRectangleFromThatDisplaysCorner) {
  testing::application();
  struct Case {
    const char* name;
    QPoint from;
    QPoint to;
    QRectF expected;
  };
  // The second display's overlay, in its own coordinates; a drag past its edge is clipped.
  const int width = two_displays()[1].geometry.width();
  const int height = two_displays()[1].geometry.height();
  const Case kCases[] = {
      {"down-right", {100, 200}, {300, 400}, QRectF(100, 200, 200, 200)},
      {"up-left", {300, 400}, {100, 250}, QRectF(100, 250, 200, 150)},
      {"past the edge",
       {width - 50, height - 40},
       {width + 80, height + 90},
       QRectF(width - 50, height - 40, 50, 40)},
      {"exactly the smallest", {10, 10}, {18, 18}, QRectF(10, 10, 8, 8)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RegionSelectionController controller(DisplayLanguage::english);
    Answer run;
    auto task = select_into(controller, two_displays(), run);
    ASSERT_EQ(controller.views().size(), 2U);
    for (const auto& view : controller.views()) {
      EXPECT_TRUE(view->isVisible());
      EXPECT_EQ(view->instruction()->text(), "Drag to select a region. Press Esc to cancel.");
    }
    const QPointer<RegionSelectionView> first = controller.views()[0];
    const QPointer<RegionSelectionView> second = controller.views()[1];
    ASSERT_TRUE(QTest::qWaitForWindowExposed(second));
    drag(second, c.from, c.to);
    ASSERT_TRUE(testing::spin_until([&] { return run.result.has_value(); }));
    ASSERT_TRUE(run.result->has_value());
    EXPECT_EQ((*run.result)->display_id, 42U);
    EXPECT_EQ((*run.result)->rect, c.expected);
    // Every overlay closes with the answer.
    EXPECT_TRUE(controller.views().empty());
    EXPECT_TRUE(!first || !first->isVisible());
    EXPECT_TRUE(!second || !second->isVisible());
  }
}

TEST(RegionSelection, ARegionTooSmallIsRefusedWithItsMessageAndTheNextDragCounts) {
  testing::application();
  RegionSelectionController controller(DisplayLanguage::english);
  Answer run;
  auto task = select_into(controller, two_displays(), run);
  ASSERT_FALSE(controller.views().empty());
  const QPointer<RegionSelectionView> view = controller.views()[0];
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view));

  // A click without a drag (zero size), then a flick of 7 points one way.
  QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, QPoint(50, 50));
  drag(view, QPoint(60, 60), QPoint(67, 160));
  testing::spin(std::chrono::milliseconds(100));
  EXPECT_FALSE(run.result);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->isVisible());
  EXPECT_FALSE(view->finished());
  EXPECT_EQ(view->instruction()->text(),
            "The selected region is too small. Drag a larger one, or press Esc to cancel.");

  drag(view, QPoint(60, 60), QPoint(160, 90));
  ASSERT_TRUE(testing::spin_until([&] { return run.result.has_value(); }));
  ASSERT_TRUE(run.result->has_value());
  EXPECT_EQ((*run.result)->display_id, 41U);
  EXPECT_EQ((*run.result)->rect, QRectF(60, 60, 100, 30));
}

TEST(RegionSelection, EscapeARightClickOrAControlClickCancelsOnceAndClosesEveryOverlay) {
  testing::application();
  enum class Way { escape, right_click, control_click };
  for (const Way way : {Way::escape, Way::right_click, Way::control_click}) {
    RegionSelectionController controller(DisplayLanguage::japanese);
    Answer run;
    int cancels = 0;
    auto task = select_into(controller, two_displays(), run);
    ASSERT_EQ(controller.views().size(), 2U);
    const QPointer<RegionSelectionView> view = controller.views()[1];
    EXPECT_EQ(view->instruction()->text(),
              "ドラッグして範囲を選択します。Esc キーでキャンセルします。");
    QObject::connect(view, &RegionSelectionView::cancelled, [&] { ++cancels; });
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
    switch (way) {
      case Way::escape:
        QTest::keyClick(view, Qt::Key_Escape);
        QTest::keyClick(view, Qt::Key_Escape);
        break;
      case Way::right_click:
        QTest::mouseClick(view, Qt::RightButton, Qt::NoModifier, QPoint(20, 20));
        break;
      case Way::control_click:
        QTest::mouseClick(view, Qt::LeftButton, Qt::ControlModifier, QPoint(20, 20));
        break;
    }
    ASSERT_TRUE(testing::spin_until([&] { return run.result.has_value(); }));
    ASSERT_FALSE(run.result->has_value());
    EXPECT_TRUE(run.result->error().cancelled);
    EXPECT_LE(cancels, 1);
    EXPECT_TRUE(controller.views().empty());
  }
}

TEST(RegionSelection, WithoutADisplayItFailsAtOnceInTheWindowsLanguageAndOpensNothing) {
  testing::application();
  struct Case {
    DisplayLanguage language;
    const char* message;
  };
  const Case kCases[] = {{DisplayLanguage::english, "No displays available"},
                         {DisplayLanguage::japanese, "使用できるディスプレイがありません"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    RegionSelectionController controller(c.language);
    Answer run;
    auto task = select_into(controller, {}, run);
    ASSERT_TRUE(testing::spin_until([&] { return run.result.has_value(); }));
    ASSERT_FALSE(run.result->has_value());
    EXPECT_FALSE(run.result->error().cancelled);
    EXPECT_EQ(run.result->error().message, c.message);
    EXPECT_TRUE(controller.views().empty());
  }
}

}  // namespace
}  // namespace pellix::app
