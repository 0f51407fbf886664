#pragma once

// Helpers shared by the video codec's tests: synthetic screen images that carry a readable
// counter, answers of completion-style calls awaited with a bound, and a decoder that reads
// pictures back out of a file.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/ffmpeg_util.h"
#include "platform/media/video_outcome.h"
#include "platform/media/video_screen_image.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

namespace pellix::platform::media::video_testing {

inline constexpr auto kAnswerTimeout = std::chrono::seconds(120);

// FFmpeg's notes (encoder statistics and the like) would bury the test output.
inline const bool kQuietFfmpeg = (av_log_set_level(AV_LOG_ERROR), true);

// Calls `call` with a completion and waits for its one answer; a missing answer fails the test.
// The codec answers with its own failure; `Error` is the engine's for a call through the engine's
// interface.
template <class T, class Error = AnalysisFailure, class Call>
std::expected<T, Error> await_answer(Call&& call) {
  auto promise = std::make_shared<std::promise<std::expected<T, Error>>>();
  auto answer = promise->get_future();
  call([promise](std::expected<T, Error> result) { promise->set_value(std::move(result)); });
  if (answer.wait_for(kAnswerTimeout) != std::future_status::ready) {
    ADD_FAILURE() << "no answer within the timeout";
    return std::unexpected(Error::failed("no answer"));
  }
  return answer.get();
}

// The counter's bits as a row of 16 blocks at the top left, white for 1 and black for 0, over a
// gradient that moves with the counter.
inline constexpr int kCounterBits = 16;
inline constexpr int kCounterBlock = 48;

inline ScreenImage counter_image(std::uint32_t width, std::uint32_t height, std::uint32_t counter) {
  const std::uint32_t stride = width * 4;
  std::shared_ptr<std::uint8_t[]> pixels(new std::uint8_t[std::size_t{stride} * height]);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = pixels.get() + std::size_t{y} * stride;
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t value = static_cast<std::uint8_t>(64 + ((x + y + counter * 8) % 128));
      if (y < kCounterBlock && x < kCounterBits * kCounterBlock) {
        value = ((counter >> (x / kCounterBlock)) & 1) != 0 ? 255 : 0;
      }
      row[x * 4 + 0] = value;
      row[x * 4 + 1] = value;
      row[x * 4 + 2] = value;
      row[x * 4 + 3] = 255;
    }
  }
  return ScreenImage{std::shared_ptr<const std::uint8_t>(pixels, pixels.get()),
                     std::size_t{stride} * height, width, height, stride};
}

inline ScreenImage solid_image(std::uint32_t width, std::uint32_t height, std::uint8_t value) {
  const std::uint32_t stride = width * 4;
  std::shared_ptr<std::uint8_t[]> pixels(new std::uint8_t[std::size_t{stride} * height]);
  std::fill_n(pixels.get(), std::size_t{stride} * height, value);
  return ScreenImage{std::shared_ptr<const std::uint8_t>(pixels, pixels.get()),
                     std::size_t{stride} * height, width, height, stride};
}

struct DecodedPicture {
  std::int64_t pts = 0;  // in the stream's time base
  double seconds = 0;
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> luma;  // width x height, tightly packed

  std::uint8_t at(int x, int y) const { return luma[std::size_t(y) * width + x]; }
  // The mean luma of a square around (x, y).
  double mean(int x, int y, int radius = 6) const {
    double sum = 0;
    int count = 0;
    for (int yy = y - radius; yy <= y + radius; ++yy) {
      for (int xx = x - radius; xx <= x + radius; ++xx) {
        sum += at(xx, yy);
        ++count;
      }
    }
    return sum / count;
  }
  std::uint32_t counter() const {
    std::uint32_t value = 0;
    for (int bit = 0; bit < kCounterBits; ++bit) {
      if (mean(bit * kCounterBlock + kCounterBlock / 2, kCounterBlock / 2) > 128) {
        value |= 1u << bit;
      }
    }
    return value;
  }
};

