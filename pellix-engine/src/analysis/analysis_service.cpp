/*
 * Starts, feeds, settles and stops the transcription work of recordings, and drives summary jobs
 * through the same start and stop paths. A live run gets one handle and one bounded channel per
 * audio source: audio blocks are mixed into the channels, and a job takes them out by request id.
 * Batch runs go through the scheduler and are started only once admitted. Handles carry the reason
 * for a stop and a settled flag that stopping code waits on. Separate mutexes guard handles, live
 * channels, drafts and planning calls; admission_mutex_ is the outermost, taken before the handle
 * and live locks.
 */
#include "analysis/analysis_service.h"

#include <algorithm>
#include <array>
#include <utility>

#include "capture/capture_service.h"
#include "core/analysis/default_analysis_settings.h"
#include "core/inference/inference_selection.h"
#include "core/text/utf8.h"
#include "encoding/pcm_mix.h"
#include "recording/recording_input.h"
#include "runtime/uuid.h"
#include "runtime/wall_clock.h"
#include "storage/analysis_store.h"

namespace pellix::analysis {
namespace {

using engine::EngineError;
using records::AudioSource;
using State = records::AnalysisJobState;

std::string fresh_id() { return runtime::random_uuid().value_or(std::string()); }

}  // namespace

// ---- Run handles ----

std::shared_ptr<RunHandle> new_run_handle(std::string recording_id, RunKind kind) {
  auto handle = std::make_shared<RunHandle>();
  handle->recording_id = std::move(recording_id);
  handle->kind = kind;
  return handle;
}

// Raises a stop reason by precedence and then cancels the run. kRunStopped is final,
// kRunShuttingDown yields only to kRunStopped, and among the other states the latest wins. So a
// shutdown followed by a stop ends as stopped, while a stop followed by a preemption stays
// stopped.
void signal_run_state(RunHandle& handle, std::uint8_t state) {
  std::uint8_t current = handle.state.load();
  for (;;) {
    std::uint8_t next = state;
    if (current == kRunStopped) next = kRunStopped;
    if (current == kRunShuttingDown && state != kRunStopped) next = kRunShuttingDown;
    // A failed exchange loads the newer state into current, so the precedence is worked out again
    // from that value on the next turn.
    if (handle.state.compare_exchange_weak(current, next)) break;
  }
  // Cancelled after the state is stored, so code woken by the token finds the reason already in
  // the handle.
  handle.cancellation.token.cancel();
}

// The handle is taken by value, which keeps it alive while the coroutine is suspended, even after
// its registry entry is erased. The wait ends only when someone sends true on settled, so each
// path that gives up a handle has to do that.
asio::awaitable<void> wait_run_stopped(std::shared_ptr<RunHandle> handle) {
  runtime::WatchReceiver<bool> done = handle->cancellation.settled.subscribe();
  auto waited = done.wait_for([](const bool& settled) { return settled; });
  co_await std::move(waited);
}

// ---- Live audio channel ----

bool LiveAudioChannel::try_send(LiveAudio audio) {
  std::vector<std::weak_ptr<runtime::Waker>> wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || receiver_gone_ || queue_.size() >= kLiveChannelCapacity) return false;
    queue_.push_back(std::move(audio));
    // Wakers are taken under the lock but woken after it is released, so a woken receiver can lock
    // the channel at once.
    wake = waiters_.take();
  }
  runtime::WakerList::wake_all(wake);
  return true;
}

// Stops further sends but keeps what is queued, so the receiver can still drain it; ended() turns
// true only after the last item is taken.
void LiveAudioChannel::close() {
  std::vector<std::weak_ptr<runtime::Waker>> wake;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wake = waiters_.take();
  }
  runtime::WakerList::wake_all(wake);
}

// Unlike close(), this throws the queued audio away, since no one will take it. Later sends are
// refused, which feed_live_audio treats as lost live input.
void LiveAudioChannel::drop_receiver() {
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  queue_.clear();
}

// An empty result means nothing is queued at the moment, not that the input is over; ended() tells
// the two apart.
std::optional<LiveAudio> LiveAudioChannel::try_receive() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  LiveAudio audio = std::move(queue_.front());
  queue_.pop_front();
  return audio;
}

bool LiveAudioChannel::ended() const {
  std::lock_guard lock(mutex_);
  return closed_ && queue_.empty();
}

