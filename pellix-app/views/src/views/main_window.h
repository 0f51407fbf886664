#pragma once

// The one main window: a toolbar with the record button, the sections (recording now; screen and
// manual input keep their places until they are built) and the start-up state. Closing it quits
// the application after the root model has brought everything to rest.

#include <QMainWindow>

#include "app/string_tables.h"
#include "models/app_model.h"

class QLabel;
class QListWidget;
class QPushButton;
class QStackedWidget;

namespace pellix::app {

class IssueView;

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  MainWindow(AppModel& model, DisplayLanguage language, QWidget* parent = nullptr);
  // The session's quit (logout, a signal): nobody is there to answer a question.
  void quit_without_asking();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void sync();
  // While a recording runs, a quit asks first; the answer quits (saving it) or keeps recording.
  void ask_before_quit();

  AppModel& model_;
  DisplayLanguage language_;
  QPushButton* record_;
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
};

}  // namespace pellix::app
