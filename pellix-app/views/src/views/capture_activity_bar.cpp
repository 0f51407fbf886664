/*
 * Keeps one row of widgets for each running capture and updates it whenever the recording or
 * screen model reports a change. A change reaches sync(), which reads the list from
 * active_captures() and passes it to show_captures(), where rows are removed, created through
 * make_entry(), put in order and refreshed. The list is also kept in captures_, because a Stop
 * press looks its capture up there. Rows are matched by capture id, so two captures in the list
 * need different ids.
 */
#include "views/capture_activity_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QToolButton>
#include <algorithm>

#include "models/app_model.h"
#include "views/text.h"
#include "views/workspace_bar_icons.h"

namespace pellix::app {

// The two stretches keep the rows centred, and show_captures() inserts rows between them. The
// closing sync() picks up captures that were already running before the signals were connected.
CaptureActivityBar::CaptureActivityBar(AppModel& model, DisplayLanguage language, QWidget* parent)
    : QWidget(parent), model_(model), language_(language), layout_(new QHBoxLayout(this)) {
  setObjectName("captureActivityBar");
  layout_->setContentsMargins(10, 10, 10, 10);
  layout_->setSpacing(26);
  layout_->addStretch(1);
  layout_->addStretch(1);
  // The running times arrive with the root model's poll, as changes of these two models.
  connect(&model_.recording(), &ObservedModel::changed, this, &CaptureActivityBar::sync);
  connect(&model_.screen(), &ObservedModel::changed, this, &CaptureActivityBar::sync);
  sync();
}

void CaptureActivityBar::sync() { show_captures(active_captures(model_)); }

// Builds the parts of a row that stay the same for a capture's whole life. Title text, running
// time, busy state and the Stop label are left to show_captures(), which fills them in right after
// this call.
CaptureActivityBar::Entry CaptureActivityBar::make_entry(const ActiveCapture& capture) {
  Entry entry;
  const QString id = QString::fromStdString(capture.id);
  entry.row = new QWidget(this);
  entry.row->setObjectName(QStringLiteral("captureActivity_%1").arg(id));
  auto* row = new QHBoxLayout(entry.row);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  auto* symbol = new QLabel(entry.row);
  symbol->setPixmap(tinted_pixmap(bar_icon(this, capture.symbol, QStyle::SP_MediaPlay),
                                  QColor(0xd3, 0x2f, 0x2f), 16));
  entry.title = new QLabel(entry.row);
  caption_style(entry.title);
  entry.elapsed = new QLabel(entry.row);
  entry.elapsed->setObjectName(QStringLiteral("captureActivityElapsed_%1").arg(id));
  caption_style(entry.elapsed, true);
  entry.busy = new QProgressBar(entry.row);
  // A range of 0 to 0 makes the bar a busy indicator without a percentage.
  entry.busy->setRange(0, 0);
  entry.busy->setTextVisible(false);
  entry.busy->setFixedSize(16, 16);
  entry.stop = new QToolButton(entry.row);
  entry.stop->setObjectName(QStringLiteral("captureActivityStop_%1").arg(id));
  entry.stop->setAutoRaise(true);
  entry.stop->setIcon(bar_icon(this, QStringLiteral("media-playback-stop"), QStyle::SP_MediaStop));
  // The entry's id, not the record, is held: the press finds the capture's current stop.
  connect(entry.stop, &QToolButton::clicked, this, [this, key = capture.id] {
    for (const ActiveCapture& running : captures_) {
      if (running.id == key && !running.stopping && running.stop) running.stop();
    }
  });
  for (QWidget* widget : {static_cast<QWidget*>(symbol), static_cast<QWidget*>(entry.title),
                          static_cast<QWidget*>(entry.elapsed), static_cast<QWidget*>(entry.busy),
                          static_cast<QWidget*>(entry.stop)}) {
    row->addWidget(widget);
  }
  return entry;
}

void CaptureActivityBar::show_captures(std::vector<ActiveCapture> captures) {
  captures_ = std::move(captures);
  for (auto it = entries_.begin(); it != entries_.end();) {
    const bool listed = std::any_of(captures_.begin(), captures_.end(),
                                    [&](const ActiveCapture& c) { return c.id == it->first; });
    if (listed) {
      ++it;
      continue;
    }
    // deleteLater() destroys the row only once control is back in the event loop, so hiding it
    // makes it disappear at once.
    it->second.row->hide();
    it->second.row->deleteLater();
    it = entries_.erase(it);
  }
  int position = 1;  // after the leading stretch
  for (const ActiveCapture& capture : captures_) {
    auto found = entries_.find(capture.id);
    if (found == entries_.end()) found = entries_.emplace(capture.id, make_entry(capture)).first;
    Entry& entry = found->second;
    // A new row has index -1 and is therefore always inserted. When A (1) and B (2) run and A
    // ends, B is expected at 1 but found at 2, so it moves ahead of A's hidden row.
    if (layout_->indexOf(entry.row) != position) {
      layout_->removeWidget(entry.row);
      layout_->insertWidget(position, entry.row);
    }
    ++position;
    set_text(entry.title, capture.title, language_);
    entry.elapsed->setText(format_elapsed(capture.elapsed));
    entry.elapsed->setProperty(kDataProperty, true);
    entry.busy->setVisible(capture.stopping);
    entry.stop->setEnabled(!capture.stopping);
    // The capture's title goes in front of the action, so that the Stop buttons of several rows
    // can be told apart.
    const QString stop_label =
        resolve_text(capture.title, language_) + QLatin1Char(' ') +
        resolve_text(text_ref("Recording", "captureControls.action.stop"), language_);
    entry.stop->setAccessibleName(stop_label);
    entry.stop->setToolTip(stop_label);
    tag(entry.stop, text_ref("Recording", "captureControls.action.stop"));
  }
  show_in_window(this, !captures_.empty());
}

}  // namespace pellix::app

#include "moc_capture_activity_bar.cpp"
