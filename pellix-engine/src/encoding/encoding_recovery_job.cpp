/*
 * Drives a recording's encoding to its end through a chain of coroutines. Both entry points reach
 * run_job, which locks the engine, builds the scope that the steps share and takes the live or the
 * finalizing path. Whatever outcome comes back then passes through end_job, which settles the
 * recording and gives up its input. Journal reads and settling go through jobs::run_blocking, and
 * the steps return on the first error they meet. The input's atomics tie this to the rest of the
 * engine: the end frames are published here, while the drained flag is only waited for.
 */
#include "encoding/encoding_recovery_job.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <utility>

#include "encoding/encoder_run.h"
#include "encoding/track_assembly.h"
#include "jobs/job_functions.h"
#include "jobs/run_blocking.h"
#include "recording/recordings.h"
#include "service/engine_state.h"
#include "storage/pcm_journal_store.h"
#include "storage/read_only_library.h"

namespace pellix::encoding {

namespace {

using engine::EngineError;
using Status = std::expected<void, EngineError>;

inline constexpr std::uint64_t kAacFrameFrames = 1024;
inline constexpr std::string_view kOverlapMissingText = "AAC復旧に必要な重なりが不足しています";
inline constexpr std::chrono::milliseconds kDrainPoll{5};

// Turns a scope that is no longer active into the codec's cancelled error, so the steps can return
// it like any other failure. It is asked again after long waits, since the scope can go inactive
// while a coroutine is suspended.
Status check_active(const EncodingScope& scope) {
  if (!scope.still_active()) return std::unexpected(codec_cancelled());
  return {};
}

// Encodes from frame 0 until the encoder run ends, and only then asks for the ingest's outcome, so
// a failed encoder run returns without waiting for the ingest.
asio::awaitable<Status> live_steps(EncodingScope& scope,
                                   const std::optional<jobs::JobHandle>& handle,
                                   std::optional<IngestOutcome>& ingest) {
  auto encoding = run_encoder(scope, 0);
  auto run = co_await std::move(encoding);
  if (!run) co_return std::unexpected(std::move(run.error()));
  if (ingest) {
    auto receiving = ingest->recv();
    std::optional<Status> ended = co_await std::move(receiving);
    // Only a delivered error stops the save; an empty receive is not treated as a failure.
    if (ended && !*ended) co_return std::unexpected(std::move(ended->error()));
  }
  Status status = check_active(scope);
  if (!status) co_return status;
  // The job goes back through the registry's admission as a save before it assembles tracks, and
  // is shown as running again only once that wait is over. Without a handle there is nothing to
  // requeue.
  if (handle) {
    const auto& registry = handle->registry();
    registry->requeue(*handle, jobs::JobKind::kSaveAudio);
    auto admission = registry->acquire(*handle);
    co_await std::move(admission);
    registry->set_job_state(*handle, jobs::JobPhase::kRunning);
  }
  auto finalizing = finalize_tracks(scope);
  co_return co_await std::move(finalizing);
}

// Measures the journal, marks the recording recovered up to that end, and compares what the stored
// encoding covers with the duration. A new encoder run is made only for a shortfall. Each step
// reads what the one before it stored, so the order matters.
asio::awaitable<Status> finalize_steps(EncodingScope& scope) {
  auto storage = scope.engine->storage();
  const std::string id = scope.recording_id;
  // Files a crash left without rows count as journal again before anything is measured.
  auto rescan = [storage, id]() -> std::expected<std::uint64_t, EngineError> {
    if (auto indexed = storage::index_journal(*storage, id); !indexed) {
      return std::unexpected(std::move(indexed.error()));
    }
    return storage::journal_end(*storage, id);
  };
  auto rescanning = jobs::run_blocking(*scope.engine, std::move(rescan));
  auto journal_end = co_await std::move(rescanning);
  if (!journal_end) co_return std::unexpected(std::move(journal_end.error()));
  const std::uint64_t end = *journal_end;

  auto mark = [engine = scope.engine, id, end]() -> Status {
    auto settled = engine::settle_recording(*engine, id, engine::settle::MarkRecovered{end});
    if (!settled) return std::unexpected(std::move(settled.error()));
    return {};
  };
  auto marking = jobs::run_blocking(*scope.engine, std::move(mark));
  Status status = co_await std::move(marking);
  if (!status) co_return status;
  // Published only after the store has accepted the mark, so a refused mark leaves the input's end
  // frame as it was.
  scope.input->ingested_end_frame.store(end, std::memory_order_release);

  auto planning = plan_assembly(scope);
  auto plan = co_await std::move(planning);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  const std::uint64_t covered = plan->covered_end;
  scope.input->encoded_end_frame.store(covered, std::memory_order_release);

  // Read after the mark, so the duration compared below is the one the store holds once the
  // journal has been measured.
  auto snapshot = engine::active_recording(*scope.engine, id);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  // With 3000 frames covered and a duration of 4048 a new run is needed; with 5000 of 5000 the
  // block is skipped and the journal may be empty.
  if (covered < snapshot->duration_frames) {
    auto first = [storage, id]() { return storage::journal_start(*storage, id); };
    auto reading = jobs::run_blocking(*scope.engine, std::move(first));
    auto journal_start = co_await std::move(reading);
    if (!journal_start) co_return std::unexpected(std::move(journal_start.error()));
    // The outer value tells whether the read worked, the inner one whether there is a first
    // journal frame at all. None means the missing frames cannot be encoded again.
    if (!*journal_start) {
      co_return std::unexpected(EngineError::Storage{std::string(jobs::kMissingRecoveryPcmText)});
    }
    // A new run can only be spliced in at an AAC frame boundary the stored encoding already
    // covers; the overlap up to the covered end is skipped by the plan.
    const std::uint64_t start = recovery_start_frame(**journal_start);
    // A journal from frame 1000 allows a start at 1024. If the stored encoding ends at 1010,
    // frames 1010 to 1023 would be in neither run, so the job fails instead of leaving a gap.
    if (start > covered) {
      co_return std::unexpected(EngineError::Storage{std::string(kOverlapMissingText)});
    }
    auto encoding = run_encoder(scope, start);
    auto run = co_await std::move(encoding);
    if (!run) co_return std::unexpected(std::move(run.error()));
  }
  status = check_active(scope);
  if (!status) co_return status;
  auto finalizing = finalize_tracks(scope);
  co_return co_await std::move(finalizing);
}

// Polls the flag every 5 ms and has no deadline of its own, so it returns only once drained has
// been set on the input. The acquire load makes the writes before a release store of the flag
// visible here.
asio::awaitable<void> wait_drained(EncodingScope& scope) {
  asio::steady_timer timer(scope.engine->executor());
  while (!scope.input->drained.load(std::memory_order_acquire)) {
    timer.expires_after(kDrainPoll);
    // A wait that ends with an error only leads to another look at the flag.
    std::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

// Runs whatever happened before: codec requests released, the outcome written on the recording,
// the encoding work pruned after a save, the input given up.
asio::awaitable<Status> end_job(EncodingScope& scope, const std::optional<jobs::JobHandle>& handle,
                                Status outcome) {
  if (!outcome) {
    // From here on the translated error is the outcome: it gives the interruption its reason, is
    // what the recording fails with, and is returned.
    outcome = std::unexpected(
        storage::on_read_only_library(outcome.error(), scope.engine->storage()->data_dir()));
    // Its failure is the recording's reason, stored before the input closes, as an
    // interruption's is: a push that meets the closed input can then add nothing but its own.
    auto interrupt = [engine = scope.engine, id = scope.recording_id, input = scope.input,
                      reason = outcome.error().text()]() mutable {
      engine::interrupt_input(*engine, id, std::move(reason), *input);
    };
    auto interrupting = jobs::run_blocking(*scope.engine, std::move(interrupt));
    co_await std::move(interrupting);
  }
  if (handle) handle->registry()->set_job_state(*handle, jobs::JobPhase::kSettling);

  // Cancelling a request that already finished releases nothing the recording needs: its error
  // must not turn a save whose tracks are committed into a failure. On a failure the first error
  // is the one the user sees.
  const CodecGuard guard = scope.guard();
  // A guard without a codec has no requests to cancel.
  if (guard.codec) {
    for (const std::string& key : scope.requests) {
      auto cancelling = detail::cancel_within_grace(guard, key);
      co_await std::move(cancelling);
    }
  }

  // The outcome is settled only after the input has drained, and whether the recording is still
  // active is asked after that wait, so a deletion in the meantime is noticed.
  auto draining = wait_drained(scope);
  co_await std::move(draining);

  const bool active = engine::has_active_recording(*scope.engine, scope.recording_id);
  // A recording that is no longer active is not marked failed; the error is still returned to the
  // caller.
  if (!outcome && active) {
    auto fail = [engine = scope.engine, id = scope.recording_id, error = outcome.error()]() {
      auto settled = engine::settle_recording(*engine, id, engine::settle::Fail{error});
      if (settled) return;
      // The full disk is what the user can act on, and why the failure is not stored.
      engine::fail_unstored(*engine, id,
                            engine::is_disk_full(settled.error()) ? settled.error() : error);
    };
    auto failing = jobs::run_blocking(*scope.engine, std::move(fail));
    co_await std::move(failing);
  }

  auto snapshot = engine::active_recording(*scope.engine, scope.recording_id);
  // A good outcome alone is not enough to prune: the recording must still be active and its
  // snapshot must say Ready, because pruning takes away the encoding work a retry would start
  // from.
  if (outcome && active && snapshot && snapshot->state == records::RecordingState::Ready) {
    jobs::JobRequest prune = jobs::request::PruneVideoWork{scope.recording_id, false};
    // With a handle the prune runs as a child of this job, otherwise as a job of its own. Its
    // result is not looked at, so it cannot change the outcome of the save.
    if (handle) {
      auto pruning = handle->registry()->run_child(*handle, std::move(prune));
      co_await std::move(pruning);
    } else {
      auto pruning = scope.engine->jobs()->run(std::move(prune));
      co_await std::move(pruning);
    }
  }

  // Comes after settling and pruning, so the input stays registered until both are done. The
  // signal follows the removal.
  engine::remove_active_input(*scope.engine, scope.recording_id);
  auto signal = scope.engine->storage()->work_signal();
  signal.notify();
  co_return outcome;
}

asio::awaitable<Status> run_job(std::string recording_id, std::weak_ptr<engine::EngineState> engine,
                                std::shared_ptr<recording::RecordingInput> input,
                                std::optional<jobs::JobHandle> handle, EncodingMode mode,
                                std::optional<IngestOutcome> ingest) {
  auto state = engine.lock();
  // Without an engine or an input there is no scope to end, so this is the one return that
  // bypasses end_job and settles nothing.
  if (!state || !input) co_return std::unexpected(EngineError::Closed{});
  // The scope takes over the locked pointer, which keeps the engine alive until the job has ended.
  EncodingScope scope{
      std::move(state), std::move(recording_id), std::move(input), {}, codec_deadlines()};
  Status outcome = check_active(scope);
  // A scope that is already inactive skips both paths but still goes through end_job.
  if (outcome) {
    if (mode == EncodingMode::kLive) {
      auto live = live_steps(scope, handle, ingest);
      outcome = co_await std::move(live);
    } else {
      auto finalize = finalize_steps(scope);
      outcome = co_await std::move(finalize);
    }
  }
  auto ending = end_job(scope, handle, std::move(outcome));
  co_return co_await std::move(ending);
}

}  // namespace

// Rounds up by the distance to the next multiple: 10000 leaves a rest of 784, so 240 is added to
// give 10240. A multiple such as 2048, and 0 itself, stays as it is.
std::uint64_t recovery_start_frame(std::uint64_t journal_start) {
  const std::uint64_t rest = journal_start % kAacFrameFrames;
  return rest == 0 ? journal_start : journal_start + (kAacFrameFrames - rest);
}

asio::awaitable<std::expected<void, engine::EngineError>> encoding_recovery_job(
    std::string recording_id, std::weak_ptr<engine::EngineState> engine,
    std::shared_ptr<recording::RecordingInput> input, std::optional<jobs::JobHandle> handle,
    EncodingMode mode) {
  // No ingest outcome is passed, so even in live mode this entry does not wait for one before
  // assembling.
  auto job = run_job(std::move(recording_id), std::move(engine), std::move(input),
                     std::move(handle), mode, std::nullopt);
  co_return co_await std::move(job);
}

asio::awaitable<std::expected<void, engine::EngineError>> live_encoding_job(
    std::string recording_id, std::weak_ptr<engine::EngineState> engine,
    std::shared_ptr<recording::RecordingInput> input, std::optional<jobs::JobHandle> handle,
    IngestOutcome ingest) {
  auto job = run_job(std::move(recording_id), std::move(engine), std::move(input),
                     std::move(handle), EncodingMode::kLive, std::move(ingest));
  co_return co_await std::move(job);
}

}  // namespace pellix::encoding
