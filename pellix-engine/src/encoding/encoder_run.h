#pragma once

// One encoding run: journaled PCM from a start frame onward, fed to the codec as three streams
// (microphone, system audio, mix), the fragments it returns stored durably as they come, until the
// recording's input is drained. The run knows nothing of live or finalize mode beyond the input's
// drained flag.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/engine_error.h"
#include "encoding/codec_watchdog.h"
#include "media/foreign_audio_codec.h"
#include "recording/recording_input.h"
#include "records/recording_records.h"
#include "runtime/cancellation_token.h"
#include "service/engine_state.h"

namespace pellix::encoding {

inline constexpr std::string_view kNoAudioCodecText = "Audio codec is not available";
// An idle run drains the codec at least this often while the input is open.
inline constexpr std::chrono::milliseconds kIdleWait{100};

inline constexpr std::array<records::TrackKind, 3> kStreamKinds = {
    records::TrackKind::Microphone, records::TrackKind::SystemAudio, records::TrackKind::Mix};

struct StreamConfig {
  std::uint32_t channels = 0;
  std::uint32_t bitrate = 0;
};
StreamConfig stream_config(records::TrackKind kind);

// What one encoding job shares between its runs and its assembly.
struct EncodingScope {
  std::shared_ptr<engine::EngineState> engine;
  std::string recording_id;
  std::shared_ptr<recording::RecordingInput> input;
  // Every codec request the job opened, in opening order; the job cancels them all as it ends.
  std::vector<std::string> requests;
  CodecDeadlines deadlines = codec_deadlines();
  // The position the journal was last pruned to: a persist that leaves the encoded end there
  // (every stream but the last of a segment cut) has nothing new to prune.
  std::uint64_t pruned_end = 0;

  CodecGuard guard() const;
  // The recording was neither deleted nor cancelled.
  bool still_active() const;
};

// "<run id>:<kind>".
std::string stream_request_id(const records::EncodingRun& run, records::TrackKind kind);

// End of the audio all three streams of the run hold durably, never past what was fed.
std::uint64_t encoded_end(const records::EncodingRun& run);

// A full run from `start_frame`: returns once every stream is finished and stored. Cancellation
// (deletion) ends it with Codec Cancelled at the next check.
asio::awaitable<std::expected<records::EncodingRun, engine::EngineError>> run_encoder(
    EncodingScope& scope, std::uint64_t start_frame);

// Stores one stream's fragments in order and advances `run` with what was stored (also when a
// later fragment is refused); then publishes the run's encoded end to the input and drops the
// journal blocks wholly before it.
asio::awaitable<std::expected<void, engine::EngineError>> persist_fragments(
    EncodingScope& scope, records::EncodingRun& run, records::TrackKind kind,
    std::vector<media::EncodedFragment> fragments);

}  // namespace pellix::encoding
