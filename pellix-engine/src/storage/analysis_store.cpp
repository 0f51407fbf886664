#include "storage/analysis_store.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "core/analysis/default_analysis_settings.h"
#include "core/text/utf8.h"
#include "database/sqlite.h"
#include "records/codec.h"
#include "runtime/uuid.h"
#include "runtime/wall_clock.h"
#include "storage/analysis_job_rows.h"
#include "storage/summary_templates.h"

namespace pellix::analysis::store {
namespace {

using engine::EngineError;
using records::AnalysisJobState;
using records::AudioSource;
using State = records::AnalysisJobState;

constexpr std::string_view kRecordingAliveSql = "SELECT deleted=0 FROM recordings WHERE id=?1";
constexpr std::string_view kRunsTable = "transcription_runs";
constexpr std::string_view kSummaryJobsTable = "summary_jobs";
constexpr std::string_view kTranscriptsTable = "transcripts";
constexpr std::string_view kSummariesTable = "summaries";
constexpr std::string_view kLatestTranscriptSql =
    "SELECT r.body FROM transcripts r LEFT JOIN analysis_jobs j ON "
    "j.id=json_extract(r.body,'$.run_id') WHERE r.recording_id=?1 ORDER BY "
    "COALESCE(j.sequence,r.rowid) DESC,r.rowid DESC LIMIT 1";
constexpr std::string_view kLatestSummarySql =
    "SELECT r.body FROM summaries r LEFT JOIN analysis_jobs j ON "
    "j.id=json_extract(r.body,'$.job_id') WHERE r.recording_id=?1 ORDER BY "
    "COALESCE(j.sequence,r.rowid) DESC,r.rowid DESC LIMIT 1";
// The rows of live recordings that may wait to be (re)started, found through the state index so
// that settled and running ones are never read; a body without a readable state is listed, so
// that it is reported.
constexpr std::string_view kPendingRunsSql =
    "SELECT j.id,j.body FROM analysis_jobs j JOIN recordings r ON r.id=j.owner_id WHERE "
    "r.deleted=0 AND j.sequence IN (SELECT sequence FROM analysis_job_states INDEXED BY "
    "analysis_job_states_open WHERE work_type='transcription' AND (state IS NULL OR state NOT IN "
    "('Cancelled','Succeeded')) AND (state IS NULL OR state NOT IN "
    "('Running','Cancelling','Cancelled','Failed','Succeeded'))) ORDER BY j.sequence";
constexpr std::string_view kPendingSummariesSql =
    "SELECT j.id,j.body FROM analysis_jobs j JOIN recordings r ON r.id=j.owner_id WHERE "
    "r.deleted=0 AND j.sequence IN (SELECT sequence FROM analysis_job_states INDEXED BY "
    "analysis_job_states_open WHERE work_type='audio_summary' AND (state IS NULL OR state NOT IN "
    "('Cancelled','Succeeded')) AND (state IS NULL OR state NOT IN "
    "('Running','CatchingUp','Cancelling','Cancelled','Failed','Succeeded'))) ORDER BY "
    "j.sequence";
constexpr std::string_view kFirstRunSql =
    "SELECT id FROM analysis_jobs WHERE owner_id=?1 AND work_type='transcription' ORDER BY "
    "sequence LIMIT 1";
constexpr std::string_view kSaveSegmentSql =
    "INSERT INTO transcript_segments(run_id,source,id,start,end,text) VALUES(?1,?2,?3,?4,?5,?6) "
    "ON CONFLICT(run_id,source,id) DO UPDATE SET "
    "start=excluded.start,end=excluded.end,text=excluded.text";
constexpr std::string_view kClearSegmentsSql =
    "DELETE FROM transcript_segments WHERE run_id=?1 AND source=?2";
constexpr std::string_view kCountSegmentsSql =
    "SELECT count(*) FROM transcript_segments WHERE run_id=?1 AND trim(text)!=''";
constexpr std::string_view kPageSql =
    "SELECT id,source,start,end,text FROM transcript_segments WHERE run_id=?1 AND "
    "trim(text)!='' ORDER BY start,source,id LIMIT ?2 OFFSET ?3";
constexpr std::string_view kSettingsSql = "SELECT body FROM ai_settings WHERE id=?1";
constexpr std::string_view kSetSettingsSql =
    "INSERT INTO ai_settings(id,body) VALUES(?1,?2) ON CONFLICT(id) DO UPDATE SET "
    "body=excluded.body";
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

std::string load_sql(std::string_view table) {
  return "SELECT body FROM " + std::string(table) + " WHERE id=?1";
}
std::string insert_sql(std::string_view table) {
  return "INSERT INTO " + std::string(table) + "(id,recording_id,body) VALUES(?1,?2,?3)";
}
std::string update_sql(std::string_view table) {
  return "UPDATE " + std::string(table) + " SET body=?2 WHERE id=?1";
}
std::string latest_sql(std::string_view table) {
  if (table == kTranscriptsTable) return std::string(kLatestTranscriptSql);
  if (table == kSummariesTable) return std::string(kLatestSummarySql);
  return "SELECT body FROM " + std::string(table) +
         " WHERE recording_id=?1 ORDER BY rowid DESC LIMIT 1";
}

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

template <class T>
StoreResult<std::optional<T>> latest_body(database::Connection& conn, std::string_view table,
                                          std::string_view recording_id) {
  auto text = storage::store_value_if_any<std::string>(conn, latest_sql(table), {recording_id});
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<T>();
  auto record = storage::read_record<T>(**text);
  if (!record) return std::unexpected(std::move(record.error()));
  return std::optional<T>(std::move(*record));
}

const records::TranscriptionRun& job_of_row(const records::TranscriptionRun& run) { return run; }
const records::SummaryJob& job_of_row(const records::StoredSummary& stored) { return stored.job; }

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

bool stopping_or_done(State state) {
  return state == State::Cancelling || state == State::Cancelled || state == State::Interrupted ||
         state == State::Succeeded;
}

template <class F>
void each_incomplete(records::TranscriptionRun& run, F&& fn) {
  for (auto& source : run.sources) {
    if (!source.complete) fn(source);
  }
}

records::TranscriptionSource* matching_source(records::TranscriptionRun& run, AudioSource source,
                                              std::string_view request_id) {
  for (auto& entry : run.sources) {
    if (entry.source == source && entry.request_id == request_id) return &entry;
  }
  return nullptr;
}

records::TranscriptionSource* first_of(records::TranscriptionRun& run, AudioSource source) {
  for (auto& entry : run.sources) {
    if (entry.source == source) return &entry;
  }
  return nullptr;
}

int source_number(AudioSource source) { return source == AudioSource::Microphone ? 0 : 1; }

std::string fresh_id() { return runtime::random_uuid().value_or(std::string()); }

// What a stop interrupted the job in is known only while the job stays Interrupted: once it
// runs again its request may reach a provider, and a later stop must not take it for unsent.
void keep_interruption_with_state(records::TranscriptionRun&) {}
void keep_interruption_with_state(records::StoredSummary& stored) {
  if (stored.job.state != State::Interrupted) stored.interrupted_from.reset();
}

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

records::TranscriptionRun& run_itself(records::TranscriptionRun& run) { return run; }
records::SummaryJob& summary_job_of(records::StoredSummary& stored) { return stored.job; }

}  // namespace

bool is_settled(AnalysisJobState state) {
  return state == State::Cancelled || state == State::Failed || state == State::Succeeded;
}

// ---- Run changes ----

RunChange retry_run() {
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
    auto* entry = matching_source(run, source, request_id);
    if (entry == nullptr) return;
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
    if (run.state == State::Cancelling || run.state == State::Cancelled) return;
    run.state = State::Running;
    run.error.reset();
    run.expected_frames = expected_frames;
    std::erase_if(run.sources, [&](const records::TranscriptionSource& entry) {
      return std::find(sources.begin(), sources.end(), entry.source) == sources.end();
    });
    for (auto& entry : run.sources) {
      if (entry.processed_frames != run.expected_frames) entry.complete = false;
    }
  };
}

