#pragma once

// The strip of the window that lists the captures running right now (a recording, a screen
// video), each with its symbol, title, running time and its own Stop, which stops that capture
// alone. It follows the recording and screen models and is hidden while nothing runs.

#include <QWidget>
#include <map>
#include <string>
#include <vector>

#include "app/string_tables.h"
#include "models/capture_activity.h"

class QHBoxLayout;
class QLabel;
class QProgressBar;
class QToolButton;

namespace pellix::app {

class AppModel;

class CaptureActivityBar : public QWidget {
  Q_OBJECT

 public:
  CaptureActivityBar(AppModel& model, DisplayLanguage language, QWidget* parent = nullptr);

  // Shows `captures` in their order; entries are kept by id, so a running capture's Stop stays
  // the same button while its time advances.
  void show_captures(std::vector<ActiveCapture> captures);

 private:
  struct Entry {
    QWidget* row = nullptr;
    QLabel* title = nullptr;
    QLabel* elapsed = nullptr;
    QProgressBar* busy = nullptr;
    QToolButton* stop = nullptr;
  };

  void sync();
  Entry make_entry(const ActiveCapture& capture);

  AppModel& model_;
  DisplayLanguage language_;
  QHBoxLayout* layout_;
  std::vector<ActiveCapture> captures_;
  std::map<std::string, Entry> entries_;
};

}  // namespace pellix::app
