#include "views/first_paint.h"

#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <utility>

namespace pellix::app {
namespace {

// Watches the window's paints until the first one or the deadline, whichever comes first, and
// goes with it.
class FirstPaintWatch : public QObject {
 public:
  FirstPaintWatch(QWidget& window, std::chrono::milliseconds at_most, std::function<void()> then)
      : QObject(&window), then_(std::move(then)) {
    window.installEventFilter(this);
    QTimer::singleShot(at_most, this, [this] { fire(); });
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    // Queued: the work runs once this paint has reached the screen, not inside it.
    if (event->type() == QEvent::Paint) {
      QMetaObject::invokeMethod(this, [this] { fire(); }, Qt::QueuedConnection);
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  void fire() {
    if (!then_) return;
    parent()->removeEventFilter(this);
    std::function<void()> then = std::exchange(then_, nullptr);
    deleteLater();
    then();
  }

  std::function<void()> then_;
};

}  // namespace

void after_first_paint(QWidget& window, std::chrono::milliseconds at_most,
                       std::function<void()> then) {
  new FirstPaintWatch(window, at_most, std::move(then));
}

}  // namespace pellix::app
