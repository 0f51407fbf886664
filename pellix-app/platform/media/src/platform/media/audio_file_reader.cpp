#include "platform/media/audio_file_reader.h"

#include <cmath>
#include <limits>
#include <vector>

#include "platform/media/ffmpeg_util.h"
#include "platform/media/stoppable_input.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace pellix::platform::media {
namespace {

// One sample of a decoded frame as a float, whatever the decoder's sample format.
float decoded_sample(const AVFrame& frame, AVSampleFormat packed, bool planar, int channels, int index,
                int channel) {
  const int plane = planar ? channel : 0;
  const int at = planar ? index : index * channels + channel;
  const std::uint8_t* data = frame.extended_data[plane];
  switch (packed) {
    case AV_SAMPLE_FMT_FLT: return reinterpret_cast<const float*>(data)[at];
    case AV_SAMPLE_FMT_DBL: return static_cast<float>(reinterpret_cast<const double*>(data)[at]);
    case AV_SAMPLE_FMT_S16:
      return static_cast<float>(reinterpret_cast<const std::int16_t*>(data)[at]) / 32768.0F;
    case AV_SAMPLE_FMT_S32:
      return static_cast<float>(static_cast<double>(reinterpret_cast<const std::int32_t*>(data)[at]) /
                                2147483648.0);
    case AV_SAMPLE_FMT_U8: return (static_cast<float>(data[at]) - 128.0F) / 128.0F;
    default: return std::numeric_limits<float>::quiet_NaN();
  }
}

AudioReadFailure read_failure(std::string_view what, int code) {
  return {AudioReadFailureKind::failed, av_error_text(what, code)};
}

}  // namespace

std::expected<void, AudioReadFailure> read_audio_file(
    const std::string& path, const std::atomic<bool>& cancelled,
    const std::function<void(const PcmBuffer&)>& each, StoppableInput* stoppable) {
  const auto stopped = [&] {
    return cancelled.load() || (stoppable != nullptr && stoppable->stopped());
  };
  const auto failure = [&](std::string_view what, int code) {
    if (code == AVERROR_EXIT && stopped()) {
      return AudioReadFailure{AudioReadFailureKind::cancelled, {}};
    }
    return read_failure(what, code);
  };
  if (stopped()) return std::unexpected(AudioReadFailure{AudioReadFailureKind::cancelled, {}});
  InputFormatPtr owned;
  AVFormatContext* input = nullptr;
  if (stoppable != nullptr) {
    auto opened = stoppable->open(path);
    if (!opened) return std::unexpected(failure("open", opened.error()));
    input = *opened;
  } else {
    auto opened = open_input_file(path);
    if (!opened) return std::unexpected(read_failure("open", opened.error()));
    owned = std::move(*opened);
    input = owned.get();
  }
  const int index = av_find_best_stream(input, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (index < 0) return std::unexpected(AudioReadFailure{AudioReadFailureKind::no_audio, {}});
  const AVStream* stream = input->streams[index];
  const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!decoder) return std::unexpected(read_failure("decoder", AVERROR_DECODER_NOT_FOUND));
  CodecContextPtr codec(avcodec_alloc_context3(decoder));
  if (!codec) return std::unexpected(read_failure("decoder", AVERROR(ENOMEM)));
  if (const int rc = avcodec_parameters_to_context(codec.get(), stream->codecpar); rc < 0) {
    return std::unexpected(read_failure("decoder", rc));
  }
  codec->pkt_timebase = stream->time_base;
  if (const int rc = avcodec_open2(codec.get(), decoder, nullptr); rc < 0) {
    return std::unexpected(read_failure("decoder", rc));
  }
  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  if (!packet || !frame) return std::unexpected(read_failure("decoder", AVERROR(ENOMEM)));
  std::vector<float> interleaved;
  auto drain = [&]() -> std::expected<void, AudioReadFailure> {
    for (;;) {
      const int rc = avcodec_receive_frame(codec.get(), frame.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
      if (rc < 0) return std::unexpected(read_failure("decode", rc));
      const int channels = frame->ch_layout.nb_channels;
      const auto format = static_cast<AVSampleFormat>(frame->format);
      if (channels > 0 && frame->nb_samples > 0 && frame->sample_rate > 0) {
        const AVSampleFormat packed = av_get_packed_sample_fmt(format);
        const bool planar = av_sample_fmt_is_planar(format) != 0;
        interleaved.resize(static_cast<std::size_t>(frame->nb_samples) *
                           static_cast<std::size_t>(channels));
        for (int i = 0; i < frame->nb_samples; ++i) {
          for (int c = 0; c < channels; ++c) {
            interleaved[static_cast<std::size_t>(i * channels + c)] =
                decoded_sample(*frame, packed, planar, channels, i, c);
          }
        }
        const std::int64_t pts = frame->best_effort_timestamp;
        PcmBuffer buffer;
        buffer.samples = interleaved;
        buffer.frames = static_cast<std::size_t>(frame->nb_samples);
        buffer.sample_rate = static_cast<std::uint32_t>(frame->sample_rate);
        buffer.channels = static_cast<std::uint16_t>(channels);
        buffer.start_seconds = pts == AV_NOPTS_VALUE
                                   ? std::numeric_limits<double>::quiet_NaN()
                                   : static_cast<double>(pts) * av_q2d(stream->time_base);
        each(buffer);
      }
      av_frame_unref(frame.get());
    }
  };
  for (;;) {
    if (stopped()) return std::unexpected(AudioReadFailure{AudioReadFailureKind::cancelled, {}});
    const int rc = av_read_frame(input, packet.get());
    if (rc == AVERROR_EOF) break;
    if (rc < 0) return std::unexpected(failure("read", rc));
    const bool ours = packet->stream_index == index;
    const int sent = ours ? avcodec_send_packet(codec.get(), packet.get()) : 0;
    av_packet_unref(packet.get());
    if (sent < 0 && sent != AVERROR(EAGAIN)) return std::unexpected(read_failure("decode", sent));
    if (auto drained = drain(); !drained) return drained;
  }
  avcodec_send_packet(codec.get(), nullptr);
  if (auto drained = drain(); !drained) return drained;
  if (stopped()) return std::unexpected(AudioReadFailure{AudioReadFailureKind::cancelled, {}});
  return {};
}

}  // namespace pellix::platform::media
