#pragma once

// The shared AI work queue as the engine stores and shows it: one queued job, the header the
// activity list reads from any job body, what the UI side can run, the live previews of running
// jobs and the overview of all AI work.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/activity_records.h"
#include "records/analysis_enums.h"
#include "records/codec.h"
#include "records/inference_records.h"
#include "records/model_records.h"

namespace pellix::records {

// One request in the AI work queue. Library queries read "$.job.state", "$.job.retry_at_ms",
// "$.job.error" and "$.job.inference.speed" out of the bodies that nest it, so these keys and
// the written names are part of the library format.
struct AIJob {
  std::string id;
  // The capture item, recording or manual input the job works for.
  std::string owner_id;
  std::string title;
  AIKind kind{};
  AnalysisJobState state{};
  std::optional<std::string> waiting_reason;
  std::optional<std::string> input_version;
  InferenceSelection inference = default_inference_selection();
  // Earliest retry of a job waiting for its provider, milliseconds since the epoch.
  std::optional<std::uint64_t> retry_at_ms;
  bool live = false;
  std::uint64_t created_at_ms = 0;
  std::optional<std::string> error;
  bool operator==(const AIJob&) const = default;
};
PELLIX_RECORD(AIJob,
              field("id", &AIJob::id),
              field("owner_id", &AIJob::owner_id),
              field("title", &AIJob::title),
              field("kind", &AIJob::kind),
              field("state", &AIJob::state),
              field("waiting_reason", &AIJob::waiting_reason),
              field("input_version", &AIJob::input_version),
              field("inference", &AIJob::inference).with_default(&default_inference_selection),
              field("retry_at_ms", &AIJob::retry_at_ms).may_omit(),
              field("live", &AIJob::live),
              field("created_at_ms", &AIJob::created_at_ms),
              field("error", &AIJob::error))

// What the activity list needs of any analysis job body (an AI job, a summary job, a
// transcription run); every other key of the body is skipped.
struct AnalysisHeader {
  AnalysisJobState state{};
  std::optional<AIKind> kind;
  std::optional<std::string> waiting_reason;
  InferenceSelection inference = default_inference_selection();
  bool operator==(const AnalysisHeader&) const = default;
};
PELLIX_RECORD(AnalysisHeader,
              field("state", &AnalysisHeader::state),
              field("kind", &AnalysisHeader::kind),
              field("waiting_reason", &AnalysisHeader::waiting_reason),
              field("inference", &AnalysisHeader::inference)
                  .with_default(&default_inference_selection))

// Whether the UI side can run one kind of AI work.
struct AICapability {
  AIKind kind{};
  AvailabilityState state{};
  std::optional<std::string> reason;
  bool operator==(const AICapability&) const = default;
};
PELLIX_RECORD(AICapability,
              field("kind", &AICapability::kind),
              field("state", &AICapability::state),
              field("reason", &AICapability::reason))

// The load of one kind of AI work.
struct AIResource {
  AIKind kind{};
  // Jobs of this kind that may run at once.
  std::uint32_t capacity = 0;
  std::uint32_t running = 0;
  std::uint32_t queued = 0;
  bool operator==(const AIResource&) const = default;
};
PELLIX_RECORD(AIResource,
              field("kind", &AIResource::kind),
              field("capacity", &AIResource::capacity),
              field("running", &AIResource::running),
              field("queued", &AIResource::queued))

// The partial text of one block of a running job.
struct PreviewBlock {
  std::string block_id;
  std::optional<std::string> text;
  bool operator==(const PreviewBlock&) const = default;
};
PELLIX_RECORD(PreviewBlock,
              field("block_id", &PreviewBlock::block_id),
              field("text", &PreviewBlock::text))

// The output so far of one attempt of a running job. A new attempt has a new id; its previews
// carry the input version of its job.
struct AIJobPreview {
  std::string job_id;
  std::string attempt_id;
  std::string input_version;
  AIKind kind{};
  SummaryScope scope{};
  std::optional<std::string> text;
  std::vector<PreviewBlock> blocks;
  bool operator==(const AIJobPreview&) const = default;
};
PELLIX_RECORD(AIJobPreview,
              field("job_id", &AIJobPreview::job_id),
              field("attempt_id", &AIJobPreview::attempt_id),
              field("input_version", &AIJobPreview::input_version),
              field("kind", &AIJobPreview::kind),
              field("scope", &AIJobPreview::scope),
              field("text", &AIJobPreview::text),
              field("blocks", &AIJobPreview::blocks))

// The AI progress of one owner: the previews of its running jobs at one revision.
struct AIProgressSnapshot {
  std::uint64_t revision = 0;
  std::vector<AIJobPreview> previews;
  bool operator==(const AIProgressSnapshot&) const = default;
};
PELLIX_RECORD(AIProgressSnapshot,
              field("revision", &AIProgressSnapshot::revision),
              field("previews", &AIProgressSnapshot::previews))

// The state of all AI work, for the UI layer; only ever written.
struct AIOverview {
  std::vector<SourceExecutionResource> source_resources;
  std::vector<JobExecutionSource> job_sources;
  std::vector<ModelRuntimeInfo> models;
  std::vector<AICapability> capabilities;
  std::vector<AIResource> resources;
  std::vector<AIJob> jobs;
  std::vector<ProviderSnapshot> providers;
  bool operator==(const AIOverview&) const = default;
};
PELLIX_RECORD(AIOverview,
              field("source_resources", &AIOverview::source_resources),
              field("job_sources", &AIOverview::job_sources),
              field("models", &AIOverview::models),
              field("capabilities", &AIOverview::capabilities),
              field("resources", &AIOverview::resources),
              field("jobs", &AIOverview::jobs),
              field("providers", &AIOverview::providers))

}  // namespace pellix::records
