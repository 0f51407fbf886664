/*
 * Draws one waveform lane per audio track above a shared time axis, with a playhead across the
 * lanes. show_waveform() drives it all: it rebuilds the lane widgets when the list of track kinds
 * differs from the one shown, then passes bins, position and duration to each canvas through
 * set_lane(). A canvas asks for a repaint only when one of these values has changed, so repeated
 * calls during playback stay cheap.
 */
#include "views/waveform_view.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QVBoxLayout>

#include "capture/capture_types.h"
#include "models/workspace_model.h"
#include "views/text.h"

namespace pellix::app {

WaveformCanvas::WaveformCanvas(QWidget* parent) : QWidget(parent) {
  setFixedHeight(86);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void WaveformCanvas::set_lane(std::vector<WaveformBin> bins, std::optional<double> position,
                              double duration) {
  if (bins == bins_ && position == position_ && duration == duration_) return;
  bins_ = std::move(bins);
  position_ = position;
  duration_ = duration;
  update();
}

void WaveformCanvas::paintEvent(QPaintEvent*) {
  // Computed from the current size at each paint, so a resize needs no handling of its own.
  // Without segments the playhead is not drawn either.
  const auto segments = waveform_segments(bins_, width(), height());
  if (segments.empty()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  for (const WaveformSegment& segment : segments) {
    // Each moveTo begins a separate line, so the bars are not joined, yet all of them are stroked
    // in one call.
    path.moveTo(segment.x, segment.top);
    path.lineTo(segment.x, segment.bottom);
  }
  painter.strokePath(path, QPen(palette().color(QPalette::PlaceholderText), 1.5));
  if (const auto x = playhead_x(position_, duration_, width())) {
    painter.setPen(QPen(Qt::red, 1));
    painter.drawLine(QPointF(*x, 0), QPointF(*x, height()));
  }
}

WaveformView::WaveformView(DisplayLanguage language, QWidget* parent)
    : QWidget(parent), language_(language) {
  setObjectName("waveformView");
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 14, 0, 14);
  root->setSpacing(18);
  lanes_ = new QVBoxLayout();
  lanes_->setSpacing(18);
  root->addLayout(lanes_);
  auto* axis = new QHBoxLayout();
  for (int i = 0; i < 4; ++i) {
    axis_[i] = new QLabel(this);
    axis_[i]->setObjectName(QStringLiteral("waveformTime%1").arg(i));
    caption_style(axis_[i], true);
    axis->addWidget(axis_[i]);
    // Three stretches between four labels keep the first and last at the ends of the axis.
    if (i < 3) axis->addStretch();
  }
  root->addLayout(axis);
}

void WaveformView::show_waveform(const WaveformLanes& tracks, double duration,
                                 std::optional<double> position) {
  std::vector<bridge::TrackKind> kinds;
  for (const TrackWaveform& track : tracks) kinds.push_back(track.kind);
  // The lanes are rebuilt only when the tracks change; a moving playhead only repaints.
  if (kinds != shown_kinds_) {
    shown_kinds_ = kinds;
    // takeAt gives up the layout item but does not delete its widget, so both are deleted here;
    // the lane takes its labels and canvas with it. Deleting at once matters: findChildren below
    // would otherwise still find old canvases under the same names.
    while (QLayoutItem* item = lanes_->takeAt(0)) {
      delete item->widget();
      delete item;
    }
    for (const TrackWaveform& track : tracks) {
      auto* lane = new QWidget(this);
      auto* layout = new QVBoxLayout(lane);
      layout->setContentsMargins(0, 0, 0, 0);
      layout->setSpacing(8);
      // The lane's title beside its symbol: a microphone, or a speaker for system audio and the
      // mix.
      auto* heading = new QHBoxLayout();
      heading->setSpacing(4);
      auto* symbol = new QLabel(lane);
      const bool microphone = track.kind == bridge::TrackKind::microphone;
      // The style's volume icon is the fallback for either kind of track when the icon theme lacks
      // the named one.
      symbol->setPixmap(
          QIcon::fromTheme(microphone ? "audio-input-microphone" : "audio-volume-high",
                           style()->standardIcon(QStyle::SP_MediaVolume))
              .pixmap(12, 12));
      auto* title_label = new QLabel(lane);
      set_text(title_label, title(track.kind), language_);
      caption_style(title_label);
      heading->addWidget(symbol);
      heading->addWidget(title_label);
      heading->addStretch();
      auto* canvas = new WaveformCanvas(lane);
      // The name carries the track's kind, and the loop after the rebuild finds the canvas by it,
      // so both must build it the same way.
      canvas->setObjectName(QStringLiteral("waveformLane-") +
                            QString::fromUtf8(bridge::raw_value(track.kind)));
      canvas->setAccessibleName(
          resolve_text(text_ref("Workspace", "workspace.waveformDescription"), language_));
      layout->addLayout(heading);
      layout->addWidget(canvas);
      lanes_->addWidget(lane);
    }
  }
  const auto canvases = findChildren<WaveformCanvas*>();
  // Matching by name makes the order of findChildren irrelevant. It relies on each kind appearing
  // once: with two tracks of one kind, both canvases would end up with the later track's bins.
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const QString name =
        QStringLiteral("waveformLane-") + QString::fromUtf8(bridge::raw_value(tracks[i].kind));
    for (WaveformCanvas* canvas : canvases) {
      if (canvas->objectName() == name) canvas->set_lane(tracks[i].bins, position, duration);
    }
  }
  // Labels the start, the thirds and the end: a duration of 90 gives 0, 30, 60 and 90. duration is
  // a double, so the division does not truncate.
  for (int i = 0; i < 4; ++i) set_data_text(axis_[i], format_elapsed(duration * i / 3));
}

}  // namespace pellix::app

#include "moc_waveform_view.cpp"
