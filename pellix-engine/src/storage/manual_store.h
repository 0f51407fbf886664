#pragma once

// Manual inputs as the library keeps them: the inputs with their draft context, the frozen
// revisions that analyses read, the attached files with their pages, the manual jobs of the
// analysis queue and their results.
//
// Every operation takes the connection mutex once (the revision read takes it twice) and holds
// it only for database work. An input is live while its `deleted` column is 0; deleted (1) and
// purged (2) inputs are invisible to every read that names an input, and their rows stay until
// the purge, which leaves the input row as a tombstone so that its id is never used again.
// Failures: NotFound carrying the id that was looked for, InvalidState for a draft conflict,
// Storage for the database and the JSON reader and writer.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/manual_records.h"
#include "records/plan_records.h"
#include "records/translation_records.h"
#include "storage/queries.h"
#include "storage/storage.h"

namespace pellix::manual::store {

using storage::Storage;
using storage::StoreResult;

inline constexpr std::string_view kDraftConflictText = "manual_draft_conflict";
inline constexpr std::string_view kManualFolderName = "manual";

// Inputs -------------------------------------------------------------------------------------

StoreResult<void> insert_input(Storage& storage, const records::ManualInput& input);
// Live inputs, the most recently updated first, equal times by id.
StoreResult<std::vector<records::ManualInput>> list_inputs(Storage& storage);
StoreResult<records::ManualInput> manual_input(Storage& storage, std::string_view id);
// What manual_input fails with when the input is not live, without reading the input.
StoreResult<void> input_alive(Storage& storage, std::string_view id);
// The editor's change against the revision it last read: refused with "manual_draft_conflict"
// when another change came first. A missing draft context keeps the stored one.
StoreResult<records::ManualInput> update_input(
    Storage& storage, std::string_view id,
    const std::optional<records::TranslationContext>& context,
    const records::ManualInputUpdate& update);
// Adds the attachment's id at the end of the input's list, whatever its revision.
StoreResult<records::ManualInput> append_attachment(
    Storage& storage, std::string_view id,
    const std::optional<records::TranslationContext>& context,
    const records::ManualAttachment& attachment);
// Marks a live input deleted; its rows wait for the purge.
StoreResult<void> fence_manual(Storage& storage, std::string_view id);
StoreResult<std::vector<std::string>> deleted_input_ids(Storage& storage);
// Live inputs with an attachment whose copy is to go ("discard_pending" or "removing") and that
// carries no error from an earlier removal.
StoreResult<std::vector<std::string>> inputs_with_pending_removals(Storage& storage);
// Deleted or purged; an id without a row is a Storage error.
StoreResult<bool> manual_deleted(Storage& storage, std::string_view id);
// Removes every row of a deleted input in one transaction and scrubs its body; the files on
// disk are the caller's.
StoreResult<void> erase_manual(Storage& storage, std::string_view id);
// All stored state of one live input, read under one hold of the mutex; `executions` is empty.
StoreResult<records::ManualSnapshot> snapshot(Storage& storage, std::string_view id);
// A revision of a live input (NotFound with the input's id once the input is gone).
StoreResult<records::ManualRevision> manual_revision(Storage& storage, std::string_view id);
// Every attachment id that any saved revision of the input names.
StoreResult<std::set<std::string>> revision_attachment_ids(Storage& storage,
                                                           std::string_view input_id);

// Attachments and pages ----------------------------------------------------------------------

StoreResult<void> save_manual_attachment(Storage& storage,
                                         const records::ManualAttachment& attachment);
StoreResult<records::ManualAttachment> manual_attachment(Storage& storage, std::string_view id);
// Oldest first; no live check.
StoreResult<std::vector<records::ManualAttachment>> manual_attachments(Storage& storage,
                                                                       std::string_view input_id);
// The attachments of each of the inputs, oldest first, read in one statement; an input without
// any has no entry. Like manual_attachments, a damaged attachment of one of them fails the read.
StoreResult<std::map<std::string, std::vector<records::ManualAttachment>, std::less<>>>
manual_attachments_of(Storage& storage, const std::set<std::string, std::less<>>& input_ids);
// <data>/manual/<owner id>/<attachment id> and <data>/manual/<owner id>. Ids come from outside
// the engine: one that is no single path component is InvalidInput.
StoreResult<std::filesystem::path> manual_path(const Storage& storage,
                                               const records::ManualAttachment& attachment);
StoreResult<std::filesystem::path> manual_directory(const Storage& storage,
                                                    std::string_view input_id);
// The first text stored for a page stays: the stored page is returned, whichever came first.
StoreResult<records::ManualPage> save_manual_page(Storage& storage,
                                                  const records::ManualAttachment& attachment,
                                                  std::uint32_t number,
                                                  records::TextDocument document);
// The pages an import read and its finished attachment, in one transaction: after a crash an
// import is either whole or has stored nothing. Pages without a document are skipped; the first
// text of a page stays, as with save_manual_page.
StoreResult<void> store_import(Storage& storage, const records::ManualAttachment& attachment,
                               const std::vector<std::optional<records::TextDocument>>& pages);
StoreResult<std::optional<records::ManualPage>> manual_page(Storage& storage,
                                                            std::string_view attachment_id,
                                                            std::uint32_t number);

// Jobs and results ---------------------------------------------------------------------------

// One admitted analysis in one transaction: the revision (kept when already stored), the
// plan's source, the plan and its jobs in queue order.
StoreResult<void> insert_plan(Storage& storage, const records::ExecutionPlan& plan,
                              const records::ManualRevision& revision,
                              const std::vector<records::ManualWork>& works);
StoreResult<records::ManualWork> manual_work(Storage& storage, std::string_view job_id);
// Manual jobs of live inputs in every state, in queue order.
StoreResult<std::vector<records::ManualWork>> active_jobs(Storage& storage);
// The jobs of live inputs that are not over (neither succeeded, failed nor cancelled), in queue
// order.
StoreResult<std::vector<records::ManualWork>> open_jobs(Storage& storage);
// The rows open_jobs reads, in its order, each handed to `visit` with the job row's sequence in
// column 0 and its body in column 1, valid while `visit` looks at it; the first failure ends it.
StoreResult<void> visit_open_jobs(
    Storage& storage, const std::function<StoreResult<void>(const database::Row&)>& visit);
// Whether a job of the live input is queued, running, waiting for its provider or setup, or being
// cancelled: read from the jobs' state rows alone, no job's body.
StoreResult<bool> holds_unsettled_job(Storage& storage, std::string_view input_id);
// Rewrites the job's body; a job without a row is no error and stores nothing.
StoreResult<void> save_manual_work(Storage& storage, const records::ManualWork& work);
// The same for each job, in one transaction: the first failure stores none of them.
StoreResult<void> save_manual_works(Storage& storage, std::span<const records::ManualWork> works);
// save_manual_work for a job's progress (started, reading, summarizing), committed without a
// sync of its own: a power cut may take it back to the job's previous stored state, which is still
// one the next open settles as interrupted, and it is made durable by the next synced commit.
StoreResult<void> save_manual_progress(Storage& storage, const records::ManualWork& work);
// Stores the job's result, links it as the job's output and marks the job succeeded, in one
// transaction; `work` is marked succeeded only when all of it is stored.
StoreResult<void> publish_manual(Storage& storage, records::ManualWork& work,
                                 std::string_view text);

}  // namespace pellix::manual::store