RunChange fail_run(State state, const EngineError& error) {
  return [state, text = error.text()](records::TranscriptionRun& run) {
    if (run.state == State::Succeeded || run.state == State::Cancelled) return;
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
    if (auto* entry = first_of(run, source)) {
      entry->state = state;
      entry->complete = state == State::Succeeded;
      entry->error = error;
    }
    if (run.state == State::Cancelling) return;
    run.state = (state == State::Cancelled || state == State::Interrupted) ? state
                                                                           : State::CatchingUp;
    run.error = error;
  };
}

RunChange record_source_progress(AudioSource source, std::string request_id,
                                 std::uint64_t frames) {
  return [source, request_id = std::move(request_id), frames](records::TranscriptionRun& run) {
    if (stopping_or_done(run.state)) return;
    if (auto* entry = matching_source(run, source, request_id)) entry->processed_frames = frames;
  };
}

RunChange set_run_state(State state) {
  return [state](records::TranscriptionRun& run) {
    run.state = state;
    each_incomplete(run, [state](auto& source) { source.state = state; });
  };
}

RunChange fail_unfinished_run() {
  return [](records::TranscriptionRun& run) {
    run.state = State::Failed;
    run.error = std::string(kRecordingDidNotFinishRunText);
    each_incomplete(run, [](auto& source) { source.state = State::Failed; });
  };
}

