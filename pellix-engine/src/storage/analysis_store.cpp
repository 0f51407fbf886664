/*
 * Stores analysis settings and gathers, for each recording, its newest transcript, summary,
 * transcription run and summary job. load_analysis reads one recording and fails on a body it
 * cannot read, while load_analyses reads the whole library in one transaction and drops the
 * recordings with such a body. Both pick the newest row by the same order, written once in the
 * constants and latest_sql and again inside load_analyses, so a change to one needs the same
 * change in the other. unplanned_latest_jobs takes a narrower path and reads only open jobs
 * without a plan.
 */
#include "storage/analysis_store.h"

#include <unordered_map>
#include <utility>

#include "core/analysis/default_analysis_settings.h"
#include "storage/analysis_bodies.h"
#include "storage/summary_templates.h"

namespace pellix::analysis::store {
namespace {

// The newest transcript is the one whose run has the highest job sequence, not the one stored
// last. If run 6 stores its transcript in row 8 and the slower run 5 stores its own in row 9, row
// 8 still wins. Without a matching job the row id stands in for the sequence, and it also settles
// ties.
constexpr std::string_view kLatestTranscriptSql =
    "SELECT r.body FROM transcripts r LEFT JOIN analysis_jobs j ON "
    "j.id=json_extract(r.body,'$.run_id') WHERE r.recording_id=?1 ORDER BY "
    "COALESCE(j.sequence,r.rowid) DESC,r.rowid DESC LIMIT 1";
// Orders as the transcripts do, but a summary names its job in `job_id` rather than `run_id`.
constexpr std::string_view kLatestSummarySql =
    "SELECT r.body FROM summaries r LEFT JOIN analysis_jobs j ON "
    "j.id=json_extract(r.body,'$.job_id') WHERE r.recording_id=?1 ORDER BY "
    "COALESCE(j.sequence,r.rowid) DESC,r.rowid DESC LIMIT 1";
constexpr std::string_view kSettingsSql = "SELECT body FROM ai_settings WHERE id=?1";
constexpr std::string_view kSetSettingsSql =
    "INSERT INTO ai_settings(id,body) VALUES(?1,?2) ON CONFLICT(id) DO UPDATE SET "
    "body=excluded.body";

// A table name cannot be bound as a parameter, so it becomes part of the SQL text; pass only the
// table constants. Tables other than these two are ordered by row id alone.
std::string latest_sql(std::string_view table) {
  if (table == kTranscriptsTable) return std::string(kLatestTranscriptSql);
  if (table == kSummariesTable) return std::string(kLatestSummarySql);
  return "SELECT body FROM " + std::string(table) +
         " WHERE recording_id=?1 ORDER BY rowid DESC LIMIT 1";
}

// Tells three outcomes apart: an error when the query fails or the body cannot be read, an empty
// optional when the recording has no row, and otherwise the record. Damage is therefore never
// mistaken for absence.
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

}  // namespace

// Interrupted is not in the list, so an interrupted job still counts as open.
bool is_settled(AnalysisJobState state) {
  return state == State::Cancelled || state == State::Failed || state == State::Succeeded;
}

// ---- Settings ----

StoreResult<records::AnalysisSettings> analysis_settings(
    storage::Storage& storage, std::optional<std::string_view> recording_id) {
  const std::string_view key = recording_id.value_or(kDefaultsSettingsKey);
  auto text = storage.with_connection([&](database::Connection& conn) {
    return storage::store_value_if_any<std::string>(conn, kSettingsSql, {key});
  });
  if (!text) return std::unexpected(std::move(text.error()));
  // A recording without a row of its own gets the built-in values here, not the row stored under
  // the defaults key.
  if (!*text) return default_analysis_settings();
  return storage::read_record<records::AnalysisSettings>(**text);
}

StoreResult<void> set_analysis_settings(storage::Storage& storage,
                                        std::optional<std::string_view> recording_id,
                                        const records::AnalysisSettings& settings) {
  // The template is checked and the settings are turned into text before the write begins, so a
  // refusal by either leaves the stored row as it was.
  if (auto found = template_prompt(storage, settings.summary_template_id); !found) {
    return std::unexpected(std::move(found.error()));
  }
  auto text = storage::record_text(settings);
  if (!text) return std::unexpected(std::move(text.error()));
  return storage.with_connection([&](database::Connection& conn) -> StoreResult<void> {
    // The defaults key names no recording, so only a recording's own settings need the check. It
    // shares one hold of the connection with the write, so another store cannot delete the
    // recording in between.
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
  // SQLite keeps the written table order of a CROSS JOIN, which is what lets the settings rows
  // lead. The match on the recording id also leaves out the stored defaults.
  return storage.with_connection([&](database::Connection& conn) {
    return storage::query_raw_texts(conn, kOwnSettingsSql, {});
  });
}

// ---- Per-recording state ----

StoreResult<StoredAnalysis> load_analysis(storage::Storage& storage,
                                          std::string_view recording_id) {
  // Read before the connection is taken below, because analysis_settings takes it for itself. A
  // missing or deleted recording is still refused afterwards.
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
    // A summary made from transcript t1 becomes stale once t2 is the newest transcript. With
    // either of them missing the flag stays false.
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
  // Only the two audio work types count, so a recording that has settings but no such job is left
  // out.
  static constexpr std::string_view kAliveWithJobsSql =
      "SELECT id FROM recordings r WHERE deleted=0 AND EXISTS(SELECT 1 FROM analysis_jobs j "
      "WHERE j.owner_id=r.id AND j.work_type IN ('transcription','audio_summary')) "
      "ORDER BY rowid DESC";
  // The row visitor below expects the recording id, the body and the row's own id, in that order.
  // A settings row has one id for both roles, hence the repeated column.
  static constexpr std::string_view kSettingsRowsSql = "SELECT id,body,id FROM ai_settings";
  // Numbering restarts for each recording and follows the order of kLatestTranscriptSql, so n=1 is
  // the row load_analysis would pick.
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
  // The highest row id of each recording is the row that latest_sql finds with its descending
  // order and limit of one.
  static constexpr std::string_view kNewestRunsSql =
      "SELECT recording_id,body,id FROM transcription_runs WHERE rowid IN "
      "(SELECT max(rowid) FROM transcription_runs GROUP BY recording_id)";
  static constexpr std::string_view kNewestSummaryJobsSql =
      "SELECT recording_id,body,id FROM summary_jobs WHERE rowid IN "
      "(SELECT max(rowid) FROM summary_jobs GROUP BY recording_id)";

  auto& damaged = storage.damaged_rows();
  return storage.with_connection(
      [&](database::Connection& conn) -> StoreResult<std::vector<StoredAnalysis>> {
        // One transaction lets the statements below see the same state of the library; otherwise a
        // transcript published between two of them could be paired with an older run.
        auto tx = storage::stored(database::Transaction::begin(conn));
        if (!tx) return std::unexpected(std::move(tx.error()));
        auto ids = storage::query_columns<std::string>(
            conn, only_with_jobs ? kAliveWithJobsSql : kAliveSql, {});
        if (!ids) return std::unexpected(std::move(ids.error()));
        std::vector<StoredAnalysis> analyses(ids->size());
        // The keys are views into the recording_id strings of `analyses`. The vector gets its full
        // size first and each id is assigned before its key is taken; growing the vector or
        // changing an id while the index is in use would leave keys pointing at dead text.
        std::unordered_map<std::string_view, std::size_t> index;
        index.reserve(ids->size());
        // Each slot starts with the built-in defaults, so a recording without a settings row ends
        // up with what analysis_settings would return for it.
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
            // No slot exists for a deleted recording, for one that `only_with_jobs` filtered out,
            // or for the stored defaults row. Such rows are passed over before their body is read,
            // so damage in them is not reported here.
            if (found == index.end()) return {};
            auto record = storage::readable_record<T>(row, 1);
            if (!record) {
              damaged.report(table, row.bytes(2), record.error());
              // Returning success lets the scan go on to the other recordings. The mark drops this
              // one at the end even if its other rows read well, because a half-filled state would
              // look like a recording that never had the record.
              unreadable[found->second] = true;
              return {};
            }
            place(analyses[found->second], std::move(*record));
            return {};
          });
        };
        using records::AnalysisSettings;
        // The record type appears in no argument, so it cannot be deduced and has to be given
        // through the explicit operator() call.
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
        // Moves the readable recordings to the front and keeps their order. With three recordings
        // and the middle one marked, slot 2 moves into slot 1, `kept` ends at 2 and the resize
        // drops the leftover slot.
        for (std::size_t i = 0; i < analyses.size(); ++i) {
          if (unreadable[i]) continue;
          auto& analysis = analyses[i];
          analysis.summary_stale = analysis.transcript && analysis.summary &&
                                   analysis.summary->transcript_id != analysis.transcript->id;
          // Comes after the stale flag is set, since `analysis` is emptied by the move. The test
          // avoids moving a slot onto itself when nothing has been dropped yet.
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
  // INDEXED BY makes SQLite refuse the statement when it cannot use that index, so a change to the
  // index or to these conditions shows up as an error rather than a slow scan. NULL needs its own
  // test because NOT IN never holds for it. Failed jobs pass the filter, although is_settled
  // counts them as settled. If a recording has job 4 queued and job 7 succeeded, neither is
  // returned: 4 is not the latest and 7 is over.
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
  // Built once, on the first call. The work type goes into the SQL unescaped, so it must stay a
  // fixed word like these two.
  static const std::string kUnplannedRunsSql = unplanned_latest_sql("transcription");
  static const std::string kUnplannedSummariesSql = unplanned_latest_sql("audio_summary");
  return storage.with_connection([&](database::Connection& conn) -> StoreResult<UnplannedJobs> {
    // Both reads share one transaction, so the runs and the summaries describe the same moment.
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

}  // namespace pellix::analysis::store
