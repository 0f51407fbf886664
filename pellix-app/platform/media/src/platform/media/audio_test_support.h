/*
 * Supports codec tests from made-up input to measured output: it synthesizes PCM and WAV bytes,
 * turns completion-based calls into blocking ones, and decodes files through FFmpeg into
 * per-channel samples whose tone can be measured. An answer that does not come in time becomes a
 * recorded test failure and an error result. Tone generation, the cut at time zero and tone
 * measurement assume 48 kHz, so they agree only at that rate. The gate pauses codec work at its
 * hook: arm it, start the work, wait until it is reached, then open it.
 */
#pragma once

// Helpers shared by the audio codec tests: PCM tones, waiting on completions, decoding files
// and measuring a tone.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#include "platform/media/audio_codec.h"
#include "platform/media/ffmpeg_util.h"

namespace pellix::platform::media::testing {

inline constexpr auto kWaitLimit = std::chrono::seconds(60);

// Interleaved little-endian Float32 sine, the same tone in every channel.
inline std::vector<std::uint8_t> sine_pcm(std::int64_t first_frame, std::int64_t frames,
                                          int channels, double frequency, float amplitude) {
  // Four bytes per sample: 480 frames of 2 channels take 480 * 2 * 4 = 3840 bytes.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(frames * channels) * 4);
  std::size_t at = 0;
  for (std::int64_t i = 0; i < frames; ++i) {
    // Time follows the absolute frame number, so a tone made in pieces has no phase jump: a chunk
    // with `first_frame` 480 starts at 0.01 s, where a first chunk of 480 frames ended.
    const double t = static_cast<double>(first_frame + i) / 48000.0;
    const auto sample =
        static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * t));
    for (int c = 0; c < channels; ++c, at += 4) std::memcpy(&bytes[at], &sample, 4);
  }
  return bytes;
}

// Calls `start` with a completion and waits for its answer; a call that never answers fails
// the test instead of hanging it.
template <class T, class Start>
AudioResult<T> await(Start&& start) {
  // The completion holds its own share of the promise, so an answer arriving after the wait gave
  // up still finds it alive. It may answer once; a second set_value throws.
  auto promise = std::make_shared<std::promise<AudioResult<T>>>();
  auto future = promise->get_future();
  start([promise](AudioResult<T> result) { promise->set_value(std::move(result)); });
  if (future.wait_for(kWaitLimit) != std::future_status::ready) {
    ADD_FAILURE() << "codec call did not answer";
    return std::unexpected(CodecFailure::failed("timeout"));
  }
  return future.get();
}

// A completion whose answer is read later.
template <class T>
struct Pending {
  // Must stay declared before `future`, whose initializer takes its future from this promise.
  std::shared_ptr<std::promise<AudioResult<T>>> promise =
      std::make_shared<std::promise<AudioResult<T>>>();
  std::future<AudioResult<T>> future = promise->get_future();

  AudioCompletion<T> completion() {
    return [p = promise](AudioResult<T> result) { p->set_value(std::move(result)); };
  }
  // Yields the answer once, since reading it empties the future; after a timeout it can be called
  // again.
  AudioResult<T> get() {
    if (future.wait_for(kWaitLimit) != std::future_status::ready) {
      ADD_FAILURE() << "codec call did not answer";
      return std::unexpected(CodecFailure::failed("timeout"));
    }
    return future.get();
  }
};

// Holds codec work at AudioWorkHooks::before_work while armed, until opened.
class Gate {
 public:
  // Clearing `reached_` keeps wait_reached() from answering for work that arrived before this
  // arming.
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
    reached_ = false;
  }
  // Blocks without a time limit once armed, so a test that arms the gate must also open it.
  void pass() {
    std::unique_lock lock(mutex_);
    if (!armed_) return;
    reached_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !armed_; });
  }
  // False means the limit ran out. `reached_` survives open(), so true may also describe work that
  // has already moved on.
  bool wait_reached() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, [&] { return reached_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    armed_ = false;
    changed_.notify_all();
  }
  AudioWorkHooks hooks() {
    // The hook keeps a plain pointer to this gate, which must outlive whatever holds the hooks.
    return AudioWorkHooks{.before_work = [this] { pass(); }};
  }

 private:
  std::mutex mutex_;
  // Carries both signals, arrival and opening, so each wait checks its own condition.
  std::condition_variable changed_;
  bool armed_ = false;
  bool reached_ = false;
};

inline std::string failure_text(const CodecFailure& failure) {
  return failure.localized_description();
}