void LiveAudioChannel::add_waker(const std::shared_ptr<runtime::Waker>& waker) {
  {
    std::lock_guard lock(mutex_);
    // Tested under the same lock that try_send and close() use. Audio that arrived after the
    // receiver's last try_receive is therefore noticed here, and the waker fires at once instead
    // of being parked with nothing left to wake it.
    if (queue_.empty() && !closed_) {
      waiters_.add(waker);
      return;
    }
  }
  waker->wake();
}

// ---- The service ----

AnalysisService* service_of(engine::EngineState& engine) {
  return static_cast<AnalysisService*>(engine.analysis.recordings.get());
}

// Puts a handle in the registry, replacing one already under the key, unless the service is
// closed. A refused handle is marked as shutting down and settled at once, so that
// wait_run_stopped on it does not hang.
bool AnalysisService::register_run_handle(const std::string& key,
                                          const std::shared_ptr<RunHandle>& handle) {
  {
    std::lock_guard lock(handles_mutex_);
    // Read under handles_mutex_, while shutdown() sets closed_ before it takes that mutex. Either
    // shutdown() finds the handle in the map or this test sees the flag, so no handle slips
    // between the two.
    if (!closed_.load()) {
      handles_[key] = handle;
      return true;
    }
  }
  signal_run_state(*handle, kRunShuttingDown);
  handle->cancellation.settled.send(true);
  return false;
}

void AnalysisService::release_run_handle(const std::string& key) {
  {
    std::lock_guard lock(handles_mutex_);
    handles_.erase(key);
  }
  // Notified after the erase and outside the lock, so whoever looks again on the signal finds the
  // key gone.
  jobs::WorkSignal(engine_.analysis.work_signal).notify();
}

// Counts a handle of any kind, summaries and batch runs included, as long as it belongs to the
// recording and is not done.
bool AnalysisService::live_transcription_active(std::string_view recording_id) {
  std::lock_guard lock(handles_mutex_);
  return std::any_of(handles_.begin(), handles_.end(), [&](const auto& entry) {
    return entry.second->recording_id == recording_id && !entry.second->done();
  });
}

// A batch job is registered under its own id, a live run under the request id of each source, so
// both sorts of key are tried. If the run can't be loaded, only the job id is looked up. Storage
// is read before the handle lock is taken.
bool AnalysisService::job_has_active_handle(std::string_view job_id) {
  std::vector<std::string> keys{std::string(job_id)};
  if (auto run = store::load_transcription_run(*engine_.storage(), job_id)) {
    for (const auto& source : run->sources) keys.push_back(source.request_id);
  }
  std::lock_guard lock(handles_mutex_);
  return std::any_of(keys.begin(), keys.end(),
                     [&](const std::string& key) { return handles_.contains(key); });
}

// Two places have to be asked: the engine's table of active inputs and the capture service's own
// table of running captures.
bool AnalysisService::capture_active() {
  const bool recording =
      engine_.with_table([](const engine::EngineTable& table) { return !table.active_inputs.empty(); });
  if (recording) return true;
  return engine_.capture().with_tables(
      [](const capture::CaptureService::Tables& tables) { return !tables.running_captures.empty(); });
}

std::shared_ptr<LiveAudioChannel> AnalysisService::live_channel(const std::string& request_id) {
  std::lock_guard lock(live_mutex_);
  const auto found = channels_.find(request_id);
  return found == channels_.end() ? nullptr : found->second;
}

void AnalysisService::emit_event(std::string_view recording_id) {
  engine_.events().publish(events::EventKind::kAnalysis, recording_id);
}

