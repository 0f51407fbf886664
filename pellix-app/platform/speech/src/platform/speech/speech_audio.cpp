#include "platform/speech/speech_audio.h"

#include <soxr.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <utility>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "platform/media/ffmpeg_util.h"

namespace pellix::platform::speech {
namespace {

using media::av_error_text;

struct SwrDeleter {
  void operator()(SwrContext* context) const { swr_free(&context); }
};
using SwrPtr = std::unique_ptr<SwrContext, SwrDeleter>;

// The mean of every frame's channels; a sample that is not a number counts as silence. Live audio
// and saved files are both mixed here: FFmpeg's own mix weighs each side of a stereo pair by
// 0.707 and leaves float unnormalised, so a track with equal channels came out 3 dB louder from
// its file than live, and a full-scale tone clipped.
template <class Sample>
void average_channels(std::size_t frames, std::size_t channels, const Sample& sample,
                      std::vector<float>& out) {
  out.resize(frames);
  for (std::size_t frame = 0; frame < frames; ++frame) {
    float sum = 0.0f;
    for (std::size_t channel = 0; channel < channels; ++channel) {
      const float value = sample(frame, channel);
      sum += std::isfinite(value) ? value : 0.0f;
    }
    out[frame] = sum / static_cast<float>(channels);
  }
}

}  // namespace

struct AudioFileReader::State {
  media::InputFormatPtr input;
  media::CodecContextPtr decoder;
  SwrPtr converter;
  media::PacketPtr packet;
  media::FramePtr frame;
  int stream_index = -1;
  bool input_ended = false;
  bool decoder_drained = false;
  // Where the next decoded sample sits, and the end of the audible audio (none when the file
  // does not say), both in samples at the decoder's rate.
  std::int64_t position = 0;
  std::optional<std::int64_t> end;
  std::vector<float> interleaved;
  std::vector<float> block;
  // Refused packets: their count, the last refusal's code, whether any frame decoded at all, and
  // whether a refusal came since the last frame (its gap is then filled with silence).
  std::size_t skipped = 0;
  int last_refusal = 0;
  bool decoded_any = false;
  bool gap_pending = false;
  bool refused_since_send = false;

