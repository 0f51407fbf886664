/*
 * Sends actions on analysis jobs to the engine, tracks which are in flight or failed, and picks
 * and labels the executions that pages show. The free functions only read the snapshots they are
 * given; AnalysisActionModel holds the state. Its perform marks the job pending, awaits `send`,
 * stores a failure if there is one and clears the mark, signalling before and after the wait.
 * Pending marks are keyed by job without the token, issues by job with it.
 */
#include "models/analysis_actions.h"

#include <QCoro/QCoroFuture>
#include <QPointer>
#include <utility>

namespace pellix::app {

namespace {

// The engine's code for an action on a job that no longer matches the current plan.
constexpr std::string_view kActionStaleCode = "analysis_action_stale";
constexpr std::string_view kAuthenticationRequiredCode = "provider_authentication_required";

// The issue key keeps the token: a newer execution of the job is another reference.
std::string action_issue_key(const bridge::AnalysisActionReference& reference) {
  // Job "j" with token "t" gives a key ending in "/j#t". Storing, clearing and looking up an issue
  // all go through here, so they agree on the form.
  return reference_id(reference) + '#' + reference.token;
}

}  // namespace

std::string reference_id(const bridge::AnalysisActionReference& reference) {
  // The token is left out on purpose: the pending set and active_executions both treat two
  // references that differ only in token as the same job.
  return reference.owner_id + '/' + reference.plan_id + '/' +
         std::string(bridge::contract_name(reference.contract)) + '/' + reference.job_id;
}

bool is_finished(bridge::AnalysisJobState state) {
  using State = bridge::AnalysisJobState;
  // Any state not named here counts as under way in active_executions, awaiting_setup and
  // cancelling included.
  return state == State::cancelled || state == State::interrupted || state == State::failed ||
         state == State::succeeded;
}

// The code may stand anywhere in the error text. The state must match too: a failed job with the
// same text gives false, and so does awaiting_setup without an error.
bool awaits_credentials(bridge::AnalysisJobState state, const std::optional<std::string>& error) {
  // The engine words a refused or missing key or sign-in (an HTTP 401 or 403) as this code.
  return state == bridge::AnalysisJobState::awaiting_setup && error &&
         error->find(kAuthenticationRequiredCode) != std::string::npos;
}

bool retry_offered(const bridge::AnalysisExecutionSnapshot& execution) {
  return !execution.retry_block_reason && !awaits_credentials(execution.state, execution.error);
}

TextRef job_state_title(bridge::AnalysisJobState state) {
  using State = bridge::AnalysisJobState;
  // There is no default case: succeeded leaves the switch for the return below, and a state added
  // to the enum but not here would be labelled succeeded as well.
  switch (state) {
    case State::queued:
      return text_ref("Analysis", "analysisJobState.queued");
    case State::running:
      return text_ref("Analysis", "analysisJobState.running");
    case State::waiting_for_recording:
      return text_ref("Analysis", "analysisJobState.waitingForRecording");
    case State::waiting_for_provider:
      return text_ref("Inference", "provider.waitingProvider");
    case State::awaiting_setup:
      return text_ref("Analysis", "analysisJobState.awaitingSetup");
    case State::catching_up:
      return text_ref("Analysis", "analysisJobState.catchingUp");
    case State::cancelling:
      return text_ref("Analysis", "analysisJobState.cancelling");
    case State::cancelled:
      return text_ref("Analysis", "analysisJobState.cancelled");
    case State::interrupted:
      return text_ref("Analysis", "analysisJobState.interrupted");
    case State::failed:
      return text_ref("Analysis", "analysisJobState.failed");
    case State::succeeded:
      break;
  }
  return text_ref("Analysis", "analysisJobState.succeeded");
}

std::optional<bridge::AnalysisExecutionSnapshot> latest_execution(
    const std::vector<bridge::AnalysisExecutionSnapshot>& executions, bridge::AIKind kind,
    bridge::SummaryScope scope, const std::optional<std::string>& job_id) {
  const bridge::AnalysisExecutionSnapshot* best = nullptr;
  for (const auto& execution : executions) {
    // Reused results drop out before orders are compared: with order 4 and a reused 7, the
    // execution of order 4 is chosen.
    if (execution.is_reused_result || execution.kind != kind || execution.scope != scope) continue;
    if (job_id && execution.reference.job_id != *job_id) continue;
    // Equal orders keep the earlier one.
    if (!best || execution.order > best->order) best = &execution;
  }
  return best ? std::optional(*best) : std::nullopt;
}

std::vector<bridge::AnalysisExecutionSnapshot> active_executions(
    const std::vector<bridge::AnalysisExecutionSnapshot>& executions,
    const std::optional<bridge::AnalysisActionReference>& excluding) {
  std::vector<bridge::AnalysisExecutionSnapshot> active;
  // Compared without the token, so a newer execution of the excluded job is left out too.
  const std::optional<std::string> excluded =
      excluding ? std::optional(reference_id(*excluding)) : std::nullopt;
  for (const auto& execution : executions) {
    if (execution.is_reused_result || is_finished(execution.state)) continue;
    if (excluded && reference_id(execution.reference) == *excluded) continue;
    active.push_back(execution);
  }
  return active;
}

AnalysisActionModel::Send AnalysisActionModel::engine_sender(bridge::EngineClient* client) {
  // The client is captured as a bare pointer and used unchecked, so it must not be null and must
  // outlive the calls made through the sender.
  return
      [client](bridge::AnalysisActionRequest request) -> QCoro::Task<bridge::EngineResult<void>> {
        auto executing = client->execute_analysis_action(std::move(request));
        auto executed = co_await executing;
        if (!executed) co_return std::unexpected(executed.error());
        co_return bridge::EngineResult<void>{};
      };
}

std::optional<PresentationIssue> AnalysisActionModel::issue(
    const bridge::AnalysisActionReference& reference) const {
  const auto found = issues_.find(action_issue_key(reference));
  return found == issues_.end() ? std::nullopt : std::optional(found->second);
}

QCoro::Task<> AnalysisActionModel::perform(bridge::AnalysisAction action,
                                           bridge::AnalysisActionReference reference) {
  if (!send) co_return;
  const std::string key = reference_id(reference);
  // The insert both tests and marks. Nothing is awaited between the two, so a second call for the
  // job finds the key and leaves.
  if (!pending_.insert(key).second) co_return;
  // The old failure goes before the signal, so listeners see the job pending without its former
  // issue.
  issues_.erase(action_issue_key(reference));
  emit changed();
  // The model may be destroyed during the wait; after that no member may be touched, not even to
  // clear the mark.
  const QPointer<AnalysisActionModel> self(this);
  auto sending = send(bridge::AnalysisActionRequest{reference, action});
  auto sent = co_await sending;
  if (!self) co_return;
  if (!sent) {
    const TextRef fallback = text_ref("Screen", "aiStatus.failure");
    issues_.insert_or_assign(
        action_issue_key(reference),
        sent.error().message().find(kActionStaleCode) != std::string::npos
            ? PresentationIssue{text_ref("Screen", "aiStatus.stateChanged"), std::nullopt}
            : PresentationIssue::from(sent.error(), fallback));
  }
  // Success and failure both come through here; a key left behind would block later actions on the
  // job.
  pending_.erase(key);
  emit changed();
}

}  // namespace pellix::app

#include "moc_analysis_actions.cpp"
