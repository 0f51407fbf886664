#pragma once

// Manual inputs: the document the user composes, its attachments and their pages, the frozen
// revisions that analysis works on, the results, the manual worker's stored job, the snapshot
// the UI layer shows and the requests to the UI layer's document provider.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/activity_records.h"
#include "records/ai_records.h"
#include "records/analysis_enums.h"
#include "records/capture_enums.h"
#include "records/codec.h"
#include "records/map_of.h"
#include "records/plan_records.h"
#include "records/planning_enums.h"
#include "records/summary_records.h"
#include "records/text_records.h"
#include "records/translation_enums.h"
#include "records/translation_records.h"

namespace pellix::records {

// The store lists inputs by "$.updated_at_ms" and finds attachments in use under
// "$.input.attachments" of revisions, so these keys are part of the library format.
struct ManualInput {
  std::string id;
  std::string title;
  TextDocument text;
  std::vector<std::string> attachments;  // ManualAttachment ids, in the input's order
  std::uint64_t revision = 0;
  std::uint64_t created_at_ms = 0;
  std::uint64_t updated_at_ms = 0;
  bool operator==(const ManualInput&) const = default;
};
PELLIX_RECORD(ManualInput, field("id", &ManualInput::id), field("title", &ManualInput::title),
              field("text", &ManualInput::text),
              field("attachments", &ManualInput::attachments),
              field("revision", &ManualInput::revision),
              field("created_at_ms", &ManualInput::created_at_ms),
              field("updated_at_ms", &ManualInput::updated_at_ms))

// The editor's change, based on `revision`. It always carries a whole draft context: nothing is
// defaulted, so a client that forgets the context is refused instead of wiping the stored one.
struct ManualInputUpdate {
  std::uint64_t revision = 0;
  std::string title;
  std::vector<TextBlock> blocks;
  std::vector<std::string> attachments;
  TranslationContext draft_context;
  bool operator==(const ManualInputUpdate&) const = default;
};
PELLIX_RECORD(ManualInputUpdate, field("revision", &ManualInputUpdate::revision),
              field("title", &ManualInputUpdate::title),
              field("blocks", &ManualInputUpdate::blocks),
              field("attachments", &ManualInputUpdate::attachments),
              field("draft_context", &ManualInputUpdate::draft_context))

// A frozen copy of an input: every job of one plan reads this, never the live input.
struct ManualRevision {
  std::string id;
  ManualInput input;
  bool operator==(const ManualRevision&) const = default;
};
PELLIX_RECORD(ManualRevision, field("id", &ManualRevision::id),
              field("input", &ManualRevision::input))

struct ManualPage {
  std::string attachment_id;
  std::uint32_t number = 0;
  TextDocument document;
  bool operator==(const ManualPage&) const = default;
};
PELLIX_RECORD(ManualPage, field("attachment_id", &ManualPage::attachment_id),
              field("number", &ManualPage::number), field("document", &ManualPage::document))

struct ManualResult {
  std::string id;
  std::string job_id;
  std::string revision_id;
  AIKind kind{};
  std::string text;
  std::uint64_t created_at_ms = 0;
  bool operator==(const ManualResult&) const = default;
};
PELLIX_RECORD(ManualResult, field("id", &ManualResult::id),
              field("job_id", &ManualResult::job_id),
              field("revision_id", &ManualResult::revision_id),
              field("kind", &ManualResult::kind), field("text", &ManualResult::text),
              field("created_at_ms", &ManualResult::created_at_ms))

struct ManualAttachment {
  std::string id;
  std::string owner_id;
  std::string name;
  ManualFileKind kind{};
  std::uint64_t bytes = 0;
  std::string checksum;
  std::uint32_t pages = 0;
  SaveBehavior save_behavior{};
  MediaRetentionState media_retention{};
  std::optional<std::string> error;  // the import's failure text
  bool operator==(const ManualAttachment&) const = default;
};
PELLIX_RECORD(ManualAttachment, field("id", &ManualAttachment::id),
              field("owner_id", &ManualAttachment::owner_id),
              field("name", &ManualAttachment::name), field("kind", &ManualAttachment::kind),
              field("bytes", &ManualAttachment::bytes),
              field("checksum", &ManualAttachment::checksum),
              field("pages", &ManualAttachment::pages),
              field("save_behavior", &ManualAttachment::save_behavior),
              field("media_retention", &ManualAttachment::media_retention),
              field("error", &ManualAttachment::error))

// The stored state of one job of the manual worker (the body of an analysis_jobs row of work
// type 'manual'). Library queries reach into it by "$.job", "$.job.state", "$.job.retry_at_ms"
// and "$.job.error", so the job stays under "job".
struct ManualWork {
  AIJob job;
  std::string plan_id;
  std::string revision_id;
  ExecutorSpec executor;
  ArtifactContract output{};
  bool visual = false;  // attachment pages are read by a multimodal model, not by their text
  SummarySnapshot summary;
  std::optional<TranslationSnapshot> translation;
  std::optional<TranslationSnapshot> image_translation;
  // Input plans by document id, kept so that a job run again translates the same chunks.
  std::map<std::string, TranslationInputPlan> translation_inputs;
  std::uint32_t completed_pages = 0;
  std::uint32_t total_pages = 0;
  std::string stage;  // free text: "queued", "reading", "summarizing", "interrupted", ...
  bool operator==(const ManualWork&) const = default;
};
PELLIX_RECORD(ManualWork, field("job", &ManualWork::job),
              field("plan_id", &ManualWork::plan_id),
              field("revision_id", &ManualWork::revision_id),
              field("executor", &ManualWork::executor), field("output", &ManualWork::output),
              field("visual", &ManualWork::visual), field("summary", &ManualWork::summary),
              field("translation", &ManualWork::translation),
              field("image_translation", &ManualWork::image_translation),
              field<MapOf<Codec<TranslationInputPlan>>>("translation_inputs",
                                                       &ManualWork::translation_inputs),
              field("completed_pages", &ManualWork::completed_pages),
              field("total_pages", &ManualWork::total_pages),
              field("stage", &ManualWork::stage))

struct ManualJobProgress {
  AIJob job;
  std::uint32_t completed_pages = 0;
  std::uint32_t total_pages = 0;
  std::string stage;
  bool operator==(const ManualJobProgress&) const = default;
};
PELLIX_RECORD(ManualJobProgress, field("job", &ManualJobProgress::job),
              field("completed_pages", &ManualJobProgress::completed_pages),
              field("total_pages", &ManualJobProgress::total_pages),
              field("stage", &ManualJobProgress::stage))

// The progress the snapshot shows of one stored manual job.
inline ManualJobProgress progress_of(const ManualWork& work) {
  return ManualJobProgress{work.job, work.completed_pages, work.total_pages, work.stage};
}

// The whole state of one manual input as the UI layer gets it; every list may be empty.
struct ManualSnapshot {
  std::vector<AnalysisExecutionSnapshot> executions;
  ManualInput input;
  TranslationContext draft_context;
  std::vector<ManualAttachment> attachments;
  std::vector<ManualRevision> revisions;
  std::vector<ManualPage> pages;
  std::vector<ManualResult> results;
  std::vector<ManualJobProgress> jobs;
  bool operator==(const ManualSnapshot&) const = default;
};
PELLIX_RECORD(ManualSnapshot, field("executions", &ManualSnapshot::executions),
              field("input", &ManualSnapshot::input),
              field("draft_context", &ManualSnapshot::draft_context),
              field("attachments", &ManualSnapshot::attachments),
              field("revisions", &ManualSnapshot::revisions),
              field("pages", &ManualSnapshot::pages),
              field("results", &ManualSnapshot::results), field("jobs", &ManualSnapshot::jobs))

// Sent to the document provider's inspect; request_id is the handle for cancelling it.
struct ManualInspectRequest {
  std::string request_id;
  std::string path;
  ManualFileKind kind{};
  bool operator==(const ManualInspectRequest&) const = default;
};
PELLIX_RECORD(ManualInspectRequest, field("request_id", &ManualInspectRequest::request_id),
              field("path", &ManualInspectRequest::path),
              field("kind", &ManualInspectRequest::kind))

// The provider's reply to inspect: one element per page of the file, none for a page that has
// no text document.
struct ManualInspectResult {
  std::vector<std::optional<TextDocument>> pages;
  bool operator==(const ManualInspectResult&) const = default;
};
PELLIX_RECORD(ManualInspectResult, field("pages", &ManualInspectResult::pages))

// Sent to the document provider's read_page.
struct ManualPageRequest {
  std::string request_id;
  std::string path;
  ManualFileKind kind{};
  std::uint32_t page = 0;
  bool recognize = false;                  // recognize text in the page image
  std::optional<std::string> output_path;  // where to write the page image, when one is wanted
  std::uint64_t maximum_bytes = 0;
  std::optional<std::uint32_t> max_dimension;  // largest image side in pixels, when limited
  bool operator==(const ManualPageRequest&) const = default;
};
PELLIX_RECORD(ManualPageRequest, field("request_id", &ManualPageRequest::request_id),
              field("path", &ManualPageRequest::path), field("kind", &ManualPageRequest::kind),
              field("page", &ManualPageRequest::page),
              field("recognize", &ManualPageRequest::recognize),
              field("output_path", &ManualPageRequest::output_path),
              field("maximum_bytes", &ManualPageRequest::maximum_bytes),
              field("max_dimension", &ManualPageRequest::max_dimension))

}  // namespace pellix::records
