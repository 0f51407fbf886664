#pragma once

// The analysis tables' bodies as the parts of the analysis store (analysis_store.h) read and
// write them: the tables, the reads and writes of one body on a held connection, whether a
// recording is live, and the one read-modify-write every job change goes through. Only those
// parts include it.

#include <string>
#include <string_view>
#include <vector>

#include "base/work_signal.h"
#include "database/sqlite.h"
#include "records/codec.h"
#include "storage/analysis_store.h"
#include "storage/queries.h"
#include "storage/storage.h"

namespace pellix::analysis::store {

using engine::EngineError;
using records::AnalysisJobState;
using records::AudioSource;
using State = records::AnalysisJobState;

inline constexpr std::string_view kRunsTable = "transcription_runs";
inline constexpr std::string_view kSummaryJobsTable = "summary_jobs";
inline constexpr std::string_view kTranscriptsTable = "transcripts";
inline constexpr std::string_view kSummariesTable = "summaries";

std::string load_sql(std::string_view table);
std::string insert_sql(std::string_view table);
std::string update_sql(std::string_view table);

StoreResult<bool> recording_alive(database::Connection& conn, std::string_view recording_id);
// NotFound with the recording id when it is missing or soft-deleted.
StoreResult<void> require_alive(database::Connection& conn, std::string_view recording_id);

template <class T>
StoreResult<T> load_body(database::Connection& conn, std::string_view table, std::string_view id) {
  auto text = storage::store_value_if_any<std::string>(conn, load_sql(table), {id});
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::unexpected(EngineError::NotFound{std::string(id)});
  return storage::read_record<T>(**text);
}

template <class T>
StoreResult<void> insert_body(database::Connection& conn, std::string_view table,
                              std::string_view id, std::string_view recording_id,
                              const T& record) {
  if (auto alive = require_alive(conn, recording_id); !alive) return alive;
  auto text = storage::record_text(record);
  if (!text) return std::unexpected(std::move(text.error()));
  return storage::store_execute(conn, insert_sql(table), {id, recording_id, *text});
}

template <class T>
StoreResult<void> update_body(database::Connection& conn, std::string_view table,
                              std::string_view id, const T& record) {
  auto text = storage::record_text(record);
  if (!text) return std::unexpected(std::move(text.error()));
  return storage::store_execute(conn, update_sql(table), {id, *text});
}

const records::TranscriptionRun& job_of_row(const records::TranscriptionRun& run);
const records::SummaryJob& job_of_row(const records::StoredSummary& stored);

// Every row of a whole-table listing whose body can be read and names its own row; any other
// row is left out and reported, so that one damaged run or job never stops the others.
template <class T>
StoreResult<std::vector<T>> readable_jobs(storage::Storage& storage, database::Connection& conn,
                                          std::string_view sql, std::string_view table) {
  return storage::query_readable_records<T>(
      conn, sql, {}, table, storage.damaged_rows(), [](const T& record, std::string_view row_id) {
        return storage::row_id_problem(job_of_row(record).id, row_id);
      });
}

bool stopping_or_done(State state);

template <class F>
void each_incomplete(records::TranscriptionRun& run, F&& fn) {
  for (auto& source : run.sources) {
    if (!source.complete) fn(source);
  }
}

records::TranscriptionSource* matching_source(records::TranscriptionRun& run, AudioSource source,
                                              std::string_view request_id);

std::string fresh_id();

// What a stop interrupted the job in is known only while the job stays Interrupted: once it
// runs again its request may reach a provider, and a later stop must not take it for unsent.
void keep_interruption_with_state(records::TranscriptionRun&);
void keep_interruption_with_state(records::StoredSummary& stored);

// The read-modify-write every job change goes through: written only when the text changed, the
// owner touched only when the state changed.
template <class Record, class Job, class Change>
StoreResult<Record> update_job(storage::Storage& storage, std::string_view table,
                               std::string_view id, Job& (*job_of)(Record&),
                               const Change& change) {
  bool state_changed = false;
  auto updated = storage.with_connection([&](database::Connection& conn) -> StoreResult<Record> {
    auto record = load_body<Record>(conn, table, id);
    if (!record) return record;
    Job& job = job_of(*record);
    if (auto alive = require_alive(conn, job.recording_id); !alive) {
      return std::unexpected(std::move(alive.error()));
    }
    const State before = job.state;
    const std::string first = records::write_json(*record);
    change(job);
    keep_interruption_with_state(*record);
    const std::string second = records::write_json(*record);
    if (first != second) {
      if (auto written = update_body(conn, table, id, *record); !written) {
        return std::unexpected(std::move(written.error()));
      }
    }
    state_changed = job.state != before;
    return record;
  });
  if (updated && state_changed) {
    jobs::WorkSignal(storage.work_signal()).touch(job_of(*updated).recording_id);
  }
  return updated;
}

}  // namespace pellix::analysis::store
