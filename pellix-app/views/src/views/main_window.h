#pragma once

// The one main window: a toolbar with the section picker, the capture controls of the section
// shown and the settings button; a sidebar column beside the detail column (banners above the
// section's page, the playback and capture activity bars below it) and the job status in the
// status bar. Its size, column widths, section, selections and sidebar come back at the next
// start. Closing it quits the application after the root model has brought everything to rest.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <QMainWindow>
#include <QSize>

#include "app/string_tables.h"
#include "models/app_model.h"
#include "views/app_menus.h"

class QAbstractButton;
class QButtonGroup;
class QLabel;
class QPushButton;
class QSplitter;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace pellix::app {

class CaptureDecisionSheet;
class IssueView;
class SheetPresenter;

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  // The size of a window with nothing saved of an earlier session.
  static constexpr QSize kDefaultSize{1020, 740};
  static constexpr QSize kMinimumSize{900, 650};
  // `wanted` made no larger than a screen's free `room` less the window manager's `frame` around
  // the window, so that its whole frame, title and foot lie on the screen.
  static QSize fitted_size(QSize wanted, QSize room, QSize frame);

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

  // Where the hosted bars and lists go, each one a vertical layout: the sidebar column (the
  // capture list of the section), the banners above the section's page, and the bars below it
  // (playback, then the running captures).
  QVBoxLayout* sidebar_column() const { return sidebar_column_; }
  QVBoxLayout* banner_area() const { return banner_area_; }
  QVBoxLayout* bottom_area() const { return bottom_area_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void sync();
  void build_toolbar();
  // The split view follows the workspace's sidebar choice; a drag that closes the sidebar is one.
  void sync_columns();
  void remember_sidebar_width();
  // While a recording runs, a quit asks first; the answer quits (saving it) or keeps recording.
  void ask_before_quit();
  // The library asks about undecided captures at quit in an alert over this window.
  void install_shutdown_alert();

  AppModel& model_;
  DisplayLanguage language_;
  QPushButton* record_;
  QWidget* record_settings_;
  std::vector<QAction*> recording_actions_;
  QButtonGroup* section_picker_;
  QToolButton* sidebar_toggle_;
  QSplitter* splitter_;
  QWidget* sidebar_;
  // The sidebar column's width, also while it is hidden.
  int sidebar_width_ = 240;
  QVBoxLayout* sidebar_column_;
  QVBoxLayout* banner_area_;
  QVBoxLayout* bottom_area_;
  // The screen section's toolbar buttons, shown with it.
  QPushButton* screenshot_;
  QPushButton* video_;
  QPushButton* analyze_;
  std::vector<QAction*> screen_actions_;
  QStackedWidget* pages_;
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
