#include "views/accessibility.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessibleApplication>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFocusEvent>
#include <QFormLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QStyle>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include "views/menu_keys.h"
#include "views/text.h"

namespace pellix::app {
namespace {

constexpr char kRoleProperty[] = "pellixAccessibleRole";

// A window of its own that a reader must reach from the application: a popover or a menu. A
// combo box's list and a completer's are read through their control, as Qt exports them.
bool is_popup_window(const QWidget* widget) {
  return widget->windowType() == Qt::Popup && !widget->inherits("QComboBoxPrivateContainer") &&
         !qobject_cast<const QAbstractItemView*>(widget);
}

// The application with its open popups after its windows. A popup's own interface already names
// the application as its parent; without this the parent would not list the child.
class PopupWindowsApplication : public QAccessibleApplication {
 public:
  int childCount() const override {
    return QAccessibleApplication::childCount() + static_cast<int>(open_popups().size());
  }
  QAccessibleInterface* child(int index) const override {
    const int windows = QAccessibleApplication::childCount();
    if (index < windows) return QAccessibleApplication::child(index);
    const QWidgetList popups = open_popups();
    return index - windows < popups.size()
               ? QAccessible::queryAccessibleInterface(popups[index - windows])
               : nullptr;
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    const int window = QAccessibleApplication::indexOfChild(child);
    if (window >= 0 || !child) return window;
    const int popup =
        static_cast<int>(open_popups().indexOf(qobject_cast<QWidget*>(child->object())));
    return popup < 0 ? -1 : QAccessibleApplication::childCount() + popup;
  }
  QAccessibleInterface* focusChild() const override {
    // The popup holds the keyboard while it is open, whichever window the desktop calls active.
    if (QWidget* popup = QApplication::activePopupWidget()) {
      return QAccessible::queryAccessibleInterface(popup);
    }
    return QAccessibleApplication::focusChild();
  }

 private:
  static QWidgetList open_popups() {
    QWidgetList popups;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (is_popup_window(widget) && widget->isVisible()) popups << widget;
    }
    return popups;
  }
};

QAccessible::Role qt_role(AccessibleRole role) {
  switch (role) {
    case AccessibleRole::radio_button:
      return QAccessible::RadioButton;
    case AccessibleRole::page_tab:
      return QAccessible::PageTab;
    case AccessibleRole::page_tab_list:
      return QAccessible::PageTabList;
    case AccessibleRole::disclosure:
      return QAccessible::PushButton;
    case AccessibleRole::group:
      return QAccessible::Grouping;
    case AccessibleRole::link:
      return QAccessible::Link;
  }
  return QAccessible::Client;
}

// Opens the first link of `label` as a click on it would; false when it holds none.
bool open_first_label_link(QLabel* label) {
  QTextDocument document;
  document.setHtml(label->text());
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    for (auto fragment = block.begin(); !fragment.atEnd(); ++fragment) {
      const QString href = fragment.fragment().charFormat().anchorHref();
      if (href.isEmpty()) continue;
      if (label->openExternalLinks()) {
        QDesktopServices::openUrl(QUrl(href));
      } else {
        emit label->linkActivated(href);
      }
      return true;
    }
  }
  return false;
}

// A widget read with the role it stands for. A button keeps what a screen reader needs of it:
// its name (its text when it has no accessible name), whether it is chosen or open, and a press.
class RoleAccessible : public QAccessibleWidget {
 public:
  RoleAccessible(QWidget* widget, AccessibleRole role)
      : QAccessibleWidget(widget, qt_role(role)), kind_(role) {
    if (button()) addControllingSignal(QStringLiteral("toggled(bool)"));
  }

  QString text(QAccessible::Text t) const override {
    QString text = QAccessibleWidget::text(t);
    if (t == QAccessible::Name && text.isEmpty() && button()) {
      text = button()->text();
      text.remove(QLatin1Char('&'));
      if (text.isEmpty()) text = button()->toolTip();
    }
    if (t == QAccessible::Name && text.isEmpty() && link()) {
      text = QTextDocumentFragment::fromHtml(link()->text()).toPlainText();
    }
    return text;
  }

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    QAbstractButton* b = button();
    if (!b || !b->isCheckable()) return state;
    if (kind_ == AccessibleRole::disclosure) {
      state.expandable = true;
      state.expanded = b->isChecked();
      state.collapsed = !b->isChecked();
    } else {
      state.checkable = true;
      state.checked = b->isChecked();
      state.selected = b->isChecked();
      state.selectable = true;
    }
    return state;
  }

  QStringList actionNames() const override {
    QStringList names = QAccessibleWidget::actionNames();
    if ((button() || link()) && widget()->isEnabled()) names.prepend(pressAction());
    return names;
  }

  void doAction(const QString& name) override {
    if (name == pressAction() && button() && button()->isEnabled()) {
      button()->click();
      return;
    }
    if (name == pressAction() && link() && link()->isEnabled()) {
      open_first_label_link(link());
      return;
    }
    QAccessibleWidget::doAction(name);
  }

 private:
  QAbstractButton* button() const { return qobject_cast<QAbstractButton*>(widget()); }
  QLabel* link() const {
    return kind_ == AccessibleRole::link ? qobject_cast<QLabel*>(widget()) : nullptr;
  }

  AccessibleRole kind_;
};

