// A window of known content for the screen capture tests: the frame counter and colour pattern
// of testing/test_pattern.h at a given place and size, repainted 30 times a second. Prints
// "ready <window id> <process id>" once its first picture is on screen.
//
// screen_test_window <application> <title> <x> <y> <width> <height> <pattern> [words]
//
// With words, the window shows them in large black letters on white instead, for the tests that
// read a screen's text.

#include <unistd.h>

#include <QApplication>
#include <QPainter>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/screen/testing/test_pattern.h"

namespace {

using namespace pellix::platform::screen::testing;

class PatternWindow : public QWidget {
 public:
  PatternWindow(int pattern, QString words) : pattern_(pattern), words_(std::move(words)) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    auto* timer = new QTimer(this);
    timer->setTimerType(Qt::PreciseTimer);
    connect(timer, &QTimer::timeout, this, [this] { repaint(); });
    timer->start(33);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    if (!words_.isEmpty()) {
      painter.fillRect(rect(), Qt::white);
      QFont font = painter.font();
      font.setPixelSize(64);
      painter.setFont(font);
      painter.setPen(Qt::black);
      painter.drawText(rect().adjusted(80, 80, -80, -80),
                       Qt::AlignLeft | Qt::AlignBottom | Qt::TextWordWrap, words_);
      announce();
      return;
    }
    const int w = width();
    const int h = height();
    const int middle = kPatternTop + (h - kPatternTop) / 2;
    painter.fillRect(0, 0, w, kPatternTop, QColor(0x80, 0x80, 0x80));
    const QRect quadrants[] = {{0, kPatternTop, w / 2, middle - kPatternTop},
                               {w / 2, kPatternTop, w - w / 2, middle - kPatternTop},
                               {0, middle, w / 2, h - middle},
                               {w / 2, middle, w - w / 2, h - middle}};
    for (int q = 0; q < 4; ++q)
      painter.fillRect(quadrants[q], QColor::fromRgb(kPatterns[pattern_][q]));
    for (int bit = 0; bit < kCounterBits; ++bit) {
      const bool set = ((counter_ >> bit) & 1U) != 0;
      painter.fillRect(kCounterLeft + bit * kCounterBlock, kCounterTop, kCounterBlock,
                       kCounterBlock, set ? Qt::white : Qt::black);
    }
    ++counter_;
    announce();
  }

 private:
  void announce() {
    if (announced_) return;
    announced_ = true;
    QTimer::singleShot(200, this, [this] {
      std::printf("ready %llu %d\n", static_cast<unsigned long long>(winId()), getpid());
      std::fflush(stdout);
    });
  }

  int pattern_;
  QString words_;
  std::uint32_t counter_ = 0;
  bool announced_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8 && argc != 9) {
    std::fprintf(stderr, "usage: %s application title x y width height pattern [words]\n", argv[0]);
    return 2;
  }
  // X11 unless only a Wayland compositor is there (the Wayland tests' headless sway).
  if (qEnvironmentVariableIsSet("DISPLAY") || !qEnvironmentVariableIsSet("WAYLAND_DISPLAY")) {
    qputenv("QT_QPA_PLATFORM", "xcb");
  } else {
    qputenv("QT_QPA_PLATFORM", "wayland");
  }
  QApplication::setApplicationName(QString::fromUtf8(argv[1]));
  QApplication app(argc, argv);
  PatternWindow window(std::atoi(argv[7]) % 2, argc == 9 ? QString::fromUtf8(argv[8]) : QString());
  window.setWindowTitle(QString::fromUtf8(argv[2]));
  window.setGeometry(std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                     std::atoi(argv[6]));
  window.show();
  // A test that aborts leaves no one to end this window, and it holds the test's standard error,
  // on which the test runner waits: it ends by itself once its parent is gone.
  const pid_t parent = getppid();
  QTimer orphan_check;
  QObject::connect(&orphan_check, &QTimer::timeout, &app, [parent] {
    if (getppid() != parent) QCoreApplication::quit();
  });
  orphan_check.start(500);
  return app.exec();
}
