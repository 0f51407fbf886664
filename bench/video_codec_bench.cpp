// Screen video, encoding and assembly.
//
// Encoding: 60 s of 1920x1080 BGRA frames at 30 fps through a codec stream (the frame clock
// driven by hand, so the stream runs as fast as the encoder allows) against bare libx264 through
// libavcodec on the same frames, converted with the stream's own converter, at the same settings
// (preset, bit rate, key frames, no reordering), both with one encoder thread. Each reports how
// many times faster than real time it ran (counter "realtime_x"); the CPU column counts every
// thread of the process, which on a busy machine tells the work apart from the waits for a
// processor (the stream hands each frame between two threads). BM_StreamAgainstBareX264 runs
// the two in turn five times and gives the median of the CPU ratio.
//
// Assembly: the final MP4 of a 10-minute capture with sound, against a bare libavformat remux of
// the same packets. The inputs are made once per run in a temporary folder and kept small: a
// 320x180 fragmented H.264 file and a 48 kHz stereo AAC file, each built by repeating two
// seconds of encoded packets with advancing timestamps (the remux never looks inside them).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <vector>

#include "media/media_files.h"
#include "median.h"
#include "process_cpu.h"
#include "platform/media/ffmpeg_util.h"
#include "platform/media/h264_encoder.h"
#include "platform/media/native_video_codec.h"
#include "platform/media/video_frame_renderer.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

using namespace pellix::platform::media;
using pellix::bench::median;
using pellix::platform::media::VideoFragment;
using pellix::platform::media::VideoResult;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr int kEncodeSeconds = 60;
constexpr int kEncodeFrames = kEncodeSeconds * 30;
constexpr int kDistinctFrames = 8;
constexpr int kCaptureSeconds = 600;

template <class T, class Call>
VideoResult<T> answer_of(Call&& call) {
  std::promise<VideoResult<T>> promise;
  auto future = promise.get_future();
  call([&promise](VideoResult<T> result) { promise.set_value(std::move(result)); });
  return future.get();
}

// A desktop: flat windows over a gradient background, and one window of 960x540 whose content
// moves every frame (a video playing, a page scrolling) with a pointer moving across it.
std::vector<ScreenImage> screen_frames() {
  std::vector<ScreenImage> frames;
  for (int f = 0; f < kDistinctFrames; ++f) {
    const std::uint32_t stride = kWidth * 4;
    std::shared_ptr<std::uint8_t[]> pixels(new std::uint8_t[std::size_t{stride} * kHeight]);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      std::uint8_t* row = pixels.get() + std::size_t{y} * stride;
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        const bool window = (x / 480 + y / 270) % 3 == 0;
        const bool moving = x >= 480 && x < 1440 && y >= 270 && y < 810;
        const int shift = moving ? f * 6 : 0;
        std::uint8_t* pixel = row + x * 4;
        pixel[0] = static_cast<std::uint8_t>(window && !moving ? 240 : (x + shift) / 8);
        pixel[1] = static_cast<std::uint8_t>(window && !moving ? 240 : (y + shift) / 5);
        pixel[2] = static_cast<std::uint8_t>(window && !moving ? 235 : (x + y + 2 * shift) / 12);
        pixel[3] = 255;
        const std::uint32_t pointer_x = 500 + f * 40, pointer_y = 300 + f * 20;
        if (x >= pointer_x && x < pointer_x + 16 && y >= pointer_y && y < pointer_y + 24) {
          pixel[0] = pixel[1] = pixel[2] = 0;
        }
      }
    }
    frames.push_back(
        {std::shared_ptr<const std::uint8_t>(pixels, pixels.get()), std::size_t{stride} * kHeight,
         kWidth, kHeight, stride});
  }
  return frames;
}

const std::vector<ScreenImage>& frames() {
  static const std::vector<ScreenImage> kFrames = screen_frames();
  return kFrames;
}

