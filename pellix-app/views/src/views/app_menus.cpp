/*
 * Builds the menu bar and keeps its command items in step with what can be done now. Each command
 * item is stored with its request, and a dispatcher made afresh from the current scopes decides
 * whether it is enabled and performs it when chosen. About and Quit stay outside that list, so no
 * scope disables them.
 */
#include "views/app_menus.h"

#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QCoro/QCoroTask>

#include "models/app_model.h"
#include "views/text.h"

namespace pellix::app {

// The window is the parent of this object, while the model is only referenced and must outlive it.
AppMenus::AppMenus(QMainWindow& window, AppModel& model, DisplayLanguage language,
                   ScopeSource page, ScopeSource component)
    : QObject(&window),
      model_(model),
      language_(language),
      page_(std::move(page)),
      component_(std::move(component)) {
  QMenuBar* bar = window.menuBar();
  // The application's own menu, named after it, holds the settings.
  QMenu* application = bar->addMenu(QApplication::applicationDisplayName());
  application->setObjectName("applicationMenu");
  // An open menu is read by its own title, which is its bar item's text.
  application->setAccessibleName(application->title());
  application->setProperty(kDataProperty, true);
  add_item(application, AppCommandRequest::open_settings(SettingsPage::general),
           "openSettingsCommand");
  QAction* about = add_plain_item(application, text_ref("App", "command.about"), "aboutCommand");
  connect(about, &QAction::triggered, this, [this, &window] { show_about(window); });
  application->addSeparator();
  // Ctrl+Q closes the window, which is the one way out: a running recording is asked about and
  // every capture and the engine come to rest first.
  QAction* quit = add_plain_item(application, text_ref("App", "command.quit"), "quitCommand");
  quit->setShortcut(QKeySequence::Quit);
  quit->setShortcutContext(Qt::ApplicationShortcut);
  quit->setMenuRole(QAction::QuitRole);
  connect(quit, &QAction::triggered, &window, [&window] { window.close(); });
  const TextRef actions_title = text_ref("App", "command.menuActions");
  QMenu* actions = bar->addMenu(resolve_text(actions_title, language_));
  actions->setObjectName("actionsMenu");
  actions->setAccessibleName(actions->title());
  tag(actions, actions_title);
  add_item(actions, AppCommandRequest::submit_manual_input(), "submitInputCommand");
  // The focused component and the shown page can change without the model's signal, so the items
  // are also brought up to date just before a menu opens.
  for (QMenu* menu : {application, actions}) {
    connect(menu, &QMenu::aboutToShow, this, &AppMenus::update_enabled);
  }
  // Shortcuts act only through enabled items, so the items follow every change of state.
  connect(&model_, &AppModel::changed, this, &AppMenus::update_enabled);
  // No signal has come yet, so the first state is set by hand.
  update_enabled();
}

QAction* AppMenus::add_item(QMenu* menu, AppCommandRequest request, const char* name) {
  const TextRef label = title(request.id());
  auto* action = menu->addAction(resolve_text(label, language_));
  action->setObjectName(name);
  // Keeps the label's table and key beside the resolved text, for example App/command.about for
  // the About item.
  action->setProperty(kTextProperty, label.table + QLatin1Char('/') + label.key);
  action->setShortcut(shortcut(request.id()));
  action->setShortcutContext(Qt::ApplicationShortcut);
  connect(action, &QAction::triggered, this, [this, request] {
    // Tested again when chosen; the dispatcher tests once more when it performs.
    if (!dispatcher().is_available(request)) return;
    dispatcher().perform(request);
  });
  // Must stay the last use of the request: the title, the shortcut and the copy in the handler
  // above are all taken before it is moved. The menu owns the action; the list only points to it.
  items_.emplace_back(action, std::move(request));
  return action;
}

QAction* AppMenus::add_plain_item(QMenu* menu, const TextRef& label, const char* name) {
  auto* action = menu->addAction(resolve_text(label, language_));
  action->setObjectName(name);
  action->setProperty(kTextProperty, label.table + QLatin1Char('/') + label.key);
  return action;
}

// The box opens without blocking, so it outlives this call and deletes itself when closed.
void AppMenus::show_about(QMainWindow& window) {
  auto* box = new QMessageBox(&window);
  box->setObjectName("aboutPellix");
  box->setIconPixmap(window.windowIcon().pixmap(64));
  box->setWindowModality(Qt::WindowModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  const QString name = QApplication::applicationDisplayName();
  box->setWindowTitle(resolve_text(text_ref("App", "command.about"), language_));
  // The tags make this rich text, so the name and the version line are escaped; a < in either
  // would otherwise be read as markup. Both are filled in by one arg call, so a %2 inside the name
  // is not replaced.
  box->setText(
      QStringLiteral("<b>%1</b><br>%2")
          .arg(name.toHtmlEscaped(),
               resolve_text(text_ref("App", "about.version", {QApplication::applicationVersion()}),
                            language_)
                   .toHtmlEscaped()));
  box->setInformativeText(resolve_text(text_ref("App", "about.description"), language_));
  box->setStandardButtons(QMessageBox::Ok);
  box->open();
}

// Built anew at each call, so it follows focus and page. An empty source counts as no scope, since
// calling an empty std::function would throw.
AppCommandDispatcher AppMenus::dispatcher() const {
  return menu_dispatcher(component_ ? component_() : std::nullopt, page_ ? page_() : std::nullopt,
                         model_.application_command_scope());
}

void AppMenus::update_enabled() {
  // One dispatcher serves the whole loop, so all items are judged by the same scopes.
  const AppCommandDispatcher current = dispatcher();
  for (auto& [action, request] : items_) action->setEnabled(current.is_available(request));
}

}  // namespace pellix::app

#include "moc_app_menus.cpp"
