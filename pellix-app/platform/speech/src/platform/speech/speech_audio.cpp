/*
 * Turns saved or live audio into the 16 kHz mono 16-bit samples the recognizer hears, and writes
 * such samples out as WAV. A file is decoded block by block, averaged to mono and cut to its
 * audible part; live PCM goes through the same averaging. Either way the mono floats then pass
 * through a resampler that appends to a growing vector. The resampler keeps state between blocks,
 * so a stream needs one of its own, fed in order and flushed once at the end. Errors are returned
 * as text.
 */
#include "platform/speech/speech_audio.h"

#include <soxr.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>
#include <utility>

#include "platform/media/audio_stream_decoder.h"
#include "platform/media/ffmpeg_util.h"

namespace pellix::platform::speech {
namespace {

using media::av_error_text;

// The mean of every frame's channels; a sample that is not a number counts as silence. Live audio
// and saved files are both mixed here: FFmpeg's own mix weighs each side of a stereo pair by
// 0.707 and leaves float unnormalised, so a track with equal channels came out 3 dB louder from
// its file than live, and a full-scale tone clipped.
template <class Sample>
void average_channels(std::size_t frames, std::size_t channels, const Sample& sample,
                      std::vector<float>& out) {
  // Sized anew for each block; every element is overwritten below, so nothing of the previous
  // block remains.
  out.resize(frames);
  for (std::size_t frame = 0; frame < frames; ++frame) {
    float sum = 0.0f;
    for (std::size_t channel = 0; channel < channels; ++channel) {
      const float value = sample(frame, channel);
      // A replaced sample still counts as a channel: NaN beside 0.8 gives 0.4. Left in, one NaN
      // would spoil the whole frame and spread through the resampler's filter.
      sum += std::isfinite(value) ? value : 0.0f;
    }
    // Callers must not pass zero channels together with frames.
    out[frame] = sum / static_cast<float>(channels);
  }
}

}  // namespace

struct AudioFileReader::State {
  // Declared before the decoder, which reads from it until it is gone.
  media::InputFormatPtr input;
  // Empty until open has checked the stream; a reader that open returned always holds one.
  std::optional<media::AudioStreamDecoder> decoder;
  // The end of the audible audio in samples at the decoder's rate; none when the file does not
  // say.
  std::optional<std::int64_t> end;
  // The mono samples behind the span that next() returns, so that span is valid only until the
  // following call.
  std::vector<float> block;
};

AudioFileReader::AudioFileReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because State is complete only in this file, and unique_ptr needs the full type to
// delete it.
AudioFileReader::~AudioFileReader() = default;

std::expected<std::unique_ptr<AudioFileReader>, std::string> AudioFileReader::open(
    const std::string& path) {
  auto state = std::make_unique<State>();
  auto input = media::open_input_file(path);
  if (!input) return std::unexpected(av_error_text("Cannot open the audio file", input.error()));
  state->input = std::move(*input);
  auto decoder = media::AudioStreamDecoder::open(*state->input);
  // Each step that can fail gets its own text. A stream without a usable decoder is reported like
  // a file without audio.
  if (!decoder) {
    switch (decoder.error().step) {
      case media::AudioOpenStep::no_audio:
      case media::AudioOpenStep::no_decoder:
        return std::unexpected(std::string("The file holds no audio stream"));
      case media::AudioOpenStep::parameters:
        return std::unexpected(
            av_error_text("Cannot read the audio parameters", decoder.error().code));
      case media::AudioOpenStep::decoder:
        return std::unexpected(
            av_error_text("Cannot open the audio decoder", decoder.error().code));
    }
  }
  const AVCodecContext& codec = decoder->codec();
  // Both values are divisors later: the rate in the conversion of the end, the channel count in
  // the averaging.
  if (codec.sample_rate <= 0 || codec.ch_layout.nb_channels <= 0) {
    return std::unexpected(std::string("The audio stream has no sample rate or channels"));
  }
  if (const auto end = media::audible_end(decoder->stream())) {
    // Converts from the stream's time base to samples: an end of 2500 in units of 1/1000 s becomes
    // 110250 at 44100 Hz. This is done before the decoder is moved into the state.
    state->end = av_rescale_q(*end, decoder->stream().time_base, AVRational{1, codec.sample_rate});
  }
  state->decoder.emplace(std::move(*decoder));
  return std::unique_ptr<AudioFileReader>(new AudioFileReader(std::move(state)));
}

int AudioFileReader::sample_rate() const { return state_->decoder->codec().sample_rate; }

std::size_t AudioFileReader::skipped_packets() const { return state_->decoder->skipped_packets(); }

// Returns the next audible mono samples. An empty span means the end of the file and nothing else,
// because blocks that are cut away entirely are passed over by the loop.
std::expected<std::span<const float>, std::string> AudioFileReader::next() {
  State& s = *state_;
  for (;;) {
    auto decoded = s.decoder->next();
    if (!decoded) {
      const media::AudioDecodeFailure& failure = decoded.error();
      switch (failure.step) {
        case media::AudioDecodeStep::read:
          return std::unexpected(av_error_text("Cannot read the audio file", failure.code));
        case media::AudioDecodeStep::decode:
          return std::unexpected(av_error_text("Cannot decode the audio", failure.code));
        case media::AudioDecodeStep::stalled:
        case media::AudioDecodeStep::stopped:
          return std::unexpected(std::string("The audio decoder stopped early"));
      }
    }
    // No error and no block: the decoder has delivered everything.
    if (!*decoded) {
      s.block.clear();
      return std::span<const float>();
    }
    const media::AudioBlock& block = **decoded;
    const std::size_t channels = block.channels;
    average_channels(
        block.frames, channels,
        [&](std::size_t frame, std::size_t channel) {
          return block.samples[frame * channels + channel];
        },
        s.block);
    // Only the audible audio: no priming before 0 and no padding of the last packet after the
    // end the container states.
    const std::int64_t from = block.start;
    const auto length = static_cast<std::int64_t>(block.frames);
    // A block starting at -1024 with 1152 samples loses its first 1024 and yields 128. A block
    // starting at 0 or later loses nothing here.
    const std::int64_t first = std::clamp<std::int64_t>(-from, 0, length);
    // A block starting at 9984 with the end at 10000 keeps 16 samples. Using first as the lower
    // bound keeps the range valid and makes a block beyond the end come out empty.
    const std::int64_t last =
        s.end ? std::clamp<std::int64_t>(*s.end - from, first, length) : length;
    if (last > first) {
      return std::span<const float>(s.block).subspan(static_cast<std::size_t>(first),
                                                     static_cast<std::size_t>(last - first));
    }
  }
}

std::expected<SpeechResampler, std::string> SpeechResampler::create(double input_rate) {
  // Written as a negated comparison so that NaN is refused too.
  if (!(input_rate > 0.0)) return std::unexpected(std::string("Invalid sample rate"));
  soxr_error_t error = nullptr;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
  // No dither: its noise is random, so the same audio would be heard differently at every run
  // and a transcription could not be repeated.
  io.flags |= SOXR_NO_DITHER;
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  // One channel, since the input is already mixed. soxr converts float to 16-bit as it resamples.
  soxr_t resampler = soxr_create(input_rate, kSpeechRate, 1, &error, &io, &quality, nullptr);
  if (error != nullptr || resampler == nullptr) {
    return std::unexpected(std::string("Cannot resample the audio: ") +
                           (error != nullptr ? error : "unknown"));
  }
  // Output samples per input sample, a third for 48 kHz input; process uses it to size its buffer.
  return SpeechResampler(resampler, kSpeechRate / input_rate);
}

// The source is left with a null handle, which its destructor skips, so the handle is freed once.
SpeechResampler::SpeechResampler(SpeechResampler&& other) noexcept
    : resampler_(std::exchange(other.resampler_, nullptr)), ratio_(other.ratio_) {}

SpeechResampler& SpeechResampler::operator=(SpeechResampler&& other) noexcept {
  // Without this check a self-move would free the handle and then keep it.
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

// Appends the resampled input to out, leaving what is already there. The filter holds back some
// samples, so a call can yield fewer than the ratio suggests; the rest comes with later calls or
// flush.
std::expected<void, std::string> SpeechResampler::process(std::span<const float> input,
                                                          std::vector<std::int16_t>& out) {
  std::size_t consumed_total = 0;
  do {
    const std::size_t left = input.size() - consumed_total;
    // 4800 samples at 48 kHz get room for 1600 plus 64. The extra makes space for samples held
    // back earlier; if it is still too little, the loop goes round with the remaining input.
    const std::size_t room = static_cast<std::size_t>(std::ceil(left * ratio_)) + 64;
    const std::size_t at = out.size();
    out.resize(at + room);
    std::size_t consumed = 0;
    std::size_t produced = 0;
    const soxr_error_t error =
        soxr_process(resampler_, input.data() + consumed_total, left, &consumed, out.data() + at,
                     room, &produced);
    // Trimmed before the error check, so out never keeps unwritten zeros, even on failure.
    out.resize(at + produced);
    if (error != nullptr) return std::unexpected(std::string("Cannot resample the audio: ") + error);
    consumed_total += consumed;
    // Without progress in either direction another round would change nothing and the loop would
    // not end.
    if (consumed == 0 && produced == 0) break;
  } while (consumed_total < input.size());
  return {};
}

// Null input tells soxr that the stream is over, and it then hands out its tail in pieces of up to
// 4096 until none is left. The resampler must not be fed afterwards.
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

// Reads interleaved little-endian floats. 12 bytes of stereo hold one whole frame of 8, and the
// remaining 4 are ignored. Zero channels give no frames, which also avoids dividing by a width of
// zero.
void downmix(std::span<const std::uint8_t> pcm, std::uint16_t channels, std::vector<float>& out) {
  const std::size_t width = std::size_t{channels} * sizeof(float);
  const std::size_t frames = channels == 0 ? 0 : pcm.size() / width;
  average_channels(
      frames, channels,
      [&](std::size_t frame, std::size_t channel) {
        float sample = 0.0f;
        // Copied rather than read through a float pointer, because the bytes need not be aligned
        // for float.
        std::memcpy(&sample, pcm.data() + frame * width + channel * sizeof(float), sizeof(float));
        if constexpr (std::endian::native == std::endian::big) {
          sample = std::bit_cast<float>(std::byteswap(std::bit_cast<std::uint32_t>(sample)));
        }
        return sample;
      },
      out);
}

// Runs the whole chain and keeps the result in memory: ten minutes are 9.6 million samples, about
// 19 MB. On an error the samples gathered so far are dropped.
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
  // Without the flush the last samples, still inside the filter, would be missing.
  if (auto done = resampler->flush(samples); !done) return std::unexpected(done.error());
  return samples;
}

std::expected<void, std::string> write_speech_wav(const std::string& path,
                                                  std::span<const std::int16_t> samples) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected("Cannot write " + path);
  // Bytes are written lowest first, as WAV demands, whatever the machine's own order.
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
  // The RIFF size counts everything after itself: 4 bytes of WAVE, 24 of the format chunk and 8 of
  // the data header make 36. For 16000 samples it is 32036.
  put32(36 + data_bytes);
  out.write("WAVEfmt ", 8);
  // The 16-byte format chunk: PCM, one channel, 16000 samples and 32000 bytes a second, 2 bytes a
  // frame, 16 bits a sample. These are fixed, so samples at another rate would play at the wrong
  // speed.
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
  // Pushes out what is still buffered, so that a late write error shows in the check that follows.
  out.flush();
  if (!out) return std::unexpected("Cannot write " + path);
  return {};
}

}  // namespace pellix::platform::speech
