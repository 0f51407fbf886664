#include "activity/activity_index.h"

#include <tuple>
#include <utility>

#include "records/capture_enums.h"

namespace pellix::activity {

namespace {

using records::JobActivityKind;
using records::SourceClass;
using storage::StoreResult;

constexpr std::string_view kCaptureItemsSql =
    "SELECT id,json_extract(body,'$.title'),json_extract(body,'$.kind'),json_extract(body,'$."
    "parent_id') FROM capture_items WHERE deleted=0";
constexpr std::string_view kManualInputsSql =
    "SELECT id,json_extract(body,'$.title') FROM manual_inputs WHERE deleted=0";
constexpr std::string_view kRecordingsSql =
    "SELECT r.id,json_extract(r.snapshot,'$.title') FROM recordings r WHERE r.deleted=0 AND NOT "
    "EXISTS(SELECT 1 FROM capture_items c WHERE c.id=r.id)";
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
  return SourceClass::audio;
}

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

StoreResult<ActivityIndex> read_index(database::Connection& conn) {
  using storage::read_columns;
  using storage::visit_rows;
  ActivityIndex index;

  auto items =
      visit_rows(conn, kCaptureItemsSql, {}, [&](const database::Row& row) -> StoreResult<void> {
        auto columns =
            read_columns<std::string, std::string, std::string, std::optional<std::string>>(row);
        if (!columns) return std::unexpected(std::move(columns.error()));
        auto& [id, title, kind_text, parent_id] = *columns;
        auto kind = records::from_name<records::CaptureKind>(kind_text);
        if (!kind) return std::unexpected(engine::storage_failure(kind.error()));
        put_owner(index, std::move(id),
                  ActivityOwner{std::move(title), std::move(parent_id), true, source_of(*kind)});
        return {};
      });
  if (!items) return std::unexpected(std::move(items.error()));

  // Manual inputs, then recordings without a capture item: an id and a title each.
  auto add_titled_owners = [&](std::string_view sql, bool targetable, SourceClass source) {
    return visit_rows(conn, sql, {}, [&](const database::Row& row) -> StoreResult<void> {
      auto columns = read_columns<std::string, std::string>(row);
      if (!columns) return std::unexpected(std::move(columns.error()));
      auto& [id, title] = *columns;
      put_owner(index, std::move(id),
                ActivityOwner{std::move(title), std::nullopt, targetable, source});
      return {};
    });
  };
  if (auto inputs = add_titled_owners(kManualInputsSql, true, SourceClass::manual); !inputs) {
    return std::unexpected(std::move(inputs.error()));
  }
  if (auto recordings = add_titled_owners(kRecordingsSql, false, SourceClass::audio); !recordings) {
    return std::unexpected(std::move(recordings.error()));
  }

  auto jobs = visit_rows(conn, kJobsSql, {}, [&](const database::Row& row) -> StoreResult<void> {
    auto columns = read_columns<std::string, std::string, std::string, std::string>(row);
    if (!columns) return std::unexpected(std::move(columns.error()));
    auto& [id, owner_id, work_type, header_text] = *columns;
    // A job whose owner is gone is not shown, even when its header could not be read.
    if (!index.owners.contains(owner_id)) return {};
    auto header = storage::read_record<records::AnalysisHeader>(header_text);
    if (!header) return std::unexpected(std::move(header.error()));
    auto kind = activity_kind(work_type, *header);
    if (!kind) return std::unexpected(std::move(kind.error()));
    index.jobs.push_back(
        ActivityJob{std::move(id), std::move(owner_id), std::move(*header), *kind});
    return {};
  });
  if (!jobs) return std::unexpected(std::move(jobs.error()));
  return index;
}

}  // namespace

StoreResult<ActivityIndex> list_activity(storage::Storage& storage) {
  // One mutex hold for all four queries, so they see one consistent library.
  return storage.with_connection(read_index);
}

}  // namespace pellix::activity
