/*
 * Builds the edits a transcription run can go through and stores, loads and lists the runs. A
 * function returning a RunChange touches no record itself: it captures its arguments, and the edit
 * happens when update_transcription_run passes the closure on to update_job with a run's id. The
 * closures therefore judge the state the run has when they are applied, and several leave a
 * stopped run alone so that a late result cannot revive it. Results of one source are matched by
 * the request id that start_source wrote, so start_source has to be applied before finish_source
 * or record_source_progress.
 */
#include <algorithm>
#include <utility>

#include "storage/analysis_bodies.h"

namespace pellix::analysis::store {
namespace {

// The rows of live recordings that may wait to be (re)started, found through the state index so
// that settled and running ones are never read; a body without a readable state is listed, so
// that it is reported.
constexpr std::string_view kPendingRunsSql =
    "SELECT j.id,j.body FROM analysis_jobs j JOIN recordings r ON r.id=j.owner_id WHERE "
    "r.deleted=0 AND j.sequence IN (SELECT sequence FROM analysis_job_states INDEXED BY "
    "analysis_job_states_open WHERE work_type='transcription' AND (state IS NULL OR state NOT IN "
    "('Cancelled','Succeeded')) AND (state IS NULL OR state NOT IN "
    "('Running','Cancelling','Cancelled','Failed','Succeeded'))) ORDER BY j.sequence";
// Lowest sequence, whatever the state: a first run that failed or was cancelled still counts as
// the first.
constexpr std::string_view kFirstRunSql =
    "SELECT id FROM analysis_jobs WHERE owner_id=?1 AND work_type='transcription' ORDER BY "
    "sequence LIMIT 1";

// Points into run.sources, so the result is good only until that vector changes; null when the run
// has no entry for the source.
records::TranscriptionSource* first_of(records::TranscriptionRun& run, AudioSource source) {
  for (auto& entry : run.sources) {
    if (entry.source == source) return &entry;
  }
  return nullptr;
}

// Hands back the same object, not a copy, so that an edit made through it lands in the record.
records::TranscriptionRun& run_itself(records::TranscriptionRun& run) { return run; }

}  // namespace

// ---- Run changes ----

RunChange retry_run() {
  // The run's present state is not checked here: the caller decides whether a retry is due.
  return [](records::TranscriptionRun& run) {
    run.state = State::Queued;
    run.error.reset();
    each_incomplete(run, [](auto& source) {
      source.state = State::Queued;
      source.error.reset();
    });
  };
}

RunChange start_source(AudioSource source, std::string request_id) {
  // Only the source's entry changes; the run's own state is left to begin_run or
  // mark_source_running. The frame count restarts at 0 because a new request begins from nothing.
  return [source, request_id = std::move(request_id)](records::TranscriptionRun& run) {
    if (stopping_or_done(run.state)) return;
    if (auto* entry = first_of(run, source)) {
      entry->request_id = request_id;
      entry->processed_frames = 0;
      entry->state = State::Running;
      entry->error.reset();
    }
  };
}

RunChange finish_source(AudioSource source, std::string request_id,
                        std::expected<void, EngineError> outcome, bool cancelled, State state) {
  return [source, request_id = std::move(request_id), outcome = std::move(outcome), cancelled,
          state](records::TranscriptionRun& run) {
    if (stopping_or_done(run.state)) return;
    // An outcome that carries the id of a replaced request finds no entry and is dropped, so it
    // cannot overwrite the newer attempt.
    auto* entry = matching_source(run, source, request_id);
    if (entry == nullptr) return;
    // Both are needed: an outcome without error that was cancelled clears the error but leaves the
    // source incomplete, to be picked up again.
    entry->complete = outcome.has_value() && !cancelled;
    entry->state = state;
    if (outcome) {
      entry->error.reset();
    } else {
      entry->error = outcome.error().text();
    }
  };
}

RunChange begin_run(std::uint64_t expected_frames, std::vector<AudioSource> sources) {
  return [expected_frames, sources = std::move(sources)](records::TranscriptionRun& run) {
    // Narrower than the check in the source changes: a Failed or Interrupted run may begin again,
    // only a cancelled one may not.
    if (run.state == State::Cancelling || run.state == State::Cancelled) return;
    run.state = State::Running;
    run.error.reset();
    run.expected_frames = expected_frames;
    // Entries for sources not asked for are dropped from the record, but a requested source
    // without an entry is not added.
    std::erase_if(run.sources, [&](const records::TranscriptionSource& entry) {
      return std::find(sources.begin(), sources.end(), entry.source) == sources.end();
    });
    for (auto& entry : run.sources) {
      // A source finished at another length has to be done again: with 48000 frames expected, one
      // completed at 32000 becomes incomplete, while one at 48000 keeps the flag it had.
      if (entry.processed_frames != run.expected_frames) entry.complete = false;
    }
  };
}

RunChange fail_run(State state, const EngineError& error) {
  // The text is taken now, since the error is only a reference and may be gone when the change is
  // applied.
  return [state, text = error.text()](records::TranscriptionRun& run) {
    if (run.state == State::Succeeded || run.state == State::Cancelled) return;
    // A cancellation asked for before the failure wins: the run ends Cancelled and without an
    // error.
    if (run.state == State::Cancelling) {
      run.state = State::Cancelled;
      run.error.reset();
      return;
    }
    run.state = state;
    run.error = text;
  };
}

RunChange record_source_state(AudioSource source, State state, std::optional<std::string> error) {
  return [source, state, error = std::move(error)](records::TranscriptionRun& run) {
    // A stopped run keeps what stopped it.
    if (run.state == State::Cancelled || run.state == State::Interrupted) return;
    // The entry is updated even while the run is Cancelling; only the run's own state and error
    // are then left alone.
    if (auto* entry = first_of(run, source)) {
      entry->state = state;
      entry->complete = state == State::Succeeded;
      entry->error = error;
    }
    if (run.state == State::Cancelling) return;
    // One source's end does not settle the run: Succeeded and Failed alike put it in CatchingUp,
    // and only Cancelled or Interrupted pass to the run as they are.
    run.state = (state == State::Cancelled || state == State::Interrupted) ? state
                                                                           : State::CatchingUp;
    run.error = error;
  };
}

RunChange record_source_progress(AudioSource source, std::string request_id,
                                 std::uint64_t frames) {
  return [source, request_id = std::move(request_id), frames](records::TranscriptionRun& run) {
    if (stopping_or_done(run.state)) return;
    // The count is a total that replaces the former one, not an amount to add.
    if (auto* entry = matching_source(run, source, request_id)) entry->processed_frames = frames;
  };
}

RunChange set_run_state(State state) {
  // Unconditional, so it also overwrites a settled state; the errors of the run and its sources
  // stay as they were.
  return [state](records::TranscriptionRun& run) {
    run.state = state;
    each_incomplete(run, [state](auto& source) { source.state = state; });
  };
}

RunChange fail_unfinished_run() {
  return [](records::TranscriptionRun& run) {
    run.state = State::Failed;
    run.error = std::string(kRecordingDidNotFinishRunText);
    // The reason is kept on the run alone; its unfinished sources get the state without a text.
    each_incomplete(run, [](auto& source) { source.state = State::Failed; });
  };
}

RunChange mark_source_running(std::size_t position) {
  return [position](records::TranscriptionRun& run) {
    if (stopping_or_done(run.state)) return;
    run.state = State::Running;
    // The position counts entries as the run holds them now, so one taken before begin_run removed
    // entries may name another source. Past the end, only the run is marked.
    if (position < run.sources.size()) run.sources[position].state = State::Running;
  };
}

RunChange settle_cancelling_run() {
  return [](records::TranscriptionRun& run) {
    // The sources keep their states; settle_cancelling_run_sources settles the unfinished ones
    // too.
    if (run.state == State::Cancelling) run.state = State::Cancelled;
  };
}

RunChange settle_cancelling_run_sources() {
  return [](records::TranscriptionRun& run) {
    if (run.state != State::Cancelling) return;
    run.state = State::Cancelled;
    each_incomplete(run, [](auto& source) { source.state = State::Cancelled; });
  };
}

RunChange request_run_cancel() {
  return [](records::TranscriptionRun& run) {
    // Only a request: Cancelling stays until a settling change, fail_run or the recovery at the
    // next open turns it into Cancelled.
    if (!is_settled(run.state)) run.state = State::Cancelling;
  };
}

// ---- Runs ----

StoreResult<void> insert_run(storage::Storage& storage, const records::TranscriptionRun& run) {
  return storage.with_connection([&](database::Connection& conn) {
    return insert_body(conn, kRunsTable, run.id, run.recording_id, run);
  });
}

StoreResult<records::TranscriptionRun> load_transcription_run(storage::Storage& storage,
                                                              std::string_view run_id) {
  return storage.with_connection([&](database::Connection& conn) {
    return load_body<records::TranscriptionRun>(conn, kRunsTable, run_id);
  });
}

StoreResult<records::TranscriptionRun> update_transcription_run(storage::Storage& storage,
                                                                std::string_view run_id,
                                                                const RunChange& change) {
  return update_job<records::TranscriptionRun, records::TranscriptionRun>(
      storage, kRunsTable, run_id, &run_itself, change);
}

StoreResult<std::vector<records::TranscriptionRun>> pending_transcription_runs(
    storage::Storage& storage) {
  auto runs = storage.with_connection([&](database::Connection& conn) {
    return readable_jobs<records::TranscriptionRun>(storage, conn, kPendingRunsSql, kRunsTable);
  });
  if (!runs) return runs;
  // The query leaves states out by the state row, this keeps states by the body: a run in
  // WaitingForProvider, say, passes the query and is dropped here. The order by sequence is kept.
  std::erase_if(*runs, [](const records::TranscriptionRun& run) {
    return run.state != State::Queued && run.state != State::WaitingForRecording &&
           run.state != State::CatchingUp && run.state != State::Interrupted;
  });
  return runs;
}

StoreResult<bool> is_first_transcription_run(storage::Storage& storage,
                                             std::string_view recording_id,
                                             std::string_view run_id) {
  auto first = storage.with_connection([&](database::Connection& conn) {
    return storage::store_value_if_any<std::string>(conn, kFirstRunSql, {recording_id});
  });
  if (!first) return std::unexpected(std::move(first.error()));
  // False when the recording has no run at all. With runs at sequences 4 and 9, only the id of the
  // one at 4 gives true.
  return first->has_value() && **first == run_id;
}

}  // namespace pellix::analysis::store
