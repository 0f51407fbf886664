#include "models/playback_model.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

#include <QAudioOutput>
#include <QFileInfo>
#include <QMediaPlayer>
#include <QVideoFrame>
#include <QVideoSink>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>

namespace pellix::app {
namespace {

TextRef playback_failed() { return text_ref("Media", "recordingPlayer.failed"); }

// A lease names the file the engine keeps for the item; once that file went from the library
// (deleted, or a copy of the library made without it), the media backend would fail with words
// of its own that say nothing of the file.
std::optional<PresentationIssue> missing_file(const bridge::MediaLease& lease) {
  if (!lease.url.isLocalFile()) return std::nullopt;
  const QString file = lease.url.toLocalFile();
  if (QFileInfo::exists(file)) return std::nullopt;
  return PresentationIssue{text_ref("Media", "recordingPlayer.fileMissing", {file}), std::nullopt};
}

}  // namespace

NativePlaybackDriver::NativePlaybackDriver(QObject* parent) : QObject(parent) {}

QVideoSink* NativePlaybackDriver::pictures() {
  if (!pictures_) {
    pictures_ = new QVideoSink(this);
    connect(pictures_, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame& frame) {
      if (video_output_) video_output_->setVideoFrame(frame);
    });
  }
  return pictures_;
}

NativePlaybackDriver::~NativePlaybackDriver() {
  // The sink goes first among the children: no player may still draw into it.
  if (player_) player_->setVideoOutput(nullptr);
}

void NativePlaybackDriver::drop_player() {
  ++revision_;
  pending_seek_.reset();
  // The surface shows no picture of a video that is no longer loaded.
  if (pictures_ && pictures_->videoFrame().isValid()) pictures_->setVideoFrame(QVideoFrame());
  if (!player_) return;
  player_->stop();
  // The pictures' sink is handed on to the next player; a deleted player still holding it would
  // take it along.
  player_->setVideoOutput(nullptr);
  player_->disconnect(this);
  player_->deleteLater();
  output_->deleteLater();
  player_ = nullptr;
  output_ = nullptr;
}

void NativePlaybackDriver::load(const QUrl& file, std::function<void(PlaybackEvent)> on_event) {
  drop_player();
  const std::uint64_t revision = revision_;
  player_ = new QMediaPlayer(this);
  output_ = new QAudioOutput(this);
  player_->setAudioOutput(output_);
  player_->setVideoSink(pictures());
  auto report = [this, revision, on_event](PlaybackEvent event) {
    if (revision == revision_) on_event(std::move(event));
  };
  connect(player_, &QMediaPlayer::positionChanged, this, [this, report](qint64 ms) {
    // Until a seek asked for before the media could seek is made, the player runs from the
    // start: its positions there are not where playback is.
    if (pending_seek_) return;
    report({PlaybackEvent::Kind::position, std::max<double>(0, static_cast<double>(ms) / 1000.0),
            std::nullopt});
  });
  connect(player_, &QMediaPlayer::seekableChanged, this, [this](bool seekable) {
    if (seekable && pending_seek_) player_->setPosition(*std::exchange(pending_seek_, std::nullopt));
  });
  // A file the backend cannot open or decode may end in InvalidMedia without an error of its own
  // (a missing decoder); either way the player plays nothing and the model must hear of it.
  connect(player_, &QMediaPlayer::mediaStatusChanged, this,
          [player = player_, report](QMediaPlayer::MediaStatus status) {
            if (status == QMediaPlayer::EndOfMedia) report({PlaybackEvent::Kind::ended, 0, {}});
            if (status == QMediaPlayer::InvalidMedia) {
              report({PlaybackEvent::Kind::failed, 0,
                      PresentationIssue::with_code(playback_failed(), player->errorString())});
            }
          });
  connect(player_, &QMediaPlayer::errorOccurred, this,
          [report](QMediaPlayer::Error, const QString& text) {
            report({PlaybackEvent::Kind::failed, 0,
                    PresentationIssue::with_code(playback_failed(), text)});
          });
  player_->setSource(file);
}

void NativePlaybackDriver::stop() { drop_player(); }

void NativePlaybackDriver::set_video_output(QObject* output) {
  auto* sink = qobject_cast<QVideoSink*>(output);
  // A video widget hands out its sink.
  if (!sink && output) {
    QMetaObject::invokeMethod(output, "videoSink", Qt::DirectConnection,
                              Q_RETURN_ARG(QVideoSink*, sink));
  }
  video_output_ = sink;
  // A surface that comes while a video plays shows its current picture at once.
  if (sink && pictures_ && pictures_->videoFrame().isValid()) {
    sink->setVideoFrame(pictures_->videoFrame());
  }
}

