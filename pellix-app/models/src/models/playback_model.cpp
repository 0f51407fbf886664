#include "models/playback_model.h"

#include <QPointer>

#include <QAudioOutput>
#include <QMediaPlayer>
#include <QCoro/QCoroFuture>

namespace pellix::app {

PlaybackModel::PlaybackModel(QObject* parent) : QObject(parent) {}

// The player is made on first use: the multimedia backend loads only when something is played.
QMediaPlayer* PlaybackModel::player() {
  if (player_) return player_;
  player_ = new QMediaPlayer(this);
  output_ = new QAudioOutput(this);
  player_->setAudioOutput(output_);
  connect(player_, &QMediaPlayer::positionChanged, this, &PlaybackModel::changed);
  connect(player_, &QMediaPlayer::playbackStateChanged, this, &PlaybackModel::changed);
  connect(player_, &QMediaPlayer::errorOccurred, this,
          [this](QMediaPlayer::Error, const QString& text) {
            error_ = text.toStdString();
            emit changed();
          });
  return player_;
}

PlaybackModel::~PlaybackModel() = default;

bool PlaybackModel::is_playing() const {
  return player_ && player_->playbackState() == QMediaPlayer::PlayingState;
}

double PlaybackModel::position() const {
  return player_ ? static_cast<double>(player_->position()) / 1000.0 : 0;
}

QCoro::Task<> PlaybackModel::play(PlaybackTarget target, double start_seconds) {
  if (!client_) co_return;
  const std::uint64_t revision = ++revision_;
  const QPointer<PlaybackModel> self(this);
  auto stopping = stop();
  co_await stopping;
  // A model gone meanwhile (the application ending) is left alone, and so is its client.
  if (!self || !client_) co_return;
  auto leasing = client_->acquire_media(target.recording_id, target.track);
  auto lease = co_await leasing;
  if (!self) co_return;
  if (revision != revision_) {
    if (lease) client_->release_media(lease->id);
    co_return;
  }
  if (!lease) {
    error_ = lease.error().message();
    emit changed();
    co_return;
  }
  error_.reset();
  lease_ = lease->id;
  target_ = target;
  player()->setSource(lease->url);
  player()->setPosition(static_cast<qint64>(start_seconds * 1000));
  player()->play();
  emit changed();
}

QCoro::Task<> PlaybackModel::stop() {
  if (player_) {
    player_->stop();
    player_->setSource(QUrl());
  }
  if (lease_ && client_) {
    const QPointer<PlaybackModel> self(this);
    auto releasing = client_->release_media(*lease_);
    lease_.reset();
    co_await releasing;
    if (!self) co_return;
  }
  if (target_) {
    target_.reset();
    emit changed();
  }
}

}  // namespace pellix::app
