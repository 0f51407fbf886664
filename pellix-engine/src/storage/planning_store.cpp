/*
 * Keeps analysis plans, the source snapshots they start from and the jobs they list in the
 * library's SQLite tables. Plan and source records become JSON text before the connection is
 * taken, and writes that touch several tables share one transaction. Loading a source, a plan or a
 * job finds the row first and then checks that its owner is live. Job states are taken from
 * analysis_job_states, which can be ahead of the job's body. The last part finds the latest
 * transcription run and summary of each owner, either from the bodies or, as heads, from indexed
 * columns.
 */
#include "storage/planning_store.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include "core/inference/inference_selection.h"
#include "core/manual/translation_conditions.h"
#include "records/codec.h"
#include "records/summary_records.h"
#include "records/transcription_records.h"
#include "storage/kept_audio_job_heads.h"

namespace pellix::planning::store {
namespace {

using database::Connection;
using engine::EngineError;
using records::AnalysisJobState;

// A plain INSERT: a plan id already stored is a failure that undoes the whole transaction, not a
// silent replacement.
constexpr std::string_view kInsertPlanSql =
    "INSERT INTO analysis_plans(id,owner_id,body) VALUES(?1,?2,?3)";
constexpr std::string_view kInsertMemberSql =
    "INSERT INTO analysis_plan_jobs(plan_id,job_id) VALUES(?1,?2)";
// A pair already stored is passed over, so a job that comes with a second plan can state its
// dependency again.
constexpr std::string_view kInsertDependencySql =
    "INSERT OR IGNORE INTO analysis_dependencies(job_id,dependency_id) VALUES(?1,?2)";
constexpr std::string_view kLiftCancelSql =
    "DELETE FROM analysis_cancelled_outputs WHERE plan_id=?1 AND contract=?2";
// Unlike the insert of a new plan's members, this passes over a job that is still a member,
// because a requeue may name jobs that never left the plan.
constexpr std::string_view kAddMemberSql =
    "INSERT OR IGNORE INTO analysis_plan_jobs(plan_id,job_id) VALUES(?1,?2)";
// Marking an output twice leaves one mark and is no failure.
constexpr std::string_view kMarkCancelledSql =
    "INSERT OR IGNORE INTO analysis_cancelled_outputs(plan_id,contract) VALUES(?1,?2)";
constexpr std::string_view kRemoveMemberSql =
    "DELETE FROM analysis_plan_jobs WHERE plan_id=?1 AND job_id=?2";
// The order matters: members and marks are found through the owner's rows in analysis_plans, so
// those rows may go only after them. With the plans deleted first, both subqueries would be empty
// and the rows would stay behind.
constexpr std::string_view kDeleteOwnerPlansSql[] = {
    "DELETE FROM analysis_plan_jobs WHERE plan_id IN(SELECT id FROM analysis_plans WHERE "
    "owner_id=?1)",
    "DELETE FROM analysis_cancelled_outputs WHERE plan_id IN(SELECT id FROM analysis_plans WHERE "
    "owner_id=?1)",
    "DELETE FROM analysis_plans WHERE owner_id=?1",
    "DELETE FROM analysis_sources WHERE owner_id=?1",
};
// A source id already stored keeps its first row; the new owner and body are dropped without a
// failure.
constexpr std::string_view kInsertSourceSql =
    "INSERT INTO analysis_sources(id,owner_id,body) VALUES(?1,?2,?3) ON CONFLICT(id) DO NOTHING";
constexpr std::string_view kLoadSourceSql = "SELECT body FROM analysis_sources WHERE id=?1";
constexpr std::string_view kJobSequenceSql = "SELECT sequence FROM analysis_jobs WHERE id=?1";
constexpr std::string_view kJobInPlanSql =
    "SELECT EXISTS(SELECT 1 FROM analysis_plan_jobs WHERE job_id=?1)";
constexpr std::string_view kJobInOtherPlanSql =
    "SELECT EXISTS(SELECT 1 FROM analysis_plan_jobs WHERE job_id=?1 AND plan_id!=?2)";
constexpr std::string_view kDependenciesSql =
    "SELECT dependency_id FROM analysis_dependencies WHERE job_id=?1";
constexpr std::string_view kOutputArtifactSql =
    "SELECT artifact_id FROM analysis_job_outputs WHERE job_id=?1 AND contract=?2";
// Goes from the artifact to the job that put it out and takes the source id from that job's body.
// A body without one gives a row holding NULL.
constexpr std::string_view kArtifactSourceSql =
    "SELECT json_extract(j.body,'$.source.id') FROM analysis_job_outputs o JOIN analysis_jobs j "
    "ON j.id=o.job_id WHERE o.artifact_id=?1";
// The plans that can wait (not live, body JSON) with a job waiting to start, counted in the index
// of waiting jobs by the plan their state row names: no job, plan or body is read. A job in two
// or more such plans names none; those plans are found through the plan members (rarely any)
// and counted unless a job naming them was. ?1 is the limit (-1: none).
constexpr std::string_view kPlansWithWaitingJobsSql =
    "SELECT COUNT(*) FROM (SELECT plan_id FROM (SELECT DISTINCT plan_id FROM analysis_job_states "
    "INDEXED BY analysis_job_states_waiting_plan WHERE state IN "
    "('Queued','WaitingForRecording','CatchingUp') AND plans>0 AND plan_id IS NOT NULL) UNION ALL "
    "SELECT m.plan_id FROM (SELECT DISTINCT wp.plan_id FROM analysis_job_states w INDEXED BY "
    "analysis_job_states_waiting_plan JOIN analysis_jobs j ON j.sequence=w.sequence JOIN "
    "analysis_plan_jobs wp ON wp.job_id=j.id JOIN analysis_plans p INDEXED BY "
    "analysis_plans_not_live ON p.id=wp.plan_id WHERE w.state IN "
    "('Queued','WaitingForRecording','CatchingUp') AND w.plans>0 AND w.plan_id IS NULL AND CASE "
    "WHEN json_valid(p.body) THEN json_extract(p.body,'$.live')=0 ELSE 0 END) m WHERE NOT "
    "EXISTS(SELECT 1 FROM analysis_job_states o INDEXED BY analysis_job_states_waiting_plan WHERE "
    "o.plan_id=m.plan_id AND o.state IN ('Queued','WaitingForRecording','CatchingUp') AND "
    "o.plans>0) LIMIT ?1)";
// Those of them with a job running or cancelling, which do not wait: found from the running
// jobs, as many as run at once whatever the length of the queue.
constexpr std::string_view kRunningWaitingPlansSql =
    "SELECT COUNT(*) FROM (SELECT plan_id FROM analysis_job_states INDEXED BY "
    "analysis_job_states_running_plan WHERE state IN ('Running','Cancelling') AND plans>0 AND "
    "plan_id IS NOT NULL UNION SELECT rp.plan_id FROM analysis_job_states r INDEXED BY "
    "analysis_job_states_running_plan JOIN analysis_jobs j ON j.sequence=r.sequence JOIN "
    "analysis_plan_jobs rp ON rp.job_id=j.id JOIN analysis_plans p INDEXED BY "
    "analysis_plans_not_live ON p.id=rp.plan_id WHERE r.state IN ('Running','Cancelling') AND "
    "r.plans>0 AND r.plan_id IS NULL AND CASE WHEN json_valid(p.body) THEN "
    "json_extract(p.body,'$.live')=0 ELSE 0 END) running WHERE EXISTS(SELECT 1 FROM "
    "analysis_plan_jobs pj JOIN analysis_jobs j ON j.id=pj.job_id JOIN analysis_job_states s ON "
    "s.sequence=j.sequence WHERE pj.plan_id=running.plan_id AND s.state IN "
    "('Queued','WaitingForRecording','CatchingUp'))";
// The plans whose body is not JSON with a job waiting, found from their own index, to be
// reported: a damaged plan is never counted and never fails the count. Job states come from the
// state table, which has no state for a damaged job body.
constexpr std::string_view kUnreadableWaitingPlansSql =
    "SELECT p.id FROM analysis_plans p INDEXED BY analysis_plans_unreadable WHERE NOT "
    "json_valid(p.body) AND EXISTS(SELECT 1 FROM analysis_plan_jobs pj JOIN analysis_jobs j ON "
    "j.id=pj.job_id JOIN analysis_job_states s ON s.sequence=j.sequence WHERE pj.plan_id=p.id AND "
    "s.state IN ('Queued','WaitingForRecording','CatchingUp'))";
constexpr std::string_view kPlansTable = "analysis_plans";
constexpr std::string_view kMalformedBodyText = "malformed JSON";
constexpr std::string_view kLoadPlanSql = "SELECT body FROM analysis_plans WHERE id=?1";
// A new row gets a higher rowid than those before it, so this order lists the oldest plan first.
constexpr std::string_view kOwnerPlansSql =
    "SELECT rowid,id,body FROM analysis_plans WHERE owner_id=?1 ORDER BY rowid";
// Newest first, and the limit counts rows before any body is parsed, so unreadable plans use up
// places among the 100.
constexpr std::string_view kRecentPlansSql =
    "SELECT id,body FROM analysis_plans WHERE owner_id=?1 ORDER BY rowid DESC LIMIT 100";
constexpr std::string_view kLatestPlanSql =
    "SELECT id FROM analysis_plans WHERE owner_id=?1 ORDER BY rowid DESC LIMIT 1";
constexpr std::string_view kCancelledContractsSql =
    "SELECT contract FROM analysis_cancelled_outputs WHERE plan_id=?1";
// With ?2 NULL all plans of the owner are read, otherwise the one with that id, still only if it
// is the owner's.
constexpr std::string_view kPlanRowsSql =
    "SELECT rowid,body FROM analysis_plans WHERE owner_id=?1 AND (?2 IS NULL OR id=?2) ORDER BY "
    "rowid";
constexpr std::string_view kIsCancelledSql =
    "SELECT EXISTS(SELECT 1 FROM analysis_cancelled_outputs WHERE plan_id=?1 AND contract=?2)";
// The job's state (as JSON) and, when a string, the error of the body's job member when it has
// one, else of the body. A missing row gives no row at all.
constexpr std::string_view kJobHeaderSql =
    "SELECT json_quote(s.state),CASE WHEN json_type(j.body,'$.job') IS NOT NULL THEN CASE WHEN "
    "json_type(j.body,'$.job.error')='text' THEN json_extract(j.body,'$.job.error') END ELSE CASE "
    "WHEN json_type(j.body,'$.error')='text' THEN json_extract(j.body,'$.error') END END FROM "
    "analysis_jobs j LEFT JOIN analysis_job_states s ON s.sequence=j.sequence WHERE j.id=?1";
// The inner query sorts the jobs before they are gathered, so unchanged rows give the same text
// again. The error is taken from both places a body can have it.
constexpr std::string_view kOwnerJobsTokenSql =
    "SELECT json_group_array(json_array(id,state,json_extract(body,'$.error'),json_extract(body,'$"
    ".job.error'))) FROM (SELECT j.id,j.body,s.state FROM analysis_jobs j LEFT JOIN "
    "analysis_job_states s ON s.sequence=j.sequence WHERE j.owner_id=?1 ORDER BY j.sequence)";
constexpr std::string_view kOwnerOutputsTokenSql =
    "SELECT json_group_array(json_array(job_id,contract,artifact_id)) FROM (SELECT "
    "o.job_id,o.contract,o.artifact_id FROM analysis_job_outputs o JOIN analysis_jobs j ON "
    "j.id=o.job_id WHERE j.owner_id=?1 ORDER BY o.job_id,o.contract)";
// Where several jobs list the artifact, the lowest sequence decides, so repeated calls name the
// same job.
constexpr std::string_view kProducingJobSql =
    "SELECT j.id,j.body FROM analysis_job_outputs o JOIN analysis_jobs j ON j.id=o.job_id WHERE "
    "o.artifact_id=?1 AND j.owner_id=?2 ORDER BY j.sequence LIMIT 1";
// Searches the job lists inside the plan bodies, not analysis_plan_jobs. A job taken out of a
// plan's members is therefore still found in the plan that first described it; of several plans
// the oldest is used.
constexpr std::string_view kPlanOfJobSql =
    "SELECT p.body FROM analysis_plans p WHERE p.owner_id=?2 AND EXISTS(SELECT 1 FROM "
    "json_each(p.body,'$.jobs') j WHERE json_extract(j.value,'$.id')=?1) ORDER BY p.rowid LIMIT 1";
// Takes the creation time from the `job` member when there is one, else from the top of the body.
// A value that is no integer or is below 0 becomes NULL, so the unsigned read of this column does
// not fail on it. The template name is looked for in the `job` member alone.
constexpr std::string_view kJobConditionFieldsSql =
    "SELECT CASE WHEN json_type(?1,'$.job') IS NOT NULL THEN CASE WHEN "
    "json_type(?1,'$.job.created_at_ms')='integer' AND json_extract(?1,'$.job.created_at_ms')>=0 "
    "THEN json_extract(?1,'$.job.created_at_ms') END ELSE CASE WHEN "
    "json_type(?1,'$.created_at_ms')='integer' AND json_extract(?1,'$.created_at_ms')>=0 THEN "
    "json_extract(?1,'$.created_at_ms') END END,CASE WHEN json_type(?1,'$.job.template_name')="
    "'text' THEN json_extract(?1,'$.job.template_name') END";
// An artifact counts as listed under its job's id (?2) or, where a plan reuses it without a job,
// under the artifact prefix followed by its id (?3).
constexpr std::string_view kSourceTextVisibleSql =
    "SELECT EXISTS(SELECT 1 FROM analysis_plans p, json_each(p.body,'$.outputs') output WHERE "
    "p.owner_id=?1 AND json_extract(output.value,'$.contract') IN ('ocr_document','transcript') "
    "AND json_extract(output.value,'$.job_id') IN (?2,?3))";
// The body with the job's state in it (a settlement may have written the state alone).
constexpr std::string_view kLoadJobSql =
    "SELECT j.owner_id,j.work_type,CASE WHEN s.body_behind THEN "
    "json_set(j.body,'$.job.state',s.state) ELSE j.body END FROM analysis_jobs j LEFT JOIN "
    "analysis_job_states s ON s.sequence=j.sequence WHERE j.id=?1";
// The arrow operator gives the member as JSON text, ready for a record reader, and NULL when the
// body has no such member.
constexpr std::string_view kJobMemberSql = "SELECT ?1->'$.job'";

// The title an owner's jobs show, over the SQL expression `owner`: its capture item's, else its
// recording's, else the id. A body that is not JSON gives a blob, which no text read accepts, so
// that one statement over many owners fails only the owner whose title cannot be read.
std::string owner_title(std::string_view owner) {
  // `owner` is pasted into the statement three times as SQL text, so it has to be an expression
  // such as "?1" or "l.owner_id", not an id. A title that is NULL falls through to the next
  // choice.
  const std::string o(owner);
  return "COALESCE((SELECT CASE WHEN json_valid(body) THEN json_extract(body,'$.title') ELSE x'' "
         "END FROM capture_items WHERE id=" +
         o +
         "),(SELECT CASE WHEN json_valid(snapshot) THEN json_extract(snapshot,'$.title') ELSE x'' "
         "END FROM recordings WHERE id=" +
         o + ")," + o + ")";
}

// The latest transcription run and summary job of each owner, as load_job reads them: the run's
// body, the summary's `job` member (NULL where the body is not JSON), whether the owner is live
// and its title. `filter` narrows the owners.
std::string latest_audio_jobs_sql(std::string_view filter) {
  // Built from the inside out: the highest sequence for each owner and kind of work, then those
  // jobs' bodies with the newer state set in where the body is behind, then the columns the reader
  // takes. `filter` is added to a WHERE clause and so has to be empty or begin with " AND". A body
  // that is not JSON is not passed to json_set, which would fail the statement for all owners.
  return "SELECT l.owner_id,l.work_type,CASE WHEN l.work_type='transcription' THEN l.body WHEN "
         "json_valid(l.body) THEN l.body->'$.job' END," +
         analysis::owner_live_condition("l.owner_id") + "," + owner_title("l.owner_id") +
         " FROM (SELECT j.owner_id,j.work_type,CASE WHEN s.body_behind THEN CASE WHEN "
         "json_valid(j.body) THEN json_set(j.body,'$.job.state',s.state) END ELSE j.body END "
         "AS body FROM (SELECT MAX(sequence) AS sequence FROM analysis_jobs WHERE work_type IN "
         "('transcription','audio_summary')" +
         std::string(filter) +
         " GROUP BY owner_id,work_type) m JOIN analysis_jobs j ON j.sequence=m.sequence LEFT JOIN "
         "analysis_job_states s ON s.sequence=j.sequence) l";
}

// Carries an error from a result of one type into a result of another. The error is moved out, so
// `result` is not to be read afterwards.
template <class T>
std::unexpected<EngineError> failure(StoreResult<T>& result) {
  return std::unexpected(std::move(result.error()));
}

// Runs `steps` between begin and commit on a connection the caller already holds. A failed step
// returns before the commit, and a failed commit is returned as the failure of the whole.
StoreResult<void> in_transaction(Connection& conn,
                                 const std::function<StoreResult<void>()>& steps) {
  auto tx = storage::stored(database::Transaction::begin(conn));
  if (!tx) return failure(tx);
  if (auto done = steps(); !done) return done;  // the transaction rolls back as it goes
  return storage::stored(tx->commit());
}

// Expects JSON text, so a plain state name has to arrive quoted, as json_quote in kJobHeaderSql
// delivers it.
StoreResult<AnalysisJobState> read_state(const std::optional<std::string>& text) {
  // A missing state reads as JSON null, which no state accepts.
  return storage::read_record<AnalysisJobState>(text.value_or("null"));
}

// The state and error of a job row; none for a missing row.
StoreResult<std::optional<std::pair<AnalysisJobState, std::optional<std::string>>>> job_header(
    Connection& conn, std::string_view job_id) {
  using Header = std::pair<AnalysisJobState, std::optional<std::string>>;
  auto rows = storage::query_columns<std::optional<std::string>, std::optional<std::string>>(
      conn, kJobHeaderSql, {job_id});
  if (!rows) return failure(rows);
  // No row means no job. A job that lacks its state row still gives a row, with a null state, and
  // fails in read_state below; the two cases are not mixed up.
  if (rows->empty()) return std::optional<Header>();
  auto& [state_text, error] = rows->front();
  auto state = read_state(state_text);
  if (!state) return failure(state);
  return std::optional<Header>(Header{*state, std::move(error)});
}

// None when the job has not put out anything for this contract.
StoreResult<std::optional<std::string>> artifact_of(Connection& conn, std::string_view job_id,
                                                    records::ArtifactContract contract) {
  return storage::store_value_if_any<std::string>(
      conn, kOutputArtifactSql, {job_id, analysis::store::contract_text(contract)});
}

StoreResult<std::optional<std::string>> source_of_artifact(Connection& conn,
                                                           std::string_view artifact_id) {
  auto rows = storage::query_columns<std::optional<std::string>>(conn, kArtifactSourceSql,
                                                                 {artifact_id});
  if (!rows) return failure(rows);
  // No job behind the artifact and a job without a source id look the same to the caller: none.
  if (rows->empty()) return std::optional<std::string>();
  return rows->front();
}

// Brings a summary job into the common job view. Owner and title are passed in because they come
// from the row's owner and its title lookup, not from the summary.
records::AIJob job_from_summary(const records::SummaryJob& summary, std::string owner,
                                std::string title) {
  records::AIJob job;
  job.id = summary.id;
  job.owner_id = std::move(owner);
  job.title = std::move(title);
  job.kind = records::AIKind::summary;
  job.state = summary.state;
  // A summary works on a transcript, so the transcript's id tells which version of the input it
  // used.
  job.input_version = summary.transcript_id;
  job.inference = summary.inference;
  job.retry_at_ms = summary.retry_at_ms;
  job.live = false;
  job.created_at_ms = summary.created_at_ms;
  job.error = summary.error;
  return job;
}

// Brings a transcription run into the common job view, with owner and title supplied as for a
// summary.
records::AIJob job_from_run(const records::TranscriptionRun& run, std::string owner,
                            std::string title) {
  records::AIJob job;
  job.id = run.id;
  // Has to stand before the next line, which moves `owner` away. Owner "rec" gives "audio:rec".
  job.input_version = "audio:" + owner;
  job.owner_id = std::move(owner);
  job.title = std::move(title);
  job.kind = records::AIKind::transcription;
  job.state = run.state;
  // The default selection for transcription is shown here, not one read from the run.
  job.inference = inference::default_for(records::AIKind::transcription);
  job.live = run.timing == records::TranscriptionTiming::Live;
  job.created_at_ms = run.created_at_ms;
  job.error = run.error;
  return job;
}

}  // namespace

// ---- plans ---------------------------------------------------------------------------------------

namespace {

// The plan row, its memberships and dependencies; the caller holds the transaction.
StoreResult<void> write_plan_rows(Connection& conn, const records::ExecutionPlan& plan,
                                  std::string_view body) {
  // The plan row comes first and a failure ends the writing at once, so a plan id already in use
  // leaves no members or dependencies to the caller's rollback.
  if (auto done = storage::store_execute(conn, kInsertPlanSql, {plan.id, plan.owner_id, body});
      !done) {
    return done;
  }
  for (const auto& job : plan.jobs) {
    if (auto done = storage::store_execute(conn, kInsertMemberSql, {plan.id, job.id}); !done) {
      return done;
    }
    // Only an input bound to another job's output makes a dependency: if B reads what A puts out,
    // the row is (B, A). Other inputs have no job to wait for.
    const auto* output = std::get_if<records::InputBinding::JobOutput>(&job.input.value);
    if (output == nullptr) continue;
    if (auto done = storage::store_execute(conn, kInsertDependencySql, {job.id, output->job_id});
        !done) {
      return done;
    }
  }
  return {};
}

// Checks the owner inside the caller's transaction, so the answer and the rows belong to the same
// state of the library.
StoreResult<void> insert_plan_rows(Connection& conn, const records::ExecutionPlan& plan,
                                   std::string_view body) {
  if (auto live = analysis::owner_is_live(conn, plan.owner_id); !live) return live;
  return write_plan_rows(conn, plan, body);
}

// A live owner is required even when the source is already stored and the insert changes nothing.
StoreResult<void> insert_source_row(Connection& conn, const records::SourceSnapshot& source,
                                    std::string_view body) {
  if (auto live = analysis::owner_is_live(conn, source.owner_id); !live) return live;
  return storage::store_execute(conn, kInsertSourceSql, {source.id, source.owner_id, body});
}

// Whether each owner is live, asked once per owner of a batch: a plan's source, plan and job rows
// share their owner, and the transaction the caller holds writes no owner's row.
class LiveOwners {
 public:
  StoreResult<void> check(Connection& conn, const std::string& owner_id) {
    if (live_.contains(owner_id)) return {};
    if (auto live = analysis::owner_is_live(conn, owner_id); !live) return live;
    // Remembered only after a successful check; a refused owner ends the batch anyway.
    live_.insert(owner_id);
    return {};
  }

