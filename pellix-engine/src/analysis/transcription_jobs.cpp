/*
 * Runs the two kinds of speech recognition job: a live pass over one source while its audio
 * arrives, and a pass over the saved tracks of a recording that ends by publishing the transcript.
 * Both start a request at the transcriber, poll it until the recognition is done, hand each update
 * to the analysis service and then cancel the request. Live passes hold the service's
 * transcription lock shared and the saved-track pass holds it exclusively, so the two kinds do not
 * overlap. Once the service is found, success or failure is written to the stored run, and the job
 * itself returns a plain output. A stop arrives through the cancellation token, and the run
 * handle's state then decides what the run is stored as.
 */
#include "analysis/transcription_jobs.h"

#include <asio/steady_timer.hpp>
#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "analysis/analysis_service.h"
#include "inference/foreign_transcriber.h"
#include "inference/generation_dispatch.h"
#include "runtime/uuid.h"
#include "storage/analysis_store.h"
#include "storage/media_paths.h"

namespace pellix::analysis {
namespace {

using core::AnalysisError;
using engine::EngineError;
using records::AudioSource;
using State = records::AnalysisJobState;
using Outcome = std::expected<void, EngineError>;

// Also how soon a finished recognition is noticed: 40 ms between polls means at most 25 polls a
// second for each request.
constexpr std::chrono::milliseconds kPollInterval{40};

EngineError ai(AnalysisError error) { return EngineError::Analysis{std::move(error)}; }

// One call of the transcriber, awaited.
template <class T, class Start>
asio::awaitable<std::expected<T, AnalysisError>> call(Start start) {
  // The start callback receives the completion to pass to the transcriber. No token is watched
  // here, so a cancelled job still waits for the answer and notices the cancel afterwards.
  auto pending = inference::start_foreign<T>(std::move(start));
  auto answered = pending.wait();
  co_await std::move(answered);
  co_return pending.take();
}

// Waits until `waker` fires, the token is cancelled or `until` comes.
asio::awaitable<void> wait_until(const std::shared_ptr<runtime::Waker>& waker,
                                 const runtime::CancellationToken& token,
                                 std::chrono::steady_clock::time_point until) {
  // The token and the timer share the one waker, so whichever comes first ends the wait, and the
  // caller has to check for itself which it was.
  token.add_waker(waker);
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, until);
  // The error code is ignored because cancelling the timer below also runs this handler. The
  // handler holds its own reference to the waker, so a late wake after this coroutine has ended
  // does no harm.
  timer.async_wait([waker](const std::error_code&) { waker->wake(); });
  co_await waker->wait();
  timer.cancel();
}

// Empty on success, so a source that succeeds is recorded without an error text.
std::optional<std::string> error_text(const Outcome& outcome) {
  if (outcome) return std::nullopt;
  return outcome.error().text();
}

// How a stopped job ends, by why its handle was stopped.
State stopped_state(const std::shared_ptr<RunHandle>& handle, State otherwise) {
  // A missing handle counts as still active and gives the caller's fallback. So does a preempted
  // run or one that lost its live input: neither is a user's stop or a shutdown.
  const std::uint8_t state = handle ? handle->state.load() : kRunActive;
  if (state == kRunStopped) return State::Cancelled;
  if (state == kRunShuttingDown) return State::Interrupted;
  return otherwise;
}

// The audio of a live source taken off its channel and not yet handed to the transcriber. The
// channel holds a few blocks only and the audio path never waits on it, while a transcriber
// takes each block in its own time: it may load its model when the first block comes, and a busy
// machine slows it down. So blocks move here as soon as they arrive, whatever the transcriber is
// doing, and the source gives its live input up only once it has fallen a long way behind.
class LiveIntake {
 public:
  LiveIntake(std::shared_ptr<LiveAudioChannel> channel, std::shared_ptr<RunHandle> handle,
             runtime::CancellationToken token)
      : channel_(std::move(channel)), handle_(std::move(handle)), token_(std::move(token)) {}

