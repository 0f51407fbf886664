#pragma once

// The application's menu commands: the settings item and the actions menu. Each item shows one
// request, is enabled while the request is available through the menus' dispatcher (the
// focused component's scope, the shown page's, then the application's) and performs it.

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

  AppModel& model_;
  DisplayLanguage language_;
  ScopeSource page_;
  ScopeSource component_;
  std::vector<std::pair<QAction*, AppCommandRequest>> items_;
};

}  // namespace pellix::app
