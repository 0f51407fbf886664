#pragma once

// The state every subsystem of the engine shares: the library, the event bus, the job registry,
// the media registry, progress, the scheduler, the runtime's executors and the recording table.
// It sits below the subsystems so that each reaches the shared state without the engine facade;
// a subsystem's own state is declared in its own folder and held here by pointer.

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/work_signal.h"
#include "events/event_bus.h"
#include "jobs/job_registry.h"
#include "journal/pcm_journal.h"
#include "media/foreign_audio_codec.h"
#include "media/media_registry.h"
#include "progress/progress_hub.h"
#include "records/recording_records.h"
#include "runtime/task_counter.h"
#include "scheduling/scheduler.h"
#include "storage/storage.h"

namespace pellix::recording {
class RecordingInput;
}
namespace pellix::capture {
class CaptureService;
}
namespace pellix::inference {
class InferenceRuntime;
class NativeProviders;
}  // namespace pellix::inference
namespace pellix::ai {
class AIRuntime;
}
namespace pellix::manual {
class ManualState;
}

namespace pellix::engine {

class Engine;
class ForeignSummarizer;
class ForeignTranscriber;

// The recording table, behind the engine table lock. Never held across a wait or a store call;
// taken before the job registry's lock.
struct EngineTable {
  std::map<std::string, records::RecordingSnapshot> snapshots;  // by id
  std::set<std::string> deleted_ids;
  // Live inputs, and the closed placeholders of saves in progress; the job consuming an input
  // removes it when it ends.
  std::map<std::string, std::shared_ptr<recording::RecordingInput>> active_inputs;
  std::set<std::string> parent_linked;
  // Every id whose snapshot here is NeedsRecovery, and perhaps some that have left that state or
  // the table since. Only the open's recovery stores that state, so the recordings to save are
  // found among a few ids rather than in a walk of every snapshot under the exclusive lock, which
  // the start's shared reads of the whole table would wait for.
  std::set<std::string> recovery_candidates;
  bool closed = false;  // set only through EngineState::mark_closed
};

// Service states of later subsystems: each has its place in the engine state now and is filled
// by the subsystem that owns it.

// What the recording pipeline asks of the audio analysis, which sits above it: a new recording is
// handed over, every block the ingest keeps is offered to its live transcription, and the end of
// its input closes that. Implemented by the analysis service.
class RecordingAnalysis {
 public:
  virtual ~RecordingAnalysis() = default;
  virtual std::expected<void, EngineError> start_recording_analysis(std::string_view recording_id,
                                                                    bool capture_item) = 0;
  // Never waits: a live transcription that falls behind loses its live input instead.
  virtual void feed_live_audio(std::string_view recording_id, const journal::PcmBlock& block) = 0;
  virtual void close_live_input(std::string_view recording_id) = 0;
  // Before the media of a discarded capture go: a finished recording gets the transcription its
  // settings ask for, an unfinished one has its unfinished analysis failed. False while a live
  // transcription of it still runs, so that its media stay.
  virtual std::expected<bool, EngineError> settle_recording_analysis(
      std::string_view recording_id) = 0;
};

struct AnalysisState {
  std::shared_ptr<ForeignTranscriber> transcriber;
  jobs::WorkSignal work_signal;
  // The analysis service; none in an engine opened without it.
  std::shared_ptr<RecordingAnalysis> recordings;
};
struct ManualServiceState {};
struct PlanExecutionState {
  std::string id;  // a random UUID v4 made at open
  std::map<std::string, std::string> executions;
  std::uint64_t started = 0;
  std::uint64_t finished = 0;
};

// Everything the engine's jobs and workers share; outlives the Engine value while a task still
// holds it.
class EngineState {
 public:
  const std::shared_ptr<storage::Storage>& storage() const { return storage_; }
  const events::EventBus& events() const { return events_; }
  const std::shared_ptr<jobs::JobRegistry>& jobs() const { return jobs_; }
  const std::shared_ptr<media::MediaRegistry>& media() const { return media_; }
  const std::shared_ptr<progress::ProgressHub>& progress() const { return progress_; }
  const std::shared_ptr<scheduling::Scheduler>& scheduler() const { return scheduler_; }
  const std::shared_ptr<media::ForeignAudioCodec>& audio_codec() const { return audio_codec_; }
  TaskCounter& tasks() { return tasks_; }
  asio::io_context::executor_type executor() const { return *executor_; }
  // The blocking pool; valid while the runtime runs (jobs run only then).
  asio::thread_pool& blocking_pool() const { return *blocking_pool_; }

  // The engine table, under its lock, for exactly the call.
  template <class F>
  decltype(auto) with_table(F&& fn) {
    std::lock_guard lock(table_mutex_);
    return std::forward<F>(fn)(table_);
  }
  // The engine table to read only, under its lock shared with other such reads: the long reads
  // of every recording (the whole list encoded for the UI, the copy the capture list is judged
  // against) run beside each other rather than one waiting for the other.
  template <class F>
  decltype(auto) read_table(F&& fn) {
    std::shared_lock lock(table_mutex_);
    return std::forward<F>(fn)(std::as_const(table_));
  }
  // The table's closed flag without its lock: every call through the binding asks this before
  // its own work, which takes the lock again where it needs the table.
  bool is_closed() const { return closed_.load(std::memory_order_acquire); }
  // Closes the table, which the caller holds (inside with_table): the one way it is closed.
  void mark_closed(EngineTable& table) {
    table.closed = true;
    closed_.store(true, std::memory_order_release);
  }

  // The capture subsystem's own state; made by the engine at open, so only the capture folder and
  // the engine see its definition.
  capture::CaptureService& capture() const { return *capture_; }
  // The provider registry and the on-device services the UI layer lends; made at open.
  inference::InferenceRuntime& providers() const { return *providers_; }
  inference::NativeProviders& natives() const { return *natives_; }
  // The AI work queue's state; made at open.
  ai::AIRuntime& ai() const { return *ai_; }
  // The manual subsystem's state; made at open.
  manual::ManualState& manual_state() const { return *manual_; }

  AnalysisState analysis;
  ManualServiceState manual;
  PlanExecutionState plans;

 private:
  friend class Engine;
  std::shared_ptr<storage::Storage> storage_;
  std::shared_ptr<capture::CaptureService> capture_;
  std::shared_ptr<inference::InferenceRuntime> providers_;
  std::shared_ptr<inference::NativeProviders> natives_;
  std::shared_ptr<ai::AIRuntime> ai_;
  std::shared_ptr<manual::ManualState> manual_;
  events::EventBus events_{events::kDefaultEventCapacity};
  std::shared_ptr<jobs::JobRegistry> jobs_;
  std::shared_ptr<media::MediaRegistry> media_;
  std::shared_ptr<progress::ProgressHub> progress_;
  std::shared_ptr<scheduling::Scheduler> scheduler_;
  std::shared_ptr<media::ForeignAudioCodec> audio_codec_;
  TaskCounter tasks_;
  std::optional<asio::io_context::executor_type> executor_;
  asio::thread_pool* blocking_pool_ = nullptr;

  std::shared_mutex table_mutex_;
  EngineTable table_;  // guarded by table_mutex_
  // table_.closed as it was last set, set with it under table_mutex_; never cleared.
  std::atomic<bool> closed_{false};
};

}  // namespace pellix::engine
