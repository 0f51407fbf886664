#include "views/menu_keys.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QTimer>
#include <QWindow>

namespace pellix::app {
namespace {

// Chooses the first item of the menu that has just opened, as the Down key would: Qt opens a
// context menu with nothing chosen, and a reader heard nothing in it until a key was pressed.
// Run once the menu is open (after `popup`, or inside `exec`'s own loop).
void choose_first_menu_item_later() {
  const QPointer<QWidget> before = QApplication::activePopupWidget();
  QTimer::singleShot(0, qApp, [before] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu || menu == before || menu->activeAction()) return;
    QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
    QCoreApplication::sendEvent(menu, &down);
  });
}

class MenuKeys : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!watched->isWidgetType()) return false;
    switch (event->type()) {
      case QEvent::ContextMenu:
        if (static_cast<QContextMenuEvent*>(event)->reason() == QContextMenuEvent::Keyboard) {
          choose_first_menu_item_later();
        }
        return false;
      case QEvent::Hide:
        if (bar_ && qobject_cast<QMenu*>(watched)) forget_closed_bar();
        return false;
      case QEvent::KeyPress:
        return key_pressed(*static_cast<QWidget*>(watched), *static_cast<QKeyEvent*>(event));
      default:
        return false;
    }
  }

 private:
  bool key_pressed(QWidget& watched, const QKeyEvent& key) {
    if (key.key() == Qt::Key_Escape) return close_bar_menu(watched);
    // Taken only at the window, once every control the key passed through left it alone: a
    // control that uses one of these keys itself keeps it.
    if (key.key() != Qt::Key_F10 || !watched.isWindow()) return false;
    if (key.modifiers() == Qt::ShiftModifier) return open_context_menu(watched);
    if (key.modifiers() == Qt::NoModifier) return open_bar_menu(watched);
    return false;
  }

  // Qt's own window turns the Menu key into the focused control's context menu, at its current
  // item: the same event, sent there, opens the same menu at the same place.
  static bool open_context_menu(QWidget& window) {
    QWindow* handle = window.windowHandle();
    if (!handle) return false;
    QContextMenuEvent menu(QContextMenuEvent::Keyboard, QPoint(), QPoint(), Qt::NoModifier);
    QCoreApplication::sendEvent(handle, &menu);
    return true;
  }

  // Opens the bar's first menu as Alt then Down would.
  bool open_bar_menu(QWidget& window) {
    auto* main = qobject_cast<QMainWindow*>(&window);
    auto* bar = main ? qobject_cast<QMenuBar*>(main->menuWidget()) : nullptr;
    if (!bar || !bar->isVisible() || QApplication::activePopupWidget()) return false;
    for (QAction* item : bar->actions()) {
      if (item->menu() && item->isVisible() && item->isEnabled() &&
          !bar->actionGeometry(item).isNull()) {
        choose_first_menu_item_later();
        bar->setActiveAction(item);
        bar_ = bar;
        return true;
      }
    }
    return false;
  }

  // Escape in a menu that F10 opened (or one moved to from it) closes it and gives the focus
  // back at once, as a desktop's menu bar does; Qt would leave the bar chosen, holding the focus.
  bool close_bar_menu(QWidget& watched) {
    QAction* current = bar_ ? bar_->activeAction() : nullptr;
    if (!current || current->menu() != &watched || bar_->hasFocus()) return false;
    bar_ = nullptr;
    watched.hide();
    return true;
  }

  // The bar is forgotten once none of its menus is open; a move to the next menu closes one
  // before it opens the other.
  void forget_closed_bar() {
    QTimer::singleShot(0, this, [this] {
      QAction* current = bar_ ? bar_->activeAction() : nullptr;
      if (!current || !current->menu() || !current->menu()->isVisible()) bar_ = nullptr;
    });
  }

  QPointer<QMenuBar> bar_;
};

}  // namespace

void install_menu_keys() {
  static const bool installed = [] {
    qApp->installEventFilter(new MenuKeys(qApp));
    return true;
  }();
  (void)installed;
}

}  // namespace pellix::app