  // Empties the channel completely on each call. It has to be called often, as the channel is
  // small; call_taking does so whenever a block wakes it, and run_live does so on each turn of its
  // loop.
  void take() {
    if (lost_) return;
    while (auto block = channel_->try_receive()) {
      // Samples take 4 bytes and the channels are interleaved: 7680 bytes of stereo are 7680 / (2
      // * 4) = 960 frames. A block claiming 0 channels is counted as mono to avoid dividing by
      // zero; run_live refuses it when its turn comes.
      frames_ += block->pcm.size() / (std::size_t{std::max<std::uint16_t>(block->channels, 1)} * 4);
      backlog_.push_back(std::move(*block));
      if (frames_ > kMaxLiveBacklogFrames) {
        // As a full channel does: the source's audio is transcribed from the saved track.
        lost_ = true;
        // Blocks already queued go too, so next() has nothing more to give and the live pass
        // cannot carry on with part of the input.
        backlog_.clear();
        channel_->drop_receiver();
        if (handle_) {
          // The handle records why the pass ended. stopped_state has no case of its own for this
          // reason, so the source falls back to CatchingUp rather than Cancelled or Interrupted.
          signal_run_state(*handle_, kRunLiveInputLost);
        } else {
          token_.cancel();
        }
        return;
      }
    }
  }
  std::optional<LiveAudio> next() {
    if (backlog_.empty()) return std::nullopt;
    LiveAudio block = std::move(backlog_.front());
    backlog_.pop_front();
    // Must use the same formula as take(), or the count would drift from the backlog and the limit
    // would trip too early or too late.
    frames_ -= block.pcm.size() / (std::size_t{std::max<std::uint16_t>(block.channels, 1)} * 4);
    return block;
  }
  // Every block has been handed on and no more will come.
  bool ended() const { return !lost_ && backlog_.empty() && channel_->ended(); }
  // Wakes `waker` when a block or the end of the input arrives.
  void watch(const std::shared_ptr<runtime::Waker>& waker) const {
    // An ended channel wakes every watcher at once: watching it would spin.
    if (!lost_ && !channel_->ended()) channel_->add_waker(waker);
  }

