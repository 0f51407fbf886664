#pragma once

// The waveform of the recording on screen. The root model names that recording on every poll
// tick; the model turns the requests into at most one background read at a time, drops results
// nobody wants any more, keeps the last four results, and publishes the lanes, a loading flag and
// an error. Asking again for the waveform already wanted does nothing. Lives on the GUI thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QCoro/QCoroTask>

#include "models/observed_model.h"
#include "models/presentation_issue.h"
#include "models/waveform.h"

namespace pellix::app {

class WaveformModel : public ObservedModel {
  Q_OBJECT

 public:
  explicit WaveformModel(std::shared_ptr<WaveformReading> loader = nullptr,
                         QObject* parent = nullptr);
  ~WaveformModel() override;

  const std::optional<std::string>& owner_id() const { return owner_id_; }
  const WaveformLanes& tracks() const { return tracks_; }
  bool is_loading() const { return is_loading_; }
  const std::optional<PresentationIssue>& error() const { return error_; }
  const std::optional<WaveformKey>& desired() const { return desired_; }
  // The view's retry clears it, so the same key is read again.
  void clear_desired() { desired_.reset(); }

  // Installs the engine's loader when none is there; none drops the loader in place.
  void attach(bridge::MediaLeaseProviding* media);
  // Makes this recording's waveform the wanted one; none, a recording not ready, one being
  // deleted or a retired one clears the display.
  void load(const bridge::RecordingSnapshot* recording, bool deleting);
  // Stops and clears when `owner_id` is being read or shown (always, given none); returns once the
  // stopped read can publish nothing more.
  QCoro::Task<> stop(std::optional<std::string> owner_id);
  // A recording being deleted shows no waveform until it is released again.
  QCoro::Task<> retire(std::string id);
  void release_retired(const std::string& id) { retired_.erase(id); }
  bool is_retired(const std::string& id) const { return retired_.contains(id); }

 private:
  void start_worker();
  static QCoro::Task<> run_worker(QPointer<WaveformModel> self);
  void cancel_read();

  std::shared_ptr<WaveformReading> loader_;
  std::optional<std::string> owner_id_;
  WaveformLanes tracks_;
  bool is_loading_ = false;
  std::optional<PresentationIssue> error_;
  std::optional<WaveformKey> desired_;
  std::optional<bridge::RecordingSnapshot> pending_;
  std::optional<QCoro::Task<>> worker_;
  bool worker_running_ = false;
  std::shared_ptr<ReadControl> control_;
  std::optional<std::string> running_id_;
  std::vector<std::pair<WaveformKey, WaveformLanes>> cache_;  // oldest first, at most 4
  std::int64_t revision_ = 0;
  std::set<std::string> retired_;
};

// What the audio tab's waveform area shows; the first case that applies decides.
enum class WaveformArea : unsigned char {
  no_audio,         // the media is not kept
  after_recording,  // still recording or finalizing (with the live levels when it is ours)
  waveform,
  failed,           // the failure with a retry
  loading,
  deferred,         // a capture runs: loaded once it has ended
  nothing,
};
WaveformArea waveform_area(const bridge::RecordingSnapshot& recording, bool keeps_media,
                           const WaveformModel& waveform, bool is_capturing);

// The track that play and the track picker act on: the chosen one when saved, else the mix, else
// the first saved track; the mix when nothing is saved.
bridge::TrackKind effective_track(const bridge::RecordingSnapshot& recording,
                                  bridge::TrackKind chosen);

}  // namespace pellix::app