struct ProbedStream {
  AVCodecID codec = AV_CODEC_ID_NONE;
  AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
  int width = 0;
  int height = 0;
  AVRational frame_rate{0, 1};
  double end_seconds = 0;  // start plus duration as the container declares them
  int packets = 0;
};

inline std::vector<ProbedStream> probe_streams(const std::filesystem::path& path) {
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) {
    ADD_FAILURE() << "cannot open " << path;
    return {};
  }
  InputFormatPtr input(raw);
  EXPECT_GE(avformat_find_stream_info(raw, nullptr), 0);
  std::vector<ProbedStream> streams(raw->nb_streams);
  for (unsigned i = 0; i < raw->nb_streams; ++i) {
    const AVStream* stream = raw->streams[i];
    streams[i].codec = stream->codecpar->codec_id;
    streams[i].type = stream->codecpar->codec_type;
    streams[i].width = stream->codecpar->width;
    streams[i].height = stream->codecpar->height;
    streams[i].frame_rate = stream->r_frame_rate;
    if (stream->duration != AV_NOPTS_VALUE) {
      const std::int64_t start = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
      streams[i].end_seconds = (start + stream->duration) * av_q2d(stream->time_base);
    }
  }
  av_seek_frame(raw, -1, 0, AVSEEK_FLAG_BACKWARD);
  PacketPtr packet(av_packet_alloc());
  while (av_read_frame(raw, packet.get()) >= 0) {
    ++streams[packet->stream_index].packets;
    av_packet_unref(packet.get());
  }
  return streams;
}

// Every picture of the file's first video stream, in presentation order.
inline std::vector<DecodedPicture> decode_pictures(const std::filesystem::path& path) {
  std::vector<DecodedPicture> pictures;
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) {
    ADD_FAILURE() << "cannot open " << path;
    return pictures;
  }
  InputFormatPtr input(raw);
  const int index = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) {
    ADD_FAILURE() << "no video stream in " << path;
    return pictures;
  }
  const AVStream* stream = raw->streams[index];
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  CodecContextPtr decoder(avcodec_alloc_context3(codec));
  avcodec_parameters_to_context(decoder.get(), stream->codecpar);
  decoder->thread_count = 1;
  EXPECT_GE(avcodec_open2(decoder.get(), codec, nullptr), 0);
  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  const auto drain = [&] {
    while (avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
      DecodedPicture picture;
      picture.pts = frame->best_effort_timestamp;
      picture.seconds = picture.pts * av_q2d(stream->time_base);
      picture.width = frame->width;
      picture.height = frame->height;
      picture.luma.resize(std::size_t(frame->width) * frame->height);
      for (int y = 0; y < frame->height; ++y) {
        std::copy_n(frame->data[0] + std::ptrdiff_t(y) * frame->linesize[0], frame->width,
                    picture.luma.data() + std::size_t(y) * frame->width);
      }
      pictures.push_back(std::move(picture));
      av_frame_unref(frame.get());
    }
  };
  while (av_read_frame(raw, packet.get()) >= 0) {
    if (packet->stream_index == index) {
      avcodec_send_packet(decoder.get(), packet.get());
      drain();
    }
    av_packet_unref(packet.get());
  }
  avcodec_send_packet(decoder.get(), nullptr);
  drain();
  return pictures;
}

inline void write_fragments(const std::filesystem::path& path,
                            const std::vector<VideoFragment>& fragments) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const auto& fragment : fragments) {
    out.write(reinterpret_cast<const char*>(fragment.bytes.data()),
              static_cast<std::streamsize>(fragment.bytes.size()));
  }
  ASSERT_TRUE(out.good());
}

