#include "platform/media/audio_stream_decoder.h"

#include <algorithm>
#include <limits>
#include <utility>

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace pellix::platform::media {
namespace {

// 2^62 frames: more than three million years at 48 kHz.
constexpr std::int64_t kLargestPlace = std::int64_t{1} << 62;

// Copies a frame's samples, planar or packed, into `out` interleaved, each through `to_float`.
template <class Sample, class ToFloat>
void interleave(const AVFrame& frame, bool planar, std::size_t channels, std::size_t frames,
                float* out, ToFloat to_float) {
  for (std::size_t c = 0; c < channels; ++c) {
    const auto* data = reinterpret_cast<const Sample*>(frame.extended_data[planar ? c : 0]);
    const std::size_t step = planar ? 1 : channels;
    const std::size_t first = planar ? 0 : c;
    for (std::size_t i = 0; i < frames; ++i)
      out[i * channels + c] = to_float(data[first + i * step]);
  }
}

// A frame's samples as floats, whatever the decoder's sample format; a format without a rule
// here comes out as NaN, which every reader counts as silence.
void to_floats(const AVFrame& frame, std::size_t channels, std::size_t frames, float* out) {
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_FLT:
      return interleave<float>(frame, planar, channels, frames, out, [](float s) { return s; });
    case AV_SAMPLE_FMT_DBL:
      return interleave<double>(frame, planar, channels, frames, out,
                                [](double s) { return static_cast<float>(s); });
    case AV_SAMPLE_FMT_S16:
      return interleave<std::int16_t>(frame, planar, channels, frames, out, [](std::int16_t s) {
        return static_cast<float>(s) / 32768.0F;
      });
    case AV_SAMPLE_FMT_S32:
      return interleave<std::int32_t>(frame, planar, channels, frames, out, [](std::int32_t s) {
        return static_cast<float>(static_cast<double>(s) / 2147483648.0);
      });
    case AV_SAMPLE_FMT_S64:
      return interleave<std::int64_t>(frame, planar, channels, frames, out, [](std::int64_t s) {
        return static_cast<float>(static_cast<double>(s) / 9223372036854775808.0);
      });
    case AV_SAMPLE_FMT_U8:
      return interleave<std::uint8_t>(frame, planar, channels, frames, out, [](std::uint8_t s) {
        return (static_cast<float>(s) - 128.0F) / 128.0F;
      });
    default:
      std::fill_n(out, channels * frames, std::numeric_limits<float>::quiet_NaN());
  }
}

}  // namespace

AudioStreamDecoder::AudioStreamDecoder(AVFormatContext& input, int index, CodecContextPtr codec,
                                       std::function<bool()> stopped)
    : input_(&input),
      index_(index),
      codec_(std::move(codec)),
      stopped_(std::move(stopped)),
      packet_(av_packet_alloc()),
      frame_(av_frame_alloc()) {}

