#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runtime/uuid.h"
#include "storage/analysis_bodies.h"

namespace pellix::analysis::store {
namespace {

// What recovery may change, found through the index of open jobs instead of every body. The
// index's own condition is repeated word for word so that SQLite may read it. A body without a
// readable state is listed, so that it is reported. Column 2: a newer row of the same work for
// the same recording exists; column 3: the row's sequence, which the rewrite goes by.
// Runs not settled:
constexpr std::string_view kUnsettledRunsSql =
    "SELECT j.id,j.body,EXISTS(SELECT 1 FROM analysis_jobs n WHERE n.owner_id=j.owner_id AND "
    "n.work_type=j.work_type AND n.sequence>j.sequence),j.sequence FROM analysis_jobs j WHERE "
    "j.sequence IN "
    "(SELECT sequence FROM analysis_job_states INDEXED BY analysis_job_states_open WHERE "
    "work_type='transcription' AND (state IS NULL OR state NOT IN ('Cancelled','Succeeded')) AND "
    "(state IS NULL OR state NOT IN ('Cancelled','Failed','Succeeded'))) ORDER BY j.sequence";
// Summary jobs neither settled nor waiting for a provider or for setup (one of those changes
// only when a newer job of its recording superseded it, which the cancellation below settles
// first, queued ones included: so of the queued jobs this reads only each recording's newest):
constexpr std::string_view kUnsettledSummariesSql =
    "SELECT j.id,j.body,EXISTS(SELECT 1 FROM analysis_jobs n WHERE n.owner_id=j.owner_id AND "
    "n.work_type=j.work_type AND n.sequence>j.sequence),j.sequence FROM analysis_jobs j WHERE "
    "j.sequence IN "
    "(SELECT sequence FROM analysis_job_states INDEXED BY analysis_job_states_open WHERE "
    "work_type='audio_summary' AND (state IS NULL OR state NOT IN ('Cancelled','Succeeded')) AND "
    "(state IS NULL OR state NOT IN ('Cancelled','Failed','Succeeded',"
    "'WaitingForProvider','AwaitingSetup'))) ORDER BY j.sequence";
// Every summary job a newer job of its recording superseded and that waits (queued, for a
// provider or for setup) becomes Cancelled, and only its state is written: its body keeps the
// state before (`body_behind`), which every reader of the body replaces by this one. A library
// left with a long queue has tens of thousands of them, and rewriting every body was most of
// its first open. The others superseded (running, interrupted, cancelling) are few and settle
// with their bodies, below. A body without a readable state has none here and is left to the
// pass that reports it. OR FAIL: a plain UPDATE of many rows inside the recovery's transaction
// first copies every page it changes into a statement journal (a temporary file: megabytes at
// that size), only to undo this one statement on an error; any error here rolls the whole
// transaction back anyway. A job is superseded when its recording has a summary job of a later
// sequence, whatever that one's state: the newest sequence is looked up once per recording with
// waiting jobs, and each recording's waiting jobs below it are read as one range of the index,
// instead of one lookup of newer jobs per waiting job.
constexpr std::string_view kCancelSupersededSummariesSql =
    "UPDATE OR FAIL analysis_job_states SET state='Cancelled',body_behind=1 WHERE sequence IN "
    "(SELECT w.sequence FROM (SELECT DISTINCT o.owner_id FROM analysis_job_states o INDEXED BY "
    "analysis_job_states_open WHERE o.work_type='audio_summary' AND (o.state IS NULL OR o.state "
    "NOT IN ('Cancelled','Succeeded')) AND o.state IN ('Queued','WaitingForProvider',"
    "'AwaitingSetup')) d JOIN analysis_job_states w INDEXED BY analysis_job_states_open ON "
    "w.work_type='audio_summary' AND (w.state IS NULL OR w.state NOT IN ('Cancelled','Succeeded')) "
    "AND w.state IN ('Queued','WaitingForProvider','AwaitingSetup') AND w.owner_id=d.owner_id AND "
    "w.sequence<(SELECT max(n.sequence) FROM analysis_jobs n WHERE n.owner_id=d.owner_id AND "
    "n.work_type='audio_summary'))";

constexpr std::string_view kRewriteJobSql = "UPDATE analysis_jobs SET body=?2 WHERE sequence=?1";

}  // namespace

bool interrupted_unsent(const records::StoredSummary& stored) {
  if (stored.job.state != State::Interrupted || !stored.interrupted_from) return false;
  switch (*stored.interrupted_from) {
    case State::Queued:
    case State::WaitingForRecording:
    case State::CatchingUp:
      return true;
    default:
      return false;
  }
}

StoreResult<void> recover_interrupted(storage::Storage& storage) {
  auto& damaged = storage.damaged_rows();
  return storage.with_connection([&](database::Connection& conn) -> StoreResult<void> {
    // One transaction: a library of many unsettled jobs must not take a commit per job.
    auto tx = storage::stored(database::Transaction::begin(conn));
    if (!tx) return std::unexpected(std::move(tx.error()));
    // A row whose body cannot be read is left as it is and reported: it cannot be settled, and
    // it must not keep the library shut or the other runs unsettled.
    auto settle = [&]<class T>(std::string_view sql, std::string_view table,
                               auto&& change) -> StoreResult<void> {
      std::vector<std::pair<std::int64_t, std::string>> writes;
      auto walked = storage::visit_rows(conn, sql, {}, [&](const database::Row& row) -> StoreResult<void> {
        auto record = storage::readable_record<T>(row, 1);
        if (!record) {
          damaged.report(table, row.bytes(0), record.error());
          return {};
        }
        if (auto refused = storage::row_id_problem(job_of_row(*record).id, row.bytes(0))) {
          damaged.report(table, row.bytes(0), *refused);
          return {};
        }
        auto superseded = row.get<bool>(2);
        if (!superseded) return std::unexpected(storage::stored(std::move(superseded)).error());
        auto sequence = row.get<std::int64_t>(3);
        if (!sequence) return std::unexpected(storage::stored(std::move(sequence)).error());
        if (!change(*record, *superseded)) return {};
        auto text = storage::record_text(*record);
        if (!text) return std::unexpected(std::move(text.error()));
        writes.emplace_back(*sequence, std::move(*text));
        return {};
      });
      if (!walked) return walked;
      // Written to the jobs table by its key, not through the table's view: the view's trigger
      // finds each row again, and a library of many superseded jobs pays that once per job.
      for (const auto& [sequence, text] : writes) {
        if (auto written = storage::store_execute(conn, kRewriteJobSql, {sequence, text});
            !written) {
          return written;
        }
      }
      return {};
    };
    // Every unfinished source of every run settled needs a fresh request id: thousands after a
    // long stop, drawn from the random source in batches rather than one call each.
    runtime::RandomUuids ids;
    auto runs = settle.template operator()<records::TranscriptionRun>(
        kUnsettledRunsSql, kRunsTable, [&ids](records::TranscriptionRun& run, bool superseded) {
          const State state = run.state == State::Cancelling || superseded ? State::Cancelled
                                                                           : State::Interrupted;
          run.state = state;
          each_incomplete(run, [state, &ids](auto& source) {
            source.state = state;
            source.request_id = ids.next().value_or(std::string());
          });
          return true;
        });
    if (!runs) return runs;
    if (auto cancelled = storage::store_execute(conn, kCancelSupersededSummariesSql, {});
        !cancelled) {
      return cancelled;
    }
    auto jobs = settle.template operator()<records::StoredSummary>(
        kUnsettledSummariesSql, kSummaryJobsTable,
        [](records::StoredSummary& stored, bool superseded) {
          auto& job = stored.job;
          const State before = job.state;
          const auto error = job.error;
          const auto from = stored.interrupted_from;
          if (job.state == State::Cancelling || superseded) {
            job.state = State::Cancelled;
          } else if (job.inference.provider != "apple" &&
                     (job.state == State::Running ||
                      (job.state == State::Interrupted && !interrupted_unsent(stored)))) {
            // It may have been answered and charged already; sending it again is for the user.
            job.state = State::Failed;
            job.error = std::string(core::AnalysisError::kOutcomeUnknownText);
          } else if (job.state != State::WaitingForProvider && job.state != State::AwaitingSetup) {
            // What it was stopped in stays with it: a job that never ran sent nothing, and the
            // pass at shutdown and the next open's must resume it rather than fail it.
            if (job.state != State::Interrupted) stored.interrupted_from = job.state;
            job.state = State::Interrupted;
          }
          keep_interruption_with_state(stored);
          return job.state != before || job.error != error || stored.interrupted_from != from;
        });
    if (!jobs) return jobs;
    return storage::stored(tx->commit());
  });
}

}  // namespace pellix::analysis::store