// An M4A file of AAC (48 kHz stereo, bare libavcodec "aac") holding `seconds` of a tone.
inline void write_aac_file(const std::filesystem::path& path, double seconds) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  ASSERT_NE(codec, nullptr);
  CodecContextPtr encoder(avcodec_alloc_context3(codec));
  encoder->sample_rate = 48'000;
  encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
  av_channel_layout_default(&encoder->ch_layout, 2);
  encoder->bit_rate = 128'000;
  encoder->time_base = AVRational{1, 48'000};
  encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  ASSERT_GE(avcodec_open2(encoder.get(), codec, nullptr), 0);
  AVFormatContext* raw = nullptr;
  ASSERT_GE(avformat_alloc_output_context2(&raw, nullptr, "ipod", path.c_str()), 0);
  OutputFormatPtr muxer(raw);
  AVStream* stream = avformat_new_stream(raw, nullptr);
  avcodec_parameters_from_context(stream->codecpar, encoder.get());
  stream->time_base = encoder->time_base;
  ASSERT_GE(avio_open(&raw->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
  ASSERT_GE(avformat_write_header(raw, nullptr), 0);
  PacketPtr packet(av_packet_alloc());
  const auto drain = [&] {
    while (avcodec_receive_packet(encoder.get(), packet.get()) >= 0) {
      av_packet_rescale_ts(packet.get(), encoder->time_base, stream->time_base);
      packet->stream_index = stream->index;
      av_interleaved_write_frame(raw, packet.get());
    }
  };
  const auto total = static_cast<std::int64_t>(seconds * 48'000);
  FramePtr frame(av_frame_alloc());
  for (std::int64_t at = 0; at < total; at += encoder->frame_size) {
    frame->nb_samples = static_cast<int>(std::min<std::int64_t>(encoder->frame_size, total - at));
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = 48'000;
    av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout);
    ASSERT_GE(av_frame_get_buffer(frame.get(), 0), 0);
    for (int channel = 0; channel < 2; ++channel) {
      auto* samples = reinterpret_cast<float*>(frame->data[channel]);
      for (int i = 0; i < frame->nb_samples; ++i) {
        samples[i] = 0.25f * static_cast<float>(std::sin(2 * M_PI * 440 * (at + i) / 48'000.0));
      }
    }
    frame->pts = at;
    ASSERT_GE(avcodec_send_frame(encoder.get(), frame.get()), 0);
    av_frame_unref(frame.get());
    drain();
  }
  avcodec_send_frame(encoder.get(), nullptr);
  drain();
  ASSERT_GE(av_write_trailer(raw), 0);
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pellix-video-XXXXXX");
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Decodes the file and checks that it holds one picture per expected 30 fps slot, each showing
// the counter expected there (slot -> counter).
inline void expect_latest_pictures(const std::filesystem::path& path,
                                   const std::map<std::int64_t, std::uint32_t>& expected) {
  const auto pictures = decode_pictures(path);
  ASSERT_EQ(pictures.size(), expected.size());
  auto want = expected.begin();
  for (const auto& picture : pictures) {
    const auto slot = static_cast<std::int64_t>(std::lround(picture.seconds * 30));
    EXPECT_EQ(slot, want->first);
    EXPECT_EQ(picture.counter(), want->second) << "slot " << slot;
    ++want;
  }
}

// Holds a stream's encoder (NativeVideoCodecOptions::before_encode) until it is opened: a
// scripted slow encoder, such as one starting up on a busy machine.
class EncoderGate {
 public:
  // On the encoder's thread: counts the frame and waits while the gate is shut.
  void pass() {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  // Waits until `frames` frames have come to the gate; false after the answer timeout.
  bool wait_entered(int frames) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kAnswerTimeout, [&] { return entered_ >= frames; });
  }
  int entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  // Opens the gate when it goes: made after the codec, it lets the codec's encoder go before the
  // codec waits for it, also when a test ends early.
  struct OpenOnExit {
    EncoderGate& gate;
    ~OpenOnExit() { gate.open(); }
  };

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int entered_ = 0;
};

// A 4:2:0 frame of FFmpeg's own, its pixels unset.
inline FramePtr yuv_frame(int width, int height) {
  FramePtr frame(av_frame_alloc());
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = width;
  frame->height = height;
  EXPECT_GE(av_frame_get_buffer(frame.get(), 0), 0);
  return frame;
}

}  // namespace pellix::platform::media::video_testing
