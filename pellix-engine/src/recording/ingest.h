#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/domain/frame_rate.h"
#include "base/engine_error.h"
#include "journal/pcm_journal.h"
#include "recording/recording_input.h"
#include "storage/storage.h"
#include "timeline/live_timeline.h"

// The consumer of a live recording's input: places every command's audio on the recording's
// timeline and cuts it into journal blocks of one second as the recording clock passes them.
// Only Clock and Finish cut blocks during recording, so blocks stay a whole second long; the
// end of the input cuts the rest, the last block shorter.
namespace pellix::ingest {

inline constexpr std::uint64_t kBlockFrames = domain::kFrameRate;
// A clock this far beyond the audio already cut into blocks is a broken clock, not a pause.
using recording::kClockJumpLimit;
// Journaled audio this far ahead of the encoded audio means the encoder has stalled.
inline constexpr std::uint64_t kEncoderLagLimit = 30 * kBlockFrames;

using recording::kClockJumpText;
inline constexpr std::string_view kEncoderLagText = "圧縮待ちが30秒に達したため録音を停止しました";

// Durably keeps one block (journal file and row, and whatever bookkeeping the owner adds). The
// block is journaled once this returns success.
using BlockSink = std::function<std::expected<void, engine::EngineError>(const journal::PcmBlock&)>;

// A sink that journals into the recording's work folder of `storage`.
BlockSink journal_sink(storage::Storage& storage, std::string recording_id);

// Told of the ingest's first failure, on the blocking pool, before the rest is kept: the owner
// interrupts the recording with it, so that the recording ends as any interruption does.
using FailureHook = std::function<void(const engine::EngineError&)>;

// The ingest's positions and the work of one command; the caller supplies commands and, when
// the queue has ended, calls drain(). Not thread-safe: one consumer owns it.
class Ingest {
 public:
  Ingest(recording::RecordingInput& input, timeline::Timeline& timeline, BlockSink sink)
      : input_(input), timeline_(timeline), sink_(std::move(sink)) {}

  std::expected<void, engine::EngineError> apply(recording::InputCommand command);
  // Ends both sources and cuts everything up to the input end; stops early on cancellation. An
  // encoder that fell too far behind is reported once the rest is journaled. After a block the
  // sink refused nothing more is cut: the recording ends where its journal does.
  std::expected<void, engine::EngineError> drain();
  // Runs once, whatever happened: closes the input, marks it drained and wakes the encoder.
  void finish();

  std::uint64_t input_end() const { return input_end_; }
  std::uint64_t clock() const { return clock_; }
  std::uint64_t emitted() const { return timeline_.read_position(); }

 private:
  std::expected<void, engine::EngineError> advance_clock(std::uint64_t frames);
  // Journals the timeline up to `end` as one block and hands it to the encoder.
  std::expected<void, engine::EngineError> emit_until(std::uint64_t end);
  // The journaled audio runs kEncoderLagLimit or more ahead of the encoded audio.
  bool encoder_lagging() const;

  recording::RecordingInput& input_;
  timeline::Timeline& timeline_;
  BlockSink sink_;
  std::uint64_t input_end_ = 0;
  std::uint64_t clock_ = 0;
  bool refused_ = false;  // the sink refused a block, whose audio the timeline no longer holds
  bool finished_ = false;
};

// Receives until the queue ends, the input is cancelled or a step fails, then keeps what the
// timeline holds (drain); finish() runs in every case. A failed step ends the input there: the
// hook hears of it, the commands queued after it are dropped and everything before it is kept,
// as when the input had been closed just before it. Blocks are kept on `blocking` (anything with
// a blocking_pool()), one at a time, before the next command is received. The first error, when
// there was one, is returned.
template <class Blocking>
asio::awaitable<std::expected<void, engine::EngineError>> run_ingest(
    Blocking& blocking, recording::RecordingInput& input, recording::InputReceiver& receiver,
    timeline::Timeline& timeline, BlockSink sink, FailureHook on_failure = {});

}  // namespace pellix::ingest

#include "recording/ingest_run.h"
