#pragma once

// The loop that drives one text summary through the core's summary flow: it checks the job before
// every step, saves the job at the flow's checkpoints, runs each prompt through the caller's
// generation, splits a pass the model found too long and returns the finished summary. The
// screen-image worker and the manual worker differ only in what a check, a save and a generation
// are for their jobs.

#include <asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/engine_error.h"
#include "core/summary/summary_flow.h"
#include "inference/generation_provider.h"

namespace pellix::ai {

class SummarySteps {
 public:
  using Done = std::expected<void, engine::EngineError>;
  virtual ~SummarySteps() = default;

  // Whether the job is still wanted; asked before every step.
  virtual asio::awaitable<Done> check() = 0;
  // Saves the job where the flow asks for a checkpoint.
  virtual asio::awaitable<Done> checkpoint() = 0;
  // One pass of the model. An engine error ends the loop; a generation failure is the model's
  // answer, and a context limit among them splits the pass.
  virtual asio::awaitable<std::expected<inference::GenerationResult, engine::EngineError>> generate(
      const summary::SummaryPrompt& prompt) = 0;
  // After the flow has been given an answer (whether it took it or not), before its verdict
  // counts; `output`'s text has gone to the flow.
  virtual asio::awaitable<Done> answered(const inference::GenerationOutput&) { co_return Done{}; }
};

// Runs the flow to its summary. A flow that asks for a transcript page fails InvalidState with
// `mismatch_text`: a text or screen summary has none to give.
inline asio::awaitable<std::expected<std::string, engine::EngineError>> drive_summary(
    summary::SummaryFlow& flow, SummarySteps& steps, std::string_view mismatch_text) {
  for (;;) {
    if (auto current = co_await steps.check(); !current) {
      co_return std::unexpected(std::move(current.error()));
    }
    auto step = flow.next_step();
    if (!step) co_return std::unexpected(engine::use_case_failure(step.error()));
    if (std::holds_alternative<summary::CheckpointStep>(*step)) {
      if (auto saved = co_await steps.checkpoint(); !saved) {
        co_return std::unexpected(std::move(saved.error()));
      }
      if (auto confirmed = flow.input_saved(); !confirmed) {
        co_return std::unexpected(engine::use_case_failure(confirmed.error()));
      }
      continue;
    }
    if (std::holds_alternative<summary::ReadTranscriptStep>(*step)) {
      co_return std::unexpected(engine::EngineError::InvalidState{std::string(mismatch_text)});
    }
    if (auto* completed = std::get_if<summary::CompletedStep>(&*step)) {
      co_return std::move(completed->summary);
    }
    const auto prompt = std::get<summary::SummaryPrompt>(std::move(*step));
    auto generated = co_await steps.generate(prompt);
    if (!generated) co_return std::unexpected(std::move(generated.error()));
    auto& output = *generated;
    if (!output) {
      if (!output.error().is(core::AnalysisError::Kind::ContextLimit)) {
        co_return std::unexpected(engine::EngineError::Analysis{std::move(output.error())});
      }
      if (auto split = flow.context_limit(prompt.sequence); !split) {
        co_return std::unexpected(engine::use_case_failure(split.error()));
      }
      continue;
    }
    auto accepted = flow.accept_text(prompt.sequence, std::move(output->text));
    if (auto recorded = co_await steps.answered(*output); !recorded) {
      co_return std::unexpected(std::move(recorded.error()));
    }
    if (!accepted) co_return std::unexpected(engine::use_case_failure(accepted.error()));
  }
}


}  // namespace pellix::ai
