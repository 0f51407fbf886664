#pragma once

// Shows the workspace's one sheet as a window-modal dialog over the main window: the settings,
// or an analysis being composed. A sheet replaced by one of another identity closes first; a
// settings sheet that only changes its page stays. A sheet the user closes clears the
// workspace's modal and lets the root model resume what the sheet paused.

#include <functional>
#include <string>

#include <QObject>
#include <QDialog>
#include <QPointer>

#include "app/string_tables.h"
#include "models/settings_navigation.h"

class QWidget;

namespace pellix::app {

class AppModel;

class SheetPresenter : public QObject {
  Q_OBJECT

 public:
  // Builds the dialog of a sheet; none leaves the sheet without a dialog.
  using Factory = std::function<QDialog*(const WorkspaceModal&, QWidget* parent)>;

  SheetPresenter(QWidget& window, AppModel& model, DisplayLanguage language);

  // The settings view and the composer view register their dialogs here.
  void set_settings_sheet(Factory factory) { settings_ = std::move(factory); }
  void set_analysis_sheet(Factory factory) { analysis_ = std::move(factory); }
  QDialog* current() const { return dialog_; }
  void sync();

 private:
  // The settings sheet until the settings view is there: its page's title and a close button.
  QDialog* placeholder_settings(const WorkspaceModal& modal, QWidget* parent) const;

  QWidget& window_;
  AppModel& model_;
  DisplayLanguage language_;
  Factory settings_;
  Factory analysis_;
  QPointer<QDialog> dialog_;
  std::string identity_;
  // The dialog up is the settings sheet: its going away cancels pending provider logins.
  bool settings_shown_ = false;
};

}  // namespace pellix::app