// A popover: a window of its own, named by itself or else by the button that opened it, which
// says what it holds ("Style", "Analysis settings").
class PopoverAccessible : public QAccessibleWidget {
 public:
  explicit PopoverAccessible(QWidget* popover) : QAccessibleWidget(popover, QAccessible::Window) {}

  QString text(QAccessible::Text t) const override {
    QString text = QAccessibleWidget::text(t);
    if (t != QAccessible::Name || !text.isEmpty()) return text;
    if (QWidget* opener = widget()->parentWidget()) {
      if (QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(opener)) {
        text = iface->text(QAccessible::Name);
      }
    }
    return text;
  }
};

bool is_popover(QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  // A menu has Qt's own interface, with its items.
  return widget && is_popup_window(widget) && !qobject_cast<QMenu*>(widget);
}

QAccessibleInterface* factory(const QString& class_name, QObject* object) {
  if (object == qApp && class_name == QLatin1String("QApplication")) {
    return new PopupWindowsApplication();
  }
  if (!object || !object->isWidgetType()) return nullptr;
  const QVariant role = object->property(kRoleProperty);
  if (!role.isValid()) {
    return is_popover(object) ? new PopoverAccessible(static_cast<QWidget*>(object)) : nullptr;
  }
  return new RoleAccessible(static_cast<QWidget*>(object),
                            static_cast<AccessibleRole>(role.toInt()));
}

// Gives an opening popover's first control the focus: Qt hands a popup no focus of its own, so
// the keys went to the popup with nothing focused and a reader heard nothing inside it until a
// Tab. Set before the popup opens, the focus is given as it opens and reported then.
class PopoverFocus : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Show || !is_popover(watched)) return false;
    auto* popover = static_cast<QWidget*>(watched);
    if (popover->focusWidget()) return false;
    for (QWidget* next = popover->nextInFocusChain(); next != popover;
         next = next->nextInFocusChain()) {
      if (!popover->isAncestorOf(next)) break;
      if (next->isVisibleTo(popover) && next->isEnabled() && (next->focusPolicy() & Qt::TabFocus)) {
        next->setFocus(Qt::PopupFocusReason);
        break;
      }
    }
    return false;
  }
};

// Moves between the menu bar's menus with Left and Right as Qt does, without Qt's round trip of
// the focus: from a menu opened by the mouse, Qt gives the focus to the bar while the menu closes
// and back to the window's control once the next menu is open, and reports that control's focus
// last, so a reader announced it over the menu just opened. The bar holds the focus itself while
// it is worked from the keyboard (after Alt), and Qt's own move is left alone there.
class BarMenuSwitch : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    auto* bar = qobject_cast<QMenuBar*>(watched);
    if (!bar || bar->hasFocus()) return false;
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key != Qt::Key_Left && key != Qt::Key_Right) return false;
    QAction* current = bar->activeAction();
    QMenu* open = current ? current->menu() : nullptr;
    if (!open || !open->isVisible()) return false;
    const bool forward = (key == Qt::Key_Right) != bar->isRightToLeft();
    QAction* next = bar_menu_beside(*bar, current, forward);
    if (!next) return false;
    // Closed first, the menu takes the bar's open state with it, and the bar opens the next one
    // without moving the focus.
    open->hide();
    bar->setActiveAction(next);
    if (QMenu* menu = next->menu(); menu && menu->isVisible()) {
      if (QAction* item = first_menu_item(*menu)) menu->setActiveAction(item);
    }
    return true;
  }

 private:
  // Whether the keyboard may choose `item` of `owner` (the bar or a menu), as Qt lets it: an
  // unavailable one too where the style lets it be chosen (and read as unavailable).
  static bool choosable(const QWidget& owner, const QAction* item) {
    return item->isVisible() && !item->isSeparator() &&
           (item->isEnabled() ||
            owner.style()->styleHint(QStyle::SH_Menu_AllowActiveAndDisabled, nullptr, &owner));
  }

  static QAction* first_menu_item(const QMenu& menu) {
    for (QAction* item : menu.actions()) {
      if (choosable(menu, item)) return item;
    }
    return nullptr;
  }

  // The bar's next menu after `current` (before it, when not `forward`), round the end.
  static QAction* bar_menu_beside(const QMenuBar& bar, QAction* current, bool forward) {
    const QList<QAction*> menus = bar.actions();
    const auto count = menus.size();
    const auto at = menus.indexOf(current);
    for (qsizetype step = 1; at >= 0 && step < count; ++step) {
      QAction* menu = menus[(at + (forward ? step : count - step)) % count];
      if (choosable(bar, menu) && !bar.actionGeometry(menu).isNull()) return menu;
    }
    return nullptr;
  }
};