std::expected<void, EngineError> AnalysisService::start_recording_analysis(
    std::string_view recording_id_view, bool capture_item) {
  const std::string recording_id(recording_id_view);
  // Batch transcriptions of older recordings give the transcriber up; live ones keep it.
  std::vector<std::string> live_ids;
  {
    std::lock_guard lock(live_mutex_);
    for (const auto& [id, entry] : live_) live_ids.push_back(id);
  }
  {
    std::lock_guard lock(handles_mutex_);
    for (const auto& [key, handle] : handles_) {
      if (handle->kind != RunKind::kTranscription || handle->recording_id == recording_id) continue;
      if (std::find(live_ids.begin(), live_ids.end(), handle->recording_id) != live_ids.end()) {
        continue;
      }
      signal_run_state(*handle, kRunPreempted);
    }
  }
  auto& storage = *engine_.storage();
  // The recording is in the engine's table already, so the dispatch pass may look at it now: it
  // must see either the built-in settings and no run, or the recording's settings with the live
  // run, never the settings without the run, which it would give a run of its own.
  std::lock_guard admission(admission_mutex_);
  // A capture item takes the built-in defaults, other recordings the stored settings that belong
  // to no recording. Either way they are saved under this recording's id, so later changes to the
  // stored ones leave its copy alone.
  records::AnalysisSettings settings;
  if (capture_item) {
    settings = default_analysis_settings();
  } else {
    auto stored = store::analysis_settings(storage, std::nullopt);
    if (!stored) return std::unexpected(std::move(stored.error()));
    settings = std::move(*stored);
  }
  if (auto set = store::set_analysis_settings(storage, recording_id, settings); !set) return set;
  // Live timing alone is not enough; something has to use the text. With source text off and an
  // automatic summary a live run still starts, but with source text off and no automatic summary
  // the function ends here with only the settings saved.
  if (settings.transcription_timing != records::TranscriptionTiming::Live ||
      !(settings.include_source_text ||
        settings.summary_timing == records::SummaryTiming::Automatic)) {
    return {};
  }
  return start_live(recording_id, settings);
}

// Stores a live run and starts one job for each of its two sources. The caller holds
// admission_mutex_, so the settings and the run appear to the dispatch pass as one step. The order
// matters: the run is stored and planned first, then its channels are published, then its jobs are
// submitted.
std::expected<void, EngineError> AnalysisService::start_live(
    const std::string& recording_id, const records::AnalysisSettings& settings) {
  records::TranscriptionRun run;
  run.id = fresh_id();
  run.recording_id = recording_id;
  run.language = settings.language;
  run.timing = records::TranscriptionTiming::Live;
  run.state = State::Queued;
  // Microphone comes first and system audio second. The loops below pair run.sources[i] with
  // sources[i] by index, so both lists must keep this order.
  for (const AudioSource source : {AudioSource::Microphone, AudioSource::SystemAudio}) {
    run.sources.push_back(records::TranscriptionSource{source, State::Queued, fresh_id(), 0, false,
                                                       std::nullopt});
  }
  run.created_at_ms = runtime::unix_ms();
  if (auto inserted = store::insert_run(*engine_.storage(), run); !inserted) return inserted;
  if (const auto planning = this->planning(); planning.ensure_run_plan) {
    if (auto planned = planning.ensure_run_plan(run); !planned) return planned;
  }

  LiveEntry entry;
  entry.microphone = {new_run_handle(recording_id, RunKind::kTranscription),
                      std::make_shared<LiveAudioChannel>()};
  entry.system = {new_run_handle(recording_id, RunKind::kTranscription),
                  std::make_shared<LiveAudioChannel>()};
  const LiveSource sources[] = {entry.microphone, entry.system};
  {
    std::lock_guard lock(live_mutex_);
    // If the recording already has an entry, its channels are closed before it is replaced, so
    // that their receivers can drain and end instead of waiting for audio that no longer comes.
    if (auto old = live_.find(recording_id); old != live_.end()) {
      for (auto* source : {&old->second.microphone, &old->second.system}) {
        if (source->channel) source->channel->close();
      }
    }
    live_[recording_id] = entry;
    // Published before the jobs are submitted, because a job reaches its channel only through
    // live_channel with its request id. The entry in live_ and this map share the same channel
    // objects.
    for (std::size_t i = 0; i < 2; ++i) channels_[run.sources[i].request_id] = sources[i].channel;
  }
  // One request of the on-device model for the whole run: were each source admitted on its own,
  // the scheduler would run one source's live job and hold the other back as a second request
  // of the same kind, while that source's audio piles up with no one to take it. Its id is not
  // the run's: the dispatch pass withdraws the run's own request while a capture is active, and
  // the final pass queues it once the recording has ended.
  const scheduling::SchedulerRequest admission{
      "live:" + run.id, recording_id, run.id,
      inference::default_for(records::AIKind::transcription), run.created_at_ms, false, true,
      records::SourceClass::audio, records::AIKind::transcription};
  engine_.scheduler()->submit(admission);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& source = run.sources[i];
    const auto& handle = sources[i].handle;
    // Refused only when the service is shutting down. The handle is then settled already, so just
    // the channel entry is taken back and no job is submitted for this source.
    if (!register_run_handle(source.request_id, handle)) {
      std::lock_guard lock(live_mutex_);
      channels_.erase(source.request_id);
      continue;
    }
    auto submitted = engine_.jobs()->submit(jobs::request::LiveTranscription{
        recording_id, run.id, source.source, source.request_id, handle->cancellation, admission});
    if (!submitted) {
      release_run_handle(source.request_id);
      return std::unexpected(std::move(submitted.error()));
    }
  }
  emit_event(recording_id);
  return {};
}

