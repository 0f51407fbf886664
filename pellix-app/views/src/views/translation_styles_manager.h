#pragma once

// The editor of the user's own translation styles: a style is picked (or a new one begun), its
// name and instruction edited, then saved or deleted. The built-in styles are never listed here.
// It keeps only what is being typed; the styles themselves are read from and written through the
// analysis side.

#include <QWidget>
#include <functional>
#include <string>

#include "app/string_tables.h"
#include "models/app_model.h"

class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace pellix::app {

class IssueView;

class TranslationStylesManager : public QWidget {
  Q_OBJECT

 public:
  TranslationStylesManager(AppModel& app, std::function<void()> close, DisplayLanguage language,
                           QWidget* parent = nullptr);

  // The style being edited; empty for a new one.
  const std::string& selected() const { return selected_; }
  bool saving() const { return saving_; }

 private:
  void select(std::string id);
  void sync();
  void save();
  void remove();

  AppModel& app_;
  std::function<void()> close_;
  DisplayLanguage language_;
  std::string selected_;
  bool saving_ = false;
  QPushButton* done_;
  QWidget* form_;
  QComboBox* picker_;
  QLineEdit* name_;
  QPlainTextEdit* instruction_;
  QPushButton* delete_;
  QPushButton* save_;
  IssueView* issue_;
};

}  // namespace pellix::app
