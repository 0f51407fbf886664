#pragma once

// The in-memory half of audio analysis: which analysis jobs run now, each with a run handle
// through which it is stopped, pre-empted or told that its live input is gone; the live
// transcriptions of recordings still being recorded (one bounded audio channel per source); the
// draft segments of running transcriptions; and the admission lock under which analysis work
// is created. The library half is storage/analysis_store.h.

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "core/analysis/recognition_event.h"
#include "core/analysis/transcript_page.h"
#include "analysis/planning_calls.h"
#include "jobs/job_request.h"
#include "records/transcription_records.h"
#include "runtime/async_rw_lock.h"
#include "runtime/cancellation_token.h"
#include "runtime/notify.h"
#include "service/engine_state.h"

namespace pellix::analysis {

inline constexpr std::size_t kLiveChannelCapacity = 5;
inline constexpr std::size_t kMaxRecognitionEvents = 256;
inline constexpr std::size_t kMaxDraftsPerRun = 64;
inline constexpr std::string_view kTooManyRecognitionEventsText = "Too many recognition events";
inline constexpr std::string_view kNoAnalysisServiceText = "Audio analysis is not running";

// Run handle states.
inline constexpr std::uint8_t kRunActive = 0;
inline constexpr std::uint8_t kRunStopped = 1;       // stop for good: ends Cancelled
inline constexpr std::uint8_t kRunPreempted = 2;     // the transcriber is needed elsewhere
inline constexpr std::uint8_t kRunShuttingDown = 3;  // the engine closes: ends Interrupted
inline constexpr std::uint8_t kRunLiveInputLost = 4;

enum class RunKind : std::uint8_t { kTranscription = 0, kSummary = 1 };

// The control block shared by a running analysis job and everyone who may stop it. Its token is
// the job's token and its settle flag the job's, which the registry raises when the job ends.
struct RunHandle {
  std::string recording_id;
  jobs::JobCancellation cancellation;
  RunKind kind = RunKind::kTranscription;
  std::atomic<std::uint8_t> state{kRunActive};

  bool done() const { return cancellation.settled.borrow(); }
};

std::shared_ptr<RunHandle> new_run_handle(std::string recording_id, RunKind kind);
// 1 stays 1; 3 moves only to 1; every other state takes the request. Then cancels the token.
void signal_run_state(RunHandle& handle, std::uint8_t state);
// Returns once the handle's job has ended.
asio::awaitable<void> wait_run_stopped(std::shared_ptr<RunHandle> handle);

// One block of a recording's audio for one source's live transcription: interleaved 32-bit
// float PCM at 48 kHz.
struct LiveAudio {
  records::AudioSource source{};
  std::uint64_t start_frame = 0;
  std::uint16_t channels = 1;
  std::vector<std::uint8_t> pcm;
};

// A bounded channel of live audio: the audio path never waits on it, and the live job sees its
// end once the sender is gone.
class LiveAudioChannel {
 public:
  // False when full or when the receiver is gone; the message is then dropped.
  bool try_send(LiveAudio audio);
  // No more audio will come.
  void close();
  // The receiver is gone: later sends fail.
  void drop_receiver();
  // The next block, or none at the end of the input. Does not wait.
  std::optional<LiveAudio> try_receive();
  bool ended() const;
  void add_waker(const std::shared_ptr<runtime::Waker>& waker);

 private:
  mutable std::mutex mutex_;
  std::deque<LiveAudio> queue_;  // guarded by mutex_
  bool closed_ = false;          // guarded by mutex_
  bool receiver_gone_ = false;   // guarded by mutex_
  runtime::WakerList waiters_;   // guarded by mutex_
};

class AnalysisService final : public engine::RecordingAnalysis {
 public:
  explicit AnalysisService(engine::EngineState& engine) : engine_(engine) {}

  // engine::RecordingAnalysis
  std::expected<void, engine::EngineError> start_recording_analysis(std::string_view recording_id,
                                                                    bool capture_item) override;
  void feed_live_audio(std::string_view recording_id, const journal::PcmBlock& block) override;
  void close_live_input(std::string_view recording_id) override;
  std::expected<bool, engine::EngineError> settle_recording_analysis(
      std::string_view recording_id) override;

  // False (and the handle stopped as at shutdown) once the service is closed.
  bool register_run_handle(const std::string& key, const std::shared_ptr<RunHandle>& handle);
  void release_run_handle(const std::string& key);
  bool live_transcription_active(std::string_view recording_id);
  bool job_has_active_handle(std::string_view job_id);
  // A recording is fed with audio or a screen capture runs.
  bool capture_active();
  // The live audio of a source's request, while its live transcription runs.
  std::shared_ptr<LiveAudioChannel> live_channel(const std::string& request_id);
  void emit_event(std::string_view recording_id);
  bool closed() const { return closed_.load(); }
  // Serializes every decision that creates or starts analysis work; the dispatch pass takes it
  // too, so a run is never made twice for one recording.
  std::mutex& admission_mutex() { return admission_mutex_; }
  // Serializes the caller's summary and transcription requests, so that two at once find one job
  // instead of planning two. Taken before any other analysis or AI lock, and by nothing else.
  std::mutex& request_mutex() { return request_mutex_; }

