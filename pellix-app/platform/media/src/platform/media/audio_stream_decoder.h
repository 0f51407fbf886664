#pragma once

// Decodes the first audio stream of an open media file block by block, as interleaved 32-bit
// float samples at the stream's own rate and channel count, each block with its place in the
// stream. Every reader of saved audio (the speech recognizer's, the waveform's) decodes through
// it, so a damaged file reads the same everywhere: a packet the decoder refuses, when it is sent
// or when its frame is asked for, is skipped and counted, and comes back as silence of its length
// at the head of the next block that decodes, so the audio after it keeps its time. A stream of
// which nothing decodes fails with the decoder's last refusal.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "platform/media/ffmpeg_util.h"

namespace pellix::platform::media {

enum class AudioOpenStep : unsigned char {
  no_audio,    // the file has no audio stream
  no_decoder,  // FFmpeg has no decoder for it
  parameters,  // the stream's parameters do not fit the decoder
  decoder,     // the decoder could not be made or opened
};

struct AudioOpenFailure {
  AudioOpenStep step = AudioOpenStep::decoder;
  int code = 0;  // FFmpeg's AVERROR code
};

enum class AudioDecodeStep : unsigned char {
  read,     // reading the file failed
  decode,   // nothing decoded, or the decoder refused the same frame twice
  stalled,  // the decoder asked for more after the file had ended
  stopped,  // the stop check answered yes before a packet was read
};

struct AudioDecodeFailure {
  AudioDecodeStep step = AudioDecodeStep::decode;
  int code = 0;  // FFmpeg's AVERROR code; 0 when stalled or stopped
};

struct AudioBlock {
  std::span<const float> samples;  // frames x channels, interleaved
  std::size_t frames = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  // The first frame's place in the stream, in frames at `sample_rate`: from the decoder's time
  // stamps, or right after the previous block when a frame carries none. Priming before the
  // start is negative.
  std::int64_t start = 0;
  // Silent frames at the head of `samples` that stand in for refused packets.
  std::size_t silence = 0;
};

class AudioStreamDecoder {
 public:
  // `input` stays the caller's and must outlive the decoder. `stopped`, when given, is asked
  // before every packet read; a yes ends the decode.
  static std::expected<AudioStreamDecoder, AudioOpenFailure> open(
      AVFormatContext& input, std::function<bool()> stopped = {});

  // The next block, valid until the next call; none at the end of the stream.
  std::expected<std::optional<AudioBlock>, AudioDecodeFailure> next();

  // The decoder as opened: its rate, channels and time base.
  const AVCodecContext& codec() const { return *codec_; }
  // The stream it decodes.
  const AVStream& stream() const { return *input_->streams[index_]; }
  // How many packets the decoder refused so far.
  std::size_t skipped_packets() const { return skipped_; }

 private:
  AudioStreamDecoder(AVFormatContext& input, int index, CodecContextPtr codec,
                     std::function<bool()> stopped);
  AudioBlock take_frame();
  void refuse(int code);

  AVFormatContext* input_;
  int index_;
  CodecContextPtr codec_;
  std::function<bool()> stopped_;
  PacketPtr packet_;
  FramePtr frame_;
  std::vector<float> samples_;
  bool input_ended_ = false;
  bool drained_ = false;
  // Where the next frame would start when the stream is whole, in frames at the last frame's
  // rate; the longest frame so far bounds the silence that stands in for a refused packet, so a
  // damaged time stamp cannot ask for hours of it.
  std::int64_t position_ = 0;
  std::int64_t longest_frame_ = 0;
  bool decoded_any_ = false;
  // Refused packets: their count, those since the last decoded frame, the last refusal's code,
  // and whether the decoder refused on receiving with no packet sent since (it would answer the
  // same for ever).
  std::size_t skipped_ = 0;
  std::size_t refused_since_frame_ = 0;
  int last_refusal_ = 0;
  bool refused_since_send_ = false;
};

}  // namespace pellix::platform::media