// Mixes one captured block for each source that still follows the live input and queues it without
// waiting for the receiver. The two sources are independent: one can lose its live input while the
// other goes on.
void AnalysisService::feed_live_audio(std::string_view recording_id,
                                      const journal::PcmBlock& block) {
  std::lock_guard lock(live_mutex_);
  const auto found = live_.find(recording_id);
  if (found == live_.end()) return;
  for (auto* source : {&found->second.microphone, &found->second.system}) {
    if (!source->channel) continue;
    // A stopped, preempted or shut down run takes no more audio. Resetting the pointer makes later
    // blocks skip this source at the test above.
    if (source->handle->cancellation.token.is_cancelled()) {
      source->channel->close();
      source->channel.reset();
      continue;
    }
    const bool microphone = source == &found->second.microphone;
    auto pcm = encoding::mix_pcm(block, microphone ? records::TrackKind::Microphone
                                                   : records::TrackKind::SystemAudio);
    // A failed mix short-circuits before pcm is dereferenced and is handled like a full channel.
    const bool sent =
        pcm && source->channel->try_send(LiveAudio{
                   microphone ? AudioSource::Microphone : AudioSource::SystemAudio,
                   block.start_frame, static_cast<std::uint16_t>(microphone ? 1 : 2),
                   std::move(*pcm)});
    if (!sent) {
      // Never wait on the audio path: the source stops following the live input and its audio
      // is transcribed from the saved recording instead.
      source->channel->close();
      // Only the feeding side lets go here. The channel stays in channels_ until
      // forget_live_channel, so the job can still take what was queued before the loss.
      source->channel.reset();
      signal_run_state(*source->handle, kRunLiveInputLost);
    }
  }
}

// Marks the end of live audio without cancelling the jobs, which may drain what is queued. The
// entry stays in live_ with its handles, and a second call finds no channels and does nothing.
void AnalysisService::close_live_input(std::string_view recording_id) {
  std::lock_guard lock(live_mutex_);
  const auto found = live_.find(recording_id);
  if (found == live_.end()) return;
  for (auto* source : {&found->second.microphone, &found->second.system}) {
    if (source->channel) source->channel->close();
    source->channel.reset();
  }
}

