#pragma once

// The one main window: a toolbar with the record button and the screen buttons, the sections
// (recording and screen; manual input keeps its place until it is built) and the start-up state.
// Closing it quits the application after the root model has brought everything to rest.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <QMainWindow>

#include "app/string_tables.h"
#include "models/app_model.h"
#include "views/app_menus.h"

class QLabel;
class QListWidget;
class QPushButton;
class QStackedWidget;

namespace pellix::app {

class CaptureDecisionSheet;
class IssueView;
class SheetPresenter;

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  MainWindow(AppModel& model, DisplayLanguage language, QWidget* parent = nullptr);
  // The session's quit (logout, a signal): nobody is there to answer a question.
  void quit_without_asking();
  // The same, with nobody there to answer the keep-or-discard questions: captures awaiting their
  // decision keep waiting and are asked about at the next start.
  void quit_for_session();
  // The sheets over the window; the settings and composer views register their dialogs here.
  SheetPresenter& sheets() { return *sheets_; }
  AppMenus& menus() { return *menus_; }
  // The focused component's command scope (the manual editor publishes one).
  void set_component_commands(AppMenus::ScopeSource source) { component_commands_ = std::move(source); }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void sync();
  // While a recording runs, a quit asks first; the answer quits (saving it) or keeps recording.
  void ask_before_quit();
  // The library asks about undecided captures at quit in an alert over this window.
  void install_shutdown_alert();

  AppModel& model_;
  DisplayLanguage language_;
  QPushButton* record_;
  // The screen section's toolbar buttons, shown with it.
  QPushButton* screenshot_;
  QPushButton* video_;
  QPushButton* analyze_;
  std::vector<QAction*> screen_actions_;
  QListWidget* sections_;
  QStackedWidget* pages_;
  QWidget* startup_;
  QLabel* starting_;
  IssueView* startup_issue_;
  QPushButton* retry_;
  bool terminating_ = false;
  bool may_close_ = false;
  bool asking_ = false;
  bool quit_confirmed_ = false;
  // The recording that "Stop, Save and Quit" stops: the user has already said to keep it.
  std::optional<std::string> saved_by_quit_;
  QPushButton* settings_;
  AppMenus* menus_;
  SheetPresenter* sheets_;
  CaptureDecisionSheet* decisions_;
  AppMenus::ScopeSource component_commands_;
  std::tuple<WorkspaceSection, std::optional<std::string>, std::optional<std::string>,
             RecordingDetailTab, ScreenDetailTab>
      shown_selection_;
};

}  // namespace pellix::app
