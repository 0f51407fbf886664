#pragma once

// The rows around the detail area of the window, each shown only while its condition holds:
// the quit under way, start-up progress, the start-up failure with its retry, the recording
// section's failure, the screen section's failures, the library's failure, the interruption warning
// of a recording, and, for the selected capture, whether its media is being removed, why its
// removal failed (with a retry), and the button that asks whether to keep it. They read the models
// and keep nothing; a failure leaves only when its model clears it.

#include <QWidget>

#include "app/string_tables.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace pellix::app {

class AppModel;
class IssueView;

class WorkspaceBanners : public QWidget {
  Q_OBJECT

 public:
  WorkspaceBanners(AppModel& model, DisplayLanguage language, QWidget* parent = nullptr);

  // Places the detail area between the section's banners and the selected capture's rows; until
  // then the capture's rows follow the banners directly.
  void set_detail(QWidget* detail);

 private:
  void sync();

  AppModel& model_;
  DisplayLanguage language_;
  QVBoxLayout* layout_;
  QWidget* quitting_;
  QWidget* starting_;
  QWidget* startup_row_;
  IssueView* startup_issue_;
  QPushButton* retry_;
  IssueView* recording_issue_;
  QWidget* screen_row_;
  IssueView* screenshot_issue_;
  IssueView* video_issue_;
  IssueView* screen_issue_;
  IssueView* library_issue_;
  IssueView* warning_;
  QLabel* removal_state_;
  QWidget* removal_failed_row_;
  IssueView* removal_issue_;
  QPushButton* retry_removal_;
  QWidget* review_row_;
  QPushButton* review_;
};

}  // namespace pellix::app