std::expected<AudioStreamDecoder, AudioOpenFailure> AudioStreamDecoder::open(
    AVFormatContext& input, std::function<bool()> stopped) {
  const AVCodec* decoder = nullptr;
  const int index = av_find_best_stream(&input, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
  if (index == AVERROR_DECODER_NOT_FOUND) {
    return std::unexpected(AudioOpenFailure{AudioOpenStep::no_decoder, index});
  }
  if (index < 0 || decoder == nullptr) {
    return std::unexpected(AudioOpenFailure{AudioOpenStep::no_audio, index});
  }
  const AVStream* stream = input.streams[index];
  CodecContextPtr codec(avcodec_alloc_context3(decoder));
  if (!codec) return std::unexpected(AudioOpenFailure{AudioOpenStep::decoder, AVERROR(ENOMEM)});
  if (const int rc = avcodec_parameters_to_context(codec.get(), stream->codecpar); rc < 0) {
    return std::unexpected(AudioOpenFailure{AudioOpenStep::parameters, rc});
  }
  // Set before opening, so that the decoder's frames carry times in the stream's own base.
  codec->pkt_timebase = stream->time_base;
  if (const int rc = avcodec_open2(codec.get(), decoder, nullptr); rc < 0) {
    return std::unexpected(AudioOpenFailure{AudioOpenStep::decoder, rc});
  }
  AudioStreamDecoder opened(input, index, std::move(codec), std::move(stopped));
  if (!opened.packet_ || !opened.frame_) {
    return std::unexpected(AudioOpenFailure{AudioOpenStep::decoder, AVERROR(ENOMEM)});
  }
  return opened;
}

void AudioStreamDecoder::refuse(int code) {
  ++skipped_;
  ++refused_since_frame_;
  last_refusal_ = code;
}

AudioBlock AudioStreamDecoder::take_frame() {
  const AVFrame& frame = *frame_;
  const int rate = frame.sample_rate > 0 ? frame.sample_rate : codec_->sample_rate;
  const auto channels = static_cast<std::size_t>(std::max(frame.ch_layout.nb_channels, 0));
  const std::int64_t frames = std::max(frame.nb_samples, 0);
  const std::int64_t stamp = frame.best_effort_timestamp;
  std::int64_t at = stamp == AV_NOPTS_VALUE || rate <= 0
                        ? position_
                        : av_rescale_q(stamp, codec_->pkt_timebase, AVRational{1, rate});
  // A damaged stamp far beyond any real length counts as none, so that no sum below overflows.
  if (at > kLargestPlace || at < -kLargestPlace) at = position_;
  // The refused packets left a hole before this frame. Silence fills it, or everything after
  // would be heard early and drawn too soon, and the file would come out shorter than it is. A
  // hole before the first frame stays: there is no earlier time to measure it from.
  std::int64_t silence = 0;
  if (refused_since_frame_ > 0 && decoded_any_) {
    const std::int64_t longest =
        static_cast<std::int64_t>(refused_since_frame_) * std::max<std::int64_t>(longest_frame_, 1);
    silence = std::clamp<std::int64_t>(at - position_, 0,
                                       std::max<std::int64_t>(std::min(at, longest), 0));
  }
  refused_since_frame_ = 0;
  decoded_any_ = true;
  position_ = at + frames;
  longest_frame_ = std::max(longest_frame_, frames);

  const auto head = static_cast<std::size_t>(silence);
  const auto body = static_cast<std::size_t>(frames);
  samples_.resize((head + body) * channels);
  std::fill_n(samples_.begin(), head * channels, 0.0F);
  to_floats(frame, channels, body, samples_.data() + head * channels);
  av_frame_unref(frame_.get());
  return AudioBlock{.samples = samples_,
                    .frames = head + body,
                    .sample_rate = static_cast<std::uint32_t>(std::max(rate, 0)),
                    .channels = static_cast<std::uint16_t>(channels),
                    .start = at - silence,
                    .silence = head};
}

std::expected<std::optional<AudioBlock>, AudioDecodeFailure> AudioStreamDecoder::next() {
  while (!drained_) {
    const int received = avcodec_receive_frame(codec_.get(), frame_.get());
    if (received == 0) {
      if (frame_->nb_samples <= 0 || frame_->ch_layout.nb_channels <= 0) {
        av_frame_unref(frame_.get());
        continue;
      }
      return take_frame();
    }
    if (received == AVERROR_EOF) {
      drained_ = true;
      break;
    }
    if (received != AVERROR(EAGAIN)) {
      // Some decoders report a packet they refuse only here; it is skipped like one refused on
      // sending. A second refusal with no packet sent between would come back for ever.
      if (refused_since_send_) {
        return std::unexpected(AudioDecodeFailure{AudioDecodeStep::decode, received});
      }
      refused_since_send_ = true;
      refuse(received);
      continue;
    }
    if (input_ended_) return std::unexpected(AudioDecodeFailure{AudioDecodeStep::stalled, 0});
    if (stopped_ && stopped_()) {
      return std::unexpected(AudioDecodeFailure{AudioDecodeStep::stopped, 0});
    }
    const int read = av_read_frame(input_, packet_.get());
    if (read == AVERROR_EOF) {
      input_ended_ = true;
      avcodec_send_packet(codec_.get(), nullptr);
      continue;
    }
    if (read < 0) return std::unexpected(AudioDecodeFailure{AudioDecodeStep::read, read});
    if (packet_->stream_index == index_) {
      const int sent = avcodec_send_packet(codec_.get(), packet_.get());
      refused_since_send_ = false;
      if (sent < 0 && sent != AVERROR(EAGAIN)) refuse(sent);
    }
    av_packet_unref(packet_.get());
  }
  if (!decoded_any_ && skipped_ > 0) {
    return std::unexpected(AudioDecodeFailure{AudioDecodeStep::decode, last_refusal_});
  }
  return std::optional<AudioBlock>();
}

}  // namespace pellix::platform::media
