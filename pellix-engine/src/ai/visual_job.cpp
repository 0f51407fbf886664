#include "ai/visual_job.h"

#include <utility>

#include "ai/ai_queue.h"
#include "ai/visual_worker.h"
#include "jobs/run_blocking.h"
#include "storage/visual_store.h"

namespace pellix::ai {

using engine::EngineError;
using records::AnalysisJobState;

AnalysisJobState settled_state(const std::expected<void, EngineError>& result,
                               const RunControl& control, bool closing) {
  if (control.token.is_cancelled()) {
    if (!closing || control.cancelled.load()) return AnalysisJobState::Cancelled;
    return AnalysisJobState::Interrupted;
  }
  return result_state(result);
}

AnalysisJobState result_state(const std::expected<void, EngineError>& result) {
  if (result) return AnalysisJobState::Succeeded;
  // Only a quit closes the engine: a step refused by it stopped the job, the job did not fail,
  // and the next open runs it again.
  if (result.error().is<EngineError::Closed>()) return AnalysisJobState::Interrupted;
  const auto* ai = result.error().get_if<EngineError::Analysis>();
  if (ai == nullptr) return AnalysisJobState::Failed;
  using Kind = core::AnalysisError::Kind;
  switch (ai->error.kind()) {
    case Kind::AuthenticationRequired:
    case Kind::ModelUnavailable:
    case Kind::Unavailable: return AnalysisJobState::AwaitingSetup;
    case Kind::RateLimited: return AnalysisJobState::WaitingForProvider;
    case Kind::Cancelled: return AnalysisJobState::Cancelled;
    default: return AnalysisJobState::Failed;
  }
}

void settle_visual_job(engine::EngineState& engine, records::VisualWork work,
                       const std::expected<void, EngineError>& result, const RunControl& control) {
  auto& ai = engine.ai();
  auto& storage = *engine.storage();
  std::lock_guard lock(*ai.admission());
  auto stored = capture::store::visual_job(storage, work.job.id);
  if (stored && stored->job.state == AnalysisJobState::Succeeded) {
    // A success stored by the run's own publish, or by an earlier run, is never overwritten.
    work = std::move(*stored);
  } else {
    work.job.state = settled_state(result, control, ai.closing() || engine.is_closed());
  }
  const bool succeeded = work.job.state == AnalysisJobState::Succeeded;
  engine.progress()->invalidate();
  engine.progress()->finish_job(work.job.id, succeeded);
  work.job.retry_at_ms.reset();
  work.job.error.reset();
  if (!succeeded && !result) {
    work.job.error = result.error().text();
    if (const auto* failure = result.error().get_if<EngineError::Analysis>();
        failure != nullptr && work.job.state == AnalysisJobState::WaitingForProvider) {
      work.job.retry_at_ms = failure->error.retry_at_ms();
    }
  } else if (!succeeded) {
    work.job.error = core::AnalysisError::cancelled().text();
  }
  auto saved = capture::store::save_visual_job(storage, work.job.id, work.job.owner_id, work);
  if (!saved && saved.error().is<EngineError::NotFound>()) {
    // The item went away while the job ran: its job ends Cancelled and is never queued again.
    work.job.state = AnalysisJobState::Cancelled;
    work.job.retry_at_ms.reset();
    work.job.error = core::AnalysisError::cancelled().text();
    (void)capture::store::rewrite_visual_job(storage, work);
    return;
  }
  // Work that waits for its provider goes back to the queue: a rate limit runs again at its
  // retry time without anything else happening, a setup once the provider is available.
  if (saved && waits_for_provider(work.job.state) && !ai.closing()) push_pending(ai, std::move(work));
}

asio::awaitable<jobs::JobResult> visual_work_job(std::shared_ptr<engine::EngineState> engine,
                                                 jobs::request::VisualWork request,
                                                 jobs::JobContext context) {
  auto& ai = engine->ai();
  auto control = ai.running(request.ai_job_id);
  if (!control) {
    // Only the worker starts visual jobs, and it enters the control first; a job without one
    // still settles through its own.
    control = std::make_shared<RunControl>(request.item_id);
    control->token = context.handle.token();
  }
  context.handle.registry()->set_job_state(context.handle, jobs::JobPhase::kRunning);
  records::VisualWork work = std::move(*request.work);
  const std::string job_id = work.job.id;
  engine->progress()->mark_slot(job_id);
  engine->events().publish(events::EventKind::kAnalysis, work.job.owner_id);

  auto running = run_visual_job(engine, work, control);
  const auto result = co_await std::move(running);

  auto settling = jobs::run_blocking(*engine, [&] { settle_visual_job(*engine, work, result, *control); });
  (void)co_await std::move(settling);
  ai.finish_running(job_id, control);
  ai.release_frame(job_id);
  control->finished.send(true);
  engine->events().publish(events::EventKind::kAnalysis, work.job.owner_id);
  co_return jobs::JobOutput{};
}

}  // namespace pellix::ai
