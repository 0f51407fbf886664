#pragma once

// The window's shared transport for whatever the player plays (a recording's track or a screen
// capture's video): its title, 15-second skips back and forward, play and pause, a position
// slider with the elapsed and total time, a button that shows the played item in the window, a
// stop, and under them the player's failure. It shows while something is loaded, loading or
// failed; every decision is the playback model's.

#include <QWidget>
#include <optional>

#include "app/string_tables.h"

class QLabel;
class QSlider;
class QToolButton;

namespace pellix::app {

class AppModel;
class IssueView;

class PlaybackBar : public QWidget {
  Q_OBJECT

 public:
  PlaybackBar(AppModel& model, DisplayLanguage language, QWidget* parent = nullptr);

 private:
  void sync();

  AppModel& model_;
  DisplayLanguage language_;
  QLabel* title_;
  QLabel* track_;
  QToolButton* back_;
  QToolButton* play_;
  QToolButton* forward_;
  QSlider* slider_;
  QLabel* time_;
  // Shown from the press of Play until the player's position moves.
  QLabel* starting_;
  QToolButton* reveal_;
  QToolButton* stop_;
  IssueView* issue_;
  // The slider is being set from the model: its value change is no seek of the user's.
  bool syncing_ = false;
  std::optional<bool> shown_playing_;
};

}  // namespace pellix::app