  void refuse(int code) {
    ++skipped;
    last_refusal = code;
    gap_pending = true;
  }
};

AudioFileReader::AudioFileReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
AudioFileReader::~AudioFileReader() = default;

std::expected<std::unique_ptr<AudioFileReader>, std::string> AudioFileReader::open(
    const std::string& path) {
  auto state = std::make_unique<State>();
  auto input = media::open_input_file(path);
  if (!input) return std::unexpected(av_error_text("Cannot open the audio file", input.error()));
  state->input = std::move(*input);
  const AVCodec* codec = nullptr;
  state->stream_index =
      av_find_best_stream(state->input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (state->stream_index < 0 || codec == nullptr) {
    return std::unexpected(std::string("The file holds no audio stream"));
  }
  state->decoder.reset(avcodec_alloc_context3(codec));
  if (!state->decoder) return std::unexpected(std::string("Out of memory"));
  const AVStream* stream = state->input->streams[state->stream_index];
  if (const int rc = avcodec_parameters_to_context(state->decoder.get(), stream->codecpar);
      rc < 0) {
    return std::unexpected(av_error_text("Cannot read the audio parameters", rc));
  }
  if (const int rc = avcodec_open2(state->decoder.get(), codec, nullptr); rc < 0) {
    return std::unexpected(av_error_text("Cannot open the audio decoder", rc));
  }
  if (state->decoder->sample_rate <= 0 || state->decoder->ch_layout.nb_channels <= 0) {
    return std::unexpected(std::string("The audio stream has no sample rate or channels"));
  }
  state->decoder->pkt_timebase = stream->time_base;
  if (const auto end = media::audible_end(*stream)) {
    state->end = av_rescale_q(*end, stream->time_base, AVRational{1, state->decoder->sample_rate});
  }
  // Only the sample format changes here; the channels are mixed into one by average_channels,
  // which keeps speech from either side of a stereo track.
  SwrContext* raw = nullptr;
  if (const int rc = swr_alloc_set_opts2(&raw, &state->decoder->ch_layout, AV_SAMPLE_FMT_FLT,
                                         state->decoder->sample_rate, &state->decoder->ch_layout,
                                         state->decoder->sample_fmt, state->decoder->sample_rate,
                                         0, nullptr);
      rc < 0) {
    return std::unexpected(av_error_text("Cannot convert the audio", rc));
  }
  state->converter.reset(raw);
  if (const int rc = swr_init(raw); rc < 0) {
    return std::unexpected(av_error_text("Cannot convert the audio", rc));
  }
  state->packet.reset(av_packet_alloc());
  state->frame.reset(av_frame_alloc());
  if (!state->packet || !state->frame) return std::unexpected(std::string("Out of memory"));
  return std::unique_ptr<AudioFileReader>(new AudioFileReader(std::move(state)));
}

int AudioFileReader::sample_rate() const { return state_->decoder->sample_rate; }

std::size_t AudioFileReader::skipped_packets() const { return state_->skipped; }

std::expected<std::span<const float>, std::string> AudioFileReader::next() {
  State& s = *state_;
  while (!s.decoder_drained) {
    const int received = avcodec_receive_frame(s.decoder.get(), s.frame.get());
    if (received == 0) {
      const std::int64_t samples = s.frame->nb_samples;
      const AVRational rate{1, s.decoder->sample_rate};
      const std::int64_t at = s.frame->pts == AV_NOPTS_VALUE
                                  ? s.position
                                  : av_rescale_q(s.frame->pts, s.decoder->pkt_timebase, rate);
      // A refused packet leaves a hole before this frame; silence fills it, or every word after
      // it would be heard early and the file would come out shorter than it is.
      const std::int64_t gap =
          s.gap_pending && s.decoded_any ? std::clamp<std::int64_t>(at - s.position, 0, at) : 0;
      s.gap_pending = false;
      s.decoded_any = true;
      s.position = at + samples;
      const auto channels = static_cast<std::size_t>(s.decoder->ch_layout.nb_channels);
      s.interleaved.resize(static_cast<std::size_t>(samples) * channels);
      auto* out = reinterpret_cast<std::uint8_t*>(s.interleaved.data());
      const int converted =
          swr_convert(s.converter.get(), &out, s.frame->nb_samples,
                      const_cast<const std::uint8_t**>(s.frame->extended_data),
                      s.frame->nb_samples);
      av_frame_unref(s.frame.get());
      if (converted < 0) return std::unexpected(av_error_text("Cannot convert the audio", converted));
      average_channels(
          static_cast<std::size_t>(converted), channels,
          [&](std::size_t frame, std::size_t channel) {
            return s.interleaved[frame * channels + channel];
          },
          s.block);
      s.block.insert(s.block.begin(), static_cast<std::size_t>(gap), 0.0f);
      const std::int64_t from = at - gap;
      const std::int64_t length = converted + gap;
      // Only the audible audio: no priming before 0 and no padding of the last packet after the
      // end the container states.
      const std::int64_t first = std::clamp<std::int64_t>(-from, 0, length);
      const std::int64_t last =
          s.end ? std::clamp<std::int64_t>(*s.end - from, first, length) : length;
      if (last > first) {
        return std::span<const float>(s.block).subspan(static_cast<std::size_t>(first),
                                                       static_cast<std::size_t>(last - first));
      }
      continue;
    }
    if (received == AVERROR_EOF) {
      s.decoder_drained = true;
      break;
    }
    if (received != AVERROR(EAGAIN)) {
      // Some decoders report a packet they refuse only here; it is skipped like one refused on
      // sending. A second refusal with no packet sent between would come back for ever.
      if (s.refused_since_send) {
        return std::unexpected(av_error_text("Cannot decode the audio", received));
      }
      s.refused_since_send = true;
      s.refuse(received);
      continue;
    }
    if (s.input_ended) {
      return std::unexpected(std::string("The audio decoder stopped early"));
    }
    const int read = av_read_frame(s.input.get(), s.packet.get());
    if (read == AVERROR_EOF) {
      s.input_ended = true;
      avcodec_send_packet(s.decoder.get(), nullptr);
      continue;
    }
    if (read < 0) return std::unexpected(av_error_text("Cannot read the audio file", read));
    if (s.packet->stream_index == s.stream_index) {
      const int sent = avcodec_send_packet(s.decoder.get(), s.packet.get());
      av_packet_unref(s.packet.get());
      s.refused_since_send = false;
      if (sent < 0 && sent != AVERROR(EAGAIN)) s.refuse(sent);
    } else {
      av_packet_unref(s.packet.get());
    }
  }
  if (!s.decoded_any && s.skipped > 0) {
    return std::unexpected(av_error_text("Cannot decode the audio", s.last_refusal));
  }
  // The converter holds no samples back at equal rates, so the end of the decoder is the end.
  s.block.clear();
  return std::span<const float>();
}

std::expected<SpeechResampler, std::string> SpeechResampler::create(double input_rate) {
  if (!(input_rate > 0.0)) return std::unexpected(std::string("Invalid sample rate"));
  soxr_error_t error = nullptr;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
  // No dither: its noise is random, so the same audio would be heard differently at every run
  // and a transcription could not be repeated.
  io.flags |= SOXR_NO_DITHER;
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_t resampler = soxr_create(input_rate, kSpeechRate, 1, &error, &io, &quality, nullptr);
  if (error != nullptr || resampler == nullptr) {
    return std::unexpected(std::string("Cannot resample the audio: ") +
                           (error != nullptr ? error : "unknown"));
  }
  return SpeechResampler(resampler, kSpeechRate / input_rate);
}

SpeechResampler::SpeechResampler(SpeechResampler&& other) noexcept
    : resampler_(std::exchange(other.resampler_, nullptr)), ratio_(other.ratio_) {}

SpeechResampler& SpeechResampler::operator=(SpeechResampler&& other) noexcept {
  if (this != &other) {
    if (resampler_ != nullptr) soxr_delete(resampler_);
    resampler_ = std::exchange(other.resampler_, nullptr);
    ratio_ = other.ratio_;
  }
  return *this;
}

SpeechResampler::~SpeechResampler() {
  if (resampler_ != nullptr) soxr_delete(resampler_);
}

std::expected<void, std::string> SpeechResampler::process(std::span<const float> input,
                                                          std::vector<std::int16_t>& out) {
  std::size_t consumed_total = 0;
  do {
    const std::size_t left = input.size() - consumed_total;
    const std::size_t room = static_cast<std::size_t>(std::ceil(left * ratio_)) + 64;
    const std::size_t at = out.size();
    out.resize(at + room);
    std::size_t consumed = 0;
    std::size_t produced = 0;
    const soxr_error_t error =
        soxr_process(resampler_, input.data() + consumed_total, left, &consumed, out.data() + at,
                     room, &produced);
    out.resize(at + produced);
    if (error != nullptr) return std::unexpected(std::string("Cannot resample the audio: ") + error);
    consumed_total += consumed;
    if (consumed == 0 && produced == 0) break;
  } while (consumed_total < input.size());
  return {};
}

std::expected<void, std::string> SpeechResampler::flush(std::vector<std::int16_t>& out) {
  for (;;) {
    constexpr std::size_t kRoom = 4096;
    const std::size_t at = out.size();
    out.resize(at + kRoom);
    std::size_t produced = 0;
    const soxr_error_t error =
        soxr_process(resampler_, nullptr, 0, nullptr, out.data() + at, kRoom, &produced);
    out.resize(at + produced);
    if (error != nullptr) return std::unexpected(std::string("Cannot resample the audio: ") + error);
    if (produced == 0) return {};
  }
}

void downmix(std::span<const std::uint8_t> pcm, std::uint16_t channels, std::vector<float>& out) {
  const std::size_t width = std::size_t{channels} * sizeof(float);
  const std::size_t frames = channels == 0 ? 0 : pcm.size() / width;
  average_channels(
      frames, channels,
      [&](std::size_t frame, std::size_t channel) {
        float sample = 0.0f;
        std::memcpy(&sample, pcm.data() + frame * width + channel * sizeof(float), sizeof(float));
        if constexpr (std::endian::native == std::endian::big) {
          sample = std::bit_cast<float>(std::byteswap(std::bit_cast<std::uint32_t>(sample)));
        }
        return sample;
      },
      out);
}

std::expected<std::vector<std::int16_t>, std::string> read_speech_file(const std::string& path) {
  auto reader = AudioFileReader::open(path);
  if (!reader) return std::unexpected(reader.error());
  auto resampler = SpeechResampler::create((*reader)->sample_rate());
  if (!resampler) return std::unexpected(resampler.error());
  std::vector<std::int16_t> samples;
  for (;;) {
    auto block = (*reader)->next();
    if (!block) return std::unexpected(block.error());
    if (block->empty()) break;
    if (auto done = resampler->process(*block, samples); !done) {
      return std::unexpected(done.error());
    }
  }
  if (auto done = resampler->flush(samples); !done) return std::unexpected(done.error());
  return samples;
}

std::expected<void, std::string> write_speech_wav(const std::string& path,
                                                  std::span<const std::int16_t> samples) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected("Cannot write " + path);
  const auto put32 = [&](std::uint32_t value) {
    const char bytes[4] = {static_cast<char>(value), static_cast<char>(value >> 8),
                           static_cast<char>(value >> 16), static_cast<char>(value >> 24)};
    out.write(bytes, 4);
  };
  const auto put16 = [&](std::uint16_t value) {
    const char bytes[2] = {static_cast<char>(value), static_cast<char>(value >> 8)};
    out.write(bytes, 2);
  };
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  put32(36 + data_bytes);
  out.write("WAVEfmt ", 8);
  put32(16);
  put16(1);
  put16(1);
  put32(16000);
  put32(32000);
  put16(2);
  put16(16);
  out.write("data", 4);
  put32(data_bytes);
  for (const std::int16_t sample : samples) put16(static_cast<std::uint16_t>(sample));
  out.flush();
  if (!out) return std::unexpected("Cannot write " + path);
  return {};
}

}  // namespace pellix::platform::speech