// Brings a recording's analysis to a state its state allows. True means there is nothing more to
// do here; false means handles of the recording are still running and the caller has to ask again
// later.
std::expected<bool, EngineError> AnalysisService::settle_recording_analysis(
    std::string_view recording_id) {
  const std::string id(recording_id);
  auto recording = engine_.with_table(
      [&](engine::EngineTable& table) -> std::optional<records::RecordingSnapshot> {
        const auto found = table.snapshots.find(id);
        if (found == table.snapshots.end()) return std::nullopt;
        return found->second;
      });
  // A recording the engine no longer keeps has no analysis left to settle; refusing here would
  // hold the capture's media for ever.
  if (!recording) return true;
  auto& storage = *engine_.storage();
  const PlanningCalls planning = this->planning();
  std::unique_lock admission(admission_mutex_);
  auto analysis = store::load_analysis(storage, id);
  if (!analysis) {
    if (analysis.error().is<EngineError::NotFound>()) return true;
    return std::unexpected(std::move(analysis.error()));
  }
  if (recording->state == records::RecordingState::Ready) {
    const auto& settings = analysis->settings;
    // Creates a run only if none exists: a live run stored at the start is found here and kept. A
    // recording with Automatic timing gets its run at this point, one with Manual timing gets
    // none.
    if (settings.transcription_timing != records::TranscriptionTiming::Manual &&
        settings.include_source_text && !analysis->transcription) {
      records::TranscriptionRun run;
      run.id = fresh_id();
      run.recording_id = id;
      run.language = settings.language;
      run.timing = settings.transcription_timing;
      // Without a transcriber the run and its sources wait in AwaitingSetup instead of Queued.
      const State initial = engine_.analysis.transcriber ? State::Queued : State::AwaitingSetup;
      run.state = initial;
      for (const AudioSource source : recording->used_sources) {
        run.sources.push_back(
            records::TranscriptionSource{source, initial, fresh_id(), 0, false, std::nullopt});
      }
      run.created_at_ms = runtime::unix_ms();
      run.expected_frames = recording->duration_frames;
      if (auto inserted = store::insert_run(storage, run); !inserted) {
        return std::unexpected(std::move(inserted.error()));
      }
      if (planning.ensure_run_plan) {
        if (auto planned = planning.ensure_run_plan(run); !planned) {
          return std::unexpected(std::move(planned.error()));
        }
      }
      jobs::WorkSignal(engine_.analysis.work_signal).touch(id);
    }
    // Released before the summary callback, which therefore can't count on the admission lock,
    // while ensure_run_plan above runs with it held.
    admission.unlock();
    if (planning.admit_automatic_summary) {
      if (auto admitted = planning.admit_automatic_summary(id); !admitted) {
        return std::unexpected(std::move(admitted.error()));
      }
    }
    return true;
  }
  // The recording is not Ready. Unfinished records may be failed only once no handle is at work,
  // or a running job would have its run failed under it. A queued run with no handle is failed
  // below and the answer is true.
  if (live_transcription_active(id)) return false;
  if (analysis->transcription && !store::is_settled(analysis->transcription->state)) {
    auto failed = store::update_transcription_run(storage, analysis->transcription->id,
                                                  store::fail_unfinished_run());
    if (!failed) return std::unexpected(std::move(failed.error()));
  }
  if (analysis->summary_job && !store::is_settled(analysis->summary_job->state)) {
    auto failed = store::update_summary_job(storage, analysis->summary_job->id,
                                            store::fail_unfinished_summary());
    if (!failed) return std::unexpected(std::move(failed.error()));
  }
  return true;
}

// The run id serves as handle key and scheduler id alike, which end_job relies on. The lambda
// captures run by reference; that holds because start_job calls it before returning and does not
// keep it.
bool AnalysisService::start_transcription(const records::TranscriptionRun& run) {
  return start_job(
      run.id, run.recording_id, RunKind::kTranscription,
      scheduling::SchedulerRequest{run.id, run.recording_id, run.id,
                                   inference::default_for(records::AIKind::transcription),
                                   run.created_at_ms,
                                   run.timing == records::TranscriptionTiming::Manual, true,
                                   records::SourceClass::audio, records::AIKind::transcription},
      [&](const jobs::JobCancellation& cancellation) -> jobs::JobRequest {
        return jobs::request::Transcription{run.recording_id, run.id, cancellation};
      });
}

// Tries to start one job now. False means it did not start: the service is closed, the key already
// has a handle, or the job was not admitted. In the last case the scheduler keeps the request for
// a later pass.
bool AnalysisService::start_job(
    const std::string& key, const std::string& recording_id, RunKind kind,
    scheduling::SchedulerRequest request,
    const std::function<jobs::JobRequest(const jobs::JobCancellation&)>& make_job) {
  if (closed_.load()) return false;
  auto handle = new_run_handle(recording_id, kind);
  // Registered first, as a running job's is: a stop of the recording meanwhile finds it. A key
  // with a handle runs already.
  {
    std::lock_guard lock(handles_mutex_);
    if (closed_.load() || handles_.contains(key)) return false;
    handles_.emplace(key, handle);
  }
  auto job = make_job(handle->cancellation);
  // The request stays queued at the scheduler when it may not run now, and a later pass starts
  // the job: nothing else of it exists until it is admitted, so a long queue costs the registry,
  // and the shutdown, nothing.
  engine_.scheduler()->submit(std::move(request));
  auto admitted = engine_.jobs()->try_start_analysis_job(recording_id, key,
                                                         jobs::request_kind(job),
                                                         handle->cancellation);
  if (!admitted) {
    // Quietly: waking the worker here would make every pass wake the next. Settled, so a stop
    // that took the handle meanwhile does not wait for a job that never was.
    {
      std::lock_guard lock(handles_mutex_);
      // Compares the handle as well as the key, so an entry that has since been replaced by
      // another handle is left in place.
      if (auto found = handles_.find(key); found != handles_.end() && found->second == handle) {
        handles_.erase(found);
      }
    }
    handle->cancellation.settled.send(true);
    return false;
  }
  (void)engine_.jobs()->run_admitted(std::move(admitted->first), std::move(admitted->second),
                                     std::move(job));
  return true;
}