 private:
  std::shared_ptr<LiveAudioChannel> channel_;
  std::shared_ptr<RunHandle> handle_;
  runtime::CancellationToken token_;
  std::deque<LiveAudio> backlog_;
  std::uint64_t frames_ = 0;  // of the backlog
  // Once set it stays set: take() does nothing, watch() registers nothing, and ended() stays
  // false, so input that was cut off is not mistaken for input that finished.
  bool lost_ = false;
};

// One call of the transcriber, awaited, while the live audio keeps moving off its channel.
template <class T, class Start>
asio::awaitable<std::expected<T, AnalysisError>> call_taking(Start start, LiveIntake& intake) {
  auto pending = inference::start_foreign<T>(std::move(start));
  while (!pending.is_done()) {
    // Each round registers a fresh waker with both the pending call and the intake. A wake may
    // mean a block and not the answer, so the loop takes what has come and checks the call again.
    auto waker = runtime::Waker::create();
    pending.add_waker(waker);
    intake.watch(waker);
    co_await waker->wait();
    intake.take();
  }
  co_return pending.take();
}

// Feeds one source's blocks to the transcriber in order and polls between them. It succeeds when
// the recognition reports its end after the input was finished and every frame handed over was
// processed.
asio::awaitable<Outcome> run_live(engine::EngineState& engine, AnalysisService& service,
                                  const records::TranscriptionRun& run,
                                  const jobs::request::LiveTranscription& request,
                                  LiveIntake& intake, engine::ForeignTranscriber& transcriber) {
  const auto& token = request.cancellation.token;
  std::size_t position = 0;
  while (position < run.sources.size() && run.sources[position].source != request.source) {
    ++position;
  }
  if (auto marked = store::update_transcription_run(*engine.storage(), run.id,
                                                    store::mark_source_running(position));
      !marked) {
    co_return std::unexpected(std::move(marked.error()));
  }
  const std::string id = request.request_id;
  auto started = co_await call_taking<void>(
      [&](auto done) {
        // A live request has no file path and no known length, hence the empty path and 0 frames;
        // run_file gives both.
        transcriber.start(engine::TranscriptionRequest{id, request.source, run.language,
                                                       std::nullopt, 0},
                          std::move(done));
      },
      intake);
  if (!started) co_return std::unexpected(ai(std::move(started.error())));
  // The frame at which the next block must start, and so also the number of frames handed over so
  // far.
  std::uint64_t next_frame = 0;
  bool input_finished = false;
  auto next_poll = std::chrono::steady_clock::now() + kPollInterval;
  for (;;) {
    if (token.is_cancelled()) co_return std::unexpected(ai(AnalysisError::cancelled()));
    intake.take();
    // A poll when due comes before more audio, so the drafts move on while a backlog is worked
    // off.
    if (std::chrono::steady_clock::now() >= next_poll) {
      auto update = co_await call_taking<engine::RecognitionUpdate>(
          [&](auto done) { transcriber.poll(id, std::move(done)); }, intake);
      if (!update) co_return std::unexpected(ai(std::move(update.error())));
      auto applied = service.apply_recognition_update(run, request.source, id, *update);
      if (!applied) co_return std::unexpected(std::move(applied.error()));
      if (*applied) {
        // Being done is not enough. If 96000 frames were appended and the update reports 95000
        // processed, or the end comes before finish_input, the pass fails as incomplete and the
        // source is left to catch up.
        if (input_finished && update->processed_frames == next_frame) co_return Outcome{};
        co_return std::unexpected(
            ai(AnalysisError::failed(std::string(kLiveInputIncompleteText))));
      }
      // Counted from the answer, not from the previous due time, so a slow poll does not cause a
      // burst of polls after it.
      next_poll = std::chrono::steady_clock::now() + kPollInterval;
      continue;
    }
    if (!input_finished) {
      if (auto chunk = intake.next()) {
        // After a block of 960 frames starting at 0, the next must start at 960. A gap or an
        // overlap would shift the later text against the recording, so the pass fails instead.
        if (chunk->start_frame != next_frame || chunk->channels == 0) {
          co_return std::unexpected(ai(AnalysisError::failed(std::string(kLiveAudioGapText))));
        }
        // Worked out before the append, which moves the samples out of the block.
        const std::uint64_t frames = chunk->pcm.size() / (std::size_t{chunk->channels} * 4);
        auto appended = co_await call_taking<void>(
            [&](auto done) {
              transcriber.append(engine::RecognitionAudio{id, chunk->start_frame,
                                                          chunk->channels, std::move(chunk->pcm)},
                                 std::move(done));
            },
            intake);
        if (!appended) co_return std::unexpected(ai(std::move(appended.error())));
        next_frame += frames;
        // Goes round again without waiting, so a backlog is worked off at the transcriber's pace
        // while cancels and due polls are still noticed between blocks.
        continue;
      }
      if (intake.ended()) {
        auto finished = co_await call_taking<void>(
            [&](auto done) { transcriber.finish_input(id, std::move(done)); }, intake);
        if (!finished) co_return std::unexpected(ai(std::move(finished.error())));
        // From here on blocks are no longer looked for; the loop just polls until the transcriber
        // has caught up with next_frame.
        input_finished = true;
        continue;
      }
    }
    auto waker = runtime::Waker::create();
    // With the input finished, the wait ends on a cancel or at the next poll time.
    if (!input_finished) intake.watch(waker);
    auto waited = wait_until(waker, token, next_poll);
    co_await std::move(waited);
  }
}

// Recognizes one saved track from its file.
asio::awaitable<Outcome> run_file(engine::EngineState& engine, AnalysisService& service,
                                  const records::TranscriptionRun& run, AudioSource source,
                                  const std::string& id, const records::SavedTrack& track,
                                  const runtime::CancellationToken& token,
                                  engine::ForeignTranscriber& transcriber) {
  const std::string path = storage::media_path_in_library(*engine.storage(), track.path).string();
  // Held until this coroutine returns, so the lease covers the whole time the transcriber may be
  // reading the file.
  media::MediaLeaseGuard lease(engine.media()->acquire_lease(run.recording_id, path),
                               engine.media());
  auto started = co_await call<void>([&](auto done) {
    transcriber.start(
        engine::TranscriptionRequest{id, source, run.language, path, track.frame_count},
        std::move(done));
  });
  if (!started) co_return std::unexpected(ai(std::move(started.error())));
  for (;;) {
    if (token.is_cancelled()) co_return std::unexpected(ai(AnalysisError::cancelled()));
    auto update = co_await call<engine::RecognitionUpdate>(
        [&](auto done) { transcriber.poll(id, std::move(done)); });
    if (!update) co_return std::unexpected(ai(std::move(update.error())));
    auto applied = service.apply_recognition_update(run, source, id, *update);
    if (!applied) co_return std::unexpected(std::move(applied.error()));
    if (*applied) {
      // The end must fall on the track's last frame: a track of 96000 frames reported done at
      // 95000 fails as incomplete, though its drafts were applied.
      if (update->processed_frames == track.frame_count) co_return Outcome{};
      co_return std::unexpected(ai(AnalysisError::failed(std::string(kTrackIncompleteText))));
    }
    auto waker = runtime::Waker::create();
    auto waited = wait_until(waker, token, std::chrono::steady_clock::now() + kPollInterval);
    co_await std::move(waited);
  }
}

// Whatever the outcome, the request is cancelled at the transcriber; a failing cancel replaces
// the outcome.
asio::awaitable<Outcome> cancel_request(engine::ForeignTranscriber& transcriber,
                                        const std::string& id, Outcome outcome) {
  // Awaited without the job's token, so the request is also closed when the job itself was
  // cancelled.
  auto cancelled =
      co_await call<void>([&](auto done) { transcriber.cancel(id, std::move(done)); });
  if (!cancelled) co_return std::unexpected(ai(std::move(cancelled.error())));
  co_return outcome;
}

// Tells a missing transcriber, which leaves the run AwaitingSetup, from other errors. A NotFound,
// for example, is not an analysis error and ends as Failed.
bool is_unavailable(const Outcome& outcome) {
  if (outcome) return false;
  const auto* failure = outcome.error().get_if<EngineError::Analysis>();
  return failure != nullptr && failure->error.is(AnalysisError::Kind::Unavailable);
}

}  // namespace

