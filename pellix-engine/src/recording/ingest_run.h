#pragma once

// The coroutine half of the ingest, a template over the blocking pool's owner.

#include "jobs/run_blocking.h"
#include "recording/ingest.h"

namespace pellix::ingest {

template <class Blocking>
asio::awaitable<std::expected<void, engine::EngineError>> run_ingest(
    Blocking& blocking, recording::RecordingInput& input, recording::InputReceiver& receiver,
    timeline::Timeline& timeline, BlockSink sink, FailureHook on_failure) {
  Ingest ingest(input, timeline, std::move(sink));
  std::expected<void, engine::EngineError> result;
  // The hook runs inside the blocking step that failed, so its store write stays off the
  // runtime's threads.
  auto note = [&result, &on_failure](std::expected<void, engine::EngineError> step) {
    if (!step && result) {
      result = step;
      if (on_failure) on_failure(step.error());
    }
    return step;
  };
  bool receiving = true;
  while (receiving && !input.cancel.is_cancelled()) {
    auto next = receiver.receive(input.cancel);
    std::optional<recording::InputCommand> command = co_await std::move(next);
    if (!command) {
      receiving = false;
    } else {
      // The timeline's conversion and the journal write run off the runtime's threads; the
      // next command waits until this one's blocks are kept. Commands queued by then are
      // applied in the same step, in order, with the same stop at a failure or a cancel: a
      // burst (a feeder that sends a second at once, a busy machine that held the ingest back)
      // costs one pair of thread hand-offs instead of a pair per command.
      auto step = [&ingest, &command, &note, &receiver,
                   &input]() -> std::expected<void, engine::EngineError> {
        std::optional<recording::InputCommand> next = std::move(command);
        for (std::size_t applied = 1; next; ++applied) {
          auto kept = note(ingest.apply(std::move(*next)));
          if (!kept) return kept;
          next.reset();
          if (applied < recording::kQueueCapacity && !input.cancel.is_cancelled()) {
            next = receiver.try_receive();
          }
        }
        return {};
      };
      auto applied = jobs::run_blocking(blocking, std::move(step));
      auto outcome = co_await std::move(applied);
      if (!outcome) {
        note(std::move(outcome));  // a step that failed as a task never reached its own note
        receiving = false;
      }
    }
  }
  if (!input.cancel.is_cancelled()) {
    auto step = [&ingest, &note]() { return note(ingest.drain()); };
    auto drained = jobs::run_blocking(blocking, std::move(step));
    note(co_await std::move(drained));
  }
  ingest.finish();
  co_return result;
}

}  // namespace pellix::ingest
