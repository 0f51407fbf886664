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

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void sync();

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
};

}  // namespace pellix::app