asio::awaitable<jobs::JobResult> live_transcription_job(
    jobs::request::LiveTranscription request, std::shared_ptr<engine::EngineState> engine,
    jobs::JobContext context) {
  (void)context;
  auto* service = service_of(*engine);
  if (service == nullptr) {
    co_return std::unexpected(EngineError::InvalidState{std::string(kNoAnalysisServiceText)});
  }
  auto& storage = *engine->storage();
  // May be null, in which case a cancelled pass is stored with the fallback state.
  const auto handle = service->run_handle(request.request_id);
  auto run = store::load_transcription_run(storage, request.run_id);
  const auto channel = service->live_channel(request.request_id);
  const auto& transcriber = engine->analysis.transcriber;
  auto locking = service->transcription_lock().lock_shared(request.cancellation.token);
  std::optional<runtime::AsyncRwLock::Guard> shared = co_await std::move(locking);
  Outcome outcome;
  // The checks run from a run that could not be loaded, through a lost lock, a cancel or a missing
  // channel, to a missing transcriber. None of them returns early, because the cleanup below must
  // run in each case.
  if (!run) {
    outcome = std::unexpected(run.error());
  } else if (!shared || request.cancellation.token.is_cancelled() || !channel) {
    outcome = std::unexpected(ai(AnalysisError::cancelled()));
  } else if (!transcriber) {
    outcome = std::unexpected(ai(AnalysisError::unavailable(std::string(kNoTranscriberText))));
  } else {
    LiveIntake intake(channel, handle, request.cancellation.token);
    auto live = run_live(*engine, *service, *run, request, intake, *transcriber);
    outcome = co_await std::move(live);
    auto cancelled = cancel_request(*transcriber, request.request_id, std::move(outcome));
    outcome = co_await std::move(cancelled);
  }
  // Lets a waiting saved-track pass go on; the transcriber request has been cancelled by now.
  shared.reset();
  service->forget_live_channel(request.request_id);
  if (run) {
    const bool cancelled = request.cancellation.token.is_cancelled();
    // A failed live pass is not a failed transcription: CatchingUp leaves the source to the saved
    // track. A cancel overrides even a success, with the handle deciding between Cancelled,
    // Interrupted and CatchingUp.
    State state = outcome ? State::Succeeded : State::CatchingUp;
    if (cancelled) state = stopped_state(handle, State::CatchingUp);
    auto stored = store::update_transcription_run(
        storage, run->id, store::record_source_state(request.source, state, error_text(outcome)));
    service->drop_drafts(run->id, request.source);
    (void)stored;
  }
  service->end_job(request.request_id, request.recording_id);
  co_return jobs::JobOutput{};
}

