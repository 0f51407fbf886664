#include "views/focus_keeper.h"

#include <QEvent>
#include <QPointer>
#include <QWidget>

namespace pellix::app {
namespace {

class FocusKeeper : public QObject {
 public:
  explicit FocusKeeper(QWidget* control) : QObject(control) { control->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* control = static_cast<QWidget*>(watched);
    switch (event->type()) {
      case QEvent::FocusIn:
        lost_ = false;
        break;
      case QEvent::FocusOut:
        // Qt marks the control disabled before it moves the focus away from it.
        lost_ = !control->isEnabled();
        break;
      case QEvent::EnabledChange:
        if (!lost_) break;
        if (!control->isEnabled()) {
          taken_by_ = control->window()->focusWidget();
          break;
        }
        lost_ = false;
        if (QWidget* now = control->window()->focusWidget(); now == nullptr || now == taken_by_) {
          // In a window behind a question this only marks where the focus goes when the
          // window comes back to the front.
          control->setFocus(Qt::OtherFocusReason);
        }
        taken_by_ = nullptr;
        break;
      default:
        break;
    }
    return false;
  }

 private:
  bool lost_ = false;
  // The control the focus went to when this one was disabled.
  QPointer<QWidget> taken_by_;
};

}  // namespace

void keep_focus_when_disabled(QWidget* control) { new FocusKeeper(control); }

}  // namespace pellix::app