RunChange mark_source_running(std::size_t position) {
  return [position](records::TranscriptionRun& run) {
    if (stopping_or_done(run.state)) return;
    run.state = State::Running;
    if (position < run.sources.size()) run.sources[position].state = State::Running;
  };
}

RunChange settle_cancelling_run() {
  return [](records::TranscriptionRun& run) {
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
  return first->has_value() && **first == run_id;
}

// ---- Segments and transcripts ----

StoreResult<bool> save_segment(storage::Storage& storage, std::string_view run_id,
                               std::string_view request_id, AudioSource source,
                               const RecognitionEvent& event) {
  if (event.end_frame < event.start_frame || event.text.size() > kMaxSegmentTextBytes ||
      !records::is_valid_utf8(event.text)) {
    return std::unexpected(EngineError::InvalidInput{std::string(kInvalidTranscriptionResultText)});
  }
  return storage.with_connection([&](database::Connection& conn) -> StoreResult<bool> {
    auto run = load_body<records::TranscriptionRun>(conn, kRunsTable, run_id);
    if (!run) return std::unexpected(std::move(run.error()));
    auto alive = recording_alive(conn, run->recording_id);
    if (!alive) return std::unexpected(std::move(alive.error()));
    if (!*alive) return false;
    if (run->state == State::Cancelling || run->state == State::Cancelled ||
        run->state == State::Interrupted) {
      return false;
    }
    const auto* entry = matching_source(*run, source, request_id);
    if (entry == nullptr || entry->complete) return false;
    // Drafts live in memory only.
    if (!event.is_final) return true;
    const std::string id = std::string(request_id) + ":" + std::to_string(event.sequence);
    if (auto written = storage::store_execute(conn, kSaveSegmentSql,
                                              {run_id, source_number(source), id,
                                               event.start_frame, event.end_frame, event.text});
        !written) {
      return std::unexpected(std::move(written.error()));
    }
    return true;
  });
}

StoreResult<void> clear_segments(storage::Storage& storage, std::string_view run_id,
                                 AudioSource source) {
  return storage.with_connection([&](database::Connection& conn) {
    return storage::store_execute(conn, kClearSegmentsSql, {run_id, source_number(source)});
  });
}

StoreResult<TranscriptPage> transcript_page(storage::Storage& storage, std::string_view run_id,
                                            std::uint64_t offset, std::uint64_t limit) {
  return storage.with_connection([&](database::Connection& conn) -> StoreResult<TranscriptPage> {
    auto run = load_body<records::TranscriptionRun>(conn, kRunsTable, run_id);
    if (!run) return std::unexpected(std::move(run.error()));
    if (auto alive = require_alive(conn, run->recording_id); !alive) {
      return std::unexpected(std::move(alive.error()));
    }
    auto total = storage::store_value<std::uint64_t>(conn, kCountSegmentsSql, {run_id});
    if (!total) return std::unexpected(std::move(total.error()));
    const std::uint64_t effective = limit == 0 ? 1 : std::min(limit, kMaxPageLimit);
    // SQLite's OFFSET is signed; an offset past every row reads no row either way.
    const std::uint64_t bounded_offset =
        std::min<std::uint64_t>(offset, std::numeric_limits<std::int64_t>::max());
    auto rows = storage::query_list(
        conn, kPageSql, {run_id, effective, bounded_offset},
        [](const database::Row& row) -> StoreResult<TranscriptSegment> {
          auto columns = storage::read_columns<std::string, std::int64_t, std::uint64_t,
                                               std::uint64_t, std::string>(row);
          if (!columns) return std::unexpected(std::move(columns.error()));
          auto& [id, source, start, end, text] = *columns;
          if (source < 0 || source > 255) {
            return std::unexpected(EngineError::Storage{"Invalid segment source " +
                                                        std::to_string(source)});
          }
          return TranscriptSegment{std::move(id),
                                   source == 0 ? AudioSource::Microphone : AudioSource::SystemAudio,
                                   start, end, std::move(text), true};
        });
    if (!rows) return std::unexpected(std::move(rows.error()));
    return TranscriptPage{std::string(run_id), std::move(*rows), {}, offset, *total};
  });
}

StoreResult<std::optional<records::TranscriptVersion>> publish_transcript(
    storage::Storage& storage, std::string_view run_id) {
  using Result = StoreResult<std::optional<records::TranscriptVersion>>;
  return storage.with_connection([&](database::Connection& conn) -> Result {
    auto run = load_body<records::TranscriptionRun>(conn, kRunsTable, run_id);
    if (!run) return std::unexpected(std::move(run.error()));
    auto alive = recording_alive(conn, run->recording_id);
    if (!alive) return std::unexpected(std::move(alive.error()));
    const bool incomplete = std::any_of(run->sources.begin(), run->sources.end(),
                                        [](const auto& source) { return !source.complete; });
    if (!*alive || stopping_or_done(run->state) || incomplete) return std::nullopt;
    auto count = storage::store_value<std::uint64_t>(conn, kCountSegmentsSql, {run_id});
    if (!count) return std::unexpected(std::move(count.error()));
    records::TranscriptVersion version{fresh_id(), run->id, run->recording_id, run->language,
                                       runtime::unix_ms(), *count, std::string(kSpeechProviderId)};
    if (auto begun = storage::store_execute(conn, "SAVEPOINT publish_transcript", {}); !begun) {
      return std::unexpected(std::move(begun.error()));
    }
    run->state = State::Succeeded;
    run->error.reset();
    StoreResult<void> steps = insert_body(conn, kTranscriptsTable, version.id, run->recording_id,
                                          version);
    if (steps) steps = update_body(conn, kRunsTable, run->id, *run);
    if (steps) {
      steps = record_job_output(conn, run->id, version.id, records::ArtifactContract::transcript);
    }
    if (!steps) {
      auto rolled = storage::stored(
          conn.execute_batch("ROLLBACK TO publish_transcript; RELEASE publish_transcript"));
      if (!rolled) return std::unexpected(std::move(rolled.error()));
      return std::unexpected(std::move(steps.error()));
    }
    if (auto released = storage::store_execute(conn, "RELEASE publish_transcript", {});
        !released) {
      return std::unexpected(std::move(released.error()));
    }
    return std::optional<records::TranscriptVersion>(std::move(version));
  });
}

StoreResult<records::TranscriptVersion> load_transcript(storage::Storage& storage,
                                                        std::string_view transcript_id) {
  return storage.with_connection([&](database::Connection& conn) {
    return load_body<records::TranscriptVersion>(conn, kTranscriptsTable, transcript_id);
  });
}

std::optional<std::string> bound_transcript_id(const records::SummaryJob& job) {
  const auto* producer =
      job.input ? std::get_if<records::InputBinding::JobOutput>(&job.input->value) : nullptr;
  if (producer != nullptr && job.transcript_id == producer->job_id) return std::nullopt;
  return job.transcript_id;
}

// ---- Summary changes ----

SummaryChange set_summary_state(State state) {
  return [state](records::SummaryJob& job) { job.state = state; };
}

bool is_pending_summary(State state) {
  return state == State::Queued || state == State::WaitingForRecording ||
         state == State::WaitingForProvider || state == State::AwaitingSetup ||
         state == State::Interrupted;
}

SummaryChange fail_summary_dependency() {
  return [](records::SummaryJob& job) {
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
  return [transcript_id = std::move(transcript_id), contract](records::SummaryJob& job) {
    if (!is_pending_summary(job.state)) return;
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
    if (job.state == State::Cancelling || job.state == State::Cancelled) return;
    job.state = State::Running;
    job.error.reset();
    job.completed_chunks = 0;
  };
}

SummaryChange fail_summary_job(State state, const EngineError& error) {
  std::optional<std::uint64_t> retry_at;
  if (const auto* ai = error.get_if<EngineError::Analysis>();
      ai != nullptr && ai->error.is(core::AnalysisError::Kind::RateLimited)) {
    retry_at = ai->error.retry_at_ms();
  }
  return [state, text = error.text(), retry_at](records::SummaryJob& job) {
    if (job.state == State::Cancelled || job.state == State::Succeeded) return;
    job.state = state;
    job.error = text;
    job.retry_at_ms = retry_at;
  };
}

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
    job.provenance = records::InputProvenance{source_id, artifacts, "transcript.summary"};
  };
}