asio::awaitable<jobs::JobResult> transcription_job(jobs::request::Transcription request,
                                                   std::shared_ptr<engine::EngineState> engine,
                                                   jobs::JobContext context) {
  (void)context;
  auto* service = service_of(*engine);
  if (service == nullptr) {
    co_return std::unexpected(EngineError::InvalidState{std::string(kNoAnalysisServiceText)});
  }
  auto& storage = *engine->storage();
  const auto handle = service->run_handle(request.run_id);
  const auto& token = request.cancellation.token;
  const auto& transcriber = engine->analysis.transcriber;
  // A recording or screen capture in progress keeps the transcriber for itself.
  const auto must_yield = [&] {
    // Asked after the wait for the lock and again before each source, not while a track is being
    // recognized. There a cancel of the token is what stops the work.
    if (!service->capture_active() && !token.is_cancelled()) return false;
    // Signalled before the token is cancelled, so that whoever wakes on the cancel finds the
    // reason in place. This reason maps to WaitingForRecording.
    if (handle) signal_run_state(*handle, kRunPreempted);
    token.cancel();
    return true;
  };
  // Every live pass ends first, and none starts while this one runs.
  auto locking = service->transcription_lock().lock(token);
  std::optional<runtime::AsyncRwLock::Guard> exclusive = co_await std::move(locking);
  Outcome outcome;
  std::optional<records::RecordingSnapshot> recording;
  if (!exclusive) {
    outcome = std::unexpected(ai(AnalysisError::cancelled()));
  } else if (must_yield()) {
    outcome = std::unexpected(ai(AnalysisError::cancelled()));
  } else {
    // Copies the snapshot out, so the table is not held across the awaits below and the track
    // pointers taken later stay valid whatever happens to the table.
    recording = engine->with_table(
        [&](engine::EngineTable& table) -> std::optional<records::RecordingSnapshot> {
          const auto found = table.snapshots.find(request.recording_id);
          if (found == table.snapshots.end()) return std::nullopt;
          return found->second;
        });
    if (!recording) outcome = std::unexpected(EngineError::NotFound{request.recording_id});
  }
  std::optional<records::TranscriptionRun> run;
  // A cancel that took the run before it began settles it: a failure stored from here would land
  // over the cancel, or over a retry made since.
  bool taken_by_cancel = false;
  if (outcome) {
    auto begun = store::update_transcription_run(
        storage, request.run_id,
        store::begin_run(recording->duration_frames, recording->used_sources));
    if (!begun) {
      outcome = std::unexpected(begun.error());
    } else if (begun->state != State::Running) {
      outcome = std::unexpected(ai(AnalysisError::cancelled()));
      taken_by_cancel = true;
    } else {
      // Set just when the run really began. The source loop and the publishing both depend on it.
      run = std::move(*begun);
    }
  }
  if (outcome && run) {
    for (const auto& entry : run->sources) {
      // A run that is started again keeps its finished sources: with the microphone complete and
      // the system audio not, just the system audio is recognized anew.
      if (entry.complete) continue;
      if (must_yield()) {
        outcome = std::unexpected(ai(AnalysisError::cancelled()));
        break;
      }
      const std::string id = runtime::random_uuid().value_or(std::string());
      // Must come before the source starts again, or segments left by an earlier attempt would mix
      // with the new ones.
      if (auto cleared = store::clear_segments(storage, run->id, entry.source); !cleared) {
        outcome = std::unexpected(cleared.error());
        break;
      }
      auto started =
          store::update_transcription_run(storage, run->id, store::start_source(entry.source, id));
      if (!started) {
        outcome = std::unexpected(started.error());
        break;
      }
      Outcome source_outcome;
      const records::TrackKind kind = entry.source == AudioSource::Microphone
                                          ? records::TrackKind::Microphone
                                          : records::TrackKind::SystemAudio;
      const records::SavedTrack* track = nullptr;
      for (const auto& saved : recording->tracks) {
        // If several tracks have the same kind, the last one is used.
        if (saved.kind == kind) track = &saved;
      }
      if (!transcriber) {
        source_outcome =
            std::unexpected(ai(AnalysisError::unavailable(std::string(kNoTranscriberText))));
      } else if (track == nullptr) {
        source_outcome = std::unexpected(EngineError::NotFound{std::string(
            records::to_name(kind))});
      } else {
        auto recognized =
            run_file(*engine, *service, *started, entry.source, id, *track, token, *transcriber);
        source_outcome = co_await std::move(recognized);
        auto cancelled = cancel_request(*transcriber, id, std::move(source_outcome));
        source_outcome = co_await std::move(cancelled);
      }
      State state = State::Succeeded;
      // The token is checked before the outcome, so a source stopped midway is stored as stopped
      // or waiting and not as Failed.
      if (token.is_cancelled()) {
        state = stopped_state(handle, State::WaitingForRecording);
      } else if (!source_outcome) {
        state = is_unavailable(source_outcome) ? State::AwaitingSetup : State::Failed;
      }
      // Stored before the outcome is examined, so a failing source leaves its own state behind. If
      // both the recognition and this write fail, the recognition error is the one carried on.
      auto finished = store::update_transcription_run(
          storage, run->id,
          store::finish_source(entry.source, id, source_outcome, token.is_cancelled(), state));
      service->drop_drafts(run->id, entry.source);
      if (!source_outcome) {
        outcome = std::move(source_outcome);
        // Later sources are left untouched, and nothing is published for a run with a failed
        // source.
        break;
      }
      if (!finished) {
        outcome = std::unexpected(finished.error());
        break;
      }
    }
  }
  // Reached with every source complete, including those skipped above, so a run whose sources were
  // all finished earlier goes straight to publishing.
  if (outcome && run) {
    if (auto published = store::publish_transcript(storage, run->id); !published) {
      outcome = std::unexpected(published.error());
    }
  }
  if (!outcome && !taken_by_cancel) {
    // Uses the request's run id further down because the failure may precede the loading of the
    // run, for instance when the lock was not obtained.
    State state = is_unavailable(outcome) ? State::AwaitingSetup : State::Failed;
    if (token.is_cancelled()) state = stopped_state(handle, State::WaitingForRecording);
    (void)store::update_transcription_run(storage, request.run_id,
                                          store::fail_run(state, outcome.error()));
  }
  // Ended while the lock is still held, so a pass waiting for the lock cannot begin before this
  // job is off the service's books.
  service->end_job(request.run_id, request.recording_id);
  exclusive.reset();
  co_return jobs::JobOutput{};
}

}  // namespace pellix::analysis
