/*
 * Keeps visual jobs, screen documents and screen results in SQLite and answers the queries over
 * them. The functions that save jobs serialize the record first, write it inside with_connection,
 * and touch the owner in the work signal once that call has returned and a row has changed. A
 * document or result is inserted in the same transaction that records the job's output and moves
 * the job to Succeeded, so both are kept or neither is. The job lists are chosen through
 * analysis_job_states, joined to the jobs by sequence, and their reader skips bodies it cannot
 * read.
 */
#include "storage/visual_store.h"

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <utility>

#include "records/enum_traits.h"
#include "storage/analysis_job_rows.h"
#include "storage/store_steps.h"

namespace pellix::capture::store {
namespace {

using records::AnalysisJobState;
using records::ArtifactContract;
using records::MediaRetentionState;
using records::VisualWork;

// The WHERE on the update makes saving an identical body change no row, so the change count is 0
// and the callers leave the signal alone. On a conflict only the body is replaced: an existing row
// keeps its owner and work type.
constexpr std::string_view kSaveJobSql =
    "INSERT INTO analysis_jobs(id,owner_id,work_type,body) VALUES(?1,?2,'visual',?3) ON "
    "CONFLICT(id) DO UPDATE SET body=excluded.body WHERE analysis_jobs.body<>excluded.body";
constexpr std::string_view kLoadJobSql = "SELECT body FROM visual_jobs WHERE id=?1";
constexpr std::string_view kWriteJobSql = "UPDATE visual_jobs SET body=?2 WHERE id=?1";
// Read through the job states: a body that cannot be read has no state and stays out.
constexpr std::string_view kActiveRecentJobsSql =
    "SELECT j.id,json_extract(j.body,'$.job') FROM analysis_job_states s JOIN analysis_jobs j ON "
    "j.sequence=s.sequence WHERE s.work_type='visual' AND (s.state IS NULL OR s.state NOT IN "
    "('Cancelled','Succeeded')) AND s.state IN ('Queued','Running','Cancelling') ORDER BY "
    "s.sequence DESC LIMIT ?1";
// Walks the index of settled visual jobs from its newest end (its condition repeated word for
// word, so that SQLite may read it) and stops at the limit: the read does not grow with the jobs
// that are over, of any work type.
constexpr std::string_view kSettledRecentJobsSql =
    "SELECT j.id,json_extract(j.body,'$.job') FROM analysis_job_states s INDEXED BY "
    "analysis_job_states_settled_visual JOIN analysis_jobs j ON j.sequence=s.sequence WHERE "
    "s.work_type='visual' AND s.state NOT IN ('Queued','Running','Cancelling') ORDER BY "
    "s.sequence DESC LIMIT ?1";
// The same two reads for one owner, through the owner's jobs in the jobs' owner index.
constexpr std::string_view kOwnerActiveRecentJobsSql =
    "SELECT j.id,json_extract(j.body,'$.job') FROM analysis_jobs j JOIN analysis_job_states s ON "
    "s.sequence=j.sequence WHERE j.owner_id=?2 AND j.work_type='visual' AND s.state IN "
    "('Queued','Running','Cancelling') ORDER BY j.sequence DESC LIMIT ?1";
// A NULL state satisfies neither IN nor NOT IN, so a job without a state appears in neither the
// active nor the settled read. The limit is ?1 and the owner ?2, which lets the statements for one
// owner and for all owners share their first argument.
constexpr std::string_view kOwnerSettledRecentJobsSql =
    "SELECT j.id,json_extract(j.body,'$.job') FROM analysis_jobs j JOIN analysis_job_states s ON "
    "s.sequence=j.sequence WHERE j.owner_id=?2 AND j.work_type='visual' AND s.state NOT IN "
    "('Queued','Running','Cancelling') ORDER BY j.sequence DESC LIMIT ?1";
constexpr std::string_view kLoadDocumentSql = "SELECT body FROM screen_documents WHERE id=?1";
// A null ?1 switches the filter off, so one statement serves a single item and the whole table.
constexpr std::string_view kListDocumentsSql =
    "SELECT body FROM screen_documents WHERE (?1 IS NULL OR item_id=?1) ORDER BY rowid";
// A body that is not JSON at all passes the filter, so that the reader reports it instead of
// json_extract failing the whole statement. Both are found through the index of open jobs (its
// condition repeated word for word, so that SQLite may read it): a visual job that is over is
// never read.
constexpr std::string_view kActiveJobsSql =
    "SELECT j.id,j.body FROM analysis_job_states s INDEXED BY analysis_job_states_open JOIN "
    "analysis_jobs j ON j.sequence=s.sequence WHERE s.work_type='visual' AND (s.state IS NULL OR "
    "s.state NOT IN ('Cancelled','Succeeded')) AND (?1 IS NULL OR s.owner_id=?1) AND (NOT "
    "json_valid(j.body) OR s.state IN "
    "('Queued','Running','Cancelling','AwaitingSetup','WaitingForProvider')) ORDER BY s.sequence";
constexpr std::string_view kAnalysisJobsTable = "analysis_jobs";
// The state test appears twice on purpose. The outer one lets NULL through, as the index condition
// does; the inner one is not true for NULL, so a valid body without a state stays out, while a
// body that is not JSON enters through the first branch and reaches the reader.
constexpr std::string_view kUnplannedJobsSql =
    "SELECT j.id,j.body FROM analysis_job_states s INDEXED BY analysis_job_states_open JOIN "
    "analysis_jobs j ON j.sequence=s.sequence WHERE s.work_type='visual' AND (s.state IS NULL OR "
    "s.state NOT IN ('Cancelled','Succeeded')) AND (NOT json_valid(j.body) OR "
    "(json_extract(j.body,'$.plan_id') IS NULL AND s.state NOT IN ('Succeeded','Cancelled'))) "
    "ORDER BY s.sequence";
// The queued manual jobs in no plan that can wait, as their state rows keep it, counted in
// their index without reading any body; the limit is ?1 (-1: none). A job in a plan whose body
// cannot be read counts: nothing says the plan waits.
constexpr std::string_view kQueuedManualSql =
    "SELECT COUNT(*) FROM (SELECT 1 FROM analysis_job_states INDEXED BY "
    "analysis_job_states_queued_alone WHERE work_type='visual' AND state='Queued' AND alone=1 "
    "LIMIT ?1)";
// There is no column list, so the values depend on the table's column order: id, item id, body.
// The result insert below has the same dependence.
constexpr std::string_view kInsertDocumentSql = "INSERT INTO screen_documents VALUES(?1,?2,?3)";
constexpr std::string_view kInsertResultSql = "INSERT INTO screen_results VALUES(?1,?2,?3)";
// A result without a summary counts as a translation whatever its scope says; one with a summary
// is filed under its scope. Age is the sequence of the job, or the result's own rowid when the job
// row is gone. The literal 4 has to agree with kRecentResultsPerCategory in the header.
constexpr std::string_view kRecentResultsSql =
    "SELECT r.body FROM screen_results r LEFT JOIN analysis_jobs j ON "
    "j.id=json_extract(r.body,'$.job_id') WHERE r.item_id=?1 AND CASE WHEN "
    "json_extract(r.body,'$.summary') IS NULL THEN 'translation' ELSE "
    "json_extract(r.body,'$.scope') END=?2 ORDER BY COALESCE(j.sequence,r.rowid) DESC,r.rowid DESC "
    "LIMIT 4";
// Bound one at a time as ?2, so the limit applies to each category separately. The first name must
// match the literal in the CASE, the other two the scope text stored in the body.
constexpr std::array<std::string_view, 3> kResultCategories = {"translation", "current",
                                                                "cumulative"};

using storage::failure;

// The completion common to documents and results: the artifact recorded as the job's output
// and the job moved to "Succeeded", inside the caller's transaction. The running job's own copy
// of its work, when given, is what is written, so its usage and checkpoints land with the result.
StoreResult<void> complete_job(database::Connection& conn, std::string_view job_id, VisualWork job,
                               const std::optional<VisualWork>& running,
                               std::string_view artifact_id, ArtifactContract contract) {
  // This runs on the caller's connection, so an error returned from here reaches the caller before
  // its commit and the artifact inserted earlier is not kept.
  if (auto done = analysis::store::record_job_output(conn, job_id, artifact_id, contract); !done) {
    return done;
  }
  // The running copy replaces the stored one whole, including its state, so the state has to be
  // set after this line.
  if (running) job = *running;
  job.job.state = AnalysisJobState::Succeeded;
  auto body = storage::record_text(job);
  if (!body) return failure(body);
  return storage::store_execute(conn, kWriteJobSql, {job_id, *body});
}

}  // namespace

StoreResult<void> save_visual_job(Storage& storage, std::string_view job_id,
                                  std::string_view item_id, const VisualWork& work) {
  auto body = storage::record_text(work);
  if (!body) return failure(body);
  auto changed = storage.with_connection([&](database::Connection& conn) -> StoreResult<std::uint64_t> {
    // An item that cannot be loaded ends the save before anything is written.
    if (auto live = load_item(conn, item_id); !live) return failure(live);
    return storage::stored(conn.execute(kSaveJobSql, {job_id, item_id, *body}));
  });
  if (!changed) return failure(changed);
  // The touch comes after the write has finished, so whoever reacts to the signal finds the new
  // body already stored.
  if (*changed != 0) jobs::WorkSignal(storage.work_signal()).touch(item_id);
  return {};
}

StoreResult<void> save_visual_jobs(Storage& storage, const std::vector<VisualWork>& works) {
  // All bodies are serialized before the connection is used, so one record that cannot be written
  // fails the call before any row changes. bodies[i] belongs to works[i].
  auto texts = storage::record_texts(std::span<const VisualWork>(works));
  if (!texts) return failure(texts);
  const std::vector<std::string>& bodies = *texts;
  // Jobs often share an owner: three changed jobs of one item give a single touch.
  std::set<std::string, std::less<>> touched;
  auto saved = storage.with_connection([&](database::Connection& conn) -> StoreResult<void> {
    auto tx = storage::stored(database::Transaction::begin(conn));
    if (!tx) return failure(tx);
    for (std::size_t i = 0; i < works.size(); ++i) {
      const auto& job = works[i].job;
      if (auto live = load_item(conn, job.owner_id); !live) {
        // Only NotFound is skipped. Any other error returns without a commit, which also drops the
        // rows this loop has already written.
        if (live.error().is<engine::EngineError::NotFound>()) continue;
        return failure(live);
      }
      // The ids come from the record itself here, while save_visual_job takes them as arguments,
      // so job.id and job.owner_id must be filled in by the caller.
      auto changed = storage::stored(conn.execute(kSaveJobSql, {job.id, job.owner_id, bodies[i]}));
      if (!changed) return failure(changed);
      if (*changed != 0) touched.insert(job.owner_id);
    }
    return storage::stored(tx->commit());
  });
  if (!saved) return saved;
  // Touching inside the loop could announce jobs that a later failure then takes back, so the
  // owners are collected and touched after the commit.
  for (const auto& owner : touched) jobs::WorkSignal(storage.work_signal()).touch(owner);
  return {};
}

StoreResult<void> rewrite_visual_job(Storage& storage, const VisualWork& work) {
  auto body = storage::record_text(work);
  if (!body) return failure(body);
  auto changed = storage.with_connection([&](database::Connection& conn) -> StoreResult<std::uint64_t> {
    // For an id without a row this changes nothing, and the call still succeeds without a touch.
    return storage::stored(conn.execute(kWriteJobSql, {work.job.id, *body}));
  });
  if (!changed) return failure(changed);
  if (*changed != 0) jobs::WorkSignal(storage.work_signal()).touch(work.job.owner_id);
  return {};
}

StoreResult<VisualWork> visual_job(Storage& storage, std::string_view job_id) {
  return storage.with_connection([&](database::Connection& conn) {
    return storage::query_record<VisualWork>(conn, kLoadJobSql, {job_id});
  });
}

StoreResult<std::vector<records::AIJob>> recent_visual_jobs(
    Storage& storage, std::optional<std::string_view> owner_id) {
  return storage.with_connection(
      [&](database::Connection& conn) -> StoreResult<std::vector<records::AIJob>> {
        // Picks the statement by whether an owner was given and binds the owner only where the
        // statement has a ?2.
        const auto read = [&](std::string_view every, std::string_view owned, std::size_t limit) {
          return owner_id ? storage::query_readable_records<records::AIJob>(
                                conn, owned, {limit, *owner_id}, kAnalysisJobsTable,
                                storage.damaged_rows())
                          : storage::query_readable_records<records::AIJob>(
                                conn, every, {limit}, kAnalysisJobsTable, storage.damaged_rows());
        };
        auto jobs = read(kActiveRecentJobsSql, kOwnerActiveRecentJobsSql, kRecentVisualJobsLimit);
        if (!jobs) return jobs;
        // Active jobs take their places first and settled ones fill what is left: 30 active jobs
        // leave room for 70, and 100 leave 0, where LIMIT 0 returns no rows. The std::min keeps
        // the unsigned subtraction from wrapping.
        const std::size_t room = kRecentVisualJobsLimit - std::min(jobs->size(), kRecentVisualJobsLimit);
        auto settled = read(kSettledRecentJobsSql, kOwnerSettledRecentJobsSql, room);
        if (!settled) return settled;
        // Each part is newest first on its own, but the whole list is not: an old active job
        // stands before a newer settled one.
        for (auto& job : *settled) jobs->push_back(std::move(job));
        return jobs;
      });
}

StoreResult<records::ScreenDocument> screen_document(Storage& storage, std::string_view document_id) {
  return storage.with_connection([&](database::Connection& conn) {
    return storage::query_record<records::ScreenDocument>(conn, kLoadDocumentSql, {document_id});
  });
}

StoreResult<std::vector<records::ScreenDocument>> screen_documents(
    Storage& storage, std::optional<std::string_view> item_id) {
  return storage.with_connection([&](database::Connection& conn) {
    return storage::query_records<records::ScreenDocument>(conn, kListDocumentsSql, {item_id});
  });
}

StoreResult<std::vector<VisualWork>> active_visual_jobs(Storage& storage,
                                                        std::optional<std::string_view> item_id) {
  return storage.with_connection([&](database::Connection& conn) {
    return storage::query_readable_records<VisualWork>(conn, kActiveJobsSql, {item_id},
                                                       kAnalysisJobsTable, storage.damaged_rows());
  });
}

StoreResult<std::vector<VisualWork>> unplanned_visual_jobs(Storage& storage) {
  return storage.with_connection([&](database::Connection& conn) {
    return storage::query_readable_records<VisualWork>(conn, kUnplannedJobsSql, {},
                                                       kAnalysisJobsTable, storage.damaged_rows());
  });
}

StoreResult<std::uint64_t> queued_manual_visual_jobs(Storage& storage, std::uint64_t limit) {
  // SQLite integers are signed 64-bit, so a larger limit, such as the header's default, cannot be
  // bound as it is and becomes -1, which LIMIT reads as no limit. With ten matching jobs a limit
  // of 3 gives 3, and a limit of 0 gives 0.
  const std::int64_t bound = limit > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                 ? -1
                                 : static_cast<std::int64_t>(limit);
  return storage.with_connection([&](database::Connection& conn) {
    return storage::store_value<std::uint64_t>(conn, kQueuedManualSql, {bound});
  });
}

StoreResult<bool> store_screen_document(Storage& storage, std::string_view job_id,
                                        const records::ScreenDocument& document,
                                        const std::optional<VisualWork>& work) {
  return storage.with_connection([&](database::Connection& conn) -> StoreResult<bool> {
    // The checks and the writes share one transaction. Each `return false` below comes before the
    // first write and means that the output is dropped, not that the store failed.
    auto tx = storage::stored(database::Transaction::begin(conn));
    if (!tx) return failure(tx);
    auto owner = load_item(conn, document.item_id);
    if (!owner) return failure(owner);
    if (media_is_going(owner->media_retention) || !owner->source_available) return false;
    auto job = storage::query_record<VisualWork>(conn, kLoadJobSql, {job_id});
    if (!job) return failure(job);
    // Completing a job moves it out of Running, so a second delivery for the same job ends here.
    if (job->job.state != AnalysisJobState::Running) return false;
    // A frame of a target the capture no longer shows.
    if (document.epoch != owner->epoch) return false;
    bool current = !owner->document_id;
    if (!current) {
      auto shown = storage::query_record<records::ScreenDocument>(conn, kLoadDocumentSql,
                                                                  {*owner->document_id});
      if (!shown) return failure(shown);
      // A newer epoch wins whatever its sequence; otherwise the sequence decides, and a tie goes
      // to the new document. With sequence 5 shown in the same epoch, 4 does not become current,
      // while 5 and 6 do.
      current = shown->epoch < document.epoch || document.sequence >= shown->sequence;
    }
    auto body = storage::record_text(document);
    if (!body) return failure(body);
    if (auto done = storage::store_execute(conn, kInsertDocumentSql,
                                           {document.id, document.item_id, *body});
        !done) {
      return failure(done);
    }
    // The stored job is moved into the call and must not be read afterwards.
    if (auto done = complete_job(conn, job_id, std::move(*job), work, document.id,
                                 ArtifactContract::ocr_document);
        !done) {
      return failure(done);
    }
    if (current) owner->document_id = document.id;
    // The revision rises even when the document does not become current, because storing an
    // earlier frame still changes what the item holds.
    owner->revision += 1;
    if (auto done = write_item(conn, *owner); !done) return failure(done);
    if (auto committed = storage::stored(tx->commit()); !committed) return failure(committed);
    return true;
  });
}

StoreResult<bool> store_screen_result(Storage& storage, const records::ScreenResult& result,
                                      const std::optional<VisualWork>& work) {
  return storage.with_connection([&](database::Connection& conn) -> StoreResult<bool> {
    auto tx = storage::stored(database::Transaction::begin(conn));
    if (!tx) return failure(tx);
    auto owner = load_item(conn, result.item_id);
    if (!owner) return failure(owner);
    // Results pass a looser check than documents: neither source_available nor the epoch is looked
    // at, so a translation can still land after the capture has moved on to another target.
    if (media_is_going(owner->media_retention)) return false;
    auto job = storage::query_record<VisualWork>(conn, kLoadJobSql, {result.job_id});
    if (!job) return failure(job);
    if (job->job.state != AnalysisJobState::Running) return false;
    auto body = storage::record_text(result);
    if (!body) return failure(body);
    if (auto done = storage::store_execute(conn, kInsertResultSql, {result.id, result.item_id, *body});
        !done) {
      return failure(done);
    }
    // The contract named by the stored job wins. Without one the result's shape decides: no
    // summary gives aligned_translation, a summary of scope current gives summary, and a summary
    // of another scope gives cumulative_summary. This has to happen before the job is moved into
    // complete_job.
    ArtifactContract contract = ArtifactContract::aligned_translation;
    if (job->output) {
      contract = *job->output;
    } else if (result.summary) {
      contract = result.scope == records::SummaryScope::current ? ArtifactContract::summary
                                                                : ArtifactContract::cumulative_summary;
    }
    if (auto done = complete_job(conn, result.job_id, std::move(*job), work, result.id, contract);
        !done) {
      return failure(done);
    }
    // The owner was loaded for the checks alone: unlike store_screen_document, this function does
    // not write the item back or raise its revision.
    if (auto committed = storage::stored(tx->commit()); !committed) return failure(committed);
    return true;
  });
}

StoreResult<std::vector<records::ScreenResult>> recent_screen_results(Storage& storage,
                                                                      std::string_view item_id) {
  auto results = storage.with_connection(
      [&](database::Connection& conn) -> StoreResult<std::vector<records::ScreenResult>> {
        std::vector<records::ScreenResult> all;
        // One query per category keeps many translations from crowding out the summaries; the list
        // holds at most 3 x 4 = 12 results.
        for (std::string_view category : kResultCategories) {
          auto some = storage::query_records<records::ScreenResult>(conn, kRecentResultsSql,
                                                                    {item_id, category});
          if (!some) return some;
          for (auto& result : *some) all.push_back(std::move(result));
        }
        return all;
      });
  if (!results) return results;
  // The queries choose by job sequence, newest first, while the answer is ordered by creation
  // time, so the two orders may differ. The sort is stable: results with equal times keep the
  // order in which they were collected, by category and then newest first.
  std::stable_sort(results->begin(), results->end(), [](const auto& a, const auto& b) {
    return a.created_at_ms < b.created_at_ms;
  });
  return results;
}

}  // namespace pellix::capture::store
