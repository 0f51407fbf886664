/*
 * Keeps the waveform of the shown recording: load() names the wanted content, a single worker
 * coroutine reads it, and recent results are cached. A newer request overwrites pending_ and
 * cancels the running read instead of starting a second one. Each change of request raises
 * revision_, and the worker drops a result whose revision is no longer current. After every wait
 * the coroutines check that the model still exists before touching it.
 */
#include "models/waveform_model.h"

#include <algorithm>
#include <chrono>

#include <QPointer>
#include <QCoro/QCoroTimer>

namespace pellix::app {
namespace {

// Entries run from least to most recently used, so the one at the front goes first.
constexpr std::size_t kCachedWaveforms = 4;

TextRef waveform_failed() { return text_ref("Workspace", "workspace.waveformFailed"); }

}  // namespace

WaveformModel::WaveformModel(std::shared_ptr<WaveformReading> loader, QObject* parent)
    : ObservedModel(parent), loader_(std::move(loader)) {}

WaveformModel::~WaveformModel() {
  // The worker may still hold the loader after the model is gone. The cancel stops its decode, and
  // detach() keeps it from reaching the media source when it resumes.
  cancel_read();
  if (loader_) loader_->detach();
}

void WaveformModel::attach(bridge::MediaLeaseProviding* media) {
  if (!media) {
    // The engine goes away: a read under way ends without reaching it, and the next engine
    // gets a loader of its own.
    if (loader_) loader_->detach();
    loader_.reset();
    return;
  }
  // An existing loader stays, so another media source takes effect only after a call with null.
  if (!loader_) loader_ = std::make_shared<WaveformLoader>(media);
}

void WaveformModel::cancel_read() {
  if (control_) control_->cancel();
}

// Passing null, a recording that is not ready, one being deleted or a retired one clears the
// display and stops the work. owner_id_ still names the recording in the last three cases.
void WaveformModel::load(const bridge::RecordingSnapshot* recording, bool deleting) {
  const bool ready = recording && recording->state == bridge::RecordingState::ready;
  if (ready && !deleting && !retired_.contains(recording->id)) {
    WaveformKey key = WaveformKey::of(*recording);
    // The same content again changes nothing, so repeated calls neither restart a running read nor
    // retry a failed one.
    if (desired_ == key) return;
    desired_ = key;
    assign(owner_id_, std::optional<std::string>(recording->id));
    // Raised before the cancel, so whatever the old read still returns is recognised as outdated.
    ++revision_;
    cancel_read();
    pending_.reset();
    assign(tracks_, WaveformLanes{});
    assign(error_, std::optional<PresentationIssue>());
    const auto cached = std::find_if(cache_.begin(), cache_.end(),
                                     [&](const auto& entry) { return entry.first == key; });
    if (cached != cache_.end()) {
      // Moved to the back, which marks it as most recently used.
      auto entry = std::move(*cached);
      cache_.erase(cached);
      cache_.push_back(std::move(entry));
      assign(tracks_, cache_.back().second);
      assign(is_loading_, false);
      return;
    }
    if (loader_) {
      assign(is_loading_, true);
      pending_ = *recording;
      start_worker();
    } else {
      assign(is_loading_, false);
    }
    return;
  }
  if (desired_ || pending_) {
    ++revision_;
    desired_.reset();
    pending_.reset();
    cancel_read();
  }
  assign(owner_id_, recording ? std::optional<std::string>(recording->id) : std::nullopt);
  assign(tracks_, WaveformLanes{});
  assign(error_, std::optional<PresentationIssue>());
  assign(is_loading_, false);
}

void WaveformModel::start_worker() {
  // A running worker looks at pending_ again after its current read, so it finds the new request
  // by itself.
  if (worker_running_) return;
  worker_running_ = true;
  run_worker(QPointer<WaveformModel>(this));
}

QCoro::Task<> WaveformModel::run_worker(QPointer<WaveformModel> self) {
  while (self) {
    if (!self->pending_ || !self->loader_) {
      self->control_.reset();
      self->running_id_.reset();
      self->worker_running_ = false;
      co_return;
    }
    const bridge::RecordingSnapshot request = std::move(*self->pending_);
    // Emptied as the read starts, so a later load() can queue one successor. Of three quick
    // requests A, B and C, B is overwritten and never read.
    self->pending_.reset();
    const std::int64_t revision = self->revision_;
    auto control = std::make_shared<ReadControl>();
    self->control_ = control;
    self->running_id_ = request.id;
    // Keeps the reader alive should the model go away mid-read.
    std::shared_ptr<WaveformReading> loader = self->loader_;
    auto reading = loader->read(request, control);
    Async<WaveformLanes> result = co_await reading;
    if (!self) co_return;
    // Outdated, so neither the tracks nor the error may show; the loop goes on to the newer
    // request.
    if (self->revision_ != revision) continue;
    if (result.result) {
      const WaveformKey key = WaveformKey::of(request);
      if (self->desired_ != key || self->retired_.contains(request.id)) continue;
      auto& cache = self->cache_;
      // Drops the same recording's older revisions, so the cache holds at most one entry for each
      // id.
      std::erase_if(cache, [&](const auto& entry) { return entry.first.id == request.id; });
      cache.emplace_back(key, *result.result);
      while (cache.size() > kCachedWaveforms) cache.erase(cache.begin());
      self->assign(self->tracks_, std::move(*result.result));
      self->assign(self->is_loading_, false);
      continue;
    }
    self->assign(self->is_loading_, false);
    // A cancel ends the loading state but is not shown as an error.
    if (is_cancelled(result.result.error())) continue;
    const CaptureFailure& failure = result.result.error();
    self->assign(self->error_,
                 std::optional<PresentationIssue>(
                     std::holds_alternative<CaptureError>(failure)
                         ? PresentationIssue::with_code(waveform_failed(),
                                                        QString::fromStdString(description(failure)))
                         : PresentationIssue::from(failure, waveform_failed())));
  }
}

// With an owner, acts only if that recording is being read or shown; without one, stops
// everything. The task ends once the worker has finished, unless the model goes away first.
QCoro::Task<> WaveformModel::stop(std::optional<std::string> owner_id) {
  if (owner_id) {
    if (running_id_ != owner_id && owner_id_ != owner_id) co_return;
    ++revision_;
    if (pending_ && pending_->id == *owner_id) pending_.reset();
  } else {
    ++revision_;
    pending_.reset();
  }
  // Forgotten so that a later load() of the same content starts anew instead of returning early.
  desired_.reset();
  cancel_read();
  const std::int64_t revision = revision_;
  const QPointer<WaveformModel> self(this);
  while (self && worker_running_) {
    auto waiting = QCoro::sleepFor(std::chrono::milliseconds(5));
    co_await waiting;
  }
  // A load() during the wait raised the revision, and its new state must not be cleared here.
  if (!self || revision_ != revision) co_return;
  if (owner_id && owner_id_ != owner_id) co_return;
  assign(tracks_, WaveformLanes{});
  assign(owner_id_, std::optional<std::string>());
  assign(is_loading_, false);
  assign(error_, std::optional<PresentationIssue>());
}

QCoro::Task<> WaveformModel::retire(std::string id) {
  // Recorded before the wait, so a load() in the meantime is refused and a late result is not
  // cached. Nothing here takes an id out again.
  retired_.insert(id);
  std::erase_if(cache_, [&](const auto& entry) { return entry.first.id == id; });
  auto stopping = stop(id);
  co_await stopping;
}

WaveformArea waveform_area(const bridge::RecordingSnapshot& recording, bool keeps_media,
                           const WaveformModel& waveform, bool is_capturing) {
  using bridge::RecordingState;
  if (!keeps_media) return WaveformArea::no_audio;
  if (recording.state == RecordingState::recording || recording.state == RecordingState::finalizing) {
    return WaveformArea::after_recording;
  }
  // The model may still show another recording, so its tracks and error count only when the owner
  // matches. Tracks win over an error, and loading over the deferred state.
  const bool ours = waveform.owner_id() == recording.id;
  if (ours && !waveform.tracks().empty()) return WaveformArea::waveform;
  if (ours && waveform.error()) return WaveformArea::failed;
  if (waveform.is_loading()) return WaveformArea::loading;
  if (is_capturing) return WaveformArea::deferred;
  return WaveformArea::nothing;
}

bridge::TrackKind effective_track(const bridge::RecordingSnapshot& recording,
                                  bridge::TrackKind chosen) {
  const auto has = [&](bridge::TrackKind kind) {
    return std::any_of(recording.tracks.begin(), recording.tracks.end(),
                       [&](const bridge::SavedTrack& track) { return track.kind == kind; });
  };
  if (has(chosen)) return chosen;
  // An empty track list also answers mix, which keeps front() from being called on an empty list.
  if (has(bridge::TrackKind::mix) || recording.tracks.empty()) return bridge::TrackKind::mix;
  return recording.tracks.front().kind;
}

}  // namespace pellix::app

#include "moc_waveform_model.cpp"
