/*
 * Lists the outputs of an owner's plans as executions with a state, block reasons and a token, and
 * carries out a retry or cancel asked for against one of them. A request is judged by building the
 * same list again under the admission lock, so the reasons shown to the caller are also the ones
 * that refuse the action. The change itself is left to retry_output and cancel_output, after which
 * the plan is listed afresh.
 */
#include "planning/plan_actions.h"

#include <mutex>
#include <utility>

#include "ai/ai_runtime.h"
#include "planning/planning_state.h"
#include "planning/service_result.h"
#include "records/codec.h"
#include "storage/planning_store.h"

namespace pellix::planning::service {
namespace {

using engine::EngineError;
using records::AIKind;
using records::AnalysisJobState;
using records::ArtifactContract;


// The kind shown for an output; none for outputs that are no execution of their own.
std::optional<AIKind> execution_kind(ArtifactContract contract) {
  switch (contract) {
    case ArtifactContract::ocr_document: return AIKind::recognition;
    case ArtifactContract::transcript: return AIKind::transcription;
    case ArtifactContract::plain_translation:
    case ArtifactContract::aligned_translation: return AIKind::translation;
    case ArtifactContract::summary:
    case ArtifactContract::cumulative_summary: return AIKind::summary;
    default: return std::nullopt;
  }
}

// Outputs in other states, such as Queued, Running or Succeeded, get the fixed not-retryable text
// without check_retry being run.
bool retry_candidate(AnalysisJobState state) {
  return state == AnalysisJobState::WaitingForProvider || state == AnalysisJobState::AwaitingSetup ||
         state == AnalysisJobState::Cancelled || state == AnalysisJobState::Interrupted ||
         state == AnalysisJobState::Failed;
}

// Cancelling counts as settled because a stop is already under way. Interrupted and the waiting
// states are not in the list, so those outputs can still be cancelled.
bool settled_for_cancel(AnalysisJobState state) {
  return state == AnalysisJobState::Cancelling || state == AnalysisJobState::Cancelled ||
         state == AnalysisJobState::Failed || state == AnalysisJobState::Succeeded;
}

}  // namespace

std::expected<std::vector<records::AnalysisExecutionSnapshot>, EngineError> output_actions(
    engine::EngineState& engine, std::string_view owner_id, std::optional<std::string_view> plan_id) {
  auto plans = store::plan_output_states(*engine.storage(), owner_id, plan_id);
  if (!plans) return failed(std::move(plans.error()));
  std::vector<records::AnalysisExecutionSnapshot> executions;
  for (const auto& stored : *plans) {
    for (const auto& output : stored.outputs) {
      const auto kind = execution_kind(output.contract);
      // The result can therefore be shorter than the plan's list of outputs.
      if (!kind) continue;
      records::AnalysisExecutionSnapshot execution;
      // An id with this prefix names an artifact instead of a job, so there is nothing to run
      // again whatever the state says.
      const bool reused = output.job_id.starts_with(store::kArtifactJobPrefix);
      const auto progress = engine.progress()->job_state(output.job_id);
      // Stays 0 when the job has no progress entry; the token below is made from it either way.
      std::uint64_t attempt = 0;
      if (progress) {
        attempt = progress->run_number;
        execution.content_started = progress->has_visible_text;
        execution.attempt_id = progress->visible_attempt;
      }
      if (!reused && retry_candidate(output.state)) {
        // A failed check, storage errors included, becomes the block reason of this one output and
        // does not fail the whole listing.
        if (auto checked = check_retry(engine, stored.plan, output.job_id); !checked) {
          execution.retry_block_reason = checked.error().text();
        }
      } else {
        execution.retry_block_reason = std::string(kNotRetryableText);
      }
      if (settled_for_cancel(output.state)) {
        execution.cancel_block_reason = std::string(kNotCancellableText);
      }
      execution.reference = records::AnalysisActionReference{
          std::string(owner_id), stored.plan.id, output.contract, output.job_id,
          planning_of(engine)->actions.token(stored.plan.id, output.contract, attempt)};
      execution.order = static_cast<std::uint64_t>(stored.rowid);
      execution.kind = *kind;
      execution.scope = output.contract == ArtifactContract::cumulative_summary
                            ? records::SummaryScope::cumulative
                            : records::SummaryScope::current;
      execution.source_id = stored.plan.source.id;
      execution.state = output.state;
      execution.error = output.error;
      execution.artifact_id = output.artifact_id;
      execution.is_reused_result = reused;
      executions.push_back(std::move(execution));
    }
  }
  return executions;
}

std::expected<std::vector<records::AnalysisExecutionSnapshot>, EngineError> execute_analysis_action(
    const EngineRef& state, const records::AnalysisActionRequest& request) {
  auto& engine = *state;
  const auto& reference = request.reference;
  // Held from the listing to the end of the action, so no other holder of this lock can change the
  // output between the token check and the change. For the same reason retry_output and
  // cancel_output are called directly: retry_plan_output and cancel_plan_output would take the
  // lock a second time.
  std::lock_guard lock(*engine.ai().admission());
  auto executions = output_actions(engine, reference.owner_id, reference.plan_id);
  if (!executions) return executions;
  const auto found = std::find_if(executions->begin(), executions->end(), [&](const auto& e) {
    return e.reference.plan_id == reference.plan_id && e.reference.contract == reference.contract &&
           e.reference.job_id == reference.job_id;
  });
  // An output that is gone and one whose token has changed get the same answer, since in both
  // cases the caller acted on an outdated list.
  if (found == executions->end() || found->reference.token != reference.token) {
    return failed(EngineError::InvalidState{std::string(kActionStaleText)});
  }
  if (request.action == records::AnalysisAction::retry) {
    if (found->retry_block_reason) return failed(EngineError::InvalidState{*found->retry_block_reason});
    if (auto retried = retry_output(state, reference.plan_id, reference.contract); !retried) {
      return failed(std::move(retried.error()));
    }
  } else {
    if (found->cancel_block_reason) {
      return failed(EngineError::InvalidState{*found->cancel_block_reason});
    }
    if (auto cancelled = cancel_output(state, reference.plan_id, reference.contract); !cancelled) {
      return failed(std::move(cancelled.error()));
    }
  }
  return output_actions(engine, reference.owner_id, reference.plan_id);
}

std::expected<std::optional<std::string>, EngineError> analysis_conditions(
    engine::EngineState& engine, std::string_view owner_id, std::string_view artifact_id) {
  auto conditions = store::analysis_conditions(*engine.storage(), owner_id, artifact_id);
  if (!conditions) return failed(std::move(conditions.error()));
  // Nothing stored is a success with an empty optional; only a failed read is an error.
  if (!*conditions) return std::optional<std::string>();
  return std::optional<std::string>(records::write_json(**conditions));
}

}  // namespace pellix::planning::service
