/*
 * Keeps the in-memory queue of screen-image work in step with the stored job rows. Work enters
 * through push_pending, is rebound by refresh_dependencies once the job it reads from has produced
 * its output, and leaves when it settles or when its plan or owner is cleared. The queue is
 * reached through with_queue, or as a deque handed in by a caller that already holds it. Admission
 * counts stored jobs and plans rather than queue entries, so it also covers audio work.
 */
#include "ai/ai_queue.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/analysis_job_rows.h"
#include "storage/planning_store.h"
#include "storage/visual_store.h"

namespace pellix::ai {
namespace {

using engine::EngineError;
using records::AnalysisJobState;
using records::VisualWork;

bool reads_stored_input(const VisualWork& work) {
  return work.input && !std::holds_alternative<records::InputBinding::Source>(work.input->value);
}

void save(engine::EngineState& engine, const VisualWork& work) {
  // The entry keeps its new state in memory when the save fails; the next pass saves it again.
  (void)capture::store::save_visual_job(*engine.storage(), work.job.id, work.job.owner_id, work);
}

}  // namespace

// Terminal does not mean beyond retry: Cancelled and Failed satisfy is_retryable as well, and
// Interrupted is retryable without being terminal.
bool is_terminal(AnalysisJobState state) {
  return state == AnalysisJobState::Cancelled || state == AnalysisJobState::Failed ||
         state == AnalysisJobState::Succeeded;
}

// Both states are parked. Such a job does not count in owner_in_use, and it is what
// cancel_waiting_for_owner cancels.
bool waits_for_provider(AnalysisJobState state) {
  return state == AnalysisJobState::WaitingForProvider || state == AnalysisJobState::AwaitingSetup;
}

bool is_retryable(AnalysisJobState state) {
  return waits_for_provider(state) || state == AnalysisJobState::Cancelled ||
         state == AnalysisJobState::Interrupted || state == AnalysisJobState::Failed;
}

void push_pending(AIRuntime& ai, VisualWork work) {
  // Live work is dropped without a signal, so the caller cannot tell from the call whether an
  // entry was queued.
  if (work.job.live) return;
  ai.with_queue([&](std::deque<VisualWork>& queue) { queue.push_back(std::move(work)); });
}

const records::ScreenFrame* live_frame(const VisualWork& work) {
  const records::ScreenFrame* frame = nullptr;
  if (work.source && work.source->frame) {
    frame = &*work.source->frame;
  } else if (work.request.frame) {
    frame = &*work.request.frame;
  }
  // The input binding outranks the frame: work bound to an artifact or to another job's output
  // yields null even when its source or request still carries a frame handle.
  if (frame == nullptr || frame->handle == kSavedMediaHandle || reads_stored_input(work)) {
    return nullptr;
  }
  return frame;
}

std::expected<void, EngineError> retain_frame(AIRuntime& ai, const VisualWork& work) {
  const records::ScreenFrame* frame = live_frame(work);
  if (frame == nullptr) return {};
  // The frame is kept under the job id, so the paths that drop an entry can give it back knowing
  // only that id.
  auto kept = ai.retain(work.job.id, frame->item_id, frame->handle);
  if (!kept) return std::unexpected(EngineError::Analysis{std::move(kept.error())});
  return {};
}

storage::StoreResult<std::uint64_t> queue_occupancy(engine::EngineState& engine,
                                                    std::uint64_t limit) {
  return queue_occupancy(*engine.storage(), limit);
}

storage::StoreResult<std::uint64_t> queue_occupancy(storage::Storage& storage,
                                                    std::uint64_t limit) {
  // Each count gets only the room the earlier ones left. With a limit of 20 and 12 manual jobs,
  // plans are counted up to 8; if there are 5, audio jobs are counted up to 3.
  auto manual = capture::store::queued_manual_visual_jobs(storage, limit);
  if (!manual) return manual;
  // The early return also keeps the unsigned subtraction below from wrapping when the count has
  // passed the limit.
  if (*manual >= limit) return *manual;
  auto plans = planning::store::waiting_plan_count(storage, limit - *manual);
  if (!plans) return plans;
  const std::uint64_t count = *manual + *plans;
  if (count >= limit) return count;
  auto audio = storage.with_connection([&](database::Connection& conn) {
    return analysis::store::queued_audio_jobs(conn, limit - count);
  });
  if (!audio) return audio;
  return count + *audio;
}

std::expected<void, EngineError> check_admission(engine::EngineState& engine,
                                                 std::string_view refusal) {
  // Counting stops at the limit: a full queue is known from its first twenty requests.
  auto occupied = queue_occupancy(engine, kQueueLimit);
  if (!occupied) return std::unexpected(std::move(occupied.error()));
  if (*occupied >= kQueueLimit) {
    return std::unexpected(EngineError::InvalidState{std::string(refusal)});
  }
  return {};
}

void refresh_dependencies(engine::EngineState& engine, std::deque<VisualWork>& queue) {
  auto& storage = *engine.storage();
  for (auto& work : queue) {
    // Once rebound, the input holds an Artifact instead of a JobOutput, so later passes skip the
    // entry.
    if (!work.input) continue;
    const auto* output = std::get_if<records::InputBinding::JobOutput>(&work.input->value);
    if (output == nullptr) continue;
    auto& job = work.job;
    // The result has two layers: a store error outside, and inside an optional that is empty once
    // nothing blocks the job. The branches test the outer layer first because dereferencing a
    // failed result is undefined.
    auto blocked = planning::store::dependency_state(storage, job.id);
    if (blocked && *blocked && waits_for_provider(**blocked)) {
      // The dependency's parked state is copied, so a chain of jobs shows the same
      // WaitingForProvider or AwaitingSetup from end to end.
      job.state = **blocked;
      job.waiting_reason = std::string(kDependencies);
      job.error = std::string(kDependencyWaiting);
      save(engine, work);
    } else if (!blocked || (*blocked && (**blocked == AnalysisJobState::Cancelled ||
                                         **blocked == AnalysisJobState::Failed))) {
      job.state = AnalysisJobState::Failed;
      job.error = std::string(kDependencyFailed);
    } else if (!*blocked) {
      auto artifact = planning::store::output_artifact(storage, output->job_id, output->contract);
      if (!artifact || !*artifact) {
        job.state = AnalysisJobState::Failed;
        job.error = std::string(kDependencyOutputUnavailable);
      } else {
        const std::string artifact_id = **artifact;
        // The id and contract are copied out first: assigning work.input destroys the JobOutput
        // that output points into.
        const auto contract = output->contract;
        work.input = records::InputBinding{records::InputBinding::Artifact{records::ArtifactRef{
            artifact_id, job.owner_id, contract, work.source ? work.source->id : std::string()}}};
        job.input_version = artifact_id;
        if ((contract == records::ArtifactContract::ocr_document ||
             contract == records::ArtifactContract::ocr_history) &&
            std::find(work.documents.begin(), work.documents.end(), artifact_id) ==
                work.documents.end()) {
          work.documents.push_back(artifact_id);
        }
        job.waiting_reason.reset();
        job.error.reset();
        job.state = AnalysisJobState::Queued;
        save(engine, work);
      }
    } else {
      // The dependency is still on its way. This marker is not saved, since the next pass derives
      // it again from the store.
      job.state = AnalysisJobState::Queued;
      job.waiting_reason = std::string(kDependencies);
    }
    // Covers the failure branches above, which set the state but neither save it nor give back the
    // frame.
    if (is_terminal(job.state)) {
      save(engine, work);
      engine.ai().release_frame(job.id);
    }
  }
  // Erasing waits until the loop is over, because removing deque elements inside it would
  // invalidate its iterators.
  std::erase_if(queue, [](const VisualWork& work) { return is_terminal(work.job.state); });
}

void withdraw(engine::EngineState& engine, std::string_view job_id) {
  engine.scheduler()->finish(job_id);
  engine.ai().forget_offer(job_id);
}

void remove_plan_work(engine::EngineState& engine, std::string_view plan_id) {
  std::vector<std::string> removed;
  engine.ai().with_queue([&](std::deque<VisualWork>& queue) {
    std::erase_if(queue, [&](const VisualWork& work) {
      if (work.plan_id != plan_id) return false;
      removed.push_back(work.job.id);
      return true;
    });
  });
  // The ids were copied while the entries were erased, as the entries themselves are gone by now.
  for (const auto& id : removed) {
    withdraw(engine, id);
    engine.progress()->cancel(id);
    engine.progress()->invalidate();
    engine.ai().release_frame(id);
  }
}

std::expected<void, EngineError> cancel_waiting_for_owner(engine::EngineState& engine,
                                                          std::string_view owner_id) {
  return engine.ai().with_queue([&](std::deque<VisualWork>& queue) -> std::expected<void, EngineError> {
    for (auto& work : queue) {
      if (work.job.owner_id != owner_id || !waits_for_provider(work.job.state)) continue;
      work.job.state = AnalysisJobState::Cancelled;
      // The work is emptied before it is saved, so the cancelled job handed to the store carries
      // no prompt, documents, frame or translation.
      work.job.retry_at_ms.reset();
      work.documents.clear();
      work.prompt.clear();
      work.request.frame.reset();
      work.summary.reset();
      work.translation.reset();
      work.translation_input.reset();
      engine.ai().release_frame(work.job.id);
      if (auto saved = capture::store::save_visual_job(*engine.storage(), work.job.id,
                                                       work.job.owner_id, work);
          !saved) {
        return saved;
      }
    }
    std::erase_if(queue, [&](const VisualWork& work) {
      return work.job.owner_id == owner_id && work.job.state == AnalysisJobState::Cancelled;
    });
    return {};
  });
}

// The owner id is taken by value: a view could outlive the caller's string while the coroutine is
// suspended.
asio::awaitable<void> cancel_owner_work(engine::EngineState& engine, std::string owner_id) {
  auto& ai = engine.ai();
  engine.scheduler()->cancel_owner(owner_id);
  ai.forget_offers_of(owner_id);
  std::vector<std::string> removed;
  ai.with_queue([&](std::deque<VisualWork>& queue) {
    std::erase_if(queue, [&](const VisualWork& work) {
      if (work.job.owner_id != owner_id) return false;
      removed.push_back(work.job.id);
      return true;
    });
  });
  const auto running = ai.running_of(owner_id);
  // Every token is cancelled before the first wait, so the jobs wind down side by side instead of
  // one after another.
  for (const auto& control : running) control->token.cancel();
  for (const auto& control : running) {
    auto finished = control->finished.subscribe();
    auto settled = finished.wait_for([](bool done) { return done; });
    (void)co_await std::move(settled);
  }
  for (const auto& id : removed) ai.release_frame(id);
}

bool owner_in_use(engine::EngineState& engine, std::string_view owner_id) {
  auto& ai = engine.ai();
  if (ai.audio_in_use && ai.audio_in_use(owner_id)) return true;
  if (!ai.running_of(owner_id).empty()) return true;
  const bool pending = ai.with_queue([&](const std::deque<VisualWork>& queue) {
    return std::any_of(queue.begin(), queue.end(), [&](const VisualWork& work) {
      return work.job.owner_id == owner_id && !waits_for_provider(work.job.state);
    });
  });
  if (pending) return true;
  auto busy = engine.storage()->with_connection([&](database::Connection& conn)
                                                    -> storage::StoreResult<bool> {
    auto latest = analysis::store::latest_audio_jobs(conn, owner_id);
    if (!latest) return std::unexpected(std::move(latest.error()));
    // Only the latest transcription and summary matter. A Running one holds the media; a Failed or
    // parked one does not.
    for (const auto& id : {latest->transcription, latest->summary}) {
      if (!id) continue;
      auto state = analysis::store::job_state(conn, *id);
      if (!state) return std::unexpected(std::move(state.error()));
      if (!waits_for_provider(*state) && !is_terminal(*state)) return true;
    }
    return false;
  });
  return busy.value_or(false);  // an analysis that cannot be read counts as not in use
}

storage::StoreResult<records::AIJob> planned_job_record(engine::EngineState& engine,
                                                        const records::ExecutionPlan& plan,
                                                        const records::PlannedJob& job) {
  auto stored = planning::store::load_job(*engine.storage(), job.id);
  // Only NotFound naming this very job means the store never received it. A loaded job and any
  // other error are returned as they are.
  if (stored || !stored.error().is<EngineError::NotFound>() ||
      stored.error().message() != job.id) {
    return stored;
  }
  auto title = capture::store::item(*engine.storage(), plan.owner_id);
  records::AIJob record;
  record.id = job.id;
  record.owner_id = plan.owner_id;
  record.title = title ? title->title : plan.owner_id;
  record.kind = job.operation;
  record.inference = job.executor.selection;
  record.state = AnalysisJobState::Interrupted;
  record.error = std::string(planning::store::kAdmissionInterruptedText);
  record.created_at_ms = plan.created_at_ms;
  return record;
}

}  // namespace pellix::ai
