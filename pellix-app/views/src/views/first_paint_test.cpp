// Work held until a window's first paint: it runs once, after the paint, or after the deadline
// for a window that never paints, and never for a window already gone.

#include <gtest/gtest.h>

#include <QEvent>
#include <QWidget>
#include <memory>

#include "views/first_paint.h"
#include "views/testing/window_application.h"

namespace pellix::app {
namespace {

using namespace std::chrono_literals;

// Counts the paints of the watched window.
class PaintCount : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return QObject::eventFilter(watched, event);
  }
  int paints = 0;
};

TEST(FirstPaint, TheWorkRunsOnceJustAfterTheWindowFirstPaints) {
  testing::application();
  QWidget window;
  window.resize(200, 100);
  PaintCount count;
  window.installEventFilter(&count);
  int runs = 0;
  int paints_before_run = -1;
  // A deadline far off: only the paint can let the work run.
  after_first_paint(window, 1h, [&] {
    ++runs;
    paints_before_run = count.paints;
  });
  window.show();
  ASSERT_TRUE(testing::spin_until([&] { return runs > 0; }));
  EXPECT_GE(paints_before_run, 1);
  window.repaint();
  window.update();
  testing::spin(100ms);
  EXPECT_EQ(runs, 1);
}

TEST(FirstPaint, AWindowThatDoesNotPaintLetsTheWorkRunAtTheDeadline) {
  testing::application();
  QWidget window;  // never shown, so never painted
  int runs = 0;
  after_first_paint(window, 20ms, [&] { ++runs; });
  EXPECT_EQ(runs, 0);
  ASSERT_TRUE(testing::spin_until([&] { return runs > 0; }));
  window.show();
  window.repaint();
  testing::spin(100ms);
  EXPECT_EQ(runs, 1);
}

TEST(FirstPaint, NothingRunsForAWindowGoneBeforeItPainted) {
  testing::application();
  int runs = 0;
  {
    auto window = std::make_unique<QWidget>();
    after_first_paint(*window, 20ms, [&] { ++runs; });
  }
  testing::spin(200ms);
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace pellix::app
