/*
 * Reads and writes the rows of analysis jobs and of the artifacts they produced, and decides
 * whether a job's owner is still live. Saving a job goes through the owner check unless the caller
 * takes the variant that skips it. The latest transcription and summary of an owner are found by
 * the highest sequence, for one recording or for all owners in one query. Each function works on
 * the connection it is given and hands a failed query back as an error.
 */
#include "storage/analysis_job_rows.h"

#include <limits>
#include <utility>

#include "records/codec.h"

namespace pellix::analysis {

// The owner is pasted in five times as an SQL expression, such as a parameter or a column, never
// as a literal id. A live row in one of three tables is needed, and a deleted row in recordings or
// capture_items overrides it: an id with deleted=0 in capture_items and deleted=1 in recordings is
// not live. A deleted manual_inputs row has no such veto.
std::string owner_live_condition(std::string_view owner) {
  const std::string o(owner);
  return "(EXISTS(SELECT 1 FROM recordings WHERE id=" + o +
         " AND deleted=0) OR EXISTS(SELECT 1 FROM capture_items WHERE id=" + o +
         " AND deleted=0) OR EXISTS(SELECT 1 FROM manual_inputs WHERE id=" + o +
         " AND deleted=0)) AND NOT EXISTS(SELECT 1 FROM recordings WHERE id=" + o +
         " AND deleted=1) AND NOT EXISTS(SELECT 1 FROM capture_items WHERE id=" + o +
         " AND deleted=1)";
}

storage::StoreResult<void> owner_is_live(database::Connection& conn, std::string_view owner_id) {
  // Built once, on the first call; the repeated ?1 takes a single bound value.
  static const std::string kOwnerIsLiveSql = "SELECT " + owner_live_condition("?1");
  auto live = storage::store_value<bool>(conn, kOwnerIsLiveSql, {owner_id});
  if (!live) return std::unexpected(std::move(live.error()));
  if (!*live) return std::unexpected(engine::EngineError::NotFound{std::string(owner_id)});
  return {};
}

}  // namespace pellix::analysis

