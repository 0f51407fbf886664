#pragma once

// The screen section: the failures of the last screenshot and video requests with the running
// capture's time, and the detail of the capture chosen in the window's sidebar (its header with
// play and retry, its tabs, and its picture: the still preview, or the video while it plays),
// or the empty state while none is. Layout and wiring only; every decision is the models'.

#include <QWidget>

#include "app/string_tables.h"
#include "models/app_model.h"

class QLabel;
class QPushButton;
class QStackedWidget;
class QTabBar;
class QVideoWidget;

namespace pellix::app {

class IssueView;
class ScreenAnalysisView;

class ScreenSection : public QWidget {
  Q_OBJECT

 public:
  ScreenSection(AppModel& model, DisplayLanguage language, QWidget* parent = nullptr);
  ~ScreenSection() override;
  // None while the capture shown has no video.
  QVideoWidget* video() const { return video_; }

 private:
  void sync();
  void sync_detail();
  void keep_video_surface(bool wanted);

  AppModel& model_;
  DisplayLanguage language_;
  QLabel* elapsed_;
  QStackedWidget* content_;
  QStackedWidget* detail_;
  QLabel* title_;
  QLabel* date_;
  QPushButton* play_;
  QTabBar* tabs_;
  QPushButton* retry_;
  QStackedWidget* tab_content_;
  IssueView* capture_issue_;
  QStackedWidget* media_;
  QVideoWidget* video_ = nullptr;
  QLabel* image_;
  QLabel* placeholder_;
  QLabel* no_media_;
  QWidget* loading_;
  IssueView* preview_issue_;
  QPushButton* reload_preview_;
  ScreenAnalysisView* analysis_;
  bool syncing_ = false;
};

}  // namespace pellix::app
