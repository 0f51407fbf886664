/*
 * Mirrors the shared playback model in one row of controls and sends the user's presses back to
 * it. Control runs in a loop: a button or the slider calls the model, the model reports a change,
 * and sync() redraws the labels, slider, icon and failure from the model's current values. The bar
 * holds no playback state of its own beyond the last icon shown and a flag that tells its own
 * slider updates from the user's. The constructor has to create every widget before the first
 * sync(), which uses nearly all of them.
 */
#include "views/playback_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "models/app_model.h"
#include "views/issue_view.h"
#include "views/text.h"
#include "views/workspace_bar_icons.h"

namespace pellix::app {
namespace {

// The slider counts milliseconds: an int range fine enough for a drag, wide enough for 24 days.
constexpr double kPlaybackSliderScale = 1000.0;
constexpr double kPlaybackSkipSeconds = 15.0;

// Turns seconds into a slider position: 12.5 becomes 12500. NaN, infinity, zero and negative times
// give 0, and larger ones are held at 2,000,000,000, below the int maximum of 2,147,483,647,
// because casting a double that does not fit an int is undefined.
int playback_slider_value(double seconds) {
  if (!std::isfinite(seconds) || seconds <= 0) return 0;
  return static_cast<int>(std::min(seconds * kPlaybackSliderScale, 2.0e9));
}

QToolButton* playback_button(QWidget* parent, const char* name) {
  auto* button = new QToolButton(parent);
  button->setObjectName(name);
  button->setAutoRaise(true);
  return button;
}

// An icon-only control: its help text and accessible name are the table's text.
void playback_label(QToolButton* button, const TextRef& ref, DisplayLanguage language, bool help) {
  const QString text = resolve_text(ref, language);
  button->setAccessibleName(text);
  button->setToolTip(help ? text : QString());
  tag(button, ref);
}

}  // namespace

// The play button gets neither icon nor label here: both depend on the playing state and come from
// the sync() at the end.
PlaybackBar::PlaybackBar(AppModel& model, DisplayLanguage language, QWidget* parent)
    : QWidget(parent), model_(model), language_(language) {
  setObjectName("sharedPlaybackBar");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(20, 14, 20, 14);
  outer->setSpacing(8);
  auto* controls = new QHBoxLayout();
  controls->setSpacing(14);

  auto* title_block = new QWidget(this);
  title_block->setFixedWidth(150);
  auto* titles = new QVBoxLayout(title_block);
  titles->setContentsMargins(0, 0, 0, 0);
  titles->setSpacing(2);
  title_ = new QLabel(title_block);
  title_->setObjectName("playbackTitle");
  QFont title_font = title_->font();
  title_font.setWeight(QFont::Medium);
  title_->setFont(title_font);
  track_ = new QLabel(title_block);
  track_->setObjectName("playbackTrack");
  caption_style(track_);
  titles->addWidget(title_);
  titles->addWidget(track_);

  back_ = playback_button(this, "playbackSeekBack");
  back_->setIcon(
      bar_icon(this, QStringLiteral("media-seek-backward"), QStyle::SP_MediaSeekBackward));
  playback_label(back_, text_ref("Workspace", "workspace.seekBack"), language_, true);
  play_ = playback_button(this, "playbackPlayPause");
  forward_ = playback_button(this, "playbackSeekForward");
  forward_->setIcon(
      bar_icon(this, QStringLiteral("media-seek-forward"), QStyle::SP_MediaSeekForward));
  playback_label(forward_, text_ref("Workspace", "workspace.seekForward"), language_, true);
  slider_ = new QSlider(Qt::Horizontal, this);
  slider_->setObjectName("playbackSlider");
  slider_->setAccessibleName(resolve_text(text_ref("Recording", "playerControls.seek"), language_));
  tag(slider_, text_ref("Recording", "playerControls.seek"));
  time_ = new QLabel(this);
  time_->setObjectName("playbackTime");
  caption_style(time_, true);
  starting_ = new QLabel(this);
  starting_->setObjectName("playbackStarting");
  caption_style(starting_);
  set_text(starting_, text_ref("Workspace", "workspace.playbackStarting"), language_);
  starting_->hide();
  reveal_ = playback_button(this, "playbackReveal");
  reveal_->setIcon(bar_icon(this, QStringLiteral("go-jump"), QStyle::SP_ArrowUp));
  playback_label(reveal_, text_ref("Workspace", "workspace.revealPlayback"), language_, true);
  stop_ = playback_button(this, "playbackStop");
  stop_->setIcon(bar_icon(this, QStringLiteral("media-playback-stop"), QStyle::SP_MediaStop));
  playback_label(stop_, text_ref("Recording", "playerControls.stop"), language_, false);

  controls->addWidget(title_block);
  for (QWidget* widget : {static_cast<QWidget*>(back_), static_cast<QWidget*>(play_),
                          static_cast<QWidget*>(forward_)}) {
    controls->addWidget(widget);
  }
  controls->addWidget(slider_, 1);
  controls->addWidget(time_);
  controls->addWidget(starting_);
  controls->addWidget(reveal_);
  controls->addWidget(stop_);
  outer->addLayout(controls);
  issue_ = new IssueView(language_, this);
  issue_->setObjectName("playbackError");
  outer->addWidget(issue_);

  PlaybackModel& playback = model_.playback();
  // The skips do not clamp: the model keeps a seek within the media.
  connect(back_, &QToolButton::clicked, this,
          [&playback] { playback.seek(playback.position() - kPlaybackSkipSeconds); });
  connect(forward_, &QToolButton::clicked, this,
          [&playback] { playback.seek(playback.position() + kPlaybackSkipSeconds); });
  connect(play_, &QToolButton::clicked, this, [&playback] { playback.toggle_playback(); });
  // valueChanged also fires when sync() moves the slider, so syncing_ decides whether this is a
  // seek. Without the check each position update would seek the player to the place it had just
  // reported. A value of 12500 seeks to 12.5 seconds.
  connect(slider_, &QSlider::valueChanged, this, [this, &playback](int value) {
    if (!syncing_) playback.seek(value / kPlaybackSliderScale);
  });
  // The bar can be visible with no target, while something loads or after a failure, so the
  // optional is tested before it is read.
  connect(reveal_, &QToolButton::clicked, this, [this, &playback] {
    if (playback.target()) model_.workspace().reveal(*playback.target());
  });
  connect(stop_, &QToolButton::clicked, this, [&playback] { playback.stop(); });
  connect(&playback, &ObservedModel::changed, this, &PlaybackBar::sync);
  sync();
}

void PlaybackBar::sync() {
  const PlaybackModel& playback = model_.playback();
  set_data_text(title_, QString::fromStdString(playback.title()));
  const std::optional<PlaybackTarget>& target = playback.target();
  // Only a target that is not a video has a track to name; for a video, or with no target, the
  // label is hidden rather than left with its last text.
  if (target && !target->video) {
    set_text(track_, title(target->track), language_);
    track_->show();
  } else {
    track_->hide();
  }
  // The position changes many times a second; the icon only with the state.
  if (shown_playing_ != playback.is_playing()) {
    // shown_playing_ starts empty, and an empty optional differs from both true and false, so the
    // first sync() always sets the icon and label. After that they are touched only when play
    // turns to pause or back.
    shown_playing_ = playback.is_playing();
    play_->setIcon(
        *shown_playing_
            ? bar_icon(this, QStringLiteral("media-playback-pause"), QStyle::SP_MediaPause)
            : bar_icon(this, QStringLiteral("media-playback-start"), QStyle::SP_MediaPlay));
    playback_label(
        play_,
        text_ref("Recording", *shown_playing_ ? "recordingContent.pause" : "recordingContent.play"),
        language_, false);
  }
  // The flag covers both calls below: a shorter range can move the value by itself, and that emits
  // valueChanged just as setValue() does.
  syncing_ = true;
  // The range is set before the value, since the slider clamps a value to the range it has at that
  // moment. The maximum is at least 1, so a duration of 0 still leaves a range with some length.
  slider_->setRange(0, std::max(1, playback_slider_value(playback.duration())));
  slider_->setValue(playback_slider_value(playback.position()));
  syncing_ = false;
  set_data_text(time_, format_elapsed(playback.position()) + QStringLiteral(" / ") +
                           format_elapsed(playback.duration()));
  starting_->setVisible(playback.is_loading() || playback.is_starting());
  issue_->show_issue(playback.error());
  // An error alone keeps the bar up, so that a failure with nothing loaded can still be read.
  show_in_window(this, target.has_value() || playback.is_loading() || playback.error().has_value());
}

}  // namespace pellix::app

#include "moc_playback_bar.cpp"
