#pragma once

// The one player of the window: a saved track of a recording or the video of a screen capture.
// The file is leased from the engine for as long as it is loaded, so the library cannot remove
// it underneath the player. A load overtaken by a newer play, a stop or the retirement of its
// owner never changes what is shown and never keeps a lease; stop and retire return only once
// every load they concern has settled. Lives on the GUI thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QCoro/QCoroTask>

#include "bridge/engine_client.h"
#include "models/observed_model.h"
#include "models/presentation_issue.h"

class QAudioOutput;
class QMediaPlayer;
class QVideoSink;

namespace pellix::app {

// What is played: a recording's track, or a capture's video (whose track means nothing).
struct PlaybackTarget {
  std::string owner_id;
  bridge::TrackKind track = bridge::TrackKind::mix;
  bool video = false;
  static PlaybackTarget audio(std::string recording_id, bridge::TrackKind track) {
    return {std::move(recording_id), track, false};
  }
  static PlaybackTarget capture_video(std::string capture_id) {
    return {std::move(capture_id), bridge::TrackKind::mix, true};
  }
  bool operator==(const PlaybackTarget&) const = default;
};

// What a player reports.
struct PlaybackEvent {
  enum class Kind : unsigned char { position, failed, ended };
  Kind kind = Kind::position;
  double seconds = 0;
  std::optional<PresentationIssue> issue;
};

// The object that owns the player. Called on the GUI thread only; after a load or a stop no
// event of the replaced player reaches the handler any more.
class PlaybackDriving {
 public:
  virtual ~PlaybackDriving() = default;
  virtual void load(const QUrl& file, std::function<void(PlaybackEvent)> on_event) = 0;
  virtual void stop() = 0;
  virtual void play() = 0;
  virtual void pause() = 0;
  virtual void seek(double seconds) = 0;
  // Where the picture of a video goes (a video widget or sink); none shows it nowhere. A player
  // playing meanwhile goes on into the new one.
  virtual void set_video_output(QObject* output) { (void)output; }
};

// The player of the platform (Qt Multimedia), made on first load so the backend starts only
// when something is played.
class NativePlaybackDriver : public QObject, public PlaybackDriving {
  Q_OBJECT

 public:
  explicit NativePlaybackDriver(QObject* parent = nullptr);
  ~NativePlaybackDriver() override;
  QMediaPlayer* player() const { return player_; }

  void load(const QUrl& file, std::function<void(PlaybackEvent)> on_event) override;
  void stop() override;
  void play() override;
  void pause() override;
  void seek(double seconds) override;
  void set_video_output(QObject* output) override;

 private:
  // A player of the loaded file, whose signals count until the next release.
  void make_player();
  void drop_player();
  // Lets the player go, leaving its last picture shown.
  void release_player();
  QVideoSink* pictures();

  QMediaPlayer* player_ = nullptr;
  QAudioOutput* output_ = nullptr;
  // What the last load asked for, kept until a stop. A player that has played to its end is let
  // go at once: held, it kept a corked stream in the sound server, and a thread of its waking,
  // for as long as the window stayed open. A play or a seek afterwards makes its successor.
  QUrl source_;
  std::function<void(PlaybackEvent)> on_event_;
  // Every player draws into this sink, which never sets up a renderer of its own, and its pictures
  // are handed on to the surface's. A player drawing into the surface's sink had its video branch
  // rebuilt when the surface set up its renderer at its first show: that came while a first
  // play's pipeline was starting, which then failed ("Internal data stream error"). Nor does a
  // surface made or dropped while a video plays touch the pipeline. Made with the first player:
  // the first sink of a process sets up the platform's media framework, which took 20 ms of every
  // start's first screen, played or not.
  QVideoSink* pictures_ = nullptr;
  QPointer<QVideoSink> video_output_;
  // A position asked for before the loaded media could seek, made once it can.
  std::optional<qint64> pending_seek_;
  // Stamps each player's signals; a replaced player's late signal finds another value.
  std::uint64_t revision_ = 0;
};

class PlaybackModel : public ObservedModel {
  Q_OBJECT