inline void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A 16-bit mono 48 kHz WAV file's bytes: the header announces `frames` frames and `samples`
// follow, so a header may promise more than the file holds.
inline std::vector<std::uint8_t> pcm16_wav(std::uint32_t frames,
                                           const std::vector<std::int16_t>& samples) {
  std::vector<std::uint8_t> bytes;
  auto text = [&](const char* s) { bytes.insert(bytes.end(), s, s + 4); };
  auto u32 = [&](std::uint32_t v) {
    // Lowest byte first: 48000 is 0xBB80 and goes out as 80 BB 00 00.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto u16 = [&](std::uint16_t v) {
    bytes.push_back(static_cast<std::uint8_t>(v));
    bytes.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  text("RIFF");
  // The RIFF size leaves out its own 8-byte header: 4 for "WAVE", 24 for the format chunk and 8
  // for the data header make 36, so 100 frames give 236.
  u32(36 + frames * 2);
  text("WAVE");
  text("fmt ");
  u32(16);
  u16(1);
  u16(1);
  u32(48000);
  // Bytes per second: 48000 frames of one 2-byte sample.
  u32(96000);
  u16(2);
  u16(16);
  text("data");
  u32(frames * 2);
  // The cast keeps the two's complement bits: -2 becomes 0xFFFE, written FE FF.
  for (const std::int16_t sample : samples) u16(static_cast<std::uint16_t>(sample));
  return bytes;
}

// The same header followed by `present` silent frames.
inline std::vector<std::uint8_t> silent_wav(std::uint32_t frames, std::uint32_t present) {
  return pcm16_wav(frames, std::vector<std::int16_t>(present, 0));
}

struct DecodedAudio {
  AVCodecID codec = AV_CODEC_ID_NONE;
  int sample_rate = 0;
  int channels = 0;
  std::vector<std::vector<float>> samples;  // per channel, priming dropped
  // Compressed payloads in demux order, copied before decoding and so kept even when a packet does
  // not decode.
  std::vector<std::vector<std::uint8_t>> packets;
};

// Demuxes the file's audio packets and decodes them, dropping what lies before time zero.
inline DecodedAudio decode_file(const std::string& path) {
  DecodedAudio out;
  auto input = open_input_file(path);
  if (!input) {
    ADD_FAILURE() << "cannot open " << path << ": " << av_error_text(input.error());
    return out;
  }
  const int index = av_find_best_stream(input->get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (index < 0) {
    ADD_FAILURE() << "no audio in " << path;
    return out;
  }
  const AVStream* stream = (*input)->streams[index];
  out.codec = stream->codecpar->codec_id;
  out.sample_rate = stream->codecpar->sample_rate;
  out.channels = stream->codecpar->ch_layout.nb_channels;
  out.samples.resize(static_cast<std::size_t>(out.channels));
  const AVCodec* decoder = avcodec_find_decoder(out.codec);
  CodecContextPtr codec(avcodec_alloc_context3(decoder));
  avcodec_parameters_to_context(codec.get(), stream->codecpar);
  // libavcodec needs the packets' time unit to move a frame's time stamp when it trims priming
  // samples.
  codec->pkt_timebase = stream->time_base;
  EXPECT_EQ(avcodec_open2(codec.get(), decoder, nullptr), 0);
  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  auto drain = [&] {
    while (avcodec_receive_frame(codec.get(), frame.get()) == 0) {
      // The frame's place in 48 kHz frames: at -312 its first 312 samples are dropped below, while
      // a frame without a time stamp counts as starting at 0 and is kept whole.
      const std::int64_t pts = frame->pts == AV_NOPTS_VALUE
                                   ? 0
                                   : av_rescale_q(frame->pts, stream->time_base, {1, 48000});
      for (int c = 0; c < out.channels; ++c) {
        // Reads one plane of floats per channel, so the decoder must put out planar float, as
        // FFmpeg's AAC decoder does.
        const auto* data = reinterpret_cast<const float*>(frame->extended_data[c]);
        for (int i = 0; i < frame->nb_samples; ++i) {
          if (pts + i >= 0) out.samples[static_cast<std::size_t>(c)].push_back(data[i]);
        }
      }
      av_frame_unref(frame.get());
    }
  };
  while (av_read_frame(input->get(), packet.get()) >= 0) {
    if (packet->stream_index == index) {
      out.packets.emplace_back(packet->data, packet->data + packet->size);
      avcodec_send_packet(codec.get(), packet.get());
      drain();
    }
    av_packet_unref(packet.get());
  }
  // A null packet starts draining, which releases the frames the decoder still holds.
  avcodec_send_packet(codec.get(), nullptr);
  drain();
  return out;
}

// Amplitude of the `frequency` component of samples[from, from + count).
inline double tone_amplitude(const std::vector<float>& samples, std::size_t from, std::size_t count,
                             double frequency) {
  // Goertzel's recurrence picks out one frequency without a full transform. It is most exact when
  // `count` spans whole periods, such as 4800 samples of 1000 Hz, which hold 100.
  const double w = 2 * std::numbers::pi * frequency / 48000.0;
  const double coefficient = 2 * std::cos(w);
  double s1 = 0;
  double s2 = 0;
  for (std::size_t i = from; i < from + count && i < samples.size(); ++i) {
    const double s0 = samples[i] + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  // A sine of amplitude A over N samples has magnitude A * N / 2: 0.5 over 4800 gives 1200, and 2
  // * 1200 / 4800 is 0.5 again. Rounding can push a power near zero below it, hence the clamp
  // before the root.
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(count);
}

}  // namespace pellix::platform::media::testing