 private:
  // Holds for one transaction only: kept longer, it could call an owner live that has been deleted
  // since.
  std::set<std::string, std::less<>> live_;
};

}  // namespace

// The JSON is made before the connection is taken, so a record that cannot be written fails
// without holding up others and without opening a transaction.
StoreResult<void> insert_plan(Storage& storage, const records::ExecutionPlan& plan) {
  auto body = storage::record_text(plan);
  if (!body) return failure(body);
  return storage.with_connection([&](Connection& conn) {
    return in_transaction(conn, [&]() { return insert_plan_rows(conn, plan, *body); });
  });
}

// Stores a batch of sources, plans and jobs as a whole: one failure anywhere and none of the
// entries remains.
StoreResult<void> insert_job_plans(Storage& storage, const std::vector<JobPlan>& plans) {
  std::vector<std::pair<std::string, std::string>> bodies;
  bodies.reserve(plans.size());
  for (const auto& entry : plans) {
    auto source = storage::record_text(entry.source);
    if (!source) return failure(source);
    auto plan = storage::record_text(entry.plan);
    if (!plan) return failure(plan);
    // Position i here belongs to plans[i]; the loop in the transaction relies on both having the
    // same order.
    bodies.emplace_back(std::move(*source), std::move(*plan));
  }
  return storage.with_connection([&](Connection& conn) {
    return in_transaction(conn, [&]() -> StoreResult<void> {
      LiveOwners owners;
      for (std::size_t i = 0; i < plans.size(); ++i) {
        const auto& entry = plans[i];
        // Source, plan and job could name different owners, so all three are checked. When they
        // share one, the second and third check are set lookups: ten entries of one owner cost one
        // query.
        for (const std::string* owner :
             {&entry.source.owner_id, &entry.plan.owner_id, &entry.job.owner_id}) {
          if (auto live = owners.check(conn, *owner); !live) return live;
        }
        // Written directly and not through insert_source_row, which would ask for the owner again.
        // A source shared by several entries is stored once, since a repeated id is passed over.
        if (auto done = storage::store_execute(
                conn, kInsertSourceSql, {entry.source.id, entry.source.owner_id, bodies[i].first});
            !done) {
          return done;
        }
        if (auto done = write_plan_rows(conn, entry.plan, bodies[i].second); !done) return done;
        // This variant leaves the owner check to its caller; the loop above has just made it for
        // the job's owner.
        if (auto done = analysis::store::save_job_row_of_live_owner(conn, entry.job); !done) {
          return done;
        }
      }
      return {};
    });
  });
}

// Puts a plan's output back to work in one transaction: the job rows are saved, the cancel mark is
// lifted and the jobs become members again. Done apart, a failure in between could leave queued
// jobs whose output still reads as cancelled.
StoreResult<void> requeue_output(Storage& storage, const records::ExecutionPlan& plan,
                                 records::ArtifactContract contract,
                                 const std::vector<JobRow>& rows,
                                 const std::vector<std::string>& job_ids) {
  return storage.with_connection([&](Connection& conn) {
    return in_transaction(conn, [&]() -> StoreResult<void> {
      if (auto live = analysis::owner_is_live(conn, plan.owner_id); !live) return live;
      for (const auto& row : rows) {
        if (auto saved = analysis::store::save_job_row(conn, row); !saved) return saved;
      }
      // While the mark exists, plan_output_states reports the output as Cancelled whatever its job
      // does. Lifting a mark that is not there is no failure.
      if (auto done = storage::store_execute(
              conn, kLiftCancelSql, {plan.id, analysis::store::contract_text(contract)});
          !done) {
        return done;
      }
      // `job_ids` is separate from `rows`, so a job can rejoin the plan without its row being
      // saved again.
      for (const auto& id : job_ids) {
        if (auto done = storage::store_execute(conn, kAddMemberSql, {plan.id, id}); !done) {
          return done;
        }
      }
      return {};
    });
  });
}

// Sets the mark and leaves the job alone; plan_output_states lays the mark over the job's state.
// requeue_output takes it away.
StoreResult<void> mark_output_cancelled(Storage& storage, std::string_view plan_id,
                                        records::ArtifactContract contract) {
  return storage.with_connection([&](Connection& conn) {
    return storage::store_execute(conn, kMarkCancelledSql,
                                  {plan_id, analysis::store::contract_text(contract)});
  });
}

// Removes the membership only. The job's row stays, and so does its entry in the plan's body,
// which is why analysis_conditions can still find the plan.
StoreResult<void> remove_plan_job(Storage& storage, std::string_view plan_id,
                                  std::string_view job_id) {
  return storage.with_connection([&](Connection& conn) {
    return storage::store_execute(conn, kRemoveMemberSql, {plan_id, job_id});
  });
}

// Opens no transaction of its own, so a caller that holds one can delete the plans together with
// other rows of the owner.
StoreResult<void> delete_owner_plans(Connection& conn, std::string_view owner_id) {
  for (auto sql : kDeleteOwnerPlansSql) {
    if (auto done = storage::store_execute(conn, sql, {owner_id}); !done) return done;
  }
  return {};
}

StoreResult<void> delete_owner_plans(Storage& storage, std::string_view owner_id) {
  return storage.with_connection(
      [&](Connection& conn) { return delete_owner_plans(conn, owner_id); });
}

// ---- sources -------------------------------------------------------------------------------------

StoreResult<void> insert_source(Storage& storage, const records::SourceSnapshot& source) {
  // As in insert_plan, the text is ready before the connection is taken.
  auto body = storage::record_text(source);
  if (!body) return failure(body);
  return storage.with_connection(
      [&](Connection& conn) { return insert_source_row(conn, source, *body); });
}

// Answers NotFound for an id without a row, and the owner check's failure for a source whose owner
// is no longer live.
StoreResult<records::SourceSnapshot> load_source(Storage& storage, std::string_view source_id) {
  return storage.with_connection([&](Connection& conn) -> StoreResult<records::SourceSnapshot> {
    auto text = storage::store_value_if_any<std::string>(conn, kLoadSourceSql, {source_id});
    if (!text) return failure(text);
    if (!*text) return std::unexpected(EngineError::NotFound{std::string(source_id)});
    auto source = storage::read_record<records::SourceSnapshot>(**text);
    if (!source) return source;
    // The owner is taken from the parsed body, so this check has to follow the parse, and a
    // damaged body is reported before a deleted owner.
    if (auto live = analysis::owner_is_live(conn, source->owner_id); !live) return failure(live);
    return source;
  });
}

// ---- jobs ----------------------------------------------------------------------------------------

StoreResult<void> save_job(Storage& storage, const JobRow& row) {
  return storage.with_connection(
      [&](Connection& conn) { return analysis::store::save_job_row(conn, row); });
}

StoreResult<AnalysisJobState> job_state(Storage& storage, std::string_view job_id) {
  return storage.with_connection(
      [&](Connection& conn) { return analysis::store::job_state(conn, job_id); });
}

// A job without a row has sequence 0 here, not a NotFound failure as in load_job.
StoreResult<std::int64_t> job_sequence(Storage& storage, std::string_view job_id) {
  return storage.with_connection([&](Connection& conn) -> StoreResult<std::int64_t> {
    auto sequence = storage::store_value_if_any<std::int64_t>(conn, kJobSequenceSql, {job_id});
    if (!sequence) return failure(sequence);
    return sequence->value_or(0);
  });
}

// True as soon as one plan has the job as a member. Membership rows are asked, not the plan
// bodies, so a removed job no longer counts.
StoreResult<bool> job_in_plan(Storage& storage, std::string_view job_id) {
  return storage.with_connection(
      [&](Connection& conn) { return storage::store_value<bool>(conn, kJobInPlanSql, {job_id}); });
}

// Tells whether the job is still wanted elsewhere: membership in `plan_id` itself does not count.
StoreResult<bool> job_in_other_plan(Storage& storage, std::string_view job_id,
                                    std::string_view plan_id) {
  return storage.with_connection([&](Connection& conn) {
    return storage::store_value<bool>(conn, kJobInOtherPlanSql, {job_id, plan_id});
  });
}

StoreResult<std::optional<AnalysisJobState>> dependency_state(Storage& storage,
                                                              std::string_view job_id) {
  return storage.with_connection([&](Connection& conn) { return dependency_state(conn, job_id); });
}

// Sums up the jobs this one waits for in one state, none meaning that nothing holds it up. A
// failed or cancelled dependency decides at once. A state that needs setup or a provider outranks
// plain waiting, and where several such states occur the last one read stays. Dependencies that
// are Running, missing and Succeeded, in that order, give Queued, then AwaitingSetup, which the
// third leaves as it is.
StoreResult<std::optional<AnalysisJobState>> dependency_state(Connection& conn,
                                                              std::string_view job_id) {
  using Result = StoreResult<std::optional<AnalysisJobState>>;
  auto dependencies = storage::query_columns<std::string>(conn, kDependenciesSql, {job_id});
  if (!dependencies) return failure(dependencies);
  std::optional<AnalysisJobState> result;
  for (const auto& dependency : *dependencies) {
    auto state = analysis::store::job_state(conn, dependency);
    if (!state) {
      // Only a missing dependency is turned into a state; another failure to read it says nothing
      // about the job and is returned.
      if (!state.error().is<EngineError::NotFound>()) return failure(state);
      // A dependency without a row will not finish by itself, so the job is shown as needing
      // setup, not as queued.
      result = AnalysisJobState::AwaitingSetup;
      continue;
    }
    switch (*state) {
      case AnalysisJobState::Succeeded: break;
      case AnalysisJobState::Cancelled:
      // Returns without looking at the rest: with this input lost, the other dependencies no
      // longer matter.
      case AnalysisJobState::Failed: return std::optional<AnalysisJobState>(*state);
      case AnalysisJobState::WaitingForProvider:
      case AnalysisJobState::AwaitingSetup: result = *state; break;
      // An interrupted dependency does not appear under its own name to the waiting job.
      case AnalysisJobState::Interrupted: result = AnalysisJobState::AwaitingSetup; break;
      default:
        // The remaining states mean that the dependency is still on its way. The test keeps them
        // from covering a stronger state found earlier.
        if (!result) result = AnalysisJobState::Queued;
        break;
    }
  }
  return Result(result);
}

// Looks the artifact up by job and contract, so a job that puts out several kinds of result has
// one answer for each.
StoreResult<std::optional<std::string>> output_artifact(Storage& storage, std::string_view job_id,
                                                        records::ArtifactContract contract) {
  return storage.with_connection(
      [&](Connection& conn) { return artifact_of(conn, job_id, contract); });
}

// None covers both an artifact that no job row accounts for and a job body without a source id.
StoreResult<std::optional<std::string>> artifact_source_id(Storage& storage,
                                                           std::string_view artifact_id) {
  return storage.with_connection(
      [&](Connection& conn) { return source_of_artifact(conn, artifact_id); });
}

// Counts the plans that have a job waiting and none running, up to `limit`. Two counts are taken
// and subtracted: the plans with a waiting job, and those among them with a running or cancelling
// one. All queries share one hold of the connection, so no other user of it changes jobs between
// them.
StoreResult<std::uint64_t> waiting_plan_count(Storage& storage, std::uint64_t limit) {
  return storage.with_connection([&](Connection& conn) -> StoreResult<std::uint64_t> {
    // Returns before the damaged plans are looked up, so a call with limit 0 reports nothing.
    if (limit == 0) return std::uint64_t{0};
    auto unreadable = storage::query_columns<std::string>(conn, kUnreadableWaitingPlansSql, {});
    if (!unreadable) return failure(unreadable);
    for (const auto& id : *unreadable) {
      storage.damaged_rows().report(kPlansTable, id, kMalformedBodyText);
    }
    // Read first because it sets how far the larger count has to go.
    auto running = storage::store_value<std::uint64_t>(conn, kRunningWaitingPlansSql, {});
    if (!running) return running;
    // The running plans are among those counted, so counting stops at `limit` past them (-1:
    // no limit).
    constexpr auto kMostCounted =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // With limit 10 and 3 running, counting may stop at 13: taking off the 3 still leaves 10. The
    // test is written as a subtraction because limit + running could wrap around, and a sum above
    // the signed 64-bit range turns into -1, which SQLite takes as no limit.
    const std::int64_t bound = limit > kMostCounted - std::min(*running, kMostCounted)
                                   ? -1
                                   : static_cast<std::int64_t>(limit + *running);
    auto waiting = storage::store_value<std::uint64_t>(conn, kPlansWithWaitingJobsSql, {bound});
    if (!waiting) return waiting;
    // 8 counted and 3 running give 5. The smaller value is subtracted so that the unsigned result
    // cannot fall below 0.
    return *waiting - std::min(*waiting, *running);
  });
}

// ---- plan reads ----------------------------------------------------------------------------------

StoreResult<records::ExecutionPlan> load_plan(Storage& storage, std::string_view plan_id) {
  return storage.with_connection([&](Connection& conn) -> StoreResult<records::ExecutionPlan> {
    auto text = storage::store_value_if_any<std::string>(conn, kLoadPlanSql, {plan_id});
    if (!text) return failure(text);
    // A plan id without a row is NotFound, which a caller can tell from a body that does not
    // parse.
    if (!*text) return std::unexpected(EngineError::NotFound{std::string(plan_id)});
    auto plan = storage::read_record<records::ExecutionPlan>(**text);
    if (!plan) return plan;
    // The owner comes out of the body, so it can be checked only after the parse.
    if (auto live = analysis::owner_is_live(conn, plan->owner_id); !live) return failure(live);
    return plan;
  });
}

StoreResult<std::vector<std::pair<std::int64_t, records::ExecutionPlan>>> owner_plans(
    Storage& storage, std::string_view owner_id) {
  using Plans = std::vector<std::pair<std::int64_t, records::ExecutionPlan>>;
  return storage.with_connection([&](Connection& conn) -> StoreResult<Plans> {
    // Checked even when the owner has no plans, so a deleted owner is a failure and not an empty
    // list.
    if (auto live = analysis::owner_is_live(conn, owner_id); !live) return failure(live);
    // A plan whose body cannot be read is left out and reported, not a reason to lose the
    // owner's other plans.
    Plans plans;
    auto walked = storage::visit_rows(
        conn, kOwnerPlansSql, {owner_id}, [&](const database::Row& row) -> StoreResult<void> {
          // The row id is needed for the answer and a failure here ends the whole read, while a
          // bad body below costs only its own plan.
          auto rowid = storage::stored(row.get<std::int64_t>(0));
          if (!rowid) return failure(rowid);
          auto plan = storage::readable_record<records::ExecutionPlan>(row, 2);
          if (!plan) {
            storage.damaged_rows().report(kPlansTable, row.bytes(1), plan.error());
          } else if (auto refused = storage::row_id_problem(plan->id, row.bytes(1))) {
            storage.damaged_rows().report(kPlansTable, row.bytes(1), *refused);
          } else {
            plans.emplace_back(*rowid, std::move(*plan));
          }
          return {};
        });
    if (!walked) return failure(walked);
    return plans;
  });
}

StoreResult<std::vector<std::string>> recent_plan_ids(Storage& storage, std::string_view owner_id) {
  return storage.with_connection([&](Connection& conn) -> StoreResult<std::vector<std::string>> {
    if (auto live = analysis::owner_is_live(conn, owner_id); !live) return failure(live);
    // The bodies are parsed although only ids are returned: this leaves out the plans that cannot
    // be read. Fewer than 100 ids can therefore come back even when the owner has more plans.
    auto plans = storage::query_readable_records<records::ExecutionPlan>(
        conn, kRecentPlansSql, {owner_id}, kPlansTable, storage.damaged_rows(),
        [](const records::ExecutionPlan& plan, std::string_view row_id) {
          return storage::row_id_problem(plan.id, row_id);
        });
    if (!plans) return failure(plans);
    std::vector<std::string> ids;
    ids.reserve(plans->size());
    for (auto& plan : *plans) ids.push_back(std::move(plan.id));
    return ids;
  });
}

// Takes the id from the row without opening the body, so unlike recent_plan_ids it can name a plan
// whose body does not parse. An owner without plans gives none.
StoreResult<std::optional<std::string>> latest_plan_id(Storage& storage,
                                                       std::string_view owner_id) {
  return storage.with_connection([&](Connection& conn) -> StoreResult<std::optional<std::string>> {
    if (auto live = analysis::owner_is_live(conn, owner_id); !live) return failure(live);
    return storage::store_value_if_any<std::string>(conn, kLatestPlanSql, {owner_id});
  });
}

// Takes the plan id as given and checks neither the plan nor its owner; an unknown id gives an
// empty list.
StoreResult<std::vector<records::ArtifactContract>> cancelled_contracts(Storage& storage,
                                                                        std::string_view plan_id) {
  return storage.with_connection(
      [&](Connection& conn) -> StoreResult<std::vector<records::ArtifactContract>> {
        return storage::query_list(
            conn, kCancelledContractsSql, {plan_id},
            [](const database::Row& row) -> StoreResult<records::ArtifactContract> {
              auto text = storage::stored(row.get<std::string>(0));
              if (!text) return failure(text);
              // A contract that cannot be read fails the call, as leaving it out would show a
              // cancelled output as not cancelled.
              return storage::read_record<records::ArtifactContract>(*text);
            });
      });
}

StoreResult<std::vector<PlanWithOutputs>> plan_output_states(
    Storage& storage, std::string_view owner_id, std::optional<std::string_view> plan_id) {
  return storage.with_connection([&](Connection& conn) -> StoreResult<std::vector<PlanWithOutputs>> {
    if (auto live = analysis::owner_is_live(conn, owner_id); !live) return failure(live);
    auto rows =
        storage::query_rowid_records<records::ExecutionPlan>(conn, kPlanRowsSql, {owner_id, plan_id});
    if (!rows) return failure(rows);
    std::vector<PlanWithOutputs> plans;
    for (auto& [rowid, plan] : *rows) {
      // The plan is moved into the entry here, so the steps below read entry.plan and no longer
      // `plan`.
      PlanWithOutputs entry{std::move(plan), {}, static_cast<std::int64_t>(rowid)};
      for (const auto& output : entry.plan.outputs) {
        const auto contract = analysis::store::contract_text(output.contract);
        auto cancelled = storage::store_value<bool>(conn, kIsCancelledSql, {entry.plan.id, contract});
        if (!cancelled) return failure(cancelled);
        // Starts as Succeeded, which is right for an output taken from an existing artifact; the
        // job branch below replaces it.
        PlanOutputState state{output.flow, output.job_id, std::nullopt, output.contract,
                              AnalysisJobState::Succeeded, std::nullopt};
        // Such an output has no job to look up: the artifact's id follows the prefix in the job id
        // itself.
        if (output.job_id.starts_with(kArtifactJobPrefix)) {
          state.artifact_id = output.job_id.substr(kArtifactJobPrefix.size());
        } else {
          auto header = job_header(conn, output.job_id);
          if (!header) return failure(header);
          if (*header) {
            state.state = (*header)->first;
            state.error = std::move((*header)->second);
          } else {
            // The plan lists a job that has no row, so there is no state to read. It is shown as
            // interrupted with a fixed text and does not fail the whole list.
            state.state = AnalysisJobState::Interrupted;
            state.error = std::string(kAdmissionInterruptedText);
          }
          // Asked whatever the job's state is, so an artifact already put out is shown even if the
          // job is waiting again.
          auto artifact = artifact_of(conn, output.job_id, output.contract);
          if (!artifact) return failure(artifact);
          state.artifact_id = std::move(*artifact);
        }
        // Comes last so that the mark overrides what the job says, even Succeeded. The artifact id
        // and the error stay as found.
        if (*cancelled) state.state = AnalysisJobState::Cancelled;
        entry.outputs.push_back(std::move(state));
      }
      plans.push_back(std::move(entry));
    }
    return plans;
  });
}

// Gives a text to compare with an earlier one: it differs when a job's state or error, or an
// artifact put out, has changed. No record is parsed in C++, and the slash only separates the two
// JSON arrays. An owner without jobs gives "[]/[]".
StoreResult<std::string> owner_job_states(Storage& storage, std::string_view owner_id) {
  return storage.with_connection([&](Connection& conn) -> StoreResult<std::string> {
    if (auto live = analysis::owner_is_live(conn, owner_id); !live) return failure(live);
    auto jobs = storage::store_value<std::string>(conn, kOwnerJobsTokenSql, {owner_id});
    if (!jobs) return jobs;
    auto outputs = storage::store_value<std::string>(conn, kOwnerOutputsTokenSql, {owner_id});
    if (!outputs) return outputs;
    return *jobs + "/" + *outputs;
  });
}

// ---- job views -----------------------------------------------------------------------------------

StoreResult<std::optional<records::AnalysisConditions>> analysis_conditions(
    Storage& storage, std::string_view owner_id, std::string_view artifact_id) {
  using Result = StoreResult<std::optional<records::AnalysisConditions>>;
  // Collects under which conditions an artifact was made: the producing job is found first, then
  // the plan that describes it, then the job's entry in that plan. A step that finds nothing ends
  // with none, while a plan that cannot be read is a failure.
  return storage.with_connection([&](Connection& conn) -> Result {
    using None = std::optional<records::AnalysisConditions>;
    if (auto live = analysis::owner_is_live(conn, owner_id); !live) return failure(live);
    auto producing =
        storage::query_columns<std::string, std::string>(conn, kProducingJobSql, {artifact_id, owner_id});
    if (!producing) return failure(producing);
    // Also the case for an artifact made by another owner's job, as the query asks for both.
    if (producing->empty()) return None();
    const auto& [job_id, body] = producing->front();
    auto plan_text = storage::store_value_if_any<std::string>(conn, kPlanOfJobSql, {job_id, owner_id});
    if (!plan_text) return failure(plan_text);
    if (!*plan_text) return None();
    auto plan = storage::read_record<records::ExecutionPlan>(**plan_text);
    if (!plan) return failure(plan);
    // Points into `plan`, which has to stay in place until the conditions are filled in.
    const records::PlannedJob* planned = nullptr;
    for (const auto& job : plan->jobs) {
      if (job.id == job_id) {
        planned = &job;
        break;
      }
    }
    if (planned == nullptr) return None();
    // A SELECT without a table gives exactly one row, so front() below is there even when both
    // fields are NULL.
    auto fields = storage::query_columns<std::optional<std::uint64_t>, std::optional<std::string>>(
        conn, kJobConditionFieldsSql, {body});
    if (!fields) return failure(fields);
    const auto kind = planned->operation;
    records::AnalysisConditions conditions;
    if (planned->translation) conditions.translation = translation::conditions(*planned->translation);
    conditions.artifact_id = std::string(artifact_id);
    conditions.job_id = job_id;
    conditions.kind = kind;
    conditions.created_at_ms = std::get<0>(fields->front());
    // For a recognition the plan's language is left out of the conditions.
    if (kind != records::AIKind::recognition) conditions.language = plan->language;
    conditions.inference = planned->executor.selection;
    if (kind == records::AIKind::summary) {
      conditions.template_id = plan->template_id;
      // The name comes from the job's body, while the template's id and version come from the
      // plan.
      conditions.template_name = std::get<1>(fields->front());
      conditions.template_version = plan->template_version;
      const auto source = plan->source.contract;
      if (source != records::ArtifactContract::audio &&
          source != records::ArtifactContract::transcript) {
        // The scope is given only for a summary whose source is neither audio nor a transcript.
        conditions.scope = plan->scope;
      }
    }
    // Only these two kinds put out source text, so for others the field keeps its default and the
    // query is saved.
    if (kind == records::AIKind::transcription || kind == records::AIKind::recognition) {
      auto visible = storage::store_value<bool>(
          conn, kSourceTextVisibleSql,
          {owner_id, job_id, std::string(kArtifactJobPrefix) + std::string(artifact_id)});
      if (!visible) return failure(visible);
      conditions.source_text_visible = *visible;
    }
    return std::optional(std::move(conditions));
  });
}

// Loads one job of any kind in the common view. How the body is read depends on the work type: a
// summary from its `job` member, visual and manual jobs from the same member but already in the
// common form, and a transcription from the whole body.
StoreResult<records::AIJob> load_job(Storage& storage, std::string_view job_id) {
  return storage.with_connection([&](Connection& conn) -> StoreResult<records::AIJob> {
    auto rows =
        storage::query_columns<std::string, std::string, std::string>(conn, kLoadJobSql, {job_id});
    if (!rows) return failure(rows);
    if (rows->empty()) return std::unexpected(EngineError::NotFound{std::string(job_id)});
    auto [owner, work_type, body] = std::move(rows->front());
    if (auto live = analysis::owner_is_live(conn, owner); !live) return failure(live);
    // Built once and kept, since the statement text does not depend on the job.
    static const std::string kOwnerTitleSql = "SELECT " + owner_title("?1");
    // Read for all kinds of work, so a title that cannot be read fails the load even of a visual
    // or manual job, which does not use it.
    auto title = storage::store_value<std::string>(conn, kOwnerTitleSql, {owner});
    if (!title) return failure(title);
    if (work_type == "visual" || work_type == "manual" || work_type == "audio_summary") {
      auto member = storage::query_columns<std::optional<std::string>>(conn, kJobMemberSql, {body});
      if (!member) return failure(member);
      // A body without the member is handed on as JSON null, leaving it to the record reader to
      // answer.
      const std::string text = member->front().value_or("null");
      if (work_type == "audio_summary") {
        auto summary = storage::read_record<records::SummaryJob>(text);
        if (!summary) return failure(summary);
        return job_from_summary(*summary, std::move(owner), std::move(*title));
      }
      // The stored record is returned as it is, with its own owner and title, not those read
      // above.
      return storage::read_record<records::AIJob>(text);
    }
    auto run = storage::read_record<records::TranscriptionRun>(body);
    if (!run) return failure(run);
    return job_from_run(*run, std::move(owner), std::move(*title));
  });
}

namespace {

using LatestAudioJobs = std::unordered_map<std::string, std::optional<std::vector<records::AIJob>>>;

// The latest audio jobs of the owners `sql` (latest_audio_jobs_sql with its filter) selects with
// `params`.
StoreResult<LatestAudioJobs> read_latest_audio_jobs(Storage& storage, std::string_view sql,
                                                    database::Params params) {
  using Latest = LatestAudioJobs;
  // Builds the map under one hold of the connection. What goes wrong with a job costs only its
  // owner's entry; an owner id that cannot be read ends the whole read, as there is no entry to
  // put it under.
  return storage.with_connection([&](Connection& conn) -> StoreResult<Latest> {
    Latest latest;
    const auto take = [&](const database::Row& row) {
      auto owner = storage::stored(row.get<std::string>(0));
      if (!owner) return StoreResult<void>(std::unexpected(std::move(owner.error())));
      // The first row of an owner creates an empty list and the second finds it again. in_place
      // makes the optional hold a list from the start, so an empty one means an unreadable job and
      // nothing else.
      auto& jobs = latest.try_emplace(std::move(*owner), std::in_place).first->second;
      // An owner already given up stays so: a good second row must not bring back half a list.
      if (!jobs) return StoreResult<void>();
      // Wrapped in a lambda so that its early returns end only this row's job and the walk can go
      // on.
      auto job = [&]() -> StoreResult<records::AIJob> {
        auto columns = storage::stored(
            row.get_all<std::string, std::string, std::optional<std::string>, bool, std::string>());
        if (!columns) return failure(columns);
        auto& [job_owner, work_type, body, live, title] = *columns;
        // Ends up as an owner listed without jobs, not as a failure of the whole read.
        if (!live) return std::unexpected(EngineError::NotFound{job_owner});
        if (work_type == "audio_summary") {
          auto summary = storage::read_record<records::SummaryJob>(body.value_or("null"));
          if (!summary) return failure(summary);
          return job_from_summary(*summary, std::move(job_owner), std::move(title));
        }
        auto run = storage::read_record<records::TranscriptionRun>(body.value_or("null"));
        if (!run) return failure(run);
        return job_from_run(*run, std::move(job_owner), std::move(title));
      }();
      // An owner with a job that cannot be read is listed without jobs; the run comes first.
      if (!job) {
        jobs.reset();
      } else if (job->kind == records::AIKind::transcription) {
        // Put at the front because the summary's row can come before the run's, and the order of
        // rows is not relied on.
        jobs->insert(jobs->begin(), std::move(*job));
      } else {
        jobs->push_back(std::move(*job));
      }
      return StoreResult<void>();
    };
    auto walked = storage::visit_rows(conn, sql, params, take);
    if (!walked) return failure(walked);
    return latest;
  });
}

// The latest run and summary job of each owner with what the overview reads of them from the
// columns beside their bodies: the job's state and creation time (NULL where the body has not the
// shape its readers expect), the capture item's kind (NULL likewise, or without an item), whether
// the owner is live given that item, and whether a manual input carries its id. With an item, the
// owner is live exactly when the item is and no deleted recording has its id; then the job's
// sequence. Only indexes and the small state rows are read: the job's id comes with its latest
// sequence out of the owners' index (SQLite takes a bare column from the row that MAX picked).
std::string latest_audio_heads_sql(std::string_view filter) {
  // With no capture item, c.deleted=0 is NULL, so the live column is NULL or 0 and not 1;
  // audio_head_of takes both as no answer. `filter` is placed inside a WHERE clause and follows
  // the same form as in latest_audio_jobs_sql.
  return "SELECT l.owner_id,l.work_type,l.id,s.state,s.created_at_ms,c.checked_kind,c.deleted=0 "
         "AND NOT EXISTS(SELECT 1 FROM recordings INDEXED BY recordings_deleted WHERE "
         "id=l.owner_id AND deleted=1),EXISTS(SELECT 1 FROM manual_inputs WHERE id=l.owner_id),"
         "l.sequence FROM (SELECT owner_id,work_type,MAX(sequence) AS sequence,id FROM "
         "analysis_jobs INDEXED BY analysis_jobs_owner WHERE work_type IN "
         "('transcription','audio_summary')" +
         std::string(filter) +
         " GROUP BY owner_id,work_type) l LEFT JOIN analysis_job_states s ON s.sequence=l.sequence "
         "LEFT JOIN capture_items c INDEXED BY capture_items_kinds ON c.id=l.owner_id";
}

// One row of latest_audio_heads_sql as a head, or none where its columns cannot tell.
std::optional<std::pair<AudioJobHead, records::CaptureKind>> audio_head_of(const database::Row& row) {
  // Owner and work type are only viewed, as they are used up before the row moves on. The job's id
  // outlives the row and is read as a string of its own.
  auto columns = row.get_all<std::string_view, std::string_view, std::string,
                             std::optional<std::string>, std::optional<std::uint64_t>,
                             std::optional<std::string>>();
  if (!columns) return std::nullopt;
  auto& [owner, work_type, id, state, created_at_ms, kind] = *columns;
  const auto live = row.get<std::optional<std::uint64_t>>(6);
  // None means "cannot tell from the columns", not "no job": a missing state, time or kind, an
  // owner not live, or a live column that is NULL all end here.
  if (!state || !created_at_ms || !kind || !live || !*live || **live == 0) return std::nullopt;
  std::pair<AudioJobHead, records::CaptureKind> head;
  // A name that the enum does not know is handled like a missing column.
  if (!records::try_from_name(*state, head.first.state) ||
      !records::try_from_name(*kind, head.second)) {
    return std::nullopt;
  }
  head.first.id = std::move(id);
  head.first.kind =
      work_type == "audio_summary" ? records::AIKind::summary : records::AIKind::transcription;
  head.first.created_at_ms = *created_at_ms;
  return head;
}

}  // namespace

// With an owner the map has at most one entry, and none if it has no run or summary. Both
// statements are built once, on first use.
StoreResult<LatestAudioJobs> latest_audio_ai_jobs(Storage& storage,
                                                  std::optional<std::string_view> owner_id) {
  static const std::string kAllSql = latest_audio_jobs_sql("");
  static const std::string kOneSql = latest_audio_jobs_sql(" AND owner_id=?1");
  return owner_id ? read_latest_audio_jobs(storage, kOneSql, {*owner_id})
                  : read_latest_audio_jobs(storage, kAllSql, {});
}

StoreResult<LatestAudioJobs> latest_audio_ai_jobs_of(Storage& storage,
                                                     const std::vector<std::string>& owner_ids) {
  static const std::string kNamedSql =
      latest_audio_jobs_sql(" AND owner_id IN (SELECT value FROM json_each(?1))");
  // An empty list needs no statement and does not take the connection.
  if (owner_ids.empty()) return LatestAudioJobs();
  // All ids travel in one JSON array, so the statement stays the same for any number of owners.
  // The text is bound as a view and has to live until the read is done.
  const std::string named = records::write_json(owner_ids);
  return read_latest_audio_jobs(storage, kNamedSql, {std::string_view(named)});
}

namespace {

// Places `head` among its owner's heads: the run first, as load_job's readers list them.
void add_audio_head(AudioJobHeads& heads, AudioJobHead head) {
  // Rows can come in either order, so the run goes to the front instead of relying on arriving
  // first.
  if (head.kind == records::AIKind::transcription) {
    heads.jobs.insert(heads.jobs.begin(), std::move(head));
  } else {
    heads.jobs.push_back(std::move(head));
  }
}

// Takes one row of latest_audio_heads_sql into its owner's `heads`; a row whose columns cannot
// tell leaves the owner with none.
void take_audio_head_row(const database::Row& row, std::optional<AudioJobHeads>& heads) {
  // An owner given up by an earlier row stays without heads, as in read_latest_audio_jobs.
  if (!heads) return;
  auto head = audio_head_of(row);
  if (!head) {
    heads.reset();
    return;
  }
  // Kind and manual flag belong to the owner and not to the job, so a second row writes the same
  // values again.
  heads->capture_kind = head->second;
  // A flag that cannot be read counts as not manual and does not cost the owner its heads.
  heads->manual = row.get<bool>(7).value_or(false);
  add_audio_head(*heads, std::move(head->first));
}

// Walks the rows of latest_audio_heads_sql (of `owner_id` alone when given), handing `take` each
// row's owner as it is stored: valid until the row moves on.
template <class Take>
StoreResult<void> walk_audio_head_rows(Connection& conn, std::optional<std::string_view> owner_id,
                                       const Take& take) {
  static const std::string kAllSql = latest_audio_heads_sql("");
  static const std::string kOneSql = latest_audio_heads_sql(" AND owner_id=?1");
  // The owner is read here, once for both users of the walk, and a failure ends the walk because
  // the row could not be assigned to anyone.
  const auto visit = [&](const database::Row& row) -> StoreResult<void> {
    auto owner = storage::stored(row.get<std::string_view>(0));
    if (!owner) return failure(owner);
    take(*owner, row);
    return {};
  };
  return owner_id ? storage::visit_rows(conn, kOneSql, {*owner_id}, visit)
                  : storage::visit_rows(conn, kAllSql, {}, visit);
}

}  // namespace

StoreResult<std::unordered_map<std::string, std::optional<AudioJobHeads>>> latest_audio_job_heads(
    Storage& storage, std::optional<std::string_view> owner_id) {
  using Heads = std::unordered_map<std::string, std::optional<AudioJobHeads>>;
  // The map version, for lookups by owner; the reads in owner order below use the same rows
  // without hashing.
  return storage.with_connection([&](Connection& conn) -> StoreResult<Heads> {
    Heads heads;
    auto walked =
        walk_audio_head_rows(conn, owner_id, [&](std::string_view owner, const database::Row& row) {
          // The view of the owner is copied into the key, since it does not outlive the row.
          take_audio_head_row(row,
                              heads.try_emplace(std::string(owner), std::in_place).first->second);
        });
    if (!walked) return failure(walked);
    return heads;
  });
}

namespace {

// The heads in the statement's order (of `owner_id` alone when given), with the sequences of the
// rows read where `sequences` is given.
StoreResult<std::vector<OwnerAudioJobHeads>> audio_job_heads_as_read(
    Connection& conn, std::optional<std::string_view> owner_id, AudioJobSequences* sequences) {
  // Filled by appending, so heads.back() is the only entry a row is ever added to while reading.
  std::vector<OwnerAudioJobHeads> heads;
  // The rows of one owner come together as the statement groups them; an owner met again
  // after another one is merged by in_owner_order.
  auto walked =
      walk_audio_head_rows(conn, owner_id, [&](std::string_view owner, const database::Row& row) {
        // Compares with the last entry alone. Rows a, a, b give two entries, while a, b, a give
        // three, which are merged afterwards.
        if (heads.empty() || heads.back().owner_id != owner) {
          heads.push_back({std::string(owner), AudioJobHeads{}});
        }
        take_audio_head_row(row, heads.back().heads);
        if (sequences == nullptr) return;
        // Noted for a row whose head was refused too, so the caller knows about the jobs behind an
        // owner left without heads.
        if (const auto sequence = row.get<std::int64_t>(8)) {
          sequences->emplace_back(*sequence, heads.back().owner_id);
        }
      });
  if (!walked) return failure(walked);
  return heads;
}

// The heads as read, in owner id order, each owner once.
std::vector<OwnerAudioJobHeads> in_owner_order(std::vector<OwnerAudioJobHeads> heads) {
  const auto by_owner = [](const OwnerAudioJobHeads& a, const OwnerAudioJobHeads& b) {
    return a.owner_id < b.owner_id;
  };
  // Finds the first neighbours that do not rise strictly, which catches both a wrong order and an
  // owner met twice. For a, b, c there are none and the list is returned without sorting or
  // merging.
  if (std::adjacent_find(heads.begin(), heads.end(), [](const auto& a, const auto& b) {
        return !(a.owner_id < b.owner_id);
      }) == heads.end()) {
    return heads;
  }
  // Stable, so the entries of one owner stay in the order they were read in when they are merged.
  std::stable_sort(heads.begin(), heads.end(), by_owner);
  std::vector<OwnerAudioJobHeads> merged;
  for (auto& entry : heads) {
    if (merged.empty() || merged.back().owner_id != entry.owner_id) {
      merged.push_back(std::move(entry));
      continue;
    }
    auto& into = merged.back().heads;
    // Either part without heads leaves the owner with none, whichever comes first: this line keeps
    // it so, and the next test does it for the later part.
    if (!into) continue;
    if (!entry.heads) {
      into.reset();
      continue;
    }
    into->capture_kind = entry.heads->capture_kind;
    into->manual = entry.heads->manual;
    // Goes through add_audio_head again, so a run found in the later part still moves in front of
    // the summary.
    for (auto& head : entry.heads->jobs) add_audio_head(*into, std::move(head));
  }
  return merged;
}

}  // namespace

StoreResult<std::vector<OwnerAudioJobHeads>> latest_audio_job_heads_in_order(
    Storage& storage, std::optional<std::string_view> owner_id) {
  // Only the reading holds the connection; sorting and merging follow after it is released.
  auto read = storage.with_connection(
      [&](Connection& conn) { return audio_job_heads_as_read(conn, owner_id, nullptr); });
  if (!read) return read;
  return in_owner_order(std::move(*read));
}

StoreResult<std::shared_ptr<const std::vector<OwnerAudioJobHeads>>> kept_audio_job_heads_in_order(
    Storage& storage) {
  // Describes how heads are read, for one owner or for all, and leaves it to the library's kept
  // heads to use it. It captures nothing, so one constant serves all calls. The result is put in
  // owner order before it is handed over, together with the sequences of the rows read.
  static const AudioJobHeadsRead kRead =
      [](Connection& conn, std::optional<std::string_view> owner_id,
         AudioJobSequences& sequences) -> StoreResult<std::vector<OwnerAudioJobHeads>> {
    auto read = audio_job_heads_as_read(conn, owner_id, &sequences);
    if (!read) return read;
    return in_owner_order(std::move(*read));
  };
  // Kept heads and connection are used under the same hold, so what is read and what is kept
  // cannot be split by another user of the connection.
  return storage.with_connection(
      [&](Connection& conn) { return storage.kept_audio_job_heads(conn).read(conn, kRead); });
}

}  // namespace pellix::planning::store
