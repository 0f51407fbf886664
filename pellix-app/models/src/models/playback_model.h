#pragma once

// Plays one saved track of a recording. The file is leased from the engine for as long as it is
// loaded, so the library cannot remove it underneath the player.

#include <optional>
#include <string>

#include <QObject>
#include <QCoro/QCoroTask>

#include "bridge/engine_client.h"

class QAudioOutput;
class QMediaPlayer;

namespace pellix::app {

struct PlaybackTarget {
  std::string recording_id;
  bridge::TrackKind track = bridge::TrackKind::mix;
  bool operator==(const PlaybackTarget&) const = default;
};

class PlaybackModel : public QObject {
  Q_OBJECT

 public:
  explicit PlaybackModel(QObject* parent = nullptr);
  ~PlaybackModel() override;

  void attach(bridge::EngineClient* client) { client_ = client; }
  const std::optional<PlaybackTarget>& target() const { return target_; }
  bool is_playing() const;
  // Seconds into the target.
  double position() const;
  const std::optional<std::string>& error() const { return error_; }

  QCoro::Task<> play(PlaybackTarget target, double start_seconds);
  QCoro::Task<> stop();

 signals:
  void changed();

 private:
  QMediaPlayer* player();

  bridge::EngineClient* client_ = nullptr;
  QMediaPlayer* player_ = nullptr;
  QAudioOutput* output_ = nullptr;
  std::optional<PlaybackTarget> target_;
  std::optional<std::string> lease_;
  std::optional<std::string> error_;
  std::uint64_t revision_ = 0;
};

}  // namespace pellix::app