void NativePlaybackDriver::play() {
  if (player_) player_->play();
}

void NativePlaybackDriver::pause() {
  if (player_) player_->pause();
}

void NativePlaybackDriver::seek(double seconds) {
  if (!player_) return;
  const auto ms = static_cast<qint64>(std::llround(seconds * 1000.0));
  // A player still loading its media drops a position set now and starts from 0.
  if (!player_->isSeekable()) {
    pending_seek_ = ms > 0 ? std::optional(ms) : std::nullopt;
    return;
  }
  pending_seek_.reset();
  player_->setPosition(ms);
}

PlaybackModel::PlaybackModel(std::unique_ptr<PlaybackDriving> driver, QObject* parent)
    : ObservedModel(parent), driver_(std::move(driver)) {
  if (!driver_) driver_ = std::make_unique<NativePlaybackDriver>();
  stall_timer_.setSingleShot(true);
  stall_timer_.setInterval(kStallLimit);
  connect(&stall_timer_, &QTimer::timeout, this, &PlaybackModel::restart_stalled);
}

PlaybackModel::~PlaybackModel() = default;

QCoro::Task<> PlaybackModel::play(PlaybackTarget target, std::string title, double duration,
                                  double start, bool autoplay) {
  if (retired_.contains(target.owner_id) || !media_) co_return;
  // The provider asked for the lease is the one that takes it back.
  bridge::MediaLeaseProviding* media = media_;
  const std::uint64_t token = ++revision_;
  auto load = std::make_shared<LoadOperation>(LoadOperation{target.owner_id, false});
  loads_.emplace(token, load);
  const QPointer<PlaybackModel> self(this);
  const auto current = [&] { return revision_ == token && !retired_.contains(target.owner_id); };
  auto resetting = reset_playback();
  co_await resetting;
  if (!self) co_return;
  if (!current()) {
    loads_.erase(token);
    load->settled = true;
    co_return;
  }
  assign(requested_, std::optional(target));
  assign(title_, title);
  assign(is_loading_, true);
  error_.reset();
  emit changed();
  auto leasing = target.video ? media->acquire_capture_media(target.owner_id, true)
                              : media->acquire_media(target.owner_id, target.track);
  bridge::EngineResult<bridge::MediaLease> lease = co_await leasing;
  // A model gone meanwhile (the application ending) is left alone, and so is its provider.
  if (!self) co_return;
  std::optional<PresentationIssue> missing = lease ? missing_file(*lease) : std::nullopt;
  if (lease && current() && !missing) {
    lease_ = *lease;
    assign(target_, std::optional(target));
    assign(title_, std::move(title));
    assign(duration_, std::isfinite(duration) && duration > 0 ? duration : 0.0);
    load_driver(lease->url, token);
    seek(start);
    if (autoplay) {
      start_driver();
      assign(is_playing_, true);
    }
  } else if (lease) {
    auto releasing = media->release_media(lease->id);
    co_await releasing;
    if (!self) co_return;
    if (missing && revision_ == token) {
      error_ = std::move(missing);
      emit changed();
    }
  } else if (revision_ == token) {
    error_ = PresentationIssue::from(lease.error(), playback_failed());
    emit changed();
  }
  finish_load(token);
  loads_.erase(token);
  load->settled = true;
}

void PlaybackModel::load_driver(const QUrl& file, std::uint64_t token) {
  const QPointer<PlaybackModel> self(this);
  driver_->load(file, [self, token](PlaybackEvent event) {
    if (self) self->handle(event, token);
  });
}

void PlaybackModel::finish_load(std::uint64_t token) {
  if (revision_ != token) return;
  assign(is_loading_, false);
  assign(requested_, std::optional<PlaybackTarget>());
}

QCoro::Task<> PlaybackModel::reset_playback() {
  driver_->stop();
  stall_timer_.stop();
  failed_ = false;
  restarts_left_ = 0;
  std::optional<bridge::MediaLease> lease = std::exchange(lease_, std::nullopt);
  assign(target_, std::optional<PlaybackTarget>());
  assign(title_, std::string());
  assign(is_playing_, false);
  assign(is_starting_, false);
  assign(position_, 0.0);
  assign(duration_, 0.0);
  if (error_) {
    error_.reset();
    emit changed();
  }
  if (lease && media_) {
    auto releasing = media_->release_media(lease->id);
    co_await releasing;
  }
}

QCoro::Task<> PlaybackModel::wait(QPointer<PlaybackModel> self, std::shared_ptr<LoadOperation> load) {
  // A load settles on the GUI thread once its lease request answers.
  while (self && !load->settled) {
    auto sleeping = QCoro::sleepFor(std::chrono::milliseconds(5));
    co_await sleeping;
  }
}

