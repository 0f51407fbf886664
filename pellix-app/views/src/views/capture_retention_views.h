#pragma once

// The capture library's two questions: the keep-or-discard sheet for a finished capture, shown
// over the main window whenever the library opens a question, and the alert that asks about a
// capture still undecided when the application quits. Layout and wiring only; the decisions are
// the library model's.

#include <QObject>
#include <QPointer>
#include <QCoro/QCoroTask>

#include "app/string_tables.h"
#include "models/capture_library_model.h"

class QCheckBox;
class QDialog;
class QLabel;
class QPushButton;
class QWidget;

namespace pellix::app {

class IssueView;

class CaptureDecisionSheet : public QObject {
  Q_OBJECT

 public:
  CaptureDecisionSheet(QWidget& window, CaptureLibraryModel& library, DisplayLanguage language);
  QDialog* current() const { return dialog_; }

 private:
  void sync();
  void open_for(const bridge::CaptureItem& item);

  QWidget& window_;
  CaptureLibraryModel& library_;
  DisplayLanguage language_;
  QPointer<QDialog> dialog_;
  std::string shown_id_;
  QPushButton* discard_ = nullptr;
  QPushButton* save_ = nullptr;
  QCheckBox* remember_ = nullptr;
  IssueView* issue_ = nullptr;
  QWidget* buttons_ = nullptr;
  QWidget* busy_ = nullptr;
};

// Asks about one capture at quit in a window-modal alert over `parent`; the answer once it is
// closed. Return keeps, and so does any answer but the Discard button; Escape, or the alert
// going away with its window, cancels.
QCoro::Task<ShutdownChoice> ask_at_shutdown(QPointer<QWidget> parent, bridge::CaptureItem item,
                                            DisplayLanguage language);

}  // namespace pellix::app