// Chooses the label's first link (its last, come back to with Shift+Tab) as it takes the focus
// from the keyboard, as a Tab pressed inside it would, once the key that brought the focus is over.
class LinkFocus : public QObject {
 public:
  explicit LinkFocus(QLabel* label) : QObject(label) { label->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) return open_link(static_cast<QLabel*>(watched), event);
    if (event->type() != QEvent::FocusIn) return false;
    const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
    if (reason != Qt::TabFocusReason && reason != Qt::BacktabFocusReason) return false;
    const Qt::Key key = reason == Qt::TabFocusReason ? Qt::Key_Tab : Qt::Key_Backtab;
    auto* label = static_cast<QLabel*>(watched);
    QTimer::singleShot(0, label, [label, key] {
      // Only while the label still holds the focus: elsewhere the key would move it on.
      if (!label->hasFocus()) return;
      QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
      QCoreApplication::sendEvent(label, &press);
    });
    return false;
  }

 private:
  // Return, Enter or Space opens the label's link, as a click on it would.
  static bool open_link(QLabel* label, QEvent* event) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key != Qt::Key_Return && key != Qt::Key_Enter && key != Qt::Key_Space) return false;
    return open_first_label_link(label);
  }
};

}  // namespace

void install_accessibility() {
  static const bool installed = [] {
    QAccessible::installFactory(factory);
    qApp->installEventFilter(new PopoverFocus(qApp));
    qApp->installEventFilter(new BarMenuSwitch(qApp));
    install_menu_keys();
    // The application's interface may have been made before, as the accessibility bus came
    // up: it gives way to the one that lists the popovers.
    QAccessibleInterface* made = QAccessible::queryAccessibleInterface(qApp);
    if (made && !dynamic_cast<PopupWindowsApplication*>(made)) {
      QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
    }
    return true;
  }();
  (void)installed;
}

void set_accessible_role(QWidget* widget, AccessibleRole role) {
  widget->setProperty(kRoleProperty, static_cast<int>(role));
  // A widget given its text before its role already has Qt's own interface, made for the
  // change's event and kept for the widget's life: it gives way to the one with the role.
  QAccessibleInterface* made = QAccessible::queryAccessibleInterface(widget);
  if (made && !dynamic_cast<RoleAccessible*>(made)) {
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
    QAccessible::queryAccessibleInterface(widget);
  }
}

void label_control(QLabel* label, QWidget* control) {
  label->setBuddy(control);
  // Qt finds a control's label among its siblings only; elsewhere the label's text names it.
  if (label->parentWidget() != control->parentWidget()) {
    QString name = Qt::mightBeRichText(label->text())
                       ? QTextDocumentFragment::fromHtml(label->text()).toPlainText()
                       : label->text();
    control->setAccessibleName(name.remove(QLatin1Char('&')));
  }
}

void label_form_fields(QWidget* root) {
  for (QFormLayout* form : root->findChildren<QFormLayout*>()) {
    for (int row = 0; row < form->rowCount(); ++row) {
      QLayoutItem* label_item = form->itemAt(row, QFormLayout::LabelRole);
      QLayoutItem* field_item = form->itemAt(row, QFormLayout::FieldRole);
      auto* label = label_item ? qobject_cast<QLabel*>(label_item->widget()) : nullptr;
      QWidget* field = field_item ? field_item->widget() : nullptr;
      // A field that is itself a text has nothing to be named.
      if (label && field && !label->buddy() && !qobject_cast<QLabel*>(field)) {
        label_control(label, field);
      }
    }
  }
}

void name_by_hidden_label(QWidget* control, const TextRef& name, DisplayLanguage language) {
  QLabel* label = text_label(name, language, control->parentWidget());
  label->setObjectName(control->objectName() + QStringLiteral("Label"));
  label->hide();
  label->setBuddy(control);
  control->setAccessibleName(label->text());
}

void reach_links_by_keyboard(QLabel* label) {
  label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  new LinkFocus(label);
}

}  // namespace pellix::app