// Takes one key for both the handle and the scheduler request, as start_job sets them up. A live
// run differs: its handles are under the sources' request ids and its request is under "live:"
// plus the run id.
void AnalysisService::end_job(const std::string& key, std::string_view recording_id) {
  release_run_handle(key);
  engine_.scheduler()->finish(key);
  emit_event(recording_id);
}

// Saves a batch of recognition events, keeps the in-memory drafts in step and records the source's
// progress. Too many events refuse the whole update before anything is saved, but a storage error
// midway leaves the earlier events saved. The result repeats update.finished.
std::expected<bool, EngineError> AnalysisService::apply_recognition_update(
    const records::TranscriptionRun& run, AudioSource source, std::string_view request_id,
    const RecognitionUpdate& update) {
  if (update.events.size() > kMaxRecognitionEvents) {
    return std::unexpected(EngineError::InvalidInput{std::string(kTooManyRecognitionEventsText)});
  }
  auto& storage = *engine_.storage();
  for (const auto& event : update.events) {
    auto current = store::save_segment(storage, run.id, request_id, source, event);
    if (!current) return std::unexpected(std::move(current.error()));
    // When the store answers false for an event, the drafts stay as they are.
    if (!*current) continue;
    std::lock_guard lock(drafts_mutex_);
    auto& drafts = drafts_[run.id];
    // Ranges are half-open, so touching is not overlapping. An event over frames 200 to 300 keeps
    // a draft over 100 to 200 but removes one over 150 to 250. Drafts of the other source are
    // never touched.
    std::erase_if(drafts, [&](const TranscriptSegment& draft) {
      return draft.source == source && draft.start_frame < event.end_frame &&
             event.start_frame < draft.end_frame;
    });
    // A final event has just been saved as a segment and needs no draft, and a blank one has
    // nothing to show. Both still clear the drafts they overlap, which is why this test comes
    // after the erase.
    if (event.is_final || text::is_blank(event.text)) continue;
    // At the limit this source's drafts are all dropped and the new one starts afresh; the other
    // source keeps its own.
    if (drafts.size() >= kMaxDraftsPerRun) {
      std::erase_if(drafts, [&](const TranscriptSegment& draft) { return draft.source == source; });
    }
    drafts.push_back(TranscriptSegment{std::string(request_id) + ":" + std::to_string(event.sequence),
                                       source, event.start_frame, event.end_frame, event.text,
                                       false});
  }
  // Progress is recorded even when the update has no events, but listeners are told only of new
  // events or the end, so bare progress causes no event.
  auto progressed = store::update_transcription_run(
      storage, run.id,
      store::record_source_progress(source, std::string(request_id), update.processed_frames));
  if (!progressed) return std::unexpected(std::move(progressed.error()));
  if (update.finished || !update.events.empty()) emit_event(run.recording_id);
  return update.finished;
}

std::expected<TranscriptPage, EngineError> AnalysisService::transcript_page(
    std::string_view run_id, std::uint64_t offset, std::uint64_t limit) {
  auto page = store::transcript_page(*engine_.storage(), run_id, offset, limit);
  if (!page) return page;
  std::lock_guard lock(drafts_mutex_);
  // The drafts are not paged: each page of the run carries the full list, whatever its offset and
  // limit.
  if (const auto found = drafts_.find(run_id); found != drafts_.end()) page->drafts = found->second;
  return page;
}

std::shared_ptr<RunHandle> AnalysisService::run_handle(std::string_view key) {
  std::lock_guard lock(handles_mutex_);
  const auto found = handles_.find(key);
  return found == handles_.end() ? nullptr : found->second;
}

std::set<std::string, std::less<>> AnalysisService::run_handle_keys() {
  std::set<std::string, std::less<>> keys;
  std::lock_guard lock(handles_mutex_);
  for (const auto& [key, handle] : handles_) keys.insert(key);
  return keys;
}

// For the receiving side once it is done with a channel. The entry in live_ may still hold the
// same channel, so it is marked as having no receiver, and the next block fed to it is refused
// instead of piling up.
void AnalysisService::forget_live_channel(std::string_view request_id) {
  std::lock_guard lock(live_mutex_);
  if (const auto found = channels_.find(request_id); found != channels_.end()) {
    found->second->drop_receiver();
    channels_.erase(found);
  }
}