// 60 s through a codec stream; the bytes it made, or why it failed.
std::expected<std::uint64_t, const char*> stream_encode() {
  const auto& images = frames();
  std::uint64_t bytes = 0;
  auto clock = std::make_shared<ManualVideoClock>();
  NativeVideoCodecOptions options;
  options.clock = clock;
  options.run_timer = false;
  options.encoder_threads = 1;
  NativeVideoCodec codec(options);
  if (!answer_of<void>([&](auto done) {
        codec.start_stream({"b", kWidth, kHeight}, std::move(done));
      })) {
    return std::unexpected("start failed");
  }
  codec.start_clock("b", 0);
  for (int frame = 0; frame < kEncodeFrames; ++frame) {
    codec.submit(images[frame % kDistinctFrames], "b");
    clock->set(static_cast<std::uint64_t>(frame) * kVideoSlotNs);
    codec.tick("b");
    if (frame % 30 == 29) {
      auto taken = answer_of<std::vector<VideoFragment>>(
          [&](auto done) { codec.take_fragments("b", std::move(done)); });
      if (!taken) return std::unexpected("take failed");
      for (const auto& fragment : *taken) bytes += fragment.bytes.size();
    }
  }
  codec.stop_clock("b");
  auto rest = answer_of<std::vector<VideoFragment>>([&](auto done) {
    codec.finish("b", std::uint64_t{kEncodeSeconds} * 1'000'000'000, std::move(done));
  });
  if (!rest) return std::unexpected("finish failed");
  for (const auto& fragment : *rest) bytes += fragment.bytes.size();
  return bytes;
}

// The yardstick: libx264 alone, fed the same screen images converted to its pictures frame by
// frame (the conversion the stream cannot skip), so that the stream's figure beside it shows
// everything else the codec adds (muxing, the frame clock, the hand-off between its threads).
std::expected<std::uint64_t, const char*> bare_encode() {
  VideoFrameRenderer renderer(kWidth, kHeight);
  FramePtr picture(av_frame_alloc());
  picture->format = AV_PIX_FMT_YUV420P;
  picture->width = kWidth;
  picture->height = kHeight;
  av_frame_get_buffer(picture.get(), 0);
  const auto& images = frames();
  std::uint64_t bytes = 0;
  auto encoder = open_h264_encoder({int{kWidth}, int{kHeight}, 1});
  if (!encoder) return std::unexpected("libx264 unavailable");
  PacketPtr packet(av_packet_alloc());
  const auto drain = [&] {
    while (avcodec_receive_packet(encoder->get(), packet.get()) >= 0) {
      bytes += static_cast<std::uint64_t>(packet->size);
      av_packet_unref(packet.get());
    }
  };
  for (int i = 0; i < kEncodeFrames; ++i) {
    if (av_frame_make_writable(picture.get()) < 0 ||
        !renderer.render(images[i % kDistinctFrames], *picture)) {
      return std::unexpected("conversion failed");
    }
    picture->pts = i * kVideoFrameTicks;
    avcodec_send_frame(encoder->get(), picture.get());
    drain();
  }
  avcodec_send_frame(encoder->get(), nullptr);
  drain();
  return bytes;
}

template <class Encode>
void run_encode(benchmark::State& state, Encode encode) {
  av_log_set_level(AV_LOG_ERROR);
  frames();
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto made = encode();
    if (!made) {
      state.SkipWithError(made.error());
      return;
    }
    bytes += *made;
  }
  state.counters["realtime_x"] = benchmark::Counter(
      static_cast<double>(kEncodeSeconds) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["MiB_out"] = static_cast<double>(bytes) / state.iterations() / (1 << 20);
}

void BM_StreamEncode1080p60s(benchmark::State& state) { run_encode(state, stream_encode); }
BENCHMARK(BM_StreamEncode1080p60s)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(1);

void BM_BareX264Encode1080p60s(benchmark::State& state) { run_encode(state, bare_encode); }
BENCHMARK(BM_BareX264Encode1080p60s)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(1);

// The two above side by side: each iteration runs the stream, then the yardstick, so that both
// meet the same stretch of the machine's load. Counters are medians over the iterations:
// stream_cpu_s and bare_cpu_s (CPU time of every thread of the process), cpu_ratio (the
// stream's over the yardstick's).
void BM_StreamAgainstBareX264(benchmark::State& state) {
  av_log_set_level(AV_LOG_ERROR);
  frames();
  std::vector<double> stream_cpu, bare_cpu, ratio;
  for (auto _ : state) {
    const double start = pellix::bench::process_cpu_seconds();
    const auto streamed = stream_encode();
    const double middle = pellix::bench::process_cpu_seconds();
    const auto bare = bare_encode();
    const double end = pellix::bench::process_cpu_seconds();
    if (!streamed || !bare) {
      state.SkipWithError(!streamed ? streamed.error() : bare.error());
      return;
    }
    stream_cpu.push_back(middle - start);
    bare_cpu.push_back(end - middle);
    ratio.push_back((middle - start) / (end - middle));
  }
  state.counters["stream_cpu_s"] = median(stream_cpu);
  state.counters["bare_cpu_s"] = median(bare_cpu);
  state.counters["cpu_ratio"] = median(ratio);
}
BENCHMARK(BM_StreamAgainstBareX264)->Unit(benchmark::kSecond)->Iterations(5);

// --- Assembly -------------------------------------------------------------------------------

struct Packets {
  CodecContextPtr encoder;
  std::vector<PacketPtr> packets;  // two seconds, starting with a key frame
  std::int64_t period = 0;         // their span in the encoder's time base
};

Packets two_seconds_of_video() {
  Packets out;
  out.encoder = std::move(*open_h264_encoder({320, 180, 1}));
  VideoFrameRenderer renderer(320, 180);
  FramePtr frame(av_frame_alloc());
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = 320;
  frame->height = 180;
  av_frame_get_buffer(frame.get(), 0);
  const auto drain = [&] {
    for (PacketPtr packet(av_packet_alloc());
         avcodec_receive_packet(out.encoder.get(), packet.get()) >= 0;
         packet.reset(av_packet_alloc())) {
      packet->dts = packet->pts;
      packet->duration = kVideoFrameTicks;
      out.packets.push_back(std::move(packet));
    }
  };
  for (int i = 0; i < 60; ++i) {
    av_frame_make_writable(frame.get());
    renderer.render(frames()[i % kDistinctFrames], *frame);
    frame->pts = i * kVideoFrameTicks;
    avcodec_send_frame(out.encoder.get(), frame.get());
    drain();
  }
  avcodec_send_frame(out.encoder.get(), nullptr);
  drain();
  out.period = 60 * kVideoFrameTicks;
  return out;
}

Packets two_seconds_of_sound() {
  Packets out;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  out.encoder.reset(avcodec_alloc_context3(codec));
  out.encoder->sample_rate = 48'000;
  out.encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
  av_channel_layout_default(&out.encoder->ch_layout, 2);
  out.encoder->bit_rate = 128'000;
  out.encoder->time_base = AVRational{1, 48'000};
  out.encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  avcodec_open2(out.encoder.get(), codec, nullptr);
  const int frame_size = out.encoder->frame_size;
  // Whole packets: 94 frames of 1024 samples, just over two seconds.
  const int packets = 94;
  FramePtr frame(av_frame_alloc());
  for (int p = 0; p < packets; ++p) {
    frame->nb_samples = frame_size;
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = 48'000;
    av_channel_layout_copy(&frame->ch_layout, &out.encoder->ch_layout);
    av_frame_get_buffer(frame.get(), 0);
    for (int c = 0; c < 2; ++c) {
      auto* samples = reinterpret_cast<float*>(frame->data[c]);
      for (int i = 0; i < frame_size; ++i) {
        samples[i] = 0.2f * static_cast<float>(std::sin((p * frame_size + i) * 0.0576));
      }
    }
    frame->pts = std::int64_t{p} * frame_size;
    avcodec_send_frame(out.encoder.get(), frame.get());
    av_frame_unref(frame.get());
    for (PacketPtr packet(av_packet_alloc());
         avcodec_receive_packet(out.encoder.get(), packet.get()) >= 0;
         packet.reset(av_packet_alloc())) {
      if (static_cast<int>(out.packets.size()) < packets) out.packets.push_back(std::move(packet));
    }
  }
  for (std::size_t i = 0; i < out.packets.size(); ++i) {
    out.packets[i]->pts = out.packets[i]->dts = static_cast<std::int64_t>(i) * frame_size;
    out.packets[i]->duration = frame_size;
  }
  out.period = std::int64_t{packets} * frame_size;
  return out;
}

// Writes `seconds` of the packets repeated end to end into one file.
void write_repeated(const std::filesystem::path& path, const Packets& source, const char* format,
                    const char* movflags, double seconds) {
  AVFormatContext* raw = nullptr;
  avformat_alloc_output_context2(&raw, nullptr, format, path.c_str());
  OutputFormatPtr muxer(raw);
  AVStream* stream = avformat_new_stream(raw, nullptr);
  avcodec_parameters_from_context(stream->codecpar, source.encoder.get());
  stream->time_base = source.encoder->time_base;
  avio_open(&raw->pb, path.c_str(), AVIO_FLAG_WRITE);
  AVDictionary* options = nullptr;
  if (movflags != nullptr) av_dict_set(&options, "movflags", movflags, 0);
  if (avformat_write_header(raw, &options) < 0) std::abort();
  av_dict_free(&options);
  const AVRational base = source.encoder->time_base;
  const auto repeats = static_cast<int>(std::ceil(seconds / (source.period * av_q2d(base))));
  PacketPtr packet(av_packet_alloc());
  for (int r = 0; r < repeats; ++r) {
    for (const auto& original : source.packets) {
      av_packet_ref(packet.get(), original.get());
      packet->pts += r * source.period;
      packet->dts += r * source.period;
      packet->stream_index = 0;
      av_packet_rescale_ts(packet.get(), base, stream->time_base);
      av_write_frame(raw, packet.get());
      av_packet_unref(packet.get());
    }
  }
  av_write_trailer(raw);
}

struct CaptureFiles {
  std::filesystem::path folder;
  std::filesystem::path video;
  std::filesystem::path audio;
  CaptureFiles() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pellix-video-bench-XXXXXX");
    folder = mkdtemp(pattern.data());
    video = folder / "screen.mp4";
    audio = folder / "sound.m4a";
    write_repeated(video, two_seconds_of_video(), "mp4",
                   "frag_keyframe+empty_moov+default_base_moof", kCaptureSeconds);
    write_repeated(audio, two_seconds_of_sound(), "ipod", nullptr, kCaptureSeconds + 1);
  }
  ~CaptureFiles() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

const CaptureFiles& capture() {
  static const CaptureFiles kFiles;
  return kFiles;
}

void BM_AssembleTenMinuteCapture(benchmark::State& state) {
  av_log_set_level(AV_LOG_ERROR);
  const auto& files = capture();
  NativeVideoCodec codec;
  int run = 0;
  for (auto _ : state) {
    const auto output = files.folder / ("video-" + std::to_string(run++) + ".mp4");
    auto result = answer_of<void>([&](auto done) {
      codec.assemble({"a" + std::to_string(run), files.video.string(), files.audio.string(),
                      output.string(), std::uint64_t{kCaptureSeconds} * 1'000'000'000},
                     std::move(done));
    });
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      return;
    }
    state.PauseTiming();
    state.counters["MiB_out"] = static_cast<double>(std::filesystem::file_size(output)) / (1 << 20);
    std::filesystem::remove(output);
    state.ResumeTiming();
  }
}
// Assemblies are short and the disk is shared: the medians of four runs of five say more.
BENCHMARK(BM_AssembleTenMinuteCapture)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5)
    ->Repetitions(4)
    ->ReportAggregatesOnly(true);

// What "ffmpeg -i screen.mp4 -i sound.m4a -c copy" does, without the cut. With `durable`, the
// file is then made to survive a power cut the way assembly does it: written under a staging
// name, flushed, renamed, its folder flushed.
void bare_remux(benchmark::State& state, bool durable) {
  av_log_set_level(AV_LOG_ERROR);
  const auto& files = capture();
  int run = 0;
  for (auto _ : state) {
    const auto output = files.folder / ("bare-" + std::to_string(run++) + ".mp4");
    std::vector<InputFormatPtr> inputs;
    for (const auto& path : {files.video, files.audio}) {
      AVFormatContext* raw = nullptr;
      avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
      inputs.emplace_back(raw);
    }
    AVFormatContext* raw = nullptr;
    avformat_alloc_output_context2(&raw, nullptr, "mp4", output.c_str());
    OutputFormatPtr muxer(raw);
    for (auto& input : inputs) {
      AVStream* stream = avformat_new_stream(raw, nullptr);
      avcodec_parameters_copy(stream->codecpar, input->streams[0]->codecpar);
      stream->codecpar->codec_tag = 0;
      stream->time_base = input->streams[0]->time_base;
    }
    if (raw->streams[1]->codecpar->frame_size == 0) raw->streams[1]->codecpar->frame_size = 1024;
    avio_open(&raw->pb, output.c_str(), AVIO_FLAG_WRITE);
    if (avformat_write_header(raw, nullptr) < 0) {
      state.SkipWithError("header");
      return;
    }
    std::vector<PacketPtr> next;
    std::vector<bool> has(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      next.emplace_back(av_packet_alloc());
      has[i] = av_read_frame(inputs[i].get(), next[i].get()) >= 0;
    }
    for (;;) {
      int due = -1;
      for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (!has[i]) continue;
        if (due < 0 || av_compare_ts(next[i]->dts, inputs[i]->streams[0]->time_base, next[due]->dts,
                                     inputs[due]->streams[0]->time_base) < 0) {
          due = static_cast<int>(i);
        }
      }
      if (due < 0) break;
      AVPacket* packet = next[due].get();
      av_packet_rescale_ts(packet, inputs[due]->streams[0]->time_base,
                           raw->streams[due]->time_base);
      packet->stream_index = due;
      av_interleaved_write_frame(raw, packet);
      has[due] = av_read_frame(inputs[due].get(), packet) >= 0;
    }
    av_write_trailer(raw);
    muxer.reset();
    if (durable) {
      const auto target = files.folder / "durable.mp4";
      static const auto real_files = pellix::media::posix_file_system({});
      if (!pellix::media_files::rename_durably(*real_files, output, target)) std::abort();
      state.PauseTiming();
      std::filesystem::remove(target);
      state.ResumeTiming();
      continue;
    }
    state.PauseTiming();
    std::filesystem::remove(output);
    state.ResumeTiming();
  }
}
void BM_BareRemuxTenMinuteCapture(benchmark::State& state) { bare_remux(state, false); }
BENCHMARK(BM_BareRemuxTenMinuteCapture)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5)
    ->Repetitions(4)
    ->ReportAggregatesOnly(true);

void BM_BareRemuxTenMinuteCaptureDurable(benchmark::State& state) { bare_remux(state, true); }
BENCHMARK(BM_BareRemuxTenMinuteCaptureDurable)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5)
    ->Repetitions(4)
    ->ReportAggregatesOnly(true);

}  // namespace
