/*
 * Hands AI and analysis calls on to the engine client, and builds its own tasks for the few that
 * need more than a forward. The plain calls move their arguments along and return the client's
 * future untouched. Transcribing and summarizing each run one engine call on the client's
 * isolation and keep only its success or failure, while retrying a job chains two tasks behind one
 * promise. The tasks hold the engine or the client, not this object, so a temporary AIClient may
 * start a call and be gone before it runs.
 */
#include "bridge/ai_client.h"

#include <QPromise>
#include <memory>
#include <utility>

#include "bridge/pool_task.h"

namespace pellix::bridge {

QFuture<EngineResult<std::vector<ModelRuntimeInfo>>> AIClient::model_catalog() const {
  return client_->model_catalog();
}

QFuture<EngineResult<AnalysisPlanSnapshot>> AIClient::preview_analysis(
    AnalysisRequest request) const {
  return client_->preview_analysis(std::move(request));
}

QFuture<EngineResult<AnalysisPlanSnapshot>> AIClient::submit_analysis(
    AnalysisRequest request) const {
  return client_->submit_analysis(std::move(request));
}

QFuture<EngineResult<std::optional<AnalysisPlanSnapshot>>> AIClient::submit_screen_frame(
    ScreenFrame frame) const {
  return client_->submit_screen_frame(std::move(frame));
}

QFuture<EngineResult<AnalysisPlanSnapshot>> AIClient::analysis_plan_snapshot(std::string id) const {
  return client_->analysis_plan_snapshot(std::move(id));
}

QFuture<EngineResult<void>> AIClient::cancel_plan_output(std::string plan_id,
                                                         ArtifactContract output) const {
  return client_->cancel_plan_output(std::move(plan_id), output);
}

QFuture<EngineResult<AnalysisPlanSnapshot>> AIClient::retry_plan_output(
    std::string plan_id, ArtifactContract output) const {
  return client_->retry_plan_output(std::move(plan_id), output);
}

QFuture<EngineResult<records::AIOverview>> AIClient::overview() const {
  return client_->ai_overview();
}

QFuture<EngineResult<void>> AIClient::set_capabilities(
    std::vector<records::AICapability> capabilities) const {
  return client_->set_ai_capabilities(std::move(capabilities));
}

QFuture<EngineResult<AIJob>> AIClient::submit_visual_job(VisualJobRequest request) const {
  return client_->submit_visual_job(std::move(request));
}

QFuture<EngineResult<void>> AIClient::cancel_job(std::string id) const {
  return client_->request_cancel_ai_job(std::move(id));
}

QFuture<EngineResult<void>> AIClient::transcribe(std::string recording_id, bool retry) const {
  return run_on(
      *client_->isolation_,
      [engine = client_->engine_, id = std::move(recording_id), retry]() -> EngineResult<void> {
        auto run = engine->transcribe(id, retry);
        if (!run) return std::unexpected(EngineFailure::from(run.error()));
        return {};
      });
}

QFuture<EngineResult<void>> AIClient::summarize(std::string recording_id,
                                                std::optional<std::string> template_id,
                                                bool retry) const {
  // The optional template is settled in the capture, before the task is queued. The engine is
  // handed a plain string either way, so it cannot tell an absent template from one passed as the
  // fallback text.
  return run_on(*client_->isolation_,
                [engine = client_->engine_, id = std::move(recording_id),
                 chosen = std::move(template_id).value_or(""), retry]() -> EngineResult<void> {
                  auto job = engine->summarize(id, chosen, retry);
                  if (!job) return std::unexpected(EngineFailure::from(job.error()));
                  return {};
                });
}

QFuture<EngineResult<records::AIOverview>> AIClient::retry_job(std::string id) const {
  using Result = EngineResult<records::AIOverview>;
  // QPromise can be moved but not copied, and two tasks need this one, so they share it. If both
  // were dropped without finishing it, its destructor would leave the future canceled.
  auto promise = std::make_shared<QPromise<Result>>();
  QFuture<Result> future = promise->future();
  promise->start();
  // A local copy lets the tasks capture the client pointer instead of `this`. The client has to
  // stay alive until the second task has run.
  EngineClient* client = client_;
  // The overview is read as a turn of its own, queued behind whatever came in meanwhile.
  start_on(*client->isolation_, [client, promise, id = std::move(id)] {
    auto retried = client->engine_->retry_ai_job(id);
    // Returning here keeps the future to exactly one result: either this failure or the overview
    // below.
    if (!retried) {
      promise->addResult(Result(std::unexpected(EngineFailure::from(retried.error()))));
      promise->finish();
      return;
    }
    start_on(*client->isolation_, [client, promise] {
      // By now the engine has accepted the retry, so a failure to read the overview does not mean
      // that the job was not retried.
      promise->addResult(record_reply<records::AIOverview>(client->engine_->ai_overview()));
      promise->finish();
    });
  });
  return future;
}

}  // namespace pellix::bridge
