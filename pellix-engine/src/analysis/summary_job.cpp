#include "analysis/summary_job.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <type_traits>
#include <utility>

#include "analysis/analysis_ops.h"
#include "ai/visual_worker.h"
#include "analysis/analysis_service.h"
#include "core/summary/summary_flow.h"
#include "core/summary/summary_policy.h"
#include "inference/generation_dispatch.h"
#include "inference/inference_target.h"
#include "inference/native_providers.h"
#include "inference/provider_registry.h"
#include "runtime/uuid.h"
#include "storage/analysis_store.h"
#include "storage/space_reserve.h"

namespace pellix::analysis {
namespace {

using core::AnalysisError;
using engine::EngineError;
using State = records::AnalysisJobState;
using Outcome = std::expected<void, EngineError>;

EngineError from_core(const core::UseCaseError& error) {
  switch (error.kind()) {
    case core::UseCaseError::Kind::InvalidInput: return EngineError::InvalidInput{error.message()};
    case core::UseCaseError::Kind::InvalidState: return EngineError::InvalidState{error.message()};
    case core::UseCaseError::Kind::Ai: return EngineError::Analysis{error.analysis()};
    case core::UseCaseError::Kind::Json: break;
  }
  return EngineError::Storage{error.text()};
}

const AnalysisError* ai_error(const EngineError& error) {
  const auto* ai = error.get_if<EngineError::Analysis>();
  return ai == nullptr ? nullptr : &ai->error;
}

// The state a failed summary job is left in, by why it failed.
State failed_state(const EngineError& error, bool cancelled, std::uint8_t handle_state) {
  if (cancelled) return handle_state == kRunShuttingDown ? State::Interrupted : State::Cancelled;
  if (const auto* invalid = error.get_if<EngineError::InvalidState>();
      invalid != nullptr && invalid->message == kSummaryAfterRecordingText) {
    return State::WaitingForRecording;
  }
  if (const auto* ai = ai_error(error)) {
    switch (ai->kind()) {
      case AnalysisError::Kind::OutcomeUnknown: return State::Failed;
      case AnalysisError::Kind::AuthenticationRequired:
      case AnalysisError::Kind::ModelUnavailable:
      case AnalysisError::Kind::Unavailable: return State::AwaitingSetup;
      case AnalysisError::Kind::RateLimited: return State::WaitingForProvider;
      default: break;
    }
  }
  return State::Failed;
}

// How often an answer that met a full disk is offered to the library again.
constexpr auto kRoomPoll = std::chrono::milliseconds(500);

// Writes what the provider answered. The answer was paid for, and asking again costs the user
// another request: a disk found full gives up the library's reserve for it, and where none is
// left the answer waits here and is written as soon as the disk has room, until the run is
// stopped. Each write fails whole, so it can be tried again as it is.
template <class Write>
asio::awaitable<std::invoke_result_t<Write&>> keep_answer(engine::EngineState& engine,
                                                          const runtime::CancellationToken& token,
                                                          Write write) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto written = storage::with_room(engine.storage()->space_reserve(), write);
    if (written || !engine::is_disk_full(written.error()) || token.is_cancelled()) {
      co_return written;
    }
    timer.expires_after(kRoomPoll);
    std::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

// The outcome of a run whose job a cancel took from it: not found, so the run stores nothing.
Outcome not_this_runs(const jobs::request::Summary& request) {
  return std::unexpected(EngineError::NotFound{request.summary_job_id});
}

// Whether a run that ended with `outcome` stores its failure. A job the run never stored Running
// keeps its row: not found there means the job or its recording went. Once the run stored it
// Running, only the run's own finding that the job is no longer its own leaves the row alone;
// anything else it could not find (the transcript, its run) is a failure the row must show, or
// the job would stay Running with nothing running it.
bool summary_run_stores_failure(const Outcome& outcome, bool started_running, bool taken_away) {
  if (outcome) return false;
  if (!outcome.error().is<EngineError::NotFound>()) return true;
  return started_running && !taken_away;
}

// `started_running` turns true once the job is stored Running, before anything is sent;
// `taken_away` once the run finds the job no longer its own after that.
asio::awaitable<Outcome> run_summary(engine::EngineState& engine, AnalysisService& service,
                                     const jobs::request::Summary& request, bool& started_running,
                                     bool& taken_away) {
  auto& storage = *engine.storage();
  const auto& token = request.cancellation.token;
  // A job stopped before it began (a shutdown stops every queued one) reads nothing.
  if (token.is_cancelled()) {
    co_return std::unexpected(EngineError::Analysis{AnalysisError::cancelled()});
  }
  auto stored = store::load_summary_job(storage, request.summary_job_id);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  const std::string provider = stored->job.inference.provider;
  if (auto gate = summary_step_gate(engine, token, provider); !gate) co_return gate;
  auto started = store::update_summary_job(storage, request.summary_job_id,
                                           store::start_summary_job());
  if (!started) co_return std::unexpected(std::move(started.error()));
  // A cancel took the job before this run could: the row is the cancel's to settle, and the
  // run's own failure would land over it, or over a retry made since.
  if (started->job.state != State::Running) co_return not_this_runs(request);
  started_running = true;
  // Announced: a job the dispatch pass started by itself (one that waited for its provider's
  // setup, or for a free slot) changed after the window last read it, and nothing else names the
  // recording before the provider's answer is stored: unannounced, the window shows the job
  // waiting for setup for as long as the provider takes to answer.
  service.emit_event(request.recording_id);
  const records::SummaryJob& job = started->job;
  if (!job.transcript_id) {
    co_return std::unexpected(EngineError::InvalidState{std::string(kTranscriptNotReadyText)});
  }
  auto transcript = store::load_transcript(storage, *job.transcript_id);
  if (!transcript) co_return std::unexpected(std::move(transcript.error()));
  const inference::Providers providers{engine.providers(), engine.natives()};
  auto target = inference::executor(providers, job.inference, records::AIKind::summary);
  if (!target) co_return std::unexpected(std::move(target.error()));
  records::SummarySnapshot policy = started->snapshot.value_or(summary::make_snapshot(
      job.language, started->prompt, engine.providers().input_characters(target->selection),
      records::SummaryInputStyle::audio, target->model.binding));
  auto flow = summary::SummaryFlow::audio(policy, *transcript);
  if (!flow) co_return std::unexpected(from_core(flow.error()));
  for (;;) {
    if (token.is_cancelled()) {
      co_return std::unexpected(EngineError::Analysis{AnalysisError::cancelled()});
    }
    auto step = flow->next_step();
    if (!step) co_return std::unexpected(from_core(step.error()));
    if (std::holds_alternative<summary::CheckpointStep>(*step)) {
      auto reloaded = store::load_summary_job(storage, request.summary_job_id);
      if (!reloaded) co_return std::unexpected(std::move(reloaded.error()));
      if (auto saved = flow->input_saved(); !saved) co_return std::unexpected(from_core(saved.error()));
    } else if (const auto* read = std::get_if<summary::ReadTranscriptStep>(&*step)) {
      if (auto gate = summary_step_gate(engine, token, provider); !gate) co_return gate;
      auto page = store::transcript_page(storage, transcript->run_id, read->offset, read->limit);
      if (!page) co_return std::unexpected(std::move(page.error()));
      if (auto taken = flow->accept_page(std::move(*page)); !taken) {
        co_return std::unexpected(from_core(taken.error()));
      }
    } else if (const auto* prompt = std::get_if<summary::SummaryPrompt>(&*step)) {
      if (auto gate = summary_step_gate(engine, token, provider); !gate) co_return gate;
      inference::GenerationRequest generation{runtime::random_uuid().value_or(std::string()),
                                              target->selection, prompt->instructions,
                                              prompt->input, std::nullopt};
      // Only the final pass writes the text the user reads; the passes over parts of a long
      // transcript report into an attempt that never shows.
      ai::HubAttempt attempt(engine.progress(),
                             progress::AttemptRequest{request.recording_id,
                                                      request.summary_job_id,
                                                      job.transcript_id.value_or(std::string()),
                                                      {},
                                                      records::SummaryScope::current,
                                                      prompt->final_pass,
                                                      records::AIKind::summary},
                             token);
      auto generating = inference::generate_summary(
          providers, inference::SummaryGeneration{std::move(generation), target->model.binding},
          attempt.progress(), token);
      auto generated = co_await std::move(generating);
      attempt.close(generated.has_value());
      if (token.is_cancelled()) {
        co_return std::unexpected(EngineError::Analysis{AnalysisError::cancelled()});
      }
      if (!generated) {
        if (generated.error().is(AnalysisError::Kind::ContextLimit)) {
          if (auto split = flow->context_limit(prompt->sequence); !split) {
            co_return std::unexpected(from_core(split.error()));
          }
          continue;
        }
        co_return std::unexpected(EngineError::Analysis{std::move(generated.error())});
      }
      if (auto accepted = flow->accept_text(prompt->sequence, std::move(generated->text));
          !accepted) {
        co_return std::unexpected(from_core(accepted.error()));
      }
      auto recording = keep_answer(engine, token, [&] {
        return store::record_summary_progress(
            storage, request.summary_job_id, generated->runtime_version.value_or(std::string()),
            generated->usage.value_or(records::GenerationUsage{}));
      });
      auto recorded = co_await std::move(recording);
      if (!recorded) co_return std::unexpected(std::move(recorded.error()));
      service.emit_event(request.recording_id);
    } else if (const auto* completed = std::get_if<summary::CompletedStep>(&*step)) {
      auto publishing = keep_answer(engine, token, [&] {
        return store::complete_summary(storage, request.summary_job_id, completed->summary);
      });
      auto published = co_await std::move(publishing);
      if (!published) co_return std::unexpected(std::move(published.error()));
      if (!*published) {
        taken_away = true;
        co_return not_this_runs(request);
      }
      co_return Outcome{};
    }
  }
}

}  // namespace

bool start_summary(engine::EngineState& engine, const records::StoredSummary& stored) {
  auto* service = service_of(engine);
  if (service == nullptr) return false;
  const auto& job = stored.job;
  return service->start_job(
      job.id, job.recording_id, RunKind::kSummary,
      scheduling::SchedulerRequest{job.id, job.recording_id, job.id, job.inference,
                                   job.created_at_ms, true, true, records::SourceClass::audio,
                                   records::AIKind::summary},
      [&](const jobs::JobCancellation& cancellation) -> jobs::JobRequest {
        return jobs::request::Summary{job.recording_id, job.id, cancellation};
      });
}

asio::awaitable<jobs::JobResult> summary_job(jobs::request::Summary request,
                                             std::shared_ptr<engine::EngineState> engine,
                                             jobs::JobContext context) {
  (void)context;
  auto* service = service_of(*engine);
  if (service == nullptr) {
    co_return std::unexpected(EngineError::InvalidState{std::string(kNoAnalysisServiceText)});
  }
  const auto handle = service->run_handle(request.summary_job_id);
  bool started = false;
  bool taken_away = false;
  auto running = run_summary(*engine, *service, request, started, taken_away);
  Outcome outcome = co_await std::move(running);
  if (summary_run_stores_failure(outcome, started, taken_away)) {
    const bool cancelled = request.cancellation.token.is_cancelled();
    const State state =
        failed_state(outcome.error(), cancelled, handle ? handle->state.load() : kRunActive);
    // A job the shutdown stopped before it was sent is left as it was: it never reached a
    // provider, and the recovery pass after the stop marks it interrupted before it ran, which
    // the next open resumes instead of calling its outcome unknown. Nor does a shutdown of many
    // queued jobs write each of them here.
    if (state != State::Interrupted || started) {
      (void)storage::with_room(engine->storage()->space_reserve(), [&] {
        return store::update_summary_job(*engine->storage(), request.summary_job_id,
                                         store::fail_summary_job(state, outcome.error()));
      });
    }
  }
  engine->progress()->finish_job(request.summary_job_id, outcome.has_value());
  service->end_job(request.summary_job_id, request.recording_id);
  co_return jobs::JobOutput{};
}

}  // namespace pellix::analysis
