#pragma once

// The waveform of a saved recording: one lane per track (its title and a canvas 86 points tall of
// vertical bars from the bins), an optional red playhead, and a time axis of four labels. Draws
// only; the geometry is the model's (waveform_segments, playhead_x).

#include <optional>

#include <QWidget>

#include "app/string_tables.h"
#include "models/waveform.h"

class QLabel;
class QVBoxLayout;

namespace pellix::app {

// One lane's canvas.
class WaveformCanvas : public QWidget {
  Q_OBJECT

 public:
  explicit WaveformCanvas(QWidget* parent = nullptr);
  void set_lane(std::vector<WaveformBin> bins, std::optional<double> position, double duration);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::vector<WaveformBin> bins_;
  std::optional<double> position_;
  double duration_ = 0;
};

class WaveformView : public QWidget {
  Q_OBJECT

 public:
  WaveformView(DisplayLanguage language, QWidget* parent = nullptr);
  void show_waveform(const WaveformLanes& tracks, double duration, std::optional<double> position);

 private:
  DisplayLanguage language_;
  QVBoxLayout* lanes_;
  QLabel* axis_[4];
  std::vector<bridge::TrackKind> shown_kinds_;
};

}  // namespace pellix::app
