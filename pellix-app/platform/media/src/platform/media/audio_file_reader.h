#pragma once

// Reads the first audio stream of a media file as interleaved 32-bit float PCM at the file's own
// rate and channel count, one decoded buffer at a time, each with its presentation time. A packet
// the decoder refuses is skipped and comes as silence of its length at the head of the next
// buffer (audio_stream_decoder.h); a file of which nothing decodes fails. A read can be stopped
// from another thread through its flag, checked before every packet, and, when it reads through
// a StoppableInput, by stopping that input even while it waits for bytes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

namespace pellix::platform::media {

class StoppableInput;

struct PcmBuffer {
  std::span<const float> samples;  // frames x channels, interleaved
  std::size_t frames = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  double start_seconds = 0;
};

enum class AudioReadFailureKind : unsigned char { cancelled, no_audio, failed };

struct AudioReadFailure {
  AudioReadFailureKind kind = AudioReadFailureKind::failed;
  std::string message;  // FFmpeg's text, empty for a cancel or a file without audio
};

// `input`, when given, opens the file; a read it stops ends as cancelled.
std::expected<void, AudioReadFailure> read_audio_file(
    const std::string& path, const std::atomic<bool>& cancelled,
    const std::function<void(const PcmBuffer&)>& each, StoppableInput* input = nullptr);

}  // namespace pellix::platform::media
