/*
 * Stores manual inputs and what hangs off them as JSON bodies in SQLite tables, with ids and
 * owners in columns beside them. An input is edited revision by revision, insert_plan freezes a
 * revision and queues its jobs, the save calls record how the jobs go, and publish_manual settles
 * a job together with its result. The input's deleted column ties this together: 0 is live, 1 is
 * fenced by fence_manual, 2 is emptied by erase_manual. Calls that must not touch a gone input ask
 * alive on the same connection before they write or answer.
 */
#include "storage/manual_store.h"

#include <limits>
#include <optional>
#include <utility>

#include "base/path_component.h"
#include "runtime/wall_clock.h"
#include "storage/store_steps.h"

namespace pellix::manual::store {
namespace {

using engine::EngineError;
using records::ManualInput;

constexpr std::string_view kInputs = "manual_inputs";
constexpr std::string_view kAttachments = "manual_attachments";
constexpr std::string_view kRevisions = "manual_revisions";
constexpr std::string_view kPages = "manual_pages";
constexpr std::string_view kResults = "manual_results";
constexpr std::string_view kJobs = "analysis_jobs";
constexpr std::string_view kTextIdInfix = ":text:";

// EXISTS yields one row in every case, so an unknown id reads as false, just as a row with deleted
// at 1 or 2 does.
constexpr std::string_view kAliveSql =
    "SELECT EXISTS(SELECT 1 FROM manual_inputs WHERE id=?1 AND deleted=0)";
constexpr std::string_view kInsertInputSql = "INSERT INTO manual_inputs(id,body) VALUES(?1,?2)";
// The latest change comes first. The id settles ties, so inputs changed in the same millisecond
// keep a fixed order.
constexpr std::string_view kListInputsSql =
    "SELECT body FROM manual_inputs WHERE deleted=0 ORDER BY "
    "json_extract(body,'$.updated_at_ms') DESC,id";
constexpr std::string_view kWriteInputSql = "UPDATE manual_inputs SET body=?2 WHERE id=?1";
// A null third value keeps the draft context already stored, so an edit that brings no context
// does not wipe it.
constexpr std::string_view kUpdateInputSql =
    "UPDATE manual_inputs SET body=?2,draft_context=COALESCE(?3,draft_context) WHERE id=?1";
constexpr std::string_view kFenceSql = "UPDATE manual_inputs SET deleted=1 WHERE id=?1";
// Every pass of the manual jobs asks; the index holds the deleted inputs alone.
constexpr std::string_view kDeletedIdsSql =
    "SELECT id FROM manual_inputs INDEXED BY manual_inputs_deleted WHERE deleted=1";
// DISTINCT names an input once however many of its attachments wait for removal. An attachment
// whose body records an error does not bring its input in; json_extract gives NULL both for a
// missing error and for a JSON null.
constexpr std::string_view kPendingRemovalsSql =
    "SELECT DISTINCT a.owner_id FROM manual_attachments a JOIN manual_inputs i ON "
    "i.id=a.owner_id WHERE i.deleted=0 AND json_extract(a.body,'$.media_retention') IN "
    "('discard_pending','removing') AND json_extract(a.body,'$.error') IS NULL ORDER BY "
    "a.owner_id";
// Only a text owner id can equal an input's id; the others are never an input's attachments.
constexpr std::string_view kOwnedAttachmentsSql =
    "SELECT owner_id,body FROM manual_attachments WHERE typeof(owner_id)='text' ORDER BY rowid";
constexpr std::string_view kDeletedSql = "SELECT deleted FROM manual_inputs WHERE id=?1";
// The value 2 takes the input out of the list of deleted ids, which asks for exactly 1, so an
// emptied input is not offered for erasing again.
constexpr std::string_view kTombstoneSql =
    "UPDATE manual_inputs SET deleted=2,draft_context=?2 WHERE id=?1";
constexpr std::string_view kDraftContextSql = "SELECT draft_context FROM manual_inputs WHERE id=?1";
// Unfolds the attachment lists of all the input's revisions into one column. Revisions holding
// [a,b] and [b,c] give a, b and c, each once.
constexpr std::string_view kRevisionAttachmentsSql =
    "SELECT DISTINCT a.value FROM manual_revisions r,json_each(r.body,'$.input.attachments') a "
    "WHERE r.owner_id=?1";
// A page already stored under the id keeps its first body, and the insert then changes nothing.
// save_manual_page reads the row back for this reason.
constexpr std::string_view kInsertPageSql =
    "INSERT OR IGNORE INTO manual_pages(id,owner_id,attachment_id,page,body) "
    "VALUES(?1,?2,?3,?4,?5)";
constexpr std::string_view kLoadPageSql =
    "SELECT body FROM manual_pages WHERE attachment_id=?1 AND page=?2";
// Several plans may run on one revision or one source. The first insert stores the body and later
// ones leave it as it is.
constexpr std::string_view kInsertRevisionSql =
    "INSERT OR IGNORE INTO manual_revisions(id,owner_id,body) VALUES(?1,?2,?3)";
constexpr std::string_view kInsertSourceSql =
    "INSERT OR IGNORE INTO analysis_sources(id,owner_id,body) VALUES(?1,?2,?3)";
// No OR IGNORE here or for the jobs: a conflict with a row already there has to fail the whole
// plan, not pass unnoticed.
constexpr std::string_view kInsertPlanSql =
    "INSERT INTO analysis_plans(id,owner_id,body) VALUES(?1,?2,?3)";
constexpr std::string_view kInsertJobSql =
    "INSERT INTO analysis_jobs(id,owner_id,work_type,body) VALUES(?1,?2,'manual',?3)";
constexpr std::string_view kInsertPlanJobSql =
    "INSERT INTO analysis_plan_jobs(plan_id,job_id) VALUES(?1,?2)";
constexpr std::string_view kLoadWorkSql =
    "SELECT body FROM analysis_jobs WHERE id=?1 AND work_type='manual'";
// From the inputs to their jobs through the jobs' owner index: the other AI jobs are never read.
constexpr std::string_view kActiveJobsSql =
    "SELECT j.body FROM manual_inputs i CROSS JOIN analysis_jobs j ON j.owner_id=i.id AND "
    "j.work_type='manual' WHERE i.deleted=0 ORDER BY j.sequence";
// Found through the index of open jobs: the settled jobs of a long-used library are never read.
// The jobs' rows are visited in the order of their sequences as the list of them comes, so that
// no sorter copies each body on every pass.
constexpr std::string_view kOpenJobsSql =
    "SELECT j.sequence,j.body FROM analysis_jobs j JOIN manual_inputs i ON i.id=j.owner_id WHERE "
    "i.deleted=0 AND j.sequence IN (SELECT sequence FROM analysis_job_states INDEXED BY "
    "analysis_job_states_open WHERE work_type='manual' AND (state IS NULL OR state NOT IN "
    "('Cancelled','Succeeded')) AND state IS NOT 'Failed') ORDER BY j.sequence";
// Through the owners' index of the jobs to their state rows: a job's settlement asks this, and
// reading every open job's body for it cost more than the rest of the settlement.
constexpr std::string_view kUnsettledJobSql =
    "SELECT EXISTS(SELECT 1 FROM analysis_jobs j JOIN analysis_job_states s ON "
    "s.sequence=j.sequence WHERE j.owner_id=?1 AND j.work_type='manual' AND s.state IN "
    "('Queued','Running','WaitingForProvider','AwaitingSetup','Cancelling') AND EXISTS(SELECT 1 "
    "FROM manual_inputs i WHERE i.id=?1 AND i.deleted=0))";
// The work type in the condition keeps a manual save from writing over another kind of AI job. An
// id that matches no manual job changes no row.
constexpr std::string_view kSaveWorkSql =
    "UPDATE analysis_jobs SET body=?2 WHERE id=?1 AND work_type='manual'";
constexpr std::string_view kInsertResultSql =
    "INSERT INTO manual_results(id,owner_id,body) VALUES(?1,?2,?3)";
// Where a link conflicts with one already stored, the new link takes its place.
constexpr std::string_view kLinkOutputSql =
    "INSERT OR REPLACE INTO analysis_job_outputs(job_id,artifact_id,contract) VALUES(?1,?2,?3)";
constexpr std::string_view kWriteJobSql = "UPDATE analysis_jobs SET body=?2 WHERE id=?1";

// The purge, in order: rows that hang off the input's jobs and plans first, then the rows the
// input owns.
constexpr std::string_view kEraseSql[] = {
    "DELETE FROM analysis_job_outputs WHERE job_id IN (SELECT id FROM analysis_jobs WHERE "
    "owner_id=?1)",
    "DELETE FROM analysis_dependencies WHERE job_id IN (SELECT id FROM analysis_jobs WHERE "
    "owner_id=?1)",
    "DELETE FROM analysis_plan_jobs WHERE job_id IN (SELECT id FROM analysis_jobs WHERE "
    "owner_id=?1)",
    "DELETE FROM analysis_cancelled_outputs WHERE plan_id IN (SELECT id FROM analysis_plans "
    "WHERE owner_id=?1)",
    "DELETE FROM manual_attachments WHERE owner_id=?1",
    "DELETE FROM manual_revisions WHERE owner_id=?1",
    "DELETE FROM manual_pages WHERE owner_id=?1",
    "DELETE FROM manual_results WHERE owner_id=?1",
    "DELETE FROM analysis_jobs WHERE owner_id=?1",
    "DELETE FROM analysis_sources WHERE owner_id=?1",
    "DELETE FROM analysis_plans WHERE owner_id=?1",
};

using storage::bodies_by_owner;
using storage::body_by_id;
using storage::failure;
using storage::in_transaction;

EngineError not_found(std::string_view id) { return EngineError::NotFound{std::string(id)}; }

// Answers NotFound for an id that was never there and for a deleted input alike, so callers cannot
// tell the two apart. manual_deleted is the call that reads the deleted mark itself.
StoreResult<void> alive(database::Connection& conn, std::string_view id) {
  auto live = storage::store_value<bool>(conn, kAliveSql, {id});
  if (!live) return failure(live);
  if (!*live) return std::unexpected(not_found(id));
  return {};
}

// Inserts the record, or replaces the body of the row with its id; the owner column of an existing
// row stays as first stored. The table name is joined into the SQL because a name cannot be bound
// as a value, so pass only the table constants above.
template <class T>
StoreResult<void> upsert_owned(database::Connection& conn, std::string_view table,
                               const T& record) {
  if (auto live = alive(conn, record.owner_id); !live) return live;
  auto body = storage::record_text(record);
  if (!body) return failure(body);
  return storage::store_execute(conn,
                                "INSERT INTO " + std::string(table) +
                                    "(id,owner_id,body) VALUES(?1,?2,?3) ON CONFLICT(id) DO "
                                    "UPDATE SET body=excluded.body",
                                {record.id, record.owner_id, *body});
}

// An input "n1" at revision 3 gives "n1:text:3".
std::string text_document_id(std::string_view id, std::uint64_t revision) {
  return std::string(id) + std::string(kTextIdInfix) + std::to_string(revision);
}

// The step every change of a live input takes: one more revision, the time of the change, and
// the text document named after the new revision.
void advance(ManualInput& input) {
  input.revision += 1;
  input.updated_at_ms = runtime::unix_ms();
  // Has to follow the raised revision: input "n1" at revision 4 goes to 5 and its text becomes
  // "n1:text:5". Named earlier, the new text would carry the old document's id.
  input.text.id = text_document_id(input.id, input.revision);
}

// Both texts are made before the statement runs, so a record that cannot be written as text leaves
// the row untouched. The input comes back as stored, which gives the caller the new revision
// without another read.
StoreResult<ManualInput> write_changed_input(
    database::Connection& conn, const ManualInput& input,
    const std::optional<records::TranslationContext>& context) {
  std::optional<std::string> context_text;
  if (context) {
    auto text = storage::record_text(*context);
    if (!text) return failure(text);
    // Stays empty when the caller gave no context; the statement then binds null and keeps the
    // stored one.
    context_text = std::move(*text);
  }
  auto body = storage::record_text(input);
  if (!body) return failure(body);
  if (auto done = storage::store_execute(conn, kUpdateInputSql, {input.id, *body, context_text});
      !done) {
    return failure(done);
  }
  return input;
}

}  // namespace

// The statement names only the id and the body, so the deleted mark and the draft context start at
// the table's defaults.
StoreResult<void> insert_input(Storage& storage, const ManualInput& input) {
  auto body = storage::record_text(input);
  if (!body) return failure(body);
  return storage.with_connection([&](database::Connection& conn) {
    return storage::store_execute(conn, kInsertInputSql, {input.id, *body});
  });
}

StoreResult<std::vector<ManualInput>> list_inputs(Storage& storage) {
  return storage.with_connection([&](database::Connection& conn) {
    return storage::query_records<ManualInput>(conn, kListInputsSql, {});
  });
}

StoreResult<ManualInput> manual_input(Storage& storage, std::string_view id) {
  return storage.with_connection([&](database::Connection& conn) -> StoreResult<ManualInput> {
    // body_by_id does not look at the deleted mark; erase_manual uses it on fenced inputs. Without
    // this check a fenced or emptied input would be returned as if it were live.
    if (auto live = alive(conn, id); !live) return failure(live);
    return body_by_id<ManualInput>(conn, kInputs, id);
  });
}

// Asks for the mark alone and never reads the body, which can hold the input's whole text.
StoreResult<void> input_alive(Storage& storage, std::string_view id) {
  return storage.with_connection([&](database::Connection& conn) { return alive(conn, id); });
}

StoreResult<ManualInput> update_input(Storage& storage, std::string_view id,
                                      const std::optional<records::TranslationContext>& context,
                                      const records::ManualInputUpdate& update) {
  return storage.with_connection([&](database::Connection& conn) -> StoreResult<ManualInput> {
    if (auto live = alive(conn, id); !live) return failure(live);
    auto input = body_by_id<ManualInput>(conn, kInputs, id);
    if (!input) return input;
    // The update names the revision it was edited from. If two editors both start at revision 4,
    // the first save stores 5, and the second, still naming 4, is refused here instead of
    // overwriting the first.
    if (input->revision != update.revision) {
      return std::unexpected(EngineError::InvalidState{std::string(kDraftConflictText)});
    }
    // These replace the stored values whole. An attachment missing from the update leaves the
    // input's list, but its own row in the attachments table is not touched here.
    input->title = update.title;
    input->text.blocks = update.blocks;
    input->attachments = update.attachments;
    advance(*input);
    return write_changed_input(conn, *input, context);
  });
}

// Adds the attachment's id to the input's list, whatever revision is stored, since there is no
// edited copy to conflict with. The revision still goes up, so an editor holding the earlier one
// meets the conflict in update_input. The attachment's own row is stored separately, by
// save_manual_attachment or store_import.
StoreResult<ManualInput> append_attachment(
    Storage& storage, std::string_view id,
    const std::optional<records::TranslationContext>& context,
    const records::ManualAttachment& attachment) {
  return storage.with_connection([&](database::Connection& conn) -> StoreResult<ManualInput> {
    if (auto live = alive(conn, id); !live) return failure(live);
    auto input = body_by_id<ManualInput>(conn, kInputs, id);
    if (!input) return input;
    input->attachments.push_back(attachment.id);
    advance(*input);
    return write_changed_input(conn, *input, context);
  });
}

// The first half of a deletion: only the mark changes, and the input's rows stay until
// erase_manual. From then on alive refuses the input, so a second fence answers NotFound.
StoreResult<void> fence_manual(Storage& storage, std::string_view id) {
  return storage.with_connection([&](database::Connection& conn) -> StoreResult<void> {
    if (auto live = alive(conn, id); !live) return live;
    return storage::store_execute(conn, kFenceSql, {id});
  });
}

// The inputs fenced but not yet erased, which is the work still left for erase_manual. An emptied
// input, marked 2, is not among them.
StoreResult<std::vector<std::string>> deleted_input_ids(Storage& storage) {
  return storage.with_connection([&](database::Connection& conn) {
    return storage::query_columns<std::string>(conn, kDeletedIdsSql, {});
  });
}

StoreResult<std::vector<std::string>> inputs_with_pending_removals(Storage& storage) {
  return storage.with_connection([&](database::Connection& conn) {
    return storage::query_columns<std::string>(conn, kPendingRemovalsSql, {});
  });
}

// Reads the mark itself where alive would answer NotFound: a fenced input (1) and an emptied one
// (2) both give true.
StoreResult<bool> manual_deleted(Storage& storage, std::string_view id) {
  return storage.with_connection([&](database::Connection& conn) -> StoreResult<bool> {
    auto deleted = storage::store_value<std::int64_t>(conn, kDeletedSql, {id});
    if (!deleted) return failure(deleted);
    return *deleted != 0;
  });
}

// The second half of a deletion. It does not ask alive, which would refuse the fenced inputs it is
// meant for. Running it twice does no harm: the deletes find no rows and the same input is emptied
// again.
StoreResult<void> erase_manual(Storage& storage, std::string_view id) {
  auto empty_context = storage::record_text(records::TranslationContext{});
  if (!empty_context) return failure(empty_context);
  return storage.with_connection([&](database::Connection& conn) {
    // One transaction covers the deletes and the rewritten input, so a failure midway cannot leave
    // an input marked as emptied with some of its rows still there.
    return in_transaction(conn, [&](database::Connection& tx) -> StoreResult<void> {
      // The first statements find their rows through the owner's jobs and plans. With those
      // deleted earlier, the inner selects would come back empty and the outputs, dependencies and
      // links would stay behind.
      for (std::string_view sql : kEraseSql) {
        if (auto done = storage::store_execute(tx, sql, {id}); !done) return done;
      }
      // The input's row is kept as a tombstone, so a later lookup still finds the id marked as
      // deleted. The title, text and attachment list are emptied; the other fields, the revision
      // among them, stay.
      auto input = body_by_id<ManualInput>(tx, kInputs, id);
      if (!input) return failure(input);
      input->title.clear();
      input->text = records::TextDocument{};
      input->attachments.clear();
      auto body = storage::record_text(*input);
      if (!body) return failure(body);
      if (auto done = storage::store_execute(tx, kWriteInputSql, {id, *body}); !done) return done;
      // Sets the mark to 2 and replaces the draft context, which lies in a column of its own and
      // is not reached by rewriting the body.
      return storage::store_execute(tx, kTombstoneSql, {id, *empty_context});
    });
  });
}

// Gathers everything the input owns on one connection. A single body that cannot be read fails the
// whole snapshot, so a caller never gets one with a list silently cut short.
StoreResult<records::ManualSnapshot> snapshot(Storage& storage, std::string_view id) {
  return storage.with_connection(
      [&](database::Connection& conn) -> StoreResult<records::ManualSnapshot> {
        records::ManualSnapshot result;
        if (auto live = alive(conn, id); !live) return failure(live);
        auto input = body_by_id<ManualInput>(conn, kInputs, id);
        if (!input) return failure(input);
        result.input = std::move(*input);
        auto context =
            storage::query_record<records::TranslationContext>(conn, kDraftContextSql, {id});
        if (!context) return failure(context);
        result.draft_context = std::move(*context);
        auto jobs = bodies_by_owner<records::ManualWork>(conn, kJobs, id);
        if (!jobs) return failure(jobs);
        auto attachments = bodies_by_owner<records::ManualAttachment>(conn, kAttachments, id);
        if (!attachments) return failure(attachments);
        auto revisions = bodies_by_owner<records::ManualRevision>(conn, kRevisions, id);
        if (!revisions) return failure(revisions);
        auto pages = bodies_by_owner<records::ManualPage>(conn, kPages, id);
        if (!pages) return failure(pages);
        auto results = bodies_by_owner<records::ManualResult>(conn, kResults, id);
        if (!results) return failure(results);
        result.attachments = std::move(*attachments);
        result.revisions = std::move(*revisions);
        result.pages = std::move(*pages);
        result.results = std::move(*results);
        // Jobs leave as their progress only, while the other lists go out as the full stored
        // records.
        for (const auto& work : *jobs) result.jobs.push_back(records::progress_of(work));
        return result;
      });
}

StoreResult<records::ManualRevision> manual_revision(Storage& storage, std::string_view id) {
  return storage.with_connection(
      [&](database::Connection& conn) -> StoreResult<records::ManualRevision> {
        // The revision is read before the live check because the input's id is taken from its
        // body.
        auto revision = body_by_id<records::ManualRevision>(conn, kRevisions, id);
        if (!revision) return revision;
        // A revision outlives nothing: once its input is gone it is gone too. Only the input's
        // row is asked: the revision holds the text it froze, and the input's own body, up to
        // the input's whole text, is never read for it.
        if (auto live = alive(conn, revision->input.id); !live) return failure(live);
        return revision;
      });
}

// The attachments that the input's frozen revisions still refer to. The current draft's list is
// not consulted, so one attached since the last revision is missing here. Once erase_manual has
// removed the revisions, the set is empty.
StoreResult<std::set<std::string>> revision_attachment_ids(Storage& storage,
                                                           std::string_view input_id) {
  auto ids = storage.with_connection([&](database::Connection& conn) {
    return storage::query_columns<std::string>(conn, kRevisionAttachmentsSql, {input_id});
  });
  if (!ids) return failure(ids);
  return std::set<std::string>(ids->begin(), ids->end());
}

StoreResult<void> save_manual_attachment(Storage& storage,
                                         const records::ManualAttachment& attachment) {
  return storage.with_connection(
      [&](database::Connection& conn) { return upsert_owned(conn, kAttachments, attachment); });
}

StoreResult<records::ManualAttachment> manual_attachment(Storage& storage, std::string_view id) {
  return storage.with_connection(
      [&](database::Connection& conn) -> StoreResult<records::ManualAttachment> {
        auto attachment = body_by_id<records::ManualAttachment>(conn, kAttachments, id);
        if (!attachment) return attachment;
        // The caller knows only the attachment's id, so the owner comes from the record just read
        // and is checked after it.
        if (auto live = alive(conn, attachment->owner_id); !live) return failure(live);
        return attachment;
      });
}

// Does not ask whether the input is live, so a fenced input's attachments can still be listed
// until erase_manual deletes their rows.
StoreResult<std::vector<records::ManualAttachment>> manual_attachments(Storage& storage,
                                                                       std::string_view input_id) {
  return storage.with_connection([&](database::Connection& conn) {
    return bodies_by_owner<records::ManualAttachment>(conn, kAttachments, input_id);
  });
}

// Collects the attachments of many inputs in one walk over the table, in place of one query for
// each input. Within an input they keep the order of their rows.
StoreResult<std::map<std::string, std::vector<records::ManualAttachment>, std::less<>>>
manual_attachments_of(Storage& storage, const std::set<std::string, std::less<>>& input_ids) {
  // An input without attachments gets no entry at all, so a caller has to look ids up and treat a
  // missing one as an empty list.
  std::map<std::string, std::vector<records::ManualAttachment>, std::less<>> owned;
  auto walked = storage.with_connection([&](database::Connection& conn) {
    return storage::visit_rows(conn, kOwnedAttachmentsSql, {},
                               [&](const database::Row& row) -> StoreResult<void> {
      const auto owner = row.bytes(0);
      // The other owners' bodies are never read: a damaged one is theirs alone.
      if (!input_ids.contains(owner)) return {};
      auto text = storage::stored(row.get<std::string_view>(1));
      if (!text) return failure(text);
      auto attachment = storage::read_record<records::ManualAttachment>(*text);
      if (!attachment) return failure(attachment);
      // Only the first attachment of an owner creates the list; for later ones try_emplace returns
      // the list already there. The owner's bytes are copied into the key, as they belong to the
      // row being visited.
      auto [slot, added] = owned.try_emplace(std::string(owner));
      slot->second.push_back(std::move(*attachment));
      return {};
    });
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return owned;
}

StoreResult<std::filesystem::path> manual_directory(const Storage& storage,
                                                    std::string_view input_id) {
  return storage::child_path(storage.data_dir() / kManualFolderName, input_id);
}

// The path is the data folder, the manual folder, the owner's id and then the attachment's id.
// Both ids pass through child_path, and a refusal of either comes back as the error.
StoreResult<std::filesystem::path> manual_path(const Storage& storage,
                                               const records::ManualAttachment& attachment) {
  auto directory = manual_directory(storage, attachment.owner_id);
  if (!directory) return directory;
  return storage::child_path(*directory, attachment.id);
}

namespace {

// Attachment "a1" and page 2 give "a1:2". The page's row, its document and the read after a save
// all take the id from here, so they agree.
std::string page_id_of(std::string_view attachment_id, std::uint32_t number) {
  return std::string(attachment_id) + ":" + std::to_string(number);
}

StoreResult<std::string> page_body(std::string_view attachment_id, std::uint32_t number,
                                   records::TextDocument document) {
  // Whatever id the document arrived with is replaced, so the stored text always carries the id of
  // its page.
  document.id = page_id_of(attachment_id, number);
  return storage::record_text(
      records::ManualPage{std::string(attachment_id), number, std::move(document)});
}

StoreResult<void> insert_page(database::Connection& conn,
                              const records::ManualAttachment& attachment, std::uint32_t number,
                              const std::string& body) {
  return storage::store_execute(conn, kInsertPageSql,
                                {page_id_of(attachment.id, number), attachment.owner_id,
                                 attachment.id, std::uint64_t{number}, body});
}

}  // namespace

// Stores an imported attachment and the pages that have text in one step. Unlike save_manual_page,
// it does not report whether a page was already there; such a page keeps its earlier body.
StoreResult<void> store_import(Storage& storage, const records::ManualAttachment& attachment,
                               const std::vector<std::optional<records::TextDocument>>& pages) {
  std::vector<std::pair<std::uint32_t, std::string>> bodies;
  // Pages count from 1 and the vector from 0. An empty entry is skipped without moving the others
  // up: {A, none, C} is stored as pages 1 and 3.
  for (std::uint32_t number = 1; number <= pages.size(); ++number) {
    if (!pages[number - 1]) continue;
    auto body = page_body(attachment.id, number, *pages[number - 1]);
    if (!body) return failure(body);
    bodies.emplace_back(number, std::move(*body));
  }
  return storage.with_connection([&](database::Connection& conn) {
    return in_transaction(conn, [&](database::Connection& tx) -> StoreResult<void> {
      for (const auto& [number, body] : bodies) {
        if (auto done = insert_page(tx, attachment, number, body); !done) return done;
      }
      // This call also checks that the owner is live. It comes after the pages, but in the same
      // transaction, so a gone owner fails the pages along with the attachment.
      return upsert_owned(tx, kAttachments, attachment);
    });
  });
}

StoreResult<records::ManualPage> save_manual_page(Storage& storage,
                                                  const records::ManualAttachment& attachment,
                                                  std::uint32_t number,
                                                  records::TextDocument document) {
  auto body = page_body(attachment.id, number, std::move(document));
  if (!body) return failure(body);
  return storage.with_connection(
      [&](database::Connection& conn) -> StoreResult<records::ManualPage> {
        if (auto live = alive(conn, attachment.owner_id); !live) return failure(live);
        if (auto done = insert_page(conn, attachment, number, *body); !done) return failure(done);
        // Reads back what the table holds, which is the earlier page if one was already stored
        // under this id. Returning the document passed in could show the caller a text that was
        // never saved.
        return body_by_id<records::ManualPage>(conn, kPages, page_id_of(attachment.id, number));
      });
}

// A page not stored yet is an empty optional and not an error, so callers can ask before making
// it. The owner's deleted mark is not asked here.
StoreResult<std::optional<records::ManualPage>> manual_page(Storage& storage,
                                                            std::string_view attachment_id,
                                                            std::uint32_t number) {
  return storage.with_connection(
      [&](database::Connection& conn) -> StoreResult<std::optional<records::ManualPage>> {
        auto text = storage::store_value_if_any<std::string>(
            conn, kLoadPageSql, {attachment_id, std::uint64_t{number}});
        if (!text) return failure(text);
        if (!*text) return std::optional<records::ManualPage>();
        auto page = storage::read_record<records::ManualPage>(**text);
        if (!page) return failure(page);
        return std::optional<records::ManualPage>(std::move(*page));
      });
}

// Queues a plan: the frozen revision, its source, the plan, and each job with its link to the plan
// are stored together or not at all.
StoreResult<void> insert_plan(Storage& storage, const records::ExecutionPlan& plan,
                              const records::ManualRevision& revision,
                              const std::vector<records::ManualWork>& works) {
  // All the bodies are made before the connection is taken, so a record that cannot be written as
  // text ends the call with nothing begun.
  auto revision_body = storage::record_text(revision);
  if (!revision_body) return failure(revision_body);
  auto source_body = storage::record_text(plan.source);
  if (!source_body) return failure(source_body);
  auto plan_body = storage::record_text(plan);
  if (!plan_body) return failure(plan_body);
  std::vector<std::string> work_bodies;
  for (const auto& work : works) {
    auto body = storage::record_text(work);
    if (!body) return failure(body);
    work_bodies.push_back(std::move(*body));
  }
  return storage.with_connection([&](database::Connection& conn) {
    return in_transaction(conn, [&](database::Connection& tx) -> StoreResult<void> {
      // Checked inside the transaction that inserts, so no jobs are queued for an input that is
      // already fenced.
      if (auto live = alive(tx, plan.owner_id); !live) return live;
      if (auto done = storage::store_execute(tx, kInsertRevisionSql,
                                             {revision.id, plan.owner_id, *revision_body});
          !done) {
        return done;
      }
      if (auto done = storage::store_execute(tx, kInsertSourceSql,
                                             {plan.source.id, plan.owner_id, *source_body});
          !done) {
        return done;
      }
      if (auto done =
              storage::store_execute(tx, kInsertPlanSql, {plan.id, plan.owner_id, *plan_body});
          !done) {
        return done;
      }
      // Jobs go in in the order given, with the text at the same index. Each job's row is there
      // before the link that names it.
      for (std::size_t i = 0; i < works.size(); ++i) {
        const records::AIJob& job = works[i].job;
        if (auto done =
                storage::store_execute(tx, kInsertJobSql, {job.id, job.owner_id, work_bodies[i]});
            !done) {
          return done;
        }
        if (auto done = storage::store_execute(tx, kInsertPlanJobSql, {plan.id, job.id}); !done) {
          return done;
        }
      }
      return {};
    });
  });
}

StoreResult<records::ManualWork> manual_work(Storage& storage, std::string_view job_id) {
  return storage.with_connection(
      [&](database::Connection& conn) -> StoreResult<records::ManualWork> {
        auto text = storage::store_value_if_any<std::string>(conn, kLoadWorkSql, {job_id});
        if (!text) return failure(text);
        // A job of another work type ends here too, since the query asks for manual jobs alone.
        if (!*text) return std::unexpected(not_found(job_id));
        auto work = storage::read_record<records::ManualWork>(**text);
        if (!work) return work;
        // Here NotFound carries the input's id, while a missing job above is reported under the
        // job's own id.
        if (auto live = alive(conn, work->job.owner_id); !live) return failure(live);
        return work;
      });
}

// Filters on live inputs only and not on the job's state, so succeeded, failed and cancelled jobs
// are returned too. open_jobs is the call that leaves those out.
StoreResult<std::vector<records::ManualWork>> active_jobs(Storage& storage) {
  return storage.with_connection([&](database::Connection& conn) {
    return storage::query_records<records::ManualWork>(conn, kActiveJobsSql, {});
  });
}

// Passes each open job's raw row to the visitor, the sequence in column 0 and the body in column
// 1, so a caller can decide whether to parse the body. Open means neither Cancelled, Succeeded nor
// Failed; Cancelling still counts, and so does a job whose state is null. Text viewed in the row
// has to be used or copied within the visit.
StoreResult<void> visit_open_jobs(
    Storage& storage, const std::function<StoreResult<void>(const database::Row&)>& visit) {
  return storage.with_connection([&](database::Connection& conn) {
    return storage::visit_rows(conn, kOpenJobsSql, {}, visit);
  });
}

// Parses every open body on each call. KeptManualWorks walks the same rows but parses only the
// changed ones, so a change to what counts as open belongs in the shared query.
StoreResult<std::vector<records::ManualWork>> open_jobs(Storage& storage) {
  std::vector<records::ManualWork> works;
  auto walked = visit_open_jobs(storage, [&](const database::Row& row) -> StoreResult<void> {
    auto text = storage::stored(row.get<std::string_view>(1));
    if (!text) return failure(text);
    auto work = storage::read_record<records::ManualWork>(*text);
    if (!work) return failure(work);
    works.push_back(std::move(*work));
    return {};
  });
  if (!walked) return failure(walked);
  return works;
}

// Looks for the five unfinished states by name, so a job whose state is null is not counted here,
// though open_jobs lists it. A deleted or unknown input gives false, not NotFound.
StoreResult<bool> holds_unsettled_job(Storage& storage, std::string_view input_id) {
  return storage.with_connection([&](database::Connection& conn) -> StoreResult<bool> {
    auto held = storage::store_value<bool>(conn, kUnsettledJobSql, {input_id});
    if (!held) return failure(held);
    return *held;
  });
}

StoreResult<void> save_manual_work(Storage& storage, const records::ManualWork& work) {
  return save_manual_works(storage, std::span(&work, 1));
}

namespace {
// The shared body of the three save calls. The batch is saved whole or not at all, and the flag
// decides whether its commit is synced.
StoreResult<void> save_works(Storage& storage, std::span<const records::ManualWork> works,
                             bool synced) {
  auto bodies = storage::record_texts(works);
  if (!bodies) return failure(bodies);
  return storage.with_connection([&](database::Connection& conn) -> StoreResult<void> {
    // Declared before the transaction and so destroyed after it: the commit, or the end of a
    // failed transaction, still runs under the lowered setting. Swapping the two would restore the
    // setting while the transaction is open.
    std::optional<database::UnsyncedCommits> unsynced;
    if (!synced) {
      auto lowered = storage::stored(database::UnsyncedCommits::begin(conn));
      if (!lowered) return std::unexpected(std::move(lowered.error()));
      unsynced.emplace(std::move(*lowered));
    }
    auto tx = storage::stored(database::Transaction::begin(conn));
    if (!tx) return std::unexpected(std::move(tx.error()));
    for (std::size_t i = 0; i < works.size(); ++i) {
      // Asked for each job, since a batch may span several inputs. One deleted input returns
      // before the commit, and none of the batch is saved, not even the jobs ahead of it.
      if (auto live = alive(conn, works[i].job.owner_id); !live) return live;
      if (auto saved = storage::store_execute(conn, kSaveWorkSql, {works[i].job.id, (*bodies)[i]});
          !saved) {
        return saved;
      }
    }
    // The single place where the changes become lasting; the returns above leave the transaction
    // uncommitted.
    return storage::stored(tx->commit());
  });
}
}  // namespace

StoreResult<void> save_manual_works(Storage& storage, std::span<const records::ManualWork> works) {
  return save_works(storage, works, true);
}

// Does the same write and the same live check as save_manual_work, but without a synced commit.
// Later reads see it at once, yet an unsynced commit can be lost in a power cut, so a state that
// must survive one belongs in the synced calls.
StoreResult<void> save_manual_progress(Storage& storage, const records::ManualWork& work) {
  return save_works(storage, std::span(&work, 1), false);
}

// Settles a job with its result text. The caller's work changes only once the library has accepted
// everything, so after a failure it still shows the state it had and the call can be repeated.
StoreResult<void> publish_manual(Storage& storage, records::ManualWork& work,
                                 std::string_view text) {
  auto result_id = storage::new_id();
  if (!result_id) return failure(result_id);
  records::ManualResult result{*result_id,    work.job.id,       work.revision_id,
                               work.job.kind, std::string(text), runtime::unix_ms()};
  // The new state is set on a copy, because the stored body must say Succeeded before the caller's
  // record may.
  records::ManualWork succeeded = work;
  succeeded.job.state = records::AnalysisJobState::Succeeded;
  auto job_body = storage::record_text(succeeded);
  if (!job_body) return failure(job_body);
  auto result_body = storage::record_text(result);
  if (!result_body) return failure(result_body);
  std::string contract = records::write_json(work.output);
  auto stored = storage.with_connection([&](database::Connection& conn) {
    return in_transaction(conn, [&](database::Connection& tx) -> StoreResult<void> {
      // The input may have been deleted while the job ran; its result is then refused, not stored
      // for an input that is gone.
      if (auto live = alive(tx, work.job.owner_id); !live) return live;
      if (auto done = storage::store_execute(tx, kInsertResultSql,
                                             {result.id, work.job.owner_id, *result_body});
          !done) {
        return done;
      }
      if (auto done =
              storage::store_execute(tx, kLinkOutputSql, {work.job.id, result.id, contract});
          !done) {
        return done;
      }
      // Joined to the result and its link in one transaction, so no reader finds a succeeded job
      // without its result. The whole body is written from the caller's work, so its stage and
      // other fields are what ends up stored.
      return storage::store_execute(tx, kWriteJobSql, {work.job.id, *job_body});
    });
  });
  if (!stored) return stored;
  work.job.state = records::AnalysisJobState::Succeeded;
  return {};
}

}  // namespace pellix::manual::store