namespace pellix::analysis::store {
namespace {
// A job keeps one artifact per contract: recording a second one for the same pair replaces the
// artifact id.
constexpr std::string_view kRecordOutputSql =
    "INSERT INTO analysis_job_outputs(job_id,artifact_id,contract) VALUES(?1,?2,?3) "
    "ON CONFLICT(job_id,contract) DO UPDATE SET artifact_id=excluded.artifact_id";
// Saving an existing id replaces only its body; owner_id and work_type stay as first inserted.
constexpr std::string_view kSaveJobSql =
    "INSERT INTO analysis_jobs(id,owner_id,work_type,body) VALUES(?1,?2,?3,?4) ON CONFLICT(id) DO "
    "UPDATE SET body=excluded.body";
constexpr std::string_view kLatestRunSql =
    "SELECT id FROM analysis_jobs WHERE owner_id=?1 AND work_type='transcription' ORDER BY "
    "sequence DESC LIMIT 1";
constexpr std::string_view kLatestSummaryJobSql =
    "SELECT id FROM analysis_jobs WHERE owner_id=?1 AND work_type='audio_summary' ORDER BY "
    "sequence DESC LIMIT 1";
// SQLite takes the bare column `id` from the row holding each group's MAX(sequence).
constexpr std::string_view kLatestAudioJobsSql =
    "SELECT owner_id,work_type,id,MAX(sequence) FROM analysis_jobs WHERE work_type IN "
    "('transcription','audio_summary') GROUP BY owner_id,work_type";
// The queued jobs that take a place alone (latest of their recording's kind, in no plan, of a
// recording not deleted: kept in the state row), counted in their index without reading any job
// or recording. ?1 is the limit (-1: none).
constexpr std::string_view kQueuedAudioSql =
    "SELECT COUNT(*) FROM (SELECT 1 FROM analysis_job_states INDEXED BY "
    "analysis_job_states_queued_alone WHERE work_type IN ('transcription','audio_summary') AND "
    "state='Queued' AND alone=1 LIMIT ?1)";
}  // namespace

// This text is part of the conflict key in analysis_job_outputs, so a change in how a contract is
// written would make old rows stop matching.
std::string contract_text(records::ArtifactContract contract) {
  return records::write_json(contract);
}

storage::StoreResult<void> record_job_output(database::Connection& conn, std::string_view job_id,
                                             std::string_view artifact_id,
                                             records::ArtifactContract contract) {
  return storage::store_execute(conn, kRecordOutputSql,
                                {job_id, artifact_id, contract_text(contract)});
}

storage::StoreResult<void> save_job_row(database::Connection& conn,
                                        const planning::store::JobRow& row) {
  if (auto live = owner_is_live(conn, row.owner_id); !live) return live;
  return save_job_row_of_live_owner(conn, row);
}

// Makes no owner check of its own: the caller must already know that the owner is live, or the job
// is stored for a deleted or missing one.
storage::StoreResult<void> save_job_row_of_live_owner(database::Connection& conn,
                                                      const planning::store::JobRow& row) {
  return storage::store_execute(conn, kSaveJobSql,
                                {row.id, row.owner_id, row.work_type, row.body});
}

// An unknown job gives NotFound, while a row whose state is missing or unreadable gives the error
// of read_record.
storage::StoreResult<records::AnalysisJobState> job_state(database::Connection& conn,
                                                          std::string_view job_id) {
  auto rows = storage::query_columns<std::optional<std::string>>(conn, kJobStateSql, {job_id});
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::unexpected(engine::EngineError::NotFound{std::string(job_id)});
  // A missing state reads as JSON null, which no state accepts.
  return storage::read_record<records::AnalysisJobState>(rows->front().value_or("null"));
}

// Either id stays empty when the recording has no job of that kind; that is not an error.
storage::StoreResult<LatestAudioJobs> latest_audio_jobs(database::Connection& conn,
                                                        std::string_view recording_id) {
  auto run = storage::store_value_if_any<std::string>(conn, kLatestRunSql, {recording_id});
  if (!run) return std::unexpected(std::move(run.error()));
  auto summary = storage::store_value_if_any<std::string>(conn, kLatestSummaryJobSql, {recording_id});
  if (!summary) return std::unexpected(std::move(summary.error()));
  return LatestAudioJobs{std::move(*run), std::move(*summary)};
}

// An owner with neither kind of job has no entry in the map, so a lookup must allow for its
// absence.
storage::StoreResult<std::unordered_map<std::string, LatestAudioJobs>> latest_audio_jobs_by_owner(
    database::Connection& conn) {
  auto rows = storage::query_columns<std::string, std::string, std::string, std::int64_t>(
      conn, kLatestAudioJobsSql, {});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::unordered_map<std::string, LatestAudioJobs> latest;
  for (auto& [owner, work_type, id, sequence] : *rows) {
    // The query returns at most one row per owner and work type, so neither field is set twice,
    // and its filter lets the other branch mean audio_summary alone.
    auto& jobs = latest[std::move(owner)];
    (work_type == "transcription" ? jobs.transcription : jobs.summary) = std::move(id);
  }
  return latest;
}

// The count stops at the limit: with 10 jobs queued and a limit of 3 the result is 3, so a result
// equal to the limit means at least that many.
storage::StoreResult<std::uint64_t> queued_audio_jobs(database::Connection& conn,
                                                      std::uint64_t limit) {
  // SQLite integers are signed 64-bit and a negative LIMIT means no limit, so a value above
  // 9223372036854775807 becomes -1 rather than wrapping; 0 stays 0 and counts nothing.
  const std::int64_t bound =
      limit > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
          ? -1
          : static_cast<std::int64_t>(limit);
  return storage::store_value<std::uint64_t>(conn, kQueuedAudioSql, {bound});
}

}  // namespace pellix::analysis::store