QCoro::Task<> PlaybackModel::stop() {
  ++revision_;
  assign(requested_, std::optional<PlaybackTarget>());
  assign(is_loading_, false);
  std::vector<std::shared_ptr<LoadOperation>> loads;
  for (const auto& [token, load] : loads_) loads.push_back(load);
  const QPointer<PlaybackModel> self(this);
  auto resetting = reset_playback();
  co_await resetting;
  for (const auto& load : loads) {
    auto waiting = wait(self, load);
    co_await waiting;
  }
}

QCoro::Task<> PlaybackModel::retire(std::string owner_id) {
  retired_.insert(owner_id);
  const QPointer<PlaybackModel> self(this);
  const auto owns = [&](const std::optional<PlaybackTarget>& t) {
    return t && t->owner_id == owner_id;
  };
  if (owns(target_) || owns(requested_)) {
    ++revision_;
    assign(requested_, std::optional<PlaybackTarget>());
    assign(is_loading_, false);
    auto resetting = reset_playback();
    co_await resetting;
    if (!self) co_return;
  }
  std::vector<std::shared_ptr<LoadOperation>> loads;
  for (const auto& [token, load] : loads_) {
    if (load->owner_id == owner_id) loads.push_back(load);
  }
  for (const auto& load : loads) {
    auto waiting = wait(self, load);
    co_await waiting;
  }
}

void PlaybackModel::seek(double seconds) {
  if (!std::isfinite(seconds)) return;
  assign(position_, std::min(std::max(seconds, 0.0), duration_));
  // The player echoes a seek with the position sought; only a later one shows it running.
  starting_from_ = position_;
  driver_->seek(position_);
}

void PlaybackModel::start_driver() {
  starting_from_ = position_;
  restarts_left_ = kRestarts;
  assign(is_starting_, true);
  driver_->play();
  watch_progress();
}

void PlaybackModel::watch_progress() { stall_timer_.start(); }

// A player whose position stands still while it plays has lost its way: a pipeline that did not
// come back from a pause on a busy machine (its sound stream stays corked, and neither a seek nor
// another play wakes it), or a first play whose video surface Qt gave up because the GUI thread
// was held past its wait ("main thread blocked"), which leaves the player silent without an
// error. Either way it says so as starting, and a fresh player of the same file is started where
// it stands: the stuck one may not have finished loading its media, so it could neither seek (a
// seek waits for the media) nor play (it counts itself as playing already). A slow read that was
// only late pays a needless reload; a file that the restarts did not bring back is left showing
// as starting until it moves or the user acts.
void PlaybackModel::restart_stalled() {
  if (!is_playing_ || failed_ || !target_ || !lease_ || position_ >= duration_) return;
  if (restarts_left_ <= 0) return;
  --restarts_left_;
  starting_from_ = position_;
  assign(is_starting_, true);
  load_driver(lease_->url, revision_);
  driver_->seek(position_);
  driver_->play();
  watch_progress();
}

void PlaybackModel::toggle_playback() {
  if (!target_) return;
  // A player that failed plays nothing, and showing it as playing would be a lie: the next try
  // loads the file afresh, under a new lease, from where the failed one stood.
  if (failed_) {
    play(*target_, title_, duration_, position_ < duration_ ? position_ : 0, true);
    return;
  }
  if (is_playing_) {
    driver_->pause();
    stall_timer_.stop();
    assign(is_starting_, false);
  } else {
    if (position_ >= duration_) seek(0);
    start_driver();
  }
  assign(is_playing_, !is_playing_);
}

void PlaybackModel::handle(const PlaybackEvent& event, std::uint64_t token) {
  if (revision_ != token) return;
  switch (event.kind) {
    case PlaybackEvent::Kind::position:
      if (is_playing_ && event.seconds > position_) watch_progress();
      if (is_playing_ && event.seconds > starting_from_) {
        restarts_left_ = kRestarts;
        assign(is_starting_, false);
      }
      assign(position_, std::min(event.seconds, duration_));
      break;
    case PlaybackEvent::Kind::failed:
      stall_timer_.stop();
      failed_ = true;
      error_ = event.issue;
      emit changed();
      assign(is_playing_, false);
      assign(is_starting_, false);
      break;
    case PlaybackEvent::Kind::ended:
      stall_timer_.stop();
      assign(is_playing_, false);
      assign(is_starting_, false);
      assign(position_, duration_);
      break;
  }
}

}  // namespace pellix::app

#include "moc_playback_model.cpp"
