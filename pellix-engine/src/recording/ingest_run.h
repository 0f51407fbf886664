#pragma once

// The coroutine half of the ingest, a template over the blocking pool's owner.

#include "jobs/run_blocking.h"
#include "recording/ingest.h"

namespace pellix::ingest {

template <class Blocking>
asio::awaitable<std::expected<void, engine::EngineError>> run_ingest(
    Blocking& blocking, recording::RecordingInput& input, recording::InputReceiver& receiver,
    timeline::Timeline& timeline, BlockSink sink) {
  Ingest ingest(input, timeline, std::move(sink));
  std::expected<void, engine::EngineError> result;
  bool done = false;
  while (!done) {
    if (input.cancel.is_cancelled()) {
      done = true;
    } else {
      auto next = receiver.receive(input.cancel);
      std::optional<recording::InputCommand> command = co_await std::move(next);
      if (!command) {
        auto step = [&ingest]() { return ingest.drain(); };
        auto drained = jobs::run_blocking(blocking, std::move(step));
        result = co_await std::move(drained);
        done = true;
      } else {
        // The timeline's conversion and the journal write run off the runtime's threads; the
        // next command waits until this one's blocks are kept.
        auto step = [&ingest, &command]() { return ingest.apply(std::move(*command)); };
        auto applied = jobs::run_blocking(blocking, std::move(step));
        result = co_await std::move(applied);
        if (!result) done = true;
      }
    }
  }
  ingest.finish();
  co_return result;
}

}  // namespace pellix::ingest
