#pragma once

// The foot of the window: the engine's job activity in one line (a symbol, the state's dot or
// warning, the counting text and a chevron) on a button that opens the job activity popover.
// Whether the popover is open is the workspace model's, so a press, a dismissal and the model
// always agree; the chevron points down exactly while it is open.

#include <QPointer>
#include <QWidget>
#include <optional>

#include "app/string_tables.h"
// Complete here: popover() converts the guarded pointer inline.
#include "views/job_activity_view.h"

class QLabel;
class QPushButton;

namespace pellix::app {

class AppModel;

class JobStatusFooter : public QWidget {
  Q_OBJECT

 public:
  JobStatusFooter(AppModel& model, DisplayLanguage language, QWidget* parent = nullptr);
  ~JobStatusFooter() override;

  QPushButton* button() const { return button_; }
  // The open popover, or none. Out of line: the panel's type is complete only in the footer's
  // own source, and a QPointer cannot hand out an incomplete type.
  JobActivityPanel* popover() const;

 protected:
  // The platform closed the popover (a click outside it, Escape): the model hears of it.
  bool eventFilter(QObject* watched, QEvent* event) override;
  // A change of theme or style looks the chevron's icon up again at the next change.
  void changeEvent(QEvent* event) override;

 private:
  void sync();
  void open_popover();
  void close_popover();

  AppModel& model_;
  DisplayLanguage language_;
  QPushButton* button_;
  QLabel* indicator_;
  QLabel* text_;
  QLabel* chevron_;
  // Which way the chevron points, once its icon was looked up.
  std::optional<bool> chevron_down_;
  QPointer<JobActivityPanel> popover_;
};

}  // namespace pellix::app
