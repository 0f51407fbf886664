#pragma once

// What the job registry is doing now (job activity) and the executed analysis jobs with the
// references through which the UI layer retries or cancels them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/analysis_enums.h"
#include "records/codec.h"
#include "records/planning_enums.h"

namespace pellix::records {

// ---------------------------------------------------------------------------------------------
// Job activity (written for the job activity view; never read back by the engine)

// What a job works for: the recording, capture item or manual input, and its source class.
struct JobActivityTarget {
  std::string owner_id;
  SourceClass source{};
  bool operator==(const JobActivityTarget&) const = default;
};
PELLIX_RECORD(JobActivityTarget, field("owner_id", &JobActivityTarget::owner_id),
              field("source", &JobActivityTarget::source))

struct JobActivityEntry;

// The child jobs of an entry are entries themselves, to any depth. The entry's field table
// cannot name the entry's own codec while it is being declared, so the list codec is only
// declared here and defined once the entry is a complete record.
struct JobActivityChildren {
  using value_type = std::vector<JobActivityEntry>;
  static bool read(JsonReader& r, value_type& out);
  static bool read_value(const Json& j, value_type& out, std::string& error);
  static void write(std::string& out, const value_type& v);
};

struct JobActivityEntry {
  std::string id;
  std::optional<std::string> title;
  JobActivityKind kind{};
  JobActivityPhase phase{};
  std::optional<JobActivityWait> waiting_reason;  // none while the job is not waiting
  std::optional<JobActivityTarget> target;
  std::vector<JobActivityEntry> children;
  bool operator==(const JobActivityEntry&) const = default;
};
PELLIX_RECORD(JobActivityEntry, field("id", &JobActivityEntry::id),
              field("title", &JobActivityEntry::title), field("kind", &JobActivityEntry::kind),
              field("phase", &JobActivityEntry::phase),
              field("waiting_reason", &JobActivityEntry::waiting_reason),
              field("target", &JobActivityEntry::target),
              field<JobActivityChildren>("children", &JobActivityEntry::children))

struct JobActivityGroupSnapshot {
  JobActivityGroup group{};
  std::uint32_t running = 0;
  std::uint32_t queued = 0;
  std::optional<std::uint32_t> capacity;  // none for a group without a limit
  std::uint32_t used = 0;
  std::vector<JobActivityEntry> jobs;
  bool operator==(const JobActivityGroupSnapshot&) const = default;
};
PELLIX_RECORD(JobActivityGroupSnapshot, field("group", &JobActivityGroupSnapshot::group),
              field("running", &JobActivityGroupSnapshot::running),
              field("queued", &JobActivityGroupSnapshot::queued),
              field("capacity", &JobActivityGroupSnapshot::capacity),
              field("used", &JobActivityGroupSnapshot::used),
              field("jobs", &JobActivityGroupSnapshot::jobs))

// Capacity and load of one analysis source; owner_id is none when the resource is shared by
// every owner of the class.
struct SourceExecutionResource {
  SourceClass source_class{};
  std::optional<std::string> owner_id;
  AIKind kind{};
  std::uint32_t capacity = 0;
  std::uint32_t running = 0;
  std::uint32_t queued = 0;
  bool operator==(const SourceExecutionResource&) const = default;
};
PELLIX_RECORD(SourceExecutionResource,
              field("source_class", &SourceExecutionResource::source_class),
              field("owner_id", &SourceExecutionResource::owner_id),
              field("kind", &SourceExecutionResource::kind),
              field("capacity", &SourceExecutionResource::capacity),
              field("running", &SourceExecutionResource::running),
              field("queued", &SourceExecutionResource::queued))

struct JobActivitySnapshot {
  std::uint32_t running = 0;
  std::uint32_t queued = 0;
  std::vector<JobActivityGroupSnapshot> groups;
  std::vector<SourceExecutionResource> source_resources;
  std::uint32_t media_io_used = 0;
  std::uint32_t media_io_capacity = 0;
  bool operator==(const JobActivitySnapshot&) const = default;
};
PELLIX_RECORD(JobActivitySnapshot, field("running", &JobActivitySnapshot::running),
              field("queued", &JobActivitySnapshot::queued),
              field("groups", &JobActivitySnapshot::groups),
              field("source_resources", &JobActivitySnapshot::source_resources),
              field("media_io_used", &JobActivitySnapshot::media_io_used),
              field("media_io_capacity", &JobActivitySnapshot::media_io_capacity))

// The class of the source one job reads (an entry of the AI overview's "job_sources").
struct JobExecutionSource {
  std::string job_id;
  SourceClass source_class{};
  bool operator==(const JobExecutionSource&) const = default;
};
PELLIX_RECORD(JobExecutionSource, field("job_id", &JobExecutionSource::job_id),
              field("source_class", &JobExecutionSource::source_class))

// ---------------------------------------------------------------------------------------------
// Analysis actions

// The handle of one executed analysis job. The token names the state of the job the reference
// was issued for, so an action sent after the job has moved on is recognised as stale.
struct AnalysisActionReference {
  std::string owner_id;
  std::string plan_id;
  ArtifactContract contract{};
  std::string job_id;
  std::string token;
  bool operator==(const AnalysisActionReference&) const = default;
};
PELLIX_RECORD(AnalysisActionReference, field("owner_id", &AnalysisActionReference::owner_id),
              field("plan_id", &AnalysisActionReference::plan_id),
              field("contract", &AnalysisActionReference::contract),
              field("job_id", &AnalysisActionReference::job_id),
              field("token", &AnalysisActionReference::token))

// The argument of execute_analysis_action: both keys, and all five of the reference, required.
struct AnalysisActionRequest {
  AnalysisActionReference reference;
  AnalysisAction action{};
  bool operator==(const AnalysisActionRequest&) const = default;
};
PELLIX_RECORD(AnalysisActionRequest, field("reference", &AnalysisActionRequest::reference),
              field("action", &AnalysisActionRequest::action))

// One executed analysis job as the UI layer sees it. A block reason, when present, is the text
// that refuses the matching action.
struct AnalysisExecutionSnapshot {
  AnalysisActionReference reference;
  std::uint64_t order = 0;
  AIKind kind{};
  SummaryScope scope{};
  std::string source_id;
  AnalysisJobState state{};
  std::optional<std::string> error;
  std::optional<std::string> artifact_id;
  bool is_reused_result = false;
  std::optional<bool> content_started;  // none when not reported
  std::optional<std::string> attempt_id;
  std::optional<std::string> retry_block_reason;
  std::optional<std::string> cancel_block_reason;
  bool operator==(const AnalysisExecutionSnapshot&) const = default;
};
PELLIX_RECORD(AnalysisExecutionSnapshot, field("reference", &AnalysisExecutionSnapshot::reference),
              field("order", &AnalysisExecutionSnapshot::order),
              field("kind", &AnalysisExecutionSnapshot::kind),
              field("scope", &AnalysisExecutionSnapshot::scope),
              field("source_id", &AnalysisExecutionSnapshot::source_id),
              field("state", &AnalysisExecutionSnapshot::state),
              field("error", &AnalysisExecutionSnapshot::error),
              field("artifact_id", &AnalysisExecutionSnapshot::artifact_id),
              field("is_reused_result", &AnalysisExecutionSnapshot::is_reused_result),
              field("content_started", &AnalysisExecutionSnapshot::content_started),
              field("attempt_id", &AnalysisExecutionSnapshot::attempt_id),
              field("retry_block_reason", &AnalysisExecutionSnapshot::retry_block_reason),
              field("cancel_block_reason", &AnalysisExecutionSnapshot::cancel_block_reason))

}  // namespace pellix::records
