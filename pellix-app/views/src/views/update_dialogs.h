#pragma once

// The updater's own interface: the menu command that asks for a check (disabled, saying why,
// while updating is unavailable) and the questions and results of a check.

#include <QObject>

#include "app/string_tables.h"
#include "models/feed_updater.h"

class QMainWindow;
class QWidget;

namespace pellix::app {

class UpdateDialogs : public QObject, public UpdatePresenter {
  Q_OBJECT

 public:
  UpdateDialogs(QWidget& window, DisplayLanguage language);

  void show_up_to_date() override;
  void ask_to_install(const QString& version, std::function<void(bool)> answer) override;
  void show_failure(const PresentationIssue& issue) override;

 private:
  QWidget& window_;
  DisplayLanguage language_;
};

// Adds the check-for-updates command to the window's application menu.
void add_update_command(QMainWindow& window, UpdateController& updates, DisplayLanguage language);

}  // namespace pellix::app
