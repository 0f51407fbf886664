#pragma once

// The analysis plans of the library and what hangs off them: which jobs belong to which plan
// (`analysis_plan_jobs`), which job waits for which (`analysis_dependencies`), the outputs the
// user cancelled (`analysis_cancelled_outputs`), the sources plans read (`analysis_sources`), and
// the reads that turn stored job rows into what the user is shown.
//
// Every operation holds the library connection's mutex from its start to its end, so what one
// read returns comes from one consistent view; writes that touch several rows are one
// transaction. A write for an owner that is no longer live is refused with NotFound carrying the
// owner id before anything is written. Contracts are stored and compared as their JSON text.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "records/ai_records.h"
#include "records/capture_enums.h"
#include "records/plan_records.h"
#include "records/provenance_records.h"
#include "storage/analysis_job_rows.h"
#include "storage/queries.h"
#include "storage/storage.h"

namespace pellix::planning::store {

using storage::Storage;
using storage::StoreResult;

inline constexpr std::string_view kArtifactJobPrefix = "artifact:";
inline constexpr std::string_view kAdmissionInterruptedText = "admission_interrupted";
inline constexpr std::size_t kRecentPlansLimit = 100;

// ---- plans ---------------------------------------------------------------------------------------

// The plan, its memberships and the dependencies of its "job_output" inputs, in one transaction.
StoreResult<void> insert_plan(Storage& storage, const records::ExecutionPlan& plan);
// A plan given to a job stored without one, with its source and the job's new body.
struct JobPlan {
  records::SourceSnapshot source;
  records::ExecutionPlan plan;
  JobRow job;
};
// Each plan as insert_source, insert_plan and the job's body would store it, all of them in one
// transaction: the open gives plans to many jobs at once.
StoreResult<void> insert_job_plans(Storage& storage, const std::vector<JobPlan>& plans);
// One output of a plan run again: the job rows saved, the output's cancel mark lifted and the
// jobs added to the plan, in one transaction.
StoreResult<void> requeue_output(Storage& storage, const records::ExecutionPlan& plan,
                                 records::ArtifactContract contract,
                                 const std::vector<JobRow>& rows,
                                 const std::vector<std::string>& job_ids);
StoreResult<void> mark_output_cancelled(Storage& storage, std::string_view plan_id,
                                        records::ArtifactContract contract);
StoreResult<void> remove_plan_job(Storage& storage, std::string_view plan_id,
                                  std::string_view job_id);
// The owner's plans, memberships, cancel marks and sources; its job rows stay. Each statement
// commits on its own, so a repeat finishes what a failure left.
StoreResult<void> delete_owner_plans(Storage& storage, std::string_view owner_id);
// The same on a connection whose mutex the caller holds.
StoreResult<void> delete_owner_plans(database::Connection& conn, std::string_view owner_id);

// ---- sources -------------------------------------------------------------------------------------

// A source id already stored keeps its first body.
StoreResult<void> insert_source(Storage& storage, const records::SourceSnapshot& source);
StoreResult<records::SourceSnapshot> load_source(Storage& storage, std::string_view source_id);

// ---- jobs ----------------------------------------------------------------------------------------

StoreResult<void> save_job(Storage& storage, const JobRow& row);
StoreResult<records::AnalysisJobState> job_state(Storage& storage, std::string_view job_id);
// The job's creation order; 0 for a job without a row.
StoreResult<std::int64_t> job_sequence(Storage& storage, std::string_view job_id);
StoreResult<bool> job_in_plan(Storage& storage, std::string_view job_id);
StoreResult<bool> job_in_other_plan(Storage& storage, std::string_view job_id,
                                    std::string_view plan_id);
// What blocks the job through its dependencies: none when nothing does (no dependency, or all
// succeeded); Cancelled or Failed as soon as one is; else WaitingForProvider or AwaitingSetup
// when one waits (a missing or interrupted dependency counts as AwaitingSetup, the last such
// deciding); else Queued while one is still pending.
StoreResult<std::optional<records::AnalysisJobState>> dependency_state(Storage& storage,
                                                                       std::string_view job_id);
// The same, on a connection the caller already holds.
StoreResult<std::optional<records::AnalysisJobState>> dependency_state(database::Connection& conn,
                                                                       std::string_view job_id);
StoreResult<std::optional<std::string>> output_artifact(Storage& storage, std::string_view job_id,
                                                        records::ArtifactContract contract);
// The source recorded in the body of the job that produced the artifact.
StoreResult<std::optional<std::string>> artifact_source_id(Storage& storage,
                                                           std::string_view artifact_id);
// Plans that are not live, have a job waiting to start and none running or cancelling; counting
// stops at `limit`.
StoreResult<std::uint64_t> waiting_plan_count(
    Storage& storage, std::uint64_t limit = std::numeric_limits<std::int64_t>::max());

// ---- plan reads ----------------------------------------------------------------------------------

StoreResult<records::ExecutionPlan> load_plan(Storage& storage, std::string_view plan_id);
// Oldest first, with their row ids. These two lists leave a plan whose body cannot be read out
// and report it among the library's damaged rows.
StoreResult<std::vector<std::pair<std::int64_t, records::ExecutionPlan>>> owner_plans(
    Storage& storage, std::string_view owner_id);
// Newest first, at most 100.
StoreResult<std::vector<std::string>> recent_plan_ids(Storage& storage, std::string_view owner_id);
StoreResult<std::optional<std::string>> latest_plan_id(Storage& storage, std::string_view owner_id);
StoreResult<std::vector<records::ArtifactContract>> cancelled_contracts(Storage& storage,
                                                                        std::string_view plan_id);

// One output of a plan with its current state.
struct PlanOutputState {
  std::string flow;
  std::string job_id;
  std::optional<std::string> error;
  records::ArtifactContract contract{};
  records::AnalysisJobState state{};
  std::optional<std::string> artifact_id;
  bool operator==(const PlanOutputState&) const = default;
};
struct PlanWithOutputs {
  records::ExecutionPlan plan;
  std::vector<PlanOutputState> outputs;
  std::int64_t rowid = 0;
};
// The owner's plans (or the one plan named) with each output's state: Cancelled when marked
// cancelled, Succeeded when an existing artifact serves it, Interrupted "admission_interrupted"
// when its job row is missing, else its job's stored state.
StoreResult<std::vector<PlanWithOutputs>> plan_output_states(
    Storage& storage, std::string_view owner_id, std::optional<std::string_view> plan_id);
// A text that changes whenever a job of the owner is added, removed, or changes its state, its
// error or its outputs; compared before and after assembling a snapshot.
StoreResult<std::string> owner_job_states(Storage& storage, std::string_view owner_id);

// ---- job views -----------------------------------------------------------------------------------

// Under which conditions the owner's artifact was produced; none when it cannot be traced to a
// job of one of the owner's plans.
StoreResult<std::optional<records::AnalysisConditions>> analysis_conditions(
    Storage& storage, std::string_view owner_id, std::string_view artifact_id);
// Any stored job as the AIJob the UI layer is shown.
StoreResult<records::AIJob> load_job(Storage& storage, std::string_view job_id);
// The latest transcription run and summary job of every owner that has one (of `owner_id` alone
// when given), each as load_job reads it, the run first, in one statement: an owner with a job
// load_job would refuse maps to none.
StoreResult<std::unordered_map<std::string, std::optional<std::vector<records::AIJob>>>>
latest_audio_ai_jobs(Storage& storage, std::optional<std::string_view> owner_id = std::nullopt);
// The same for the owners named, in one statement.
StoreResult<std::unordered_map<std::string, std::optional<std::vector<records::AIJob>>>>
latest_audio_ai_jobs_of(Storage& storage, const std::vector<std::string>& owner_ids);

// What the columns beside the bodies tell of an owner's latest transcription run and summary job
// (the run first) and of its capture item, without reading a body.
struct AudioJobHead {
  std::string id;
  records::AIKind kind{};
  records::AnalysisJobState state{};
  std::uint64_t created_at_ms = 0;
};
struct AudioJobHeads {
  std::vector<AudioJobHead> jobs;
  records::CaptureKind capture_kind{};
  // Whether a manual input carries the owner's id.
  bool manual = false;
};
// The heads of every owner that has a latest audio job (of `owner_id` alone when given). An owner
// maps to none where the columns cannot tell what load_job answers for its jobs: a body or item
// of another shape, no capture item, an owner no longer live. Its bodies must then be read.
StoreResult<std::unordered_map<std::string, std::optional<AudioJobHeads>>> latest_audio_job_heads(
    Storage& storage, std::optional<std::string_view> owner_id = std::nullopt);
// The same heads as a list in owner id order, each owner once: for a walk beside another list in
// that order, without a lookup per owner.
struct OwnerAudioJobHeads {
  std::string owner_id;
  std::optional<AudioJobHeads> heads;
};
StoreResult<std::vector<OwnerAudioJobHeads>> latest_audio_job_heads_in_order(
    Storage& storage, std::optional<std::string_view> owner_id = std::nullopt);
// The same heads of every owner, kept beside the library's connection between calls: a call reads
// again only the owners whose rows changed since the last one (see kept_audio_job_heads.h). The
// list is shared: it must not be changed.
StoreResult<std::shared_ptr<const std::vector<OwnerAudioJobHeads>>> kept_audio_job_heads_in_order(
    Storage& storage);

}  // namespace pellix::planning::store
