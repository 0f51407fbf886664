#pragma once

// The recording section: the source controls, the live meters and the page of the recording
// chosen in the window's sidebar (its tracks, transcript and summary), or the empty state while
// none is. Layout and wiring only; every decision is the models'.

#include <map>

#include <QWidget>

#include "app/string_tables.h"
#include "models/app_model.h"

class QComboBox;
class QFormLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTabBar;
class QVBoxLayout;
class QToolButton;

namespace pellix::app {

class IssueView;
class RecordingAnalysisView;
class WaveformView;

class RecordingSection : public QWidget {
  Q_OBJECT

 public:
  RecordingSection(AppModel& model, DisplayLanguage language, QWidget* parent = nullptr);

 private:
  void sync();
  void sync_detail();
  const bridge::RecordingSnapshot* selected_recording() const;

  AppModel& model_;
  DisplayLanguage language_;
  // The source controls, the meters and the elapsed time.
  QWidget* controls_;
  QFormLayout* meters_;
  std::map<AudioSource, QProgressBar*> meters_bars_;
  QLabel* elapsed_;
  // Says that no sound server answered while there are recordings; the empty state says it
  // otherwise.
  QLabel* no_sound_server_;
  QStackedWidget* content_;
  QLabel* empty_description_;
  QLabel* detail_title_;
  QLabel* detail_date_;
  QLabel* detail_length_;
  QTabBar* tabs_;
  QStackedWidget* tab_content_;
  RecordingAnalysisView* analysis_;
  // The recording's page: play, the save failure and its retry, the waveform area (the live
  // levels while it records) and the track row.
  QPushButton* play_;
  IssueView* save_issue_;
  QPushButton* retry_save_;
  QStackedWidget* waveform_area_;
  struct LiveRow {
    QWidget* row = nullptr;
    QProgressBar* bar = nullptr;
  };
  std::map<AudioSource, LiveRow> live_rows_;
  QWidget* live_levels_;
  WaveformView* waveform_;
  IssueView* waveform_issue_;
  QPushButton* retry_waveform_;
  QWidget* track_row_;
  QComboBox* track_picker_;
  QToolButton* reveal_;
  bool syncing_ = false;
};

}  // namespace pellix::app
