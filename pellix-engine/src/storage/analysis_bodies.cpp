/*
 * Builds the SQL and the small checks behind the templates that load, insert and update one
 * record's body in an analysis table. A job change loads the body, passes require_alive, changes
 * the job and its interruption mark, and is written only if the text differs.
 */
#include "storage/analysis_bodies.h"

#include "runtime/uuid.h"

namespace pellix::analysis::store {
namespace {

constexpr std::string_view kRecordingAliveSql = "SELECT deleted=0 FROM recordings WHERE id=?1";

}  // namespace

// SQLite cannot bind a table name as a parameter, so it is joined into the text; the values stay
// bound.
std::string load_sql(std::string_view table) {
  return "SELECT body FROM " + std::string(table) + " WHERE id=?1";
}
std::string insert_sql(std::string_view table) {
  return "INSERT INTO " + std::string(table) + "(id,recording_id,body) VALUES(?1,?2,?3)";
}
std::string update_sql(std::string_view table) {
  return "UPDATE " + std::string(table) + " SET body=?2 WHERE id=?1";
}

// No row gives an empty optional and so false: a missing recording and a soft-deleted one look
// alike, while a failed query stays an error.
StoreResult<bool> recording_alive(database::Connection& conn, std::string_view recording_id) {
  auto alive = storage::store_value_if_any<bool>(conn, kRecordingAliveSql, {recording_id});
  if (!alive) return std::unexpected(std::move(alive.error()));
  return alive->value_or(false);
}

StoreResult<void> require_alive(database::Connection& conn, std::string_view recording_id) {
  auto alive = recording_alive(conn, recording_id);
  if (!alive) return std::unexpected(std::move(alive.error()));
  if (!*alive) return std::unexpected(EngineError::NotFound{std::string(recording_id)});
  return {};
}

const records::TranscriptionRun& job_of_row(const records::TranscriptionRun& run) { return run; }
const records::SummaryJob& job_of_row(const records::StoredSummary& stored) { return stored.job; }

bool stopping_or_done(State state) {
  return state == State::Cancelling || state == State::Cancelled || state == State::Interrupted ||
         state == State::Succeeded;
}

// Source and request id must both match. The result points into run.sources, so it must not
// outlive run.
records::TranscriptionSource* matching_source(records::TranscriptionRun& run, AudioSource source,
                                              std::string_view request_id) {
  for (auto& entry : run.sources) {
    if (entry.source == source && entry.request_id == request_id) return &entry;
  }
  return nullptr;
}

// An empty string means that no UUID could be made.
std::string fresh_id() { return runtime::random_uuid().value_or(std::string()); }

void keep_interruption_with_state(records::TranscriptionRun&) {}
// update_job calls this after the change and before it takes the second text, so the reset is part
// of the record it compares and writes.
void keep_interruption_with_state(records::StoredSummary& stored) {
  if (stored.job.state != State::Interrupted) stored.interrupted_from.reset();
}

}  // namespace pellix::analysis::store
