#pragma once

// The captures running right now, as the window's activity strip lists them: a recording and a
// screen video, each with its own stop. Derived from the models on every look; nothing is kept.

#include <QString>
#include <functional>
#include <string>
#include <vector>

#include "app/string_tables.h"

namespace pellix::app {

class AppModel;

struct ActiveCapture {
  // "audio" or "screen": one entry per kind of running capture.
  std::string id;
  TextRef title;
  // The icon theme's name of the entry's symbol.
  QString symbol;
  double elapsed = 0;
  // A stop was asked for and is under way.
  bool stopping = false;
  // Stops only this capture; the others run on.
  std::function<void()> stop;
};

// The recording first (while it runs, starts or stops), then the screen video (while it runs,
// its target is being picked or it stops). A screenshot being taken is no running capture.
std::vector<ActiveCapture> active_captures(AppModel& model);

}  // namespace pellix::app