SummaryChange settle_cancelling_summary() {
  return [](records::SummaryJob& job) {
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
              if (skip.contains(row.bytes(0))) return {};
              auto record = storage::readable_record<records::StoredSummary>(row, 1);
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
    if (!*alive || stored->job.state != State::Running) {
      return std::unexpected(EngineError::Analysis{core::AnalysisError::cancelled()});
    }
    auto& job = stored->job;
    job.runtime_version = runtime_version.empty()
                              ? std::nullopt
                              : std::optional<std::string>(std::string(runtime_version));
    const auto add = [](std::optional<std::uint64_t>& total, std::optional<std::uint64_t> more) {
      if (!more) return;
      if (!total) {
        total = more;
      } else {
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
    auto tx = storage::stored(database::Transaction::begin(conn));
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto stored = load_body<records::StoredSummary>(conn, kSummaryJobsTable, job_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    auto& job = stored->job;
    auto alive = recording_alive(conn, job.recording_id);
    if (!alive) return std::unexpected(std::move(alive.error()));
    if (!*alive || job.state != State::Running) return false;
    records::SummaryResult result;
    result.id = fresh_id();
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

// ---- Settings ----

StoreResult<records::AnalysisSettings> analysis_settings(
    storage::Storage& storage, std::optional<std::string_view> recording_id) {
  const std::string_view key = recording_id.value_or(kDefaultsSettingsKey);
  auto text = storage.with_connection([&](database::Connection& conn) {
    return storage::store_value_if_any<std::string>(conn, kSettingsSql, {key});
  });
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return default_analysis_settings();
  return storage::read_record<records::AnalysisSettings>(**text);
}

StoreResult<void> set_analysis_settings(storage::Storage& storage,
                                        std::optional<std::string_view> recording_id,
                                        const records::AnalysisSettings& settings) {
  if (auto found = template_prompt(storage, settings.summary_template_id); !found) {
    return std::unexpected(std::move(found.error()));
  }
  auto text = storage::record_text(settings);
  if (!text) return std::unexpected(std::move(text.error()));
  return storage.with_connection([&](database::Connection& conn) -> StoreResult<void> {
    if (recording_id) {
      if (auto alive = require_alive(conn, *recording_id); !alive) return alive;
    }
    return storage::store_execute(conn, kSetSettingsSql,
                                  {recording_id.value_or(kDefaultsSettingsKey), *text});
  });
}

StoreResult<std::vector<std::string>> recordings_with_own_settings(storage::Storage& storage) {
  // The few settings rows lead and each finds its recording by id: led by the recordings, the
  // read walked every recording of the library to find the few with settings.
  static constexpr std::string_view kOwnSettingsSql =
      "SELECT r.id FROM ai_settings s CROSS JOIN recordings r ON r.id=s.id WHERE r.deleted=0 "
      "ORDER BY r.rowid DESC";
  return storage.with_connection([&](database::Connection& conn) {
    return storage::query_raw_texts(conn, kOwnSettingsSql, {});
  });
}

// ---- Per-recording state ----

StoreResult<StoredAnalysis> load_analysis(storage::Storage& storage,
                                          std::string_view recording_id) {
  auto settings = analysis_settings(storage, recording_id);
  if (!settings) return std::unexpected(std::move(settings.error()));
  return storage.with_connection([&](database::Connection& conn) -> StoreResult<StoredAnalysis> {
    if (auto alive = require_alive(conn, recording_id); !alive) {
      return std::unexpected(std::move(alive.error()));
    }
    StoredAnalysis analysis;
    analysis.recording_id = std::string(recording_id);
    analysis.settings = std::move(*settings);
    auto transcript = latest_body<records::TranscriptVersion>(conn, kTranscriptsTable, recording_id);
    if (!transcript) return std::unexpected(std::move(transcript.error()));
    auto summary = latest_body<records::SummaryResult>(conn, kSummariesTable, recording_id);
    if (!summary) return std::unexpected(std::move(summary.error()));
    auto run = latest_body<records::TranscriptionRun>(conn, kRunsTable, recording_id);
    if (!run) return std::unexpected(std::move(run.error()));
    auto job = latest_body<records::StoredSummary>(conn, kSummaryJobsTable, recording_id);
    if (!job) return std::unexpected(std::move(job.error()));
    analysis.transcript = std::move(*transcript);
    analysis.summary = std::move(*summary);
    analysis.transcription = std::move(*run);
    if (*job) analysis.summary_job = std::move((*job)->job);
    analysis.summary_stale = analysis.transcript && analysis.summary &&
                             analysis.summary->transcript_id != analysis.transcript->id;
    return analysis;
  });
}

StoreResult<std::vector<StoredAnalysis>> load_analyses(storage::Storage& storage,
                                                       bool only_with_jobs) {
  // Each table's newest row per recording (recording id, body, row id), ordered as the
  // per-recording reads order them.
  static constexpr std::string_view kAliveSql =
      "SELECT id FROM recordings WHERE deleted=0 ORDER BY rowid DESC";
  static constexpr std::string_view kAliveWithJobsSql =
      "SELECT id FROM recordings r WHERE deleted=0 AND EXISTS(SELECT 1 FROM analysis_jobs j "
      "WHERE j.owner_id=r.id AND j.work_type IN ('transcription','audio_summary')) "
      "ORDER BY rowid DESC";
  static constexpr std::string_view kSettingsRowsSql = "SELECT id,body,id FROM ai_settings";
  static constexpr std::string_view kNewestTranscriptsSql =
      "SELECT recording_id,body,id FROM (SELECT r.recording_id,r.body,r.id,row_number() OVER "
      "(PARTITION BY r.recording_id ORDER BY COALESCE(j.sequence,r.rowid) DESC,r.rowid DESC) n "
      "FROM transcripts r LEFT JOIN analysis_jobs j ON j.id=json_extract(r.body,'$.run_id')) "
      "WHERE n=1";
  static constexpr std::string_view kNewestSummariesSql =
      "SELECT recording_id,body,id FROM (SELECT r.recording_id,r.body,r.id,row_number() OVER "
      "(PARTITION BY r.recording_id ORDER BY COALESCE(j.sequence,r.rowid) DESC,r.rowid DESC) n "
      "FROM summaries r LEFT JOIN analysis_jobs j ON j.id=json_extract(r.body,'$.job_id')) "
      "WHERE n=1";
  static constexpr std::string_view kNewestRunsSql =
      "SELECT recording_id,body,id FROM transcription_runs WHERE rowid IN "
      "(SELECT max(rowid) FROM transcription_runs GROUP BY recording_id)";
  static constexpr std::string_view kNewestSummaryJobsSql =
      "SELECT recording_id,body,id FROM summary_jobs WHERE rowid IN "
      "(SELECT max(rowid) FROM summary_jobs GROUP BY recording_id)";

  auto& damaged = storage.damaged_rows();
  return storage.with_connection(
      [&](database::Connection& conn) -> StoreResult<std::vector<StoredAnalysis>> {
        auto tx = storage::stored(database::Transaction::begin(conn));
        if (!tx) return std::unexpected(std::move(tx.error()));
        auto ids = storage::query_columns<std::string>(
            conn, only_with_jobs ? kAliveWithJobsSql : kAliveSql, {});
        if (!ids) return std::unexpected(std::move(ids.error()));
        std::vector<StoredAnalysis> analyses(ids->size());
        std::unordered_map<std::string_view, std::size_t> index;
        index.reserve(ids->size());
        const auto defaults = default_analysis_settings();
        for (std::size_t i = 0; i < ids->size(); ++i) {
          analyses[i].recording_id = (*ids)[i];
          analyses[i].settings = defaults;
          index.emplace(analyses[i].recording_id, i);
        }
        std::vector<bool> unreadable(ids->size(), false);
        // Reads each row's record into its recording's slot; a torn row marks the recording.
        auto fill = [&]<class T>(std::string_view sql, std::string_view table, auto&& place)
            -> StoreResult<void> {
          return storage::visit_rows(conn, sql, {}, [&](const database::Row& row) -> StoreResult<void> {
            auto found = index.find(row.bytes(0));
            if (found == index.end()) return {};
            auto record = storage::readable_record<T>(row, 1);
            if (!record) {
              damaged.report(table, row.bytes(2), record.error());
              unreadable[found->second] = true;
              return {};
            }
            place(analyses[found->second], std::move(*record));
            return {};
          });
        };
        using records::AnalysisSettings;
        if (auto done = fill.template operator()<AnalysisSettings>(
                kSettingsRowsSql, "ai_settings",
                [](StoredAnalysis& a, AnalysisSettings v) { a.settings = std::move(v); });
            !done) {
          return std::unexpected(std::move(done.error()));
        }
        if (auto done = fill.template operator()<records::TranscriptVersion>(
                kNewestTranscriptsSql, kTranscriptsTable,
                [](StoredAnalysis& a, records::TranscriptVersion v) { a.transcript = std::move(v); });
            !done) {
          return std::unexpected(std::move(done.error()));
        }
        if (auto done = fill.template operator()<records::SummaryResult>(
                kNewestSummariesSql, kSummariesTable,
                [](StoredAnalysis& a, records::SummaryResult v) { a.summary = std::move(v); });
            !done) {
          return std::unexpected(std::move(done.error()));
        }
        if (auto done = fill.template operator()<records::TranscriptionRun>(
                kNewestRunsSql, kRunsTable,
                [](StoredAnalysis& a, records::TranscriptionRun v) { a.transcription = std::move(v); });
            !done) {
          return std::unexpected(std::move(done.error()));
        }
        if (auto done = fill.template operator()<records::StoredSummary>(
                kNewestSummaryJobsSql, kSummaryJobsTable,
                [](StoredAnalysis& a, records::StoredSummary v) { a.summary_job = std::move(v.job); });
            !done) {
          return std::unexpected(std::move(done.error()));
        }
        if (auto committed = storage::stored(tx->commit()); !committed) {
          return std::unexpected(std::move(committed.error()));
        }
        index.clear();  // its keys are the analyses' own ids, which the erase below moves
        std::size_t kept = 0;
        for (std::size_t i = 0; i < analyses.size(); ++i) {
          if (unreadable[i]) continue;
          auto& analysis = analyses[i];
          analysis.summary_stale = analysis.transcript && analysis.summary &&
                                   analysis.summary->transcript_id != analysis.transcript->id;
          if (kept != i) analyses[kept] = std::move(analysis);
          ++kept;
        }
        analyses.resize(kept);
        return analyses;
      });
}

namespace {

// The latest job of `work_type` of each live recording, when it may still run and belongs to no
// plan. Found through the index of open jobs: a job that is over (or not its
// recording's latest, or already planned) is never read, and a library of many settled or
// planned jobs reads none of their bodies. A job whose state cannot be read is read, for its
// reader to report.
std::string unplanned_latest_sql(std::string_view work_type) {
  return "SELECT j.id,j.body FROM analysis_job_states s INDEXED BY analysis_job_states_open JOIN "
         "analysis_jobs j ON j.sequence=s.sequence WHERE s.work_type='" +
         std::string(work_type) +
         "' AND (s.state IS NULL OR s.state NOT IN ('Cancelled','Succeeded')) AND NOT EXISTS("
         "SELECT 1 FROM analysis_plan_jobs p WHERE p.job_id=j.id) AND NOT EXISTS(SELECT 1 FROM "
         "analysis_jobs n WHERE n.owner_id=j.owner_id AND n.work_type=j.work_type AND "
         "n.sequence>j.sequence) AND EXISTS(SELECT 1 FROM recordings r WHERE r.id=j.owner_id AND "
         "r.deleted=0) ORDER BY (SELECT r.rowid FROM recordings r WHERE r.id=j.owner_id) DESC";
}

}  // namespace

StoreResult<UnplannedJobs> unplanned_latest_jobs(storage::Storage& storage) {
  static const std::string kUnplannedRunsSql = unplanned_latest_sql("transcription");
  static const std::string kUnplannedSummariesSql = unplanned_latest_sql("audio_summary");
  return storage.with_connection([&](database::Connection& conn) -> StoreResult<UnplannedJobs> {
    auto tx = storage::stored(database::Transaction::begin(conn));
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto runs = readable_jobs<records::TranscriptionRun>(storage, conn, kUnplannedRunsSql,
                                                         kRunsTable);
    if (!runs) return std::unexpected(std::move(runs.error()));
    auto summaries = readable_jobs<records::StoredSummary>(storage, conn, kUnplannedSummariesSql,
                                                           kSummaryJobsTable);
    if (!summaries) return std::unexpected(std::move(summaries.error()));
    if (auto committed = storage::stored(tx->commit()); !committed) {
      return std::unexpected(std::move(committed.error()));
    }
    return UnplannedJobs{std::move(*runs), std::move(*summaries)};
  });
}

// ---- Recovery ----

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
