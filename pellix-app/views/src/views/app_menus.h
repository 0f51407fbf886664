#pragma once

// The application's menu commands: the settings item and the actions menu, each showing one
// request, enabled while the request is available through the menus' dispatcher (the focused
// component's scope, the shown page's, then the application's) and performing it; and the
// About and Quit items, which are always there.

#include <functional>
#include <optional>

#include <QObject>

#include "app/string_tables.h"
#include "models/app_command.h"

class QAction;
class QMainWindow;
class QMenu;

namespace pellix::app {

class AppModel;

class AppMenus : public QObject {
  Q_OBJECT

 public:
  using ScopeSource = std::function<std::optional<AppCommandScope>()>;

  // `page` gives the shown page's scope and `component` the focused component's, when any.
  AppMenus(QMainWindow& window, AppModel& model, DisplayLanguage language, ScopeSource page,
           ScopeSource component);

  AppCommandDispatcher dispatcher() const;
  // Enables each item by its request's availability now.
  void update_enabled();

 private:
  QAction* add_item(QMenu* menu, AppCommandRequest request, const char* name);
  // An item that is no command of the scopes: it is always enabled.
  QAction* add_plain_item(QMenu* menu, const TextRef& label, const char* name);
  // The name, the version and what the application does.
  void show_about(QMainWindow& window);

  AppModel& model_;
  DisplayLanguage language_;
  ScopeSource page_;
  ScopeSource component_;
  std::vector<std::pair<QAction*, AppCommandRequest>> items_;
};

}  // namespace pellix::app
