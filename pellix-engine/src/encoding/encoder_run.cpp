#include "encoding/encoder_run.h"

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <optional>
#include <utility>

#include "encoding/pcm_mix.h"
#include "recording/recordings.h"
#include "jobs/run_blocking.h"
#include "journal/pcm_journal.h"
#include "runtime/waker.h"
#include "storage/encoding_store.h"
#include "storage/pcm_journal_store.h"

namespace pellix::encoding {

namespace {

using engine::EngineError;
using records::EncodingRun;
using records::TrackKind;
using Status = std::expected<void, EngineError>;
using Fragments = std::vector<media::EncodedFragment>;

// Coroutines below keep one exit and plain loops (no co_return inside a loop): g++ 12
// miscompiles some of those shapes.

asio::awaitable<Status> start_streams(EncodingScope& scope, const CodecGuard& guard,
                                      const EncodingRun& run) {
  Status status;
  for (std::size_t i = 0; status && i < kStreamKinds.size(); ++i) {
    const TrackKind kind = kStreamKinds[i];
    std::string key = stream_request_id(run, kind);
    // Listed before it is opened, so the job's cleanup cancels even a stream whose start hung.
    scope.requests.push_back(key);
    const StreamConfig config = stream_config(kind);
    media::EncoderConfig encoder{key, std::string(storage::storage_name(kind)), domain::kFrameRate,
                                 config.channels, config.bitrate};
    auto codec = guard.codec;
    CodecCall<void> call =
        [codec, encoder = std::move(encoder)](media::CodecCompletion<void> done) mutable {
          codec->start_stream(std::move(encoder), std::move(done));
        };
    auto started = guard_codec_call<void>(guard, std::move(key), std::move(call));
    status = co_await std::move(started);
  }
  co_return status;
}

// A codec that refuses one block's samples (and not because it stopped answering or was
// cancelled) is handed the same length of silence instead: one bad block must not make the
// whole recording unsaveable, and the audio before and after it stays where it belongs.
bool refused_samples(const EngineError& error) {
  const auto* codec = error.get_if<EngineError::Codec>();
  return codec != nullptr && codec->error.kind() == core::CodecError::Kind::Failed &&
         codec->error.message() != kCodecTimeoutText;
}

asio::awaitable<Status> append_pcm(const CodecGuard& guard, std::string key,
                                   std::vector<std::uint8_t> pcm) {
  auto codec = guard.codec;
  CodecCall<void> call = [codec, key, pcm = std::move(pcm)](
                             media::CodecCompletion<void> done) mutable {
    codec->append(std::move(key), std::move(pcm), std::move(done));
  };
  auto appended = guard_codec_call<void>(guard, std::move(key), std::move(call));
  co_return co_await std::move(appended);
}

asio::awaitable<Status> append_block(const CodecGuard& guard, const EncodingRun& run,
                                     const journal::PcmBlock& block) {
  Status status;
  for (std::size_t i = 0; status && i < kStreamKinds.size(); ++i) {
    const TrackKind kind = kStreamKinds[i];
    auto pcm = mix_pcm(block, kind);
    if (!pcm) {
      status = std::unexpected(std::move(pcm.error()));
    } else {
      const std::size_t bytes = pcm->size();
      const std::string key = stream_request_id(run, kind);
      auto appending = append_pcm(guard, key, std::move(*pcm));
      status = co_await std::move(appending);
      if (!status && refused_samples(status.error())) {
        auto silence = append_pcm(guard, key, std::vector<std::uint8_t>(bytes, 0));
        if (co_await std::move(silence)) status = {};
      }
    }
  }
  co_return status;
}

// take_fragments (or finish, for the last time) of every stream, each persisted at once.
asio::awaitable<Status> collect_fragments(EncodingScope& scope, const CodecGuard& guard,
                                          EncodingRun& run, bool finish) {
  Status status;
  for (std::size_t i = 0; status && i < kStreamKinds.size(); ++i) {
    const TrackKind kind = kStreamKinds[i];
    auto codec = guard.codec;
    std::string key = stream_request_id(run, kind);
    CodecCall<Fragments> call = [codec, key,
                                 finish](media::CodecCompletion<Fragments> done) mutable {
      if (finish) {
        codec->finish(std::move(key), std::move(done));
      } else {
        codec->take_fragments(std::move(key), std::move(done));
      }
    };
    auto taken_call = guard_codec_call<Fragments>(guard, std::move(key), std::move(call));
    std::expected<Fragments, EngineError> taken = co_await std::move(taken_call);
    if (!taken) {
      status = std::unexpected(std::move(taken.error()));
    } else {
      auto persisted = persist_fragments(scope, run, kind, std::move(*taken));
      status = co_await std::move(persisted);
    }
  }
  co_return status;
}

// Waits for the first of: a new block, the idle interval, cancellation. `waker` was registered
// with the block notifier before the journal was read.
asio::awaitable<void> idle_wait(EncodingScope& scope, std::shared_ptr<runtime::Waker> waker) {
  scope.input->cancel.add_waker(waker);
  asio::steady_timer timer(scope.engine->executor(), kIdleWait);
  timer.async_wait([waker](const std::error_code&) { waker->wake(); });
  co_await waker->wait();
  timer.cancel();
}

}  // namespace

StreamConfig stream_config(TrackKind kind) {
  switch (kind) {
    case TrackKind::Microphone:
      return {1, 96'000};
    case TrackKind::SystemAudio:
    case TrackKind::Mix:
      return {2, 192'000};
  }
  return {2, 192'000};
}

CodecGuard EncodingScope::guard() const {
  return CodecGuard{asio::any_io_executor(engine->executor()), engine->audio_codec(), input->cancel,
                    deadlines};
}

bool EncodingScope::still_active() const {
  return !input->cancel.is_cancelled() && engine::has_active_recording(*engine, recording_id);
}

std::string stream_request_id(const EncodingRun& run, TrackKind kind) {
  std::string key = run.id;
  key += ':';
  key += storage::storage_name(kind);
  return key;
}

std::uint64_t encoded_end(const EncodingRun& run) {
  if (run.streams.empty()) return run.start_frame;
  std::uint64_t shortest = run.streams.front().end_frame;
  for (const auto& stream : run.streams) shortest = std::min(shortest, stream.end_frame);
  return std::min(run.input_end_frame, run.start_frame + shortest);
}

asio::awaitable<std::expected<EncodingRun, EngineError>> run_encoder(EncodingScope& scope,
                                                                     std::uint64_t start_frame) {
  const CodecGuard guard = scope.guard();
  auto storage = scope.engine->storage();
  const std::string id = scope.recording_id;
  EncodingRun run;
  Status status;
  if (!guard.codec) {
    status =
        std::unexpected(codec_failure(core::CodecError::failed(std::string(kNoAudioCodecText))));
  } else {
    auto create = [storage, id, start_frame]() {
      return storage::create_run(*storage, id, start_frame);
    };
    auto creating = jobs::run_blocking(*scope.engine, std::move(create));
    auto created = co_await std::move(creating);
    if (!created) {
      status = std::unexpected(std::move(created.error()));
    } else {
      run = std::move(*created);
      auto starting = start_streams(scope, guard, run);
      status = co_await std::move(starting);
    }
  }

  bool done = !status;
  // One block read into again and again: reading a long journal back allocates nothing per
  // block.
  journal::PcmBlock block;
  while (!done) {
    if (scope.input->cancel.is_cancelled()) {
      status = std::unexpected(codec_cancelled());
      break;
    }
    // Registered before the journal is read, so a block journaled after the read still wakes the
    // idle wait below.
    auto waker = runtime::Waker::create();
    scope.input->block_notifier.add_waker(waker);
    // Read before the journal: once the flag is seen set, every block was journaled before this
    // read, so "no block" really is the end and not a block that lands in between.
    const bool input_complete = scope.input->drained.load(std::memory_order_acquire);
    const std::uint64_t position = run.input_end_frame;
    // A live ingest announces each block once it is durable, holding it in memory for this
    // loop: a block not announced yet is waited for (its notification wakes the wait below),
    // since its row may already be there and it would be read back just before it is handed
    // over. An announced block is taken from memory, the same audio the journal holds; only a
    // block not held (a resumed run, an encoder far behind, a finished input) is read back.
    const bool announced =
        input_complete ||
        position < scope.input->ingested_end_frame.load(std::memory_order_acquire);
    std::expected<bool, EngineError> found = false;
    if (!announced) {
      found = false;
    } else if (std::optional<journal::PcmBlock> handed = scope.input->take_journaled(position)) {
      block = std::move(*handed);
      found = true;
    } else {
      // The block outlives the read: this frame waits for it.
      auto read = [storage, id, position, &block]() {
        return storage::read_journal_from(*storage, id, position, block);
      };
      auto reading = jobs::run_blocking(*scope.engine, std::move(read));
      found = co_await std::move(reading);
    }
    if (!found) {
      status = std::unexpected(std::move(found.error()));
      break;
    }
    if (*found) {
      auto appending = append_block(guard, run, block);
      status = co_await std::move(appending);
      if (!status) break;
      run.input_end_frame = block.start_frame + block.frame_count();
      auto save = [storage, snapshot = run]() { return storage::save_run(*storage, snapshot); };
      auto saving = jobs::run_blocking(*scope.engine, std::move(save));
      status = co_await std::move(saving);
      if (!status) break;
      auto draining = collect_fragments(scope, guard, run, false);
      status = co_await std::move(draining);
      if (!status) break;
    } else if (input_complete) {
      auto finishing = collect_fragments(scope, guard, run, true);
      status = co_await std::move(finishing);
      done = true;
    } else {
      auto waiting = idle_wait(scope, std::move(waker));
      co_await std::move(waiting);
      if (scope.input->cancel.is_cancelled()) {
        status = std::unexpected(codec_cancelled());
        break;
      }
      auto draining = collect_fragments(scope, guard, run, false);
      status = co_await std::move(draining);
      if (!status) break;
    }
  }
  if (!status && !run.id.empty()) {
    // A run that failed before its first fragment holds nothing a later save could use; its
    // empty stream files would only pile up with every retry. Its removal failing changes
    // nothing of the outcome.
    auto discard = [storage, run]() { return storage::discard_empty_run(*storage, run); };
    auto discarding = jobs::run_blocking(*scope.engine, std::move(discard));
    (void)co_await std::move(discarding);
  }
  if (!status) co_return std::unexpected(std::move(status.error()));
  co_return run;
}

asio::awaitable<std::expected<void, EngineError>> persist_fragments(EncodingScope& scope,
                                                                    EncodingRun& run,
                                                                    TrackKind kind,
                                                                    Fragments fragments) {
  if (!scope.still_active()) co_return std::unexpected(codec_cancelled());
  auto storage = scope.engine->storage();
  const bool nothing_new = fragments.empty();
  Status stored;
  // Most drains come between two segment cuts and bring nothing: storing nothing needs no
  // blocking step, and each skipped step is two thread hand-offs fewer.
  if (!nothing_new) {
    EncodingRun working = run;
    auto store = [&storage, &working, kind, fragments = std::move(fragments)]() mutable -> Status {
      for (auto& fragment : fragments) {
        storage::EncodedFragment kept{fragment.sequence, fragment.initialization,
                                      fragment.end_frame,
                                      std::string(fragment.bytes.begin(), fragment.bytes.end())};
        if (auto appended = storage::append_fragments(*storage, working, kind, std::move(kept));
            !appended) {
          return appended;
        }
      }
      return {};
    };
    auto storing = jobs::run_blocking(*scope.engine, std::move(store));
    stored = co_await std::move(storing);
    // What was stored before a refused fragment stays stored, and the run says so.
    run = std::move(working);
  }
  if (!stored) co_return stored;

  const std::uint64_t end = encoded_end(run);
  scope.input->encoded_end_frame.store(end, std::memory_order_release);
  // An idle drain stores nothing and moves no end: the journal is as trimmed as it can be, and
  // skipping the trim keeps a quiet recording off the library every 100 ms. Neither does a
  // persist whose stream is not the shortest: the end waits for the others. A block a reader
  // held through the last prune goes with the next one that moves the end.
  if (nothing_new || end == scope.pruned_end) co_return stored;
  auto trim = [storage, id = scope.recording_id, end]() {
    return storage::prune_journal(*storage, id, end);
  };
  auto trimming = jobs::run_blocking(*scope.engine, std::move(trim));
  Status trimmed = co_await std::move(trimming);
  if (trimmed) scope.pruned_end = end;
  co_return trimmed;
}

}  // namespace pellix::encoding