void AnalysisService::drop_drafts(std::string_view run_id, AudioSource source) {
  std::lock_guard lock(drafts_mutex_);
  if (const auto found = drafts_.find(run_id); found != drafts_.end()) {
    std::erase_if(found->second, [&](const TranscriptSegment& draft) { return draft.source == source; });
  }
}

std::vector<std::shared_ptr<RunHandle>> AnalysisService::stop_recording_handles(
    const std::string& recording_id) {
  // Queued requests are withdrawn first, so that the scheduler does not admit more work for this
  // recording while its handles are collected.
  engine_.scheduler()->cancel_owner(recording_id);
  std::vector<std::shared_ptr<RunHandle>> collected;
  {
    std::lock_guard lock(handles_mutex_);
    for (const auto& [key, handle] : handles_) {
      if (handle->recording_id == recording_id) collected.push_back(handle);
    }
  }
  // Signalled before the live input is closed, so a job that sees its channel end already finds
  // kRunStopped in its handle. The caller gets the handles back to wait for them.
  for (const auto& handle : collected) signal_run_state(*handle, kRunStopped);
  close_live_input(recording_id);
  return collected;
}

// Stops everything that works on a recording and returns when it has let go: first the jobs, then
// the recording input, then the leases and claims on its media. Both parameters are by value, as
// they must outlive each suspension, and no mutex is held across a co_await. The cancel token cuts
// short only the final wait for the media.
asio::awaitable<void> AnalysisService::stop_recording_work(std::string recording_id,
                                                           runtime::CancellationToken cancel) {
  const auto collected = stop_recording_handles(recording_id);
  for (const auto& handle : collected) {
    auto stopped = wait_run_stopped(handle);
    co_await std::move(stopped);
  }
  {
    std::lock_guard lock(live_mutex_);
    live_.erase(recording_id);
  }
  // The shared pointer is copied out of the table, so the input stays alive during the wait even
  // if the table drops it.
  std::shared_ptr<recording::RecordingInput> input = engine_.with_table(
      [&](engine::EngineTable& table) -> std::shared_ptr<recording::RecordingInput> {
        const auto found = table.active_inputs.find(recording_id);
        return found == table.active_inputs.end() ? nullptr : found->second;
      });
  if (input) {
    input->cancel.cancel();
    input->close();
    input->block_notifier.notify_one();
    auto ended = input->ended.subscribe();
    auto waited = ended.wait_for([](const bool& value) { return value; });
    co_await std::move(waited);
  }
  const auto media = engine_.media();
  for (;;) {
    jobs::WorkSignal signal = engine_.analysis.work_signal;
    // The version is read before the media is checked. If a lease is released between the check
    // and add_waker, the version has moved past the one seen, so the change is not missed. The
    // loop relies on the work signal being raised when a lease or claim ends.
    const auto seen = signal.version();
    const std::array<std::string, 1> keys{recording_id};
    if (!media->any_leased(keys) && !media->is_claimed(recording_id)) break;
    if (cancel.is_cancelled()) break;
    auto waker = runtime::Waker::create();
    signal.add_waker(seen, waker);
    cancel.add_waker(waker);
    co_await waker->wait();
  }
}

void AnalysisService::set_planning(PlanningCalls calls) {
  std::lock_guard lock(planning_mutex_);
  planning_ = std::move(calls);
}

// Returns a copy, so callers run the callbacks outside planning_mutex_ and set_planning may
// replace them meanwhile. A callback can be empty, so each has to be tested before the call.
PlanningCalls AnalysisService::planning() {
  std::lock_guard lock(planning_mutex_);
  return planning_;
}

// Closes the service to new handles and cancels the present ones, without waiting for them to
// settle. Setting closed_ has to come first: a handle registered before the lock below is
// collected here, and a later one is refused.
void AnalysisService::shutdown() {
  closed_.store(true);
  std::vector<std::shared_ptr<RunHandle>> all;
  {
    std::lock_guard lock(handles_mutex_);
    for (const auto& [key, handle] : handles_) all.push_back(handle);
  }
  for (const auto& handle : all) signal_run_state(*handle, kRunShuttingDown);
  std::lock_guard lock(live_mutex_);
  for (auto& [id, entry] : live_) {
    for (auto* source : {&entry.microphone, &entry.system}) {
      if (source->channel) source->channel->close();
    }
  }
  live_.clear();
}

}  // namespace pellix::analysis
