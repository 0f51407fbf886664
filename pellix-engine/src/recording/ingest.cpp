#include "recording/ingest.h"

#include <algorithm>
#include <type_traits>

#include "storage/pcm_journal_store.h"

namespace pellix::ingest {

namespace {
engine::EngineError interrupted(std::string_view text) {
  return engine::EngineError::InputInterrupted{std::string(text)};
}
}  // namespace

BlockSink journal_sink(storage::Storage& storage, std::string recording_id) {
  return [&storage, id = std::move(recording_id)](const journal::PcmBlock& block) {
    return storage::append_journal(storage, id, block);
  };
}

std::expected<void, engine::EngineError> Ingest::apply(recording::InputCommand command) {
  return std::visit(
      [this](auto& c) -> std::expected<void, engine::EngineError> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, recording::Audio>) {
          // The timeline checks the chunk again (a full scan of its samples) and refuses a bad
          // one with the same error.
          if (auto pushed = timeline_.push(c.chunk); !pushed) return pushed;
          // Where the source's audio now ends on the timeline: the epoch's start and every
          // frame since, so that chunks add up to exactly what they hold.
          const timeline::SourceTimeline& source = timeline_.source(c.chunk.source);
          input_end_ = std::max(input_end_, recording::chunk_end_frame(source.base_time_ns,
                                                                       source.consumed,
                                                                       source.sample_rate));
          return {};
        } else if constexpr (std::is_same_v<T, recording::SourceEpoch>) {
          return timeline_.flush_source(c.source);
        } else {
          // Clock and Finish: the recording clock moved to `frames`.
          return advance_clock(c.frames);
        }
      },
      command);
}

std::expected<void, engine::EngineError> Ingest::advance_clock(std::uint64_t frames) {
  // Measured from what has been cut into blocks, not from the furthest audio: a source that ran
  // ahead of the clock says nothing of how far the clock may leap past the journal in one tick.
  // The input's own check, made before queueing, measures from everything queued instead; it
  // cannot know what the ingest will have cut by then.
  if (frames > emitted() && frames - emitted() > kClockJumpLimit) {
    return std::unexpected(interrupted(kClockJumpText));
  }
  clock_ = frames;
  input_end_ = std::max(input_end_, frames);
  // A block the clock passed waits for the last milliseconds of a source still delivering; the
  // next tick, after its next chunk, cuts it.
  const std::uint64_t converted = timeline_.converted_until(clock_);
  while (converted >= emitted() + kBlockFrames) {
    if (auto kept = emit_until(emitted() + kBlockFrames); !kept) return kept;
    if (encoder_lagging()) return std::unexpected(interrupted(kEncoderLagText));
  }
  return {};
}

std::expected<void, engine::EngineError> Ingest::drain() {
  // A block journaled after the refused one would leave a hole in the journal that no save can
  // read across (a full disk's reserve, given back after the refusal, has room for it): the
  // whole recording would be lost for the sake of its last second.
  if (refused_) return {};
  if (auto flushed = timeline_.flush_all(); !flushed) return flushed;
  // An encoder 30 s behind ends the recording after a stop as well, but the rest of the input
  // is bounded (a few seconds at most) and is journaled first: reported at the block that
  // crossed the limit, the failure would leave that audio out of the journal a later save
  // encodes from.
  bool lagging = false;
  while (emitted() < input_end_ && !input_.cancel.is_cancelled()) {
    if (auto kept = emit_until(std::min(input_end_, emitted() + kBlockFrames)); !kept) return kept;
    lagging = lagging || encoder_lagging();
  }
  if (lagging) return std::unexpected(interrupted(kEncoderLagText));
  return {};
}

bool Ingest::encoder_lagging() const {
  const std::uint64_t ingested = input_.ingested_end_frame.load();
  const std::uint64_t encoded = input_.encoded_end_frame.load();
  return ingested > encoded && ingested - encoded >= kEncoderLagLimit;
}

std::expected<void, engine::EngineError> Ingest::emit_until(std::uint64_t end) {
  timeline::AlignedAudio audio = timeline_.take(end);
  journal::PcmBlock block;
  block.start_frame = audio.start;
  block.microphone = std::move(audio.microphone);
  block.system = std::move(audio.system);
  if (auto kept = sink_(block); !kept) {
    refused_ = true;
    return kept;
  }
  const std::uint64_t block_end = block.start_frame + block.frame_count();
  // Held before the encoder hears of the block, so that the wake-up finds it in memory.
  input_.hand_over(std::move(block));
  input_.ingested_end_frame.store(block_end);
  input_.block_notifier.notify_one();
  return {};
}

void Ingest::finish() {
  if (finished_) return;
  finished_ = true;
  input_.close();
  input_.drained.store(true);
  input_.block_notifier.notify_one();
}

}  // namespace pellix::ingest
