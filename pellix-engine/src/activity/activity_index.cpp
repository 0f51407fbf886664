/*
 * Lists open analysis jobs together with the library entries they belong to, by reading SQLite
 * rows into an ActivityIndex. Both public calls run read_index inside a single with_connection
 * call, which reads the stored jobs, then the owners, then joins the two in memory. The jobs are
 * read first because the narrower listing needs their owner ids to know which owners to fetch.
 * Their headers are decoded last, because a job without a live owner is dropped undecoded. The
 * first error met at any step is returned in place of an index.
 */
#include "activity/activity_index.h"

#include <set>
#include <string_view>
#include <tuple>
#include <utility>

#include "records/capture_enums.h"
#include "records/json_writer.h"

namespace pellix::activity {

namespace {

using records::JobActivityKind;
using records::SourceClass;
using storage::StoreResult;

// Every live owner, or (the second form) only those whose ids the JSON array ?1 names, each
// found by its key: the job activity asks for the few owners it names, whatever the library's size.
constexpr std::string_view kCaptureItemsSql =
    "SELECT id,json_extract(body,'$.title'),json_extract(body,'$.kind'),json_extract(body,'$."
    "parent_id') FROM capture_items WHERE deleted=0";
constexpr std::string_view kNamedCaptureItemsSql =
    "SELECT id,json_extract(body,'$.title'),json_extract(body,'$.kind'),json_extract(body,'$."
    "parent_id') FROM capture_items WHERE id IN (SELECT value FROM json_each(?1)) AND deleted=0";
constexpr std::string_view kManualInputsSql =
    "SELECT id,json_extract(body,'$.title') FROM manual_inputs WHERE deleted=0";
constexpr std::string_view kNamedManualInputsSql =
    "SELECT id,json_extract(body,'$.title') FROM manual_inputs WHERE id IN (SELECT value FROM "
    "json_each(?1)) AND deleted=0";
// The subquery does not look at the capture item's deleted flag, so a recording whose item was
// deleted stays hidden instead of coming back as a bare recording.
constexpr std::string_view kRecordingsSql =
    "SELECT r.id,json_extract(r.snapshot,'$.title') FROM recordings r WHERE r.deleted=0 AND NOT "
    "EXISTS(SELECT 1 FROM capture_items c WHERE c.id=r.id)";
constexpr std::string_view kNamedRecordingsSql =
    "SELECT r.id,json_extract(r.snapshot,'$.title') FROM recordings r WHERE r.id IN (SELECT value "
    "FROM json_each(?1)) AND r.deleted=0 AND NOT EXISTS(SELECT 1 FROM capture_items c WHERE "
    "c.id=r.id)";
// Found through the job states' index: a job that is over is never read.
constexpr std::string_view kJobsSql =
    "SELECT j.id,j.owner_id,j.work_type,COALESCE(json_extract(j.body,'$.job'),j.body) FROM "
    "analysis_job_states s INDEXED BY analysis_job_states_open JOIN analysis_jobs j ON "
    "j.sequence=s.sequence WHERE (s.state IS NULL OR s.state NOT IN ('Cancelled','Succeeded')) AND "
    "s.state IN "
    "('Queued','Running','WaitingForRecording','WaitingForProvider','AwaitingSetup','CatchingUp',"
    "'Cancelling') ORDER BY s.sequence";

SourceClass source_of(records::CaptureKind kind) {
  switch (kind) {
    case records::CaptureKind::snapshot:
      return SourceClass::image;
    case records::CaptureKind::screen:
      return SourceClass::video;
    case records::CaptureKind::audio:
      return SourceClass::audio;
  }
  // Reached only by a value outside the three enumerators above, since each of those returns from
  // the switch.
  return SourceClass::audio;
}

// The work type is tested before the header: an audio_summary job whose header says translation is
// still a summary. For other work types the header must name a kind, and a missing one is an
// error, not a default.
StoreResult<JobActivityKind> activity_kind(std::string_view work_type,
                                           const records::AnalysisHeader& header) {
  if (work_type == "transcription") return JobActivityKind::transcription;
  if (work_type == "audio_summary") return JobActivityKind::summary;
  if (!header.kind) {
    return std::unexpected(engine::EngineError::Storage{std::string(kMissingOperationText)});
  }
  switch (*header.kind) {
    case records::AIKind::transcription:
      return JobActivityKind::transcription;
    case records::AIKind::recognition:
      return JobActivityKind::recognition;
    case records::AIKind::translation:
      return JobActivityKind::translation;
    case records::AIKind::summary:
      return JobActivityKind::summary;
  }
  return JobActivityKind::summary;
}

// Inserting replaces: with equal ids the later query wins.
void put_owner(ActivityIndex& index, std::string id, ActivityOwner owner) {
  index.owners.insert_or_assign(std::move(id), std::move(owner));
}

// A job row as stored: read whole before the owners, whose ids it names.
struct StoredJob {
  std::string id;
  std::string owner_id;
  std::string work_type;
  // JSON text, not yet parsed: the body's "job" member if it has one, otherwise the whole body.
  std::string header;
};

// Keeps the query's sequence order, which add_jobs passes on unchanged to ActivityIndex::jobs.
StoreResult<std::vector<StoredJob>> read_jobs(database::Connection& conn) {
  std::vector<StoredJob> jobs;
  auto walked =
      storage::visit_rows(conn, kJobsSql, {}, [&](const database::Row& row) -> StoreResult<void> {
        auto columns =
            storage::read_columns<std::string, std::string, std::string, std::string>(row);
        if (!columns) return std::unexpected(std::move(columns.error()));
        auto& [id, owner_id, work_type, header] = *columns;
        jobs.push_back(
            StoredJob{std::move(id), std::move(owner_id), std::move(work_type), std::move(header)});
        return {};
      });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return jobs;
}

// Every live owner, or with `named` (a JSON array of ids) only the live owners it names.
StoreResult<void> read_owners(database::Connection& conn, const std::optional<std::string>& named,
                              ActivityIndex& index) {
  using storage::read_columns;
  // Picks the narrow statement whenever `named` is set, even to "[]", which matches no id and so
  // reads no owners. The bound view points into the caller's string, which outlives the walk.
  auto walk = [&](std::string_view every, std::string_view only, const auto& visit) {
    return named ? storage::visit_rows(conn, only, {std::string_view(*named)}, visit)
                 : storage::visit_rows(conn, every, {}, visit);
  };
  auto items = walk(
      kCaptureItemsSql, kNamedCaptureItemsSql, [&](const database::Row& row) -> StoreResult<void> {
        // Title and kind must be present, so a null in either fails the listing; parent_id is the
        // one column that may be null.
        auto columns =
            read_columns<std::string, std::string, std::string, std::optional<std::string>>(row);
        if (!columns) return std::unexpected(std::move(columns.error()));
        auto& [id, title, kind_text, parent_id] = *columns;
        // An unknown kind name is a storage failure rather than a skipped row, so a damaged item
        // is reported and not silently missing.
        auto kind = records::from_name<records::CaptureKind>(kind_text);
        if (!kind) return std::unexpected(engine::storage_failure(kind.error()));
        put_owner(index, std::move(id),
                  ActivityOwner{std::move(title), std::move(parent_id), true, source_of(*kind)});
        return {};
      });
  if (!items) return items;

  // Manual inputs, then recordings without a capture item: an id and a title each.
  auto add_titled_owners = [&](std::string_view every, std::string_view only, bool targetable,
                               SourceClass source) {
    // Both queries give the same two columns, so they share this visitor; what differs is whether
    // the view can open the owner and which source class it gets.
    return walk(every, only, [&](const database::Row& row) -> StoreResult<void> {
      auto columns = read_columns<std::string, std::string>(row);
      if (!columns) return std::unexpected(std::move(columns.error()));
      auto& [id, title] = *columns;
      put_owner(index, std::move(id),
                ActivityOwner{std::move(title), std::nullopt, targetable, source});
      return {};
    });
  };
  if (auto inputs =
          add_titled_owners(kManualInputsSql, kNamedManualInputsSql, true, SourceClass::manual);
      !inputs) {
    return inputs;
  }
  // The order of the three walks decides who keeps a shared id. A capture item and a manual input
  // both called "shot" leave the manual input's title and class in the index.
  return add_titled_owners(kRecordingsSql, kNamedRecordingsSql, false, SourceClass::audio);
}

// Needs index.owners to be filled already, since an owner absent from it removes the job. Takes
// the jobs by value so that their strings can be moved out.
StoreResult<void> add_jobs(std::vector<StoredJob> jobs, ActivityIndex& index) {
  for (auto& job : jobs) {
    // A job whose owner is gone is not shown, even when its header could not be read.
    if (!index.owners.contains(job.owner_id)) continue;
    auto header = storage::read_record<records::AnalysisHeader>(job.header);
    if (!header) return std::unexpected(std::move(header.error()));
    // Must come before the header is moved into the ActivityJob below, because the kind may be
    // taken from it.
    auto kind = activity_kind(job.work_type, *header);
    if (!kind) return std::unexpected(std::move(kind.error()));
    index.jobs.push_back(
        ActivityJob{std::move(job.id), std::move(job.owner_id), std::move(*header), *kind});
  }
  return {};
}

// With `shown` the owners read are the jobs' owners and those of `shown`; without, every one.
StoreResult<ActivityIndex> read_index(database::Connection& conn,
                                      const std::set<std::string>* shown) {
  auto jobs = read_jobs(conn);
  if (!jobs) return std::unexpected(std::move(jobs.error()));
  // Left unset, this makes read_owners list every live owner; an empty array would list none.
  std::optional<std::string> named;
  if (shown) {
    // The set holds views into `shown` and into the jobs' strings, so the jobs may not be moved
    // away until the array is written. It also merges duplicates: `shown` {b} and jobs owned by a,
    // b and b give ["a","b"].
    std::set<std::string_view> ids(shown->begin(), shown->end());
    for (const auto& job : *jobs) ids.insert(job.owner_id);
    named = "[";
    for (const auto id : ids) {
      // A size above one means that an id already follows the opening bracket, so a comma is due.
      if (named->size() > 1) *named += ',';
      // Ids are written as JSON strings with their quotes escaped, so one containing a quote still
      // reaches json_each whole.
      records::append_json_string(*named, id);
    }
    *named += ']';
  }
  ActivityIndex index;
  // Owners go in before add_jobs runs; with the steps swapped, every job would look ownerless and
  // be dropped.
  if (auto owners = read_owners(conn, named, index); !owners) {
    return std::unexpected(std::move(owners.error()));
  }
  if (auto added = add_jobs(std::move(*jobs), index); !added) {
    return std::unexpected(std::move(added.error()));
  }
  return index;
}

}  // namespace

StoreResult<ActivityIndex> list_activity(storage::Storage& storage) {
  // One mutex hold for all four queries, so they see one consistent library.
  return storage.with_connection(
      [](database::Connection& conn) { return read_index(conn, nullptr); });
}

// Lists the same jobs as the full listing because read_index adds each job's owner to the ids
// asked for. A name in `shown` without a live owner simply yields no entry.
StoreResult<ActivityIndex> list_shown_activity(storage::Storage& storage,
                                               const std::set<std::string>& shown) {
  return storage.with_connection(
      [&shown](database::Connection& conn) { return read_index(conn, &shown); });
}

}  // namespace pellix::activity