  // Starts the final transcription of a stored run when the scheduler and the registry admit it
  // now; false when it did not start (the service is closed, or it may not run yet).
  bool start_transcription(const records::TranscriptionRun& run);
  // Enters `request` with the scheduler and, when the registry admits the job now, registers a
  // run handle under `key` and runs the job `make_job` builds around the handle's cancellation.
  // False when it did not start: nothing of it stays but its queued scheduler request, which a
  // later pass admits.
  bool start_job(const std::string& key, const std::string& recording_id, RunKind kind,
                 scheduling::SchedulerRequest request,
                 const std::function<jobs::JobRequest(const jobs::JobCancellation&)>& make_job);
  // What every analysis job does last: its handle and scheduler entry go, and the recording's
  // analysis changed.
  void end_job(const std::string& key, std::string_view recording_id);

  // Applies one recognition update of a source's request: final events are stored, the others
  // kept as drafts; returns whether recognition finished.
  std::expected<bool, engine::EngineError> apply_recognition_update(
      const records::TranscriptionRun& run, records::AudioSource source,
      std::string_view request_id, const RecognitionUpdate& update);
  std::expected<TranscriptPage, engine::EngineError> transcript_page(std::string_view run_id,
                                                                     std::uint64_t offset,
                                                                     std::uint64_t limit);
  void drop_drafts(std::string_view run_id, records::AudioSource source);
  std::shared_ptr<RunHandle> run_handle(std::string_view key);
  // The keys of every run handle at this moment: a pass over many jobs asks once, not per job.
  std::set<std::string, std::less<>> run_handle_keys();
  // The live job of the request has ended: later audio for it is refused.
  void forget_live_channel(std::string_view request_id);

  // Stops every analysis job of the recording and waits until they, its live input and its
  // recording worker have ended and its media are no longer in use. Never fails. Once `cancel`
  // is cancelled (the caller's job stops, the engine closes) it no longer waits for the media,
  // whose lease an outside reader may hold for any time.
  asio::awaitable<void> stop_recording_work(std::string recording_id,
                                            runtime::CancellationToken cancel = {});
  // The part of it that does not wait: the recording's scheduled work is dropped, its jobs are
  // asked to stop for good and its live input ends.
  std::vector<std::shared_ptr<RunHandle>> stop_recording_handles(const std::string& recording_id);

  // Closes the service: every handle is asked to stop as at shutdown, live inputs end.
  void shutdown();

  // Held shared by every live transcription for its whole life and exclusively by a final one,
  // so a final pass never competes with live recognition for the transcriber.
  runtime::AsyncRwLock& transcription_lock() { return transcription_lock_; }

  // The planning service's calls; installed when the engine opens, empty until then.
  void set_planning(PlanningCalls calls);
  PlanningCalls planning();

 private:
  struct LiveSource {
    std::shared_ptr<RunHandle> handle;
    std::shared_ptr<LiveAudioChannel> channel;  // none once dropped
  };
  struct LiveEntry {
    LiveSource microphone;
    LiveSource system;
  };

  std::expected<void, engine::EngineError> start_live(const std::string& recording_id,
                                                      const records::AnalysisSettings& settings);

  engine::EngineState& engine_;
  std::atomic<bool> closed_{false};

  std::mutex handles_mutex_;
  std::map<std::string, std::shared_ptr<RunHandle>, std::less<>> handles_;  // guarded
  std::mutex live_mutex_;
  std::map<std::string, LiveEntry, std::less<>> live_;  // guarded by live_mutex_
  // The live audio of each running live request, for its job to take.
  std::map<std::string, std::shared_ptr<LiveAudioChannel>, std::less<>> channels_;  // live_mutex_
  std::mutex drafts_mutex_;
  std::map<std::string, std::vector<TranscriptSegment>, std::less<>> drafts_;  // guarded
  // Serializes every decision that creates or starts analysis work.
  std::mutex admission_mutex_;
  std::mutex request_mutex_;
  runtime::AsyncRwLock transcription_lock_;
  std::mutex planning_mutex_;
  PlanningCalls planning_;  // guarded by planning_mutex_
};

// The service of an engine state, or none when the engine runs without one.
AnalysisService* service_of(engine::EngineState& engine);

}  // namespace pellix::analysis
