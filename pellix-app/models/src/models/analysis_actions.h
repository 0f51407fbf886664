#pragma once

// Retry and cancel of planned analysis jobs, and the rules every analysis page shares to pick
// the execution it shows for an output and to label a job's state.

#include <QCoro/QCoroTask>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/string_tables.h"
#include "bridge/engine_client.h"
#include "bridge/pipeline_records.h"
#include "models/observed_model.h"
#include "models/presentation_issue.h"

namespace pellix::app {

// Owner, plan, contract and job joined by "/": one planned job whatever its token.
std::string reference_id(const bridge::AnalysisActionReference& reference);

// Cancelled, interrupted, failed and succeeded.
bool is_finished(bridge::AnalysisJobState state);
// The display text of a job state; waiting for a provider is the provider settings' text.
TextRef job_state_title(bridge::AnalysisJobState state);

// The job waits for its provider's key or sign-in: the provider refused the one it has, or has
// none. Such a job has not failed and does not wait in line: the engine runs it by itself once
// the provider is set up, so a retry has nothing to offer and only Cancel applies.
bool awaits_credentials(bridge::AnalysisJobState state, const std::optional<std::string>& error);
// Retry is offered: the engine allows it and the job does not merely await credentials.
bool retry_offered(const bridge::AnalysisExecutionSnapshot& execution);

// The execution a page shows for one output: the latest (greatest order, the first of equals)
// that is not a reused result, of the kind and scope, and of the job when one is named.
std::optional<bridge::AnalysisExecutionSnapshot> latest_execution(
    const std::vector<bridge::AnalysisExecutionSnapshot>& executions, bridge::AIKind kind,
    bridge::SummaryScope scope, const std::optional<std::string>& job_id = std::nullopt);
// The executions still under way, less the one of `excluding`'s job.
std::vector<bridge::AnalysisExecutionSnapshot> active_executions(
    const std::vector<bridge::AnalysisExecutionSnapshot>& executions,
    const std::optional<bridge::AnalysisActionReference>& excluding = std::nullopt);

class AnalysisActionModel : public ObservedModel {
  Q_OBJECT

 public:
  using Send =
      std::function<QCoro::Task<bridge::EngineResult<void>>(bridge::AnalysisActionRequest)>;

  using ObservedModel::ObservedModel;

  // Sends through the engine client; the executions it answers with are left to the next
  // refresh.
  static Send engine_sender(bridge::EngineClient* client);

  // Jobs whose action is in flight, by `reference_id`.
  const std::set<std::string>& pending() const { return pending_; }
  bool is_pending(const bridge::AnalysisActionReference& reference) const {
    return pending_.contains(reference_id(reference));
  }
  // The failure of the last action on exactly this reference (its token included): an issue
  // of an older token never shows against a newer execution of the same job.
  std::optional<PresentationIssue> issue(const bridge::AnalysisActionReference& reference) const;

  // One action per job at a time: a second one while the first is in flight is dropped.
  QCoro::Task<> perform(bridge::AnalysisAction action, bridge::AnalysisActionReference reference);

  // Absent until the owner connects; actions are ignored meanwhile.
  Send send;

 private:
  std::set<std::string> pending_;
  std::map<std::string, PresentationIssue> issues_;
};

}  // namespace pellix::app
