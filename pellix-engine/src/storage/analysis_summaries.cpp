/*
 * Builds and applies the edits that move a summary job through its life, and stores the finished
 * summary. The functions that return a SummaryChange touch no database: each returns a closure
 * that edits a job in memory, and update_summary_job hands that closure to the storage helper.
 * Many of the closures check the job's current state first and silently do nothing when it has
 * moved on, so a late event cannot undo a cancel or restart. Progress and completion instead load
 * the job themselves and require a live recording and the Running state before they write.
 */
#include <limits>
#include <utility>

#include "runtime/wall_clock.h"
#include "storage/analysis_bodies.h"
#include "storage/analysis_job_rows.h"

namespace pellix::analysis::store {
namespace {

// A NULL state needs its own test because NULL NOT IN (...) is not true in SQL and would drop the
// row. INDEXED BY makes SQLite reject the statement when the named index cannot be used, so check
// the index definition before changing the state conditions.
constexpr std::string_view kPendingSummariesSql =
    "SELECT j.id,j.body FROM analysis_jobs j JOIN recordings r ON r.id=j.owner_id WHERE "
    "r.deleted=0 AND j.sequence IN (SELECT sequence FROM analysis_job_states INDEXED BY "
    "analysis_job_states_open WHERE work_type='audio_summary' AND (state IS NULL OR state NOT IN "
    "('Cancelled','Succeeded')) AND (state IS NULL OR state NOT IN "
    "('Running','CatchingUp','Cancelling','Cancelled','Failed','Succeeded'))) ORDER BY "
    "j.sequence";

// Lets the generic update_job reach the job nested in the stored record, so a change sees only the
// job while the whole record is written.
records::SummaryJob& summary_job_of(records::StoredSummary& stored) { return stored.job; }

}  // namespace

// ---- Summary changes ----

SummaryChange set_summary_state(State state) {
  return [state](records::SummaryJob& job) { job.state = state; };
}

// Pending means not started and not ended. The dependency, binding and setup changes use this as
// their guard, and pending_summary_jobs uses it as its final filter.
bool is_pending_summary(State state) {
  return state == State::Queued || state == State::WaitingForRecording ||
         state == State::WaitingForProvider || state == State::AwaitingSetup ||
         state == State::Interrupted;
}

SummaryChange fail_summary_dependency() {
  return [](records::SummaryJob& job) {
    // A job that is already Running stays Running even if the failure of its dependency is
    // reported late.
    if (!is_pending_summary(job.state)) return;
    job.state = State::Failed;
    job.error = std::string(kDependencyFailedText);
  };
}

SummaryChange wait_summary_dependency(State state) {
  return [state](records::SummaryJob& job) {
    if (!is_pending_summary(job.state)) return;
    job.state = state;
    job.error = std::string(kDependencyWaitingText);
  };
}

SummaryChange bind_summary_transcript(std::string transcript_id,
                                      records::ArtifactContract contract) {
  // The closure is not mutable, so the captured id is copied into the job instead of moved, and
  // the same change can be applied more than once.
  return [transcript_id = std::move(transcript_id), contract](records::SummaryJob& job) {
    if (!is_pending_summary(job.state)) return;
    // The reference takes its recording and source from the job itself, so provenance.source_id
    // must be set before binding. Input and provenance receive the same artifact and therefore
    // agree on what is summarized.
    records::ArtifactRef artifact{transcript_id, job.recording_id, contract,
                                  job.provenance.source_id};
    job.transcript_id = transcript_id;
    job.input = records::InputBinding{records::InputBinding::Artifact{artifact}};
    job.provenance.artifacts = {artifact};
    job.state = State::Queued;
    job.error.reset();
  };
}

SummaryChange await_summary_setup(std::string reason) {
  return [reason = std::move(reason)](records::SummaryJob& job) {
    if (!is_pending_summary(job.state)) return;
    job.state = State::AwaitingSetup;
    job.error = reason;
  };
}

SummaryChange start_summary_job() {
  return [](records::SummaryJob& job) {
    // A cancel requested before the start wins. Other states, Failed included, are overwritten
    // with Running.
    if (job.state == State::Cancelling || job.state == State::Cancelled) return;
    job.state = State::Running;
    job.error.reset();
    // Chunk progress counts from zero on each start, while token usage is left alone and keeps
    // adding up across attempts.
    job.completed_chunks = 0;
  };
}

SummaryChange fail_summary_job(State state, const EngineError& error) {
  // The retry time and text are taken out here so that the closure holds values and does not
  // depend on the error outliving it.
  std::optional<std::uint64_t> retry_at;
  if (const auto* ai = error.get_if<EngineError::Analysis>();
      ai != nullptr && ai->error.is(core::AnalysisError::Kind::RateLimited)) {
    retry_at = ai->error.retry_at_ms();
  }
  return [state, text = error.text(), retry_at](records::SummaryJob& job) {
    // Cancelling is not blocked, so a job that fails while being cancelled takes the state passed
    // in.
    if (job.state == State::Cancelled || job.state == State::Succeeded) return;
    job.state = state;
    job.error = text;
    // An error other than a rate limit stores an empty value, which also clears a retry time left
    // by an earlier failure.
    job.retry_at_ms = retry_at;
  };
}

// Requeues from any state, even Succeeded or Cancelled, so the caller decides whether a retry is
// allowed.
SummaryChange retry_summary_job() {
  return [](records::SummaryJob& job) {
    job.state = State::Queued;
    job.error.reset();
    job.retry_at_ms.reset();
    job.completed_chunks = 0;
  };
}

SummaryChange fail_unfinished_summary() {
  return [](records::SummaryJob& job) {
    job.state = State::Failed;
    job.error = std::string(kRecordingDidNotFinishSummaryText);
  };
}

SummaryChange set_summary_input(records::InputBinding input, std::string source_id,
                                std::vector<records::ArtifactRef> artifacts) {
  return [input = std::move(input), source_id = std::move(source_id),
          artifacts = std::move(artifacts)](records::SummaryJob& job) {
    job.input = input;
    // Replaces the provenance as a whole, so artifacts recorded earlier are lost unless they are
    // passed in again. State and transcript_id do not change.
    job.provenance = records::InputProvenance{source_id, artifacts, "transcript.summary"};
  };
}

SummaryChange settle_cancelling_summary() {
  return [](records::SummaryJob& job) {
    // Second half of a cancel: request_summary_cancel sets Cancelling, and this turns it into
    // Cancelled. A job in another state is untouched.
    if (job.state == State::Cancelling) job.state = State::Cancelled;
  };
}

SummaryChange request_summary_cancel() {
  return [](records::SummaryJob& job) {
    if (!is_settled(job.state)) job.state = State::Cancelling;
  };
}

// ---- Summary jobs ----

StoreResult<records::StoredSummary> load_summary_job(storage::Storage& storage,
                                                     std::string_view job_id) {
  return storage.with_connection([&](database::Connection& conn) {
    return load_body<records::StoredSummary>(conn, kSummaryJobsTable, job_id);
  });
}

StoreResult<records::StoredSummary> update_summary_job(storage::Storage& storage,
                                                       std::string_view job_id,
                                                       const SummaryChange& change) {
  return update_job<records::StoredSummary, records::SummaryJob>(storage, kSummaryJobsTable,
                                                                 job_id, &summary_job_of, change);
}

StoreResult<std::vector<records::StoredSummary>> pending_summary_jobs(
    storage::Storage& storage, const std::set<std::string, std::less<>>& skip) {
  auto jobs = storage.with_connection(
      [&](database::Connection& conn) -> StoreResult<std::vector<records::StoredSummary>> {
        std::vector<records::StoredSummary> listed;
        auto walked = storage::visit_rows(
            conn, kPendingSummariesSql, {}, [&](const database::Row& row) -> StoreResult<void> {
              // Skipped ids are tested before the body is parsed, so they cost no decoding and
              // produce no damage report.
              if (skip.contains(row.bytes(0))) return {};
              auto record = storage::readable_record<records::StoredSummary>(row, 1);
              // A body that cannot be read, or whose id disagrees with its row, is reported and
              // passed over. One bad row therefore does not hide the jobs after it.
              if (!record) {
                storage.damaged_rows().report(kSummaryJobsTable, row.bytes(0), record.error());
              } else if (auto refused = storage::row_id_problem(record->job.id, row.bytes(0))) {
                storage.damaged_rows().report(kSummaryJobsTable, row.bytes(0), *refused);
              } else {
                listed.push_back(std::move(*record));
              }
              return {};
            });
        if (!walked) return std::unexpected(std::move(walked.error()));
        return listed;
      });
  if (!jobs) return jobs;
  // The query filters on the state in analysis_job_states, while this checks the state inside the
  // body. A row with a NULL state whose body says Running passes the query and is removed here.
  // The remaining jobs keep their sequence order.
  std::erase_if(*jobs, [](const records::StoredSummary& stored) {
    return !is_pending_summary(stored.job.state);
  });
  return jobs;
}

StoreResult<void> record_summary_progress(storage::Storage& storage, std::string_view job_id,
                                          std::string_view runtime_version,
                                          const records::GenerationUsage& usage) {
  return storage.with_connection([&](database::Connection& conn) -> StoreResult<void> {
    auto stored = load_body<records::StoredSummary>(conn, kSummaryJobsTable, job_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    auto alive = recording_alive(conn, stored->job.recording_id);
    if (!alive) return std::unexpected(std::move(alive.error()));
    // A deleted recording or a job that is no longer Running comes back as a cancelled error,
    // which tells the caller that the work is not wanted any more.
    if (!*alive || stored->job.state != State::Running) {
      return std::unexpected(EngineError::Analysis{core::AnalysisError::cancelled()});
    }
    auto& job = stored->job;
    job.runtime_version = runtime_version.empty()
                              ? std::nullopt
                              : std::optional<std::string>(std::string(runtime_version));
    // Usage is added to the stored total, so callers must pass the tokens of the latest step and
    // not a running sum. A missing count changes nothing, and the first known count becomes the
    // total.
    const auto add = [](std::optional<std::uint64_t>& total, std::optional<std::uint64_t> more) {
      if (!more) return;
      if (!total) {
        total = more;
      } else {
        // Saturates instead of wrapping: with a total of max - 5 and 10 more, the total exceeds
        // max - 10, so max is stored.
        total = *total > std::numeric_limits<std::uint64_t>::max() - *more
                    ? std::numeric_limits<std::uint64_t>::max()
                    : *total + *more;
      }
    };
    add(job.usage.input_tokens, usage.input_tokens);
    add(job.usage.output_tokens, usage.output_tokens);
    return update_body(conn, kSummaryJobsTable, job_id, *stored);
  });
}

StoreResult<bool> complete_summary(storage::Storage& storage, std::string_view job_id,
                                   std::string_view markdown) {
  return storage.with_connection([&](database::Connection& conn) -> StoreResult<bool> {
    // The result row, the job output link and the Succeeded state belong together, so they share
    // one transaction and none of the early returns commits it.
    auto tx = storage::stored(database::Transaction::begin(conn));
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto stored = load_body<records::StoredSummary>(conn, kSummaryJobsTable, job_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    auto& job = stored->job;
    auto alive = recording_alive(conn, job.recording_id);
    if (!alive) return std::unexpected(std::move(alive.error()));
    // Returns false, not an error, when the job was cancelled or its recording deleted in the
    // meantime, and the markdown is then dropped.
    if (!*alive || job.state != State::Running) return false;
    records::SummaryResult result;
    result.id = fresh_id();
    // The job's settings are copied into the result, so a later retry that edits the job does not
    // alter what this summary says about its making.
    result.job_id = job.id;
    result.recording_id = job.recording_id;
    result.transcript_id = job.transcript_id;
    result.provenance = job.provenance;
    result.language = job.language;
    result.template_id = job.template_id;
    result.template_name = job.template_name;
    result.template_version = job.template_version;
    result.inference = job.inference;
    result.runtime_version = job.runtime_version;
    result.usage = job.usage;
    result.markdown = std::string(markdown);
    result.created_at_ms = runtime::unix_ms();
    // One provider value is stored under the on-device id and others pass through unchanged. The
    // copied inference keeps the original value.
    result.provider = job.inference.provider == "apple" ? std::string(kOnDeviceSummaryProviderId)
                                                        : job.inference.provider;
    if (auto done = insert_body(conn, kSummariesTable, result.id, job.recording_id, result);
        !done) {
      return std::unexpected(std::move(done.error()));
    }
    if (auto done = record_job_output(conn, job.id, result.id, records::ArtifactContract::summary);
        !done) {
      return std::unexpected(std::move(done.error()));
    }
    // job refers into *stored, so these edits are part of the record that update_body writes.
    job.state = State::Succeeded;
    job.error.reset();
    if (auto done = update_body(conn, kSummaryJobsTable, job_id, *stored); !done) {
      return std::unexpected(std::move(done.error()));
    }
    if (auto committed = storage::stored(tx->commit()); !committed) {
      return std::unexpected(std::move(committed.error()));
    }
    return true;
  });
}

}  // namespace pellix::analysis::store