 public:
  // Without a driver the platform's player is used.
  explicit PlaybackModel(std::unique_ptr<PlaybackDriving> driver = nullptr,
                         QObject* parent = nullptr);
  ~PlaybackModel() override;

  // The lease provider; until it is set nothing plays.
  void attach(bridge::MediaLeaseProviding* media) { media_ = media; }
  PlaybackDriving& driver() { return *driver_; }

  const std::optional<PlaybackTarget>& target() const { return target_; }
  const std::string& title() const { return title_; }
  bool is_playing() const { return is_playing_; }
  bool is_loading() const { return is_loading_; }
  // Asked to play, but the player has not moved from where it was asked to start: the backend,
  // the sound server or the file's first read are still starting (seconds on a first play).
  bool is_starting() const { return is_starting_; }
  double position() const { return position_; }
  double duration() const { return duration_; }
  const std::optional<PresentationIssue>& error() const { return error_; }
  // The loaded player failed: it stays loaded, plays nothing, and the next toggle reloads.
  bool failed() const { return failed_; }
  // Owner ids that must not be played, filled by retire and emptied by the owner of the model.
  const std::set<std::string>& retired() const { return retired_; }
  void release_retired(const std::string& owner_id) { retired_.erase(owner_id); }
  // Leases held now (at most one) and loads in flight.
  bool holds_lease() const { return lease_.has_value(); }
  std::size_t loads_in_flight() const { return loads_.size(); }

  // Leases the target's media and loads it; seeks to `start` seconds and, with `autoplay`,
  // plays. A negative or unknown duration counts as 0. A retired owner, or no lease provider,
  // changes nothing.
  QCoro::Task<> play(PlaybackTarget target, std::string title, double duration, double start,
                     bool autoplay);
  QCoro::Task<> stop();
  // Forbids the owner until it is released; unloads it when it is loaded or being loaded.
  QCoro::Task<> retire(std::string owner_id);
  void seek(double seconds);
  // Pauses or plays (from the start once at the end); a failed player is loaded afresh.
  void toggle_playback();

  // How long a playing position may stand still, or a player asked to play may stay where it was
  // asked to start, before playback counts as starting again and the player is started afresh
  // from where it stands.
  static constexpr std::chrono::milliseconds kStallLimit{2500};
  // Restarts in a row, each by a fresh player, before a player that never moves is left alone.
  static constexpr int kRestarts = 2;

 private:
  struct LoadOperation {
    std::string owner_id;
    bool settled = false;
  };

  QCoro::Task<> reset_playback();
  void finish_load(std::uint64_t token);
  void handle(const PlaybackEvent& event, std::uint64_t token);
  // Loads the leased file into a fresh player whose events count while `token` is current.
  void load_driver(const QUrl& file, std::uint64_t token);
  void start_driver();
  void watch_progress();
  void restart_stalled();
  static QCoro::Task<> wait(QPointer<PlaybackModel> self, std::shared_ptr<LoadOperation> load);

  std::unique_ptr<PlaybackDriving> driver_;
  bridge::MediaLeaseProviding* media_ = nullptr;
  std::optional<PlaybackTarget> target_;
  std::string title_;
  bool is_playing_ = false;
  bool is_loading_ = false;
  bool is_starting_ = false;
  // Where the player was asked to start; it runs once it reports a later position.
  double starting_from_ = 0;
  // How many more times the player may be started afresh before it moves again: filled by each
  // ask to play and each move, spent by restarts. A file that restarts do not bring back is left
  // alone rather than loaded over and over.
  int restarts_left_ = 0;
  double position_ = 0;
  double duration_ = 0;
  std::optional<PresentationIssue> error_;
  // The loaded player reported a failure; it stays loaded until the next unload.
  bool failed_ = false;
  std::optional<bridge::MediaLease> lease_;
  std::optional<PlaybackTarget> requested_;
  std::uint64_t revision_ = 0;
  std::set<std::string> retired_;
  std::map<std::uint64_t, std::shared_ptr<LoadOperation>> loads_;
  // Runs while playing and is started over by each move of the position; not started again once
  // the restarts are spent, so a player that never comes back does not keep the application
  // waking.
  QTimer stall_timer_;
};

}  // namespace pellix::app
