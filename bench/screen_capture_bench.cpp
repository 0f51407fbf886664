// A display of 1920 x 1080 at 30 frames a second from Xvfb to H.264, through the application's
// path (X11 backend, coordinator, the engine and its codec) beside `ffmpeg -f x11grab` with
// libx264 at the same settings on the same display. Both read a window repainting its pattern
// 30 times a second. Reported: CPU seconds per second of video (this process whole for the
// application; the child for ffmpeg), their ratio, and the 30 fps slots of the saved video
// that hold no frame, also those at its start and at its end and those in its first second
// (where the encoder starts up).
//
// Needs Xvfb and the ffmpeg program; without them the benchmark says so and skips. Run it on
// cores of its own: both sides are measured in CPU seconds, so a busy machine slows them alike.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>

#include "capture/testing/event_loop.h"
#include "platform/media/ffmpeg_util.h"
#include "platform/media/h264_encoder.h"
#include "platform/media/native_codecs.h"
#include "platform/media/native_video_stream.h"
#include "platform/screen/screen_capture_coordinator.h"
#include "platform/screen/testing/screen_test_support.h"
#include "platform/screen/x11_backend.h"

namespace {

namespace fs = std::filesystem;
using namespace pellix;
using namespace pellix::platform::screen;

constexpr int kSeconds = 10;

double cpu_seconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double self_cpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return cpu_seconds(usage);
}

struct Display {
  platform::screen::testing::XServer server{"1920x1080x24"};
  platform::screen::testing::TestWindow window{server, "PellixBench", "Bench", 0, 0, 1920, 1080, 0};
};

Display& display() {
  static Display shared;
  return shared;
}

fs::path scratch() {
  char name[] = "/tmp/pellix-screen-bench-XXXXXX";
  return mkdtemp(name);
}

// Which of a video's 30 fps slots hold a frame, read from the file's packets.
struct SlotCount {
  std::int64_t frames = 0;
  std::int64_t first = -1;        // the first slot with a frame
  std::int64_t last = -1;         // the last one
  std::int64_t first_second = 0;  // frames in slots 0 to 29
};

SlotCount count_slots(const fs::path& path) {
  pellix::platform::media::quiet_ffmpeg_log();
  SlotCount count;
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return count;
  pellix::platform::media::InputFormatPtr input(raw);
  const int index = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) return count;
  const AVRational base = raw->streams[index]->time_base;
  pellix::platform::media::PacketPtr packet(av_packet_alloc());
  while (av_read_frame(raw, packet.get()) >= 0) {
    if (packet->stream_index == index && packet->pts != AV_NOPTS_VALUE) {
      const std::int64_t slot = std::llround(static_cast<double>(packet->pts) * av_q2d(base) * 30);
      if (count.frames++ == 0) count.first = slot;
      if (slot >= 0 && slot < 30) ++count.first_second;
      count.last = std::max(count.last, slot);
    }
    av_packet_unref(packet.get());
  }
  return count;
}

// A video of `video_slots` slots (a partial last slot counts whole: the video ends where that
// slot ends) should hold one frame in each. Missing ones are counted in all, and those before
// its first frame and after its last.
void report(benchmark::State& state, double cpu, double video_seconds, std::int64_t video_slots,
            const SlotCount& count) {
  state.counters["cpu_per_video_s"] = cpu / std::max(video_seconds, 1e-9);
  state.counters["video_s"] = video_seconds;
  state.counters["frames"] = static_cast<double>(count.frames);
  state.counters["dropped"] =
      static_cast<double>(std::max<std::int64_t>(0, video_slots - count.frames));
  const std::int64_t at_start = count.frames > 0 ? count.first : video_slots;
  const std::int64_t at_end =
      count.frames > 0 ? std::max<std::int64_t>(0, video_slots - 1 - count.last) : 0;
  state.counters["dropped_at_start"] = static_cast<double>(at_start);
  state.counters["dropped_at_end"] = static_cast<double>(at_end);
  state.counters["dropped_first_s"] = static_cast<double>(
      std::max<std::int64_t>(0, std::min<std::int64_t>(video_slots, 30) - count.first_second));
}

void BM_AppPath1080p30(benchmark::State& state) {
  app::testing::core_application();
  if (!display().server.running() || !display().window.ready()) {
    state.SkipWithError("Xvfb or the test window did not start");
    return;
  }
  for (auto _ : state) {
    const fs::path dir = scratch();
    auto client = bridge::EngineClient::create(
        dir / "library", platform::media::make_native_audio_codec(), bridge::AppEnvironment::dev);
    auto video = platform::media::make_native_video_codec();
    (void)(*client)->install_visual_providers(nullptr, video).result();
    (void)(*client)->set_save_behavior(bridge::SaveBehavior::save).result();
    auto backend = make_x11_backend(display().server.display());
    auto displays = (*backend)->displays();
    auto coordinator = ScreenCaptureCoordinator::create(
        {client->get(), std::make_shared<ScreenFrameStore>(), video, *backend, nullptr, nullptr});
    ScreenVideoRequest request;
    request.target = make_display_target(displays->front());
    const double before = self_cpu();
    auto started = app::testing::run(coordinator->start(request));
    app::testing::pass_time(std::chrono::seconds(kSeconds));
    auto stopped = app::testing::run(coordinator->stop());
    const double cpu = self_cpu() - before;
    if (!started.result || !stopped.result || !*stopped.result || !(*stopped.result)->video_path) {
      state.SkipWithError("the capture did not save a video");
      break;
    }
    const std::uint64_t duration = (*stopped.result)->duration_ns;
    const auto video_slots =
        static_cast<std::int64_t>((duration + pellix::platform::media::kVideoSlotNs - 1) /
                                  pellix::platform::media::kVideoSlotNs);
    report(state, cpu, duration / 1e9, video_slots, count_slots(*(*stopped.result)->video_path));
    state.counters["skipped_by_capture"] = static_cast<double>(coordinator->frames_skipped());
    app::testing::run(coordinator->shutdown());
    (*client)->shutdown().waitForFinished();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
}

void BM_FfmpegX11grab1080p30(benchmark::State& state) {
  if (!display().server.running() || !display().window.ready()) {
    state.SkipWithError("Xvfb or the test window did not start");
    return;
  }
  for (auto _ : state) {
    const fs::path dir = scratch();
    const std::string out = (dir / "grab.mp4").string();
    const std::string rate = std::to_string(pellix::platform::media::h264_bit_rate(1920, 1080));
    const std::string seconds = std::to_string(kSeconds);
    const std::string input = display().server.display();
    // The application's encoder settings: superfast, its bit rate, a key frame every 60
    // frames, no B-frames, 4:2:0.
    const char* argv[] = {
        "ffmpeg",     "-loglevel",   "error",       "-nostdin",      "-f",          "x11grab",
        "-framerate", "30",          "-video_size", "1920x1080",     "-draw_mouse", "0",
        "-i",         input.c_str(), "-t",          seconds.c_str(), "-c:v",        "libx264",
        "-preset",    "superfast",   "-b:v",        rate.c_str(),    "-g",          "60",
        "-bf",        "0",           "-pix_fmt",    "yuv420p",       "-y",          out.c_str(),
        nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      state.SkipWithError("ffmpeg is not installed");
      break;
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    report(state, cpu_seconds(usage), kSeconds, kSeconds * 30, count_slots(out));
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
}

// What one frame of a 1920 x 1080 display (or of a 640 x 480 region of it) costs the X11 stream
// when the application's own windows are left out, beside the same stream leaving nothing out:
// the stream reads frames back to back for two seconds (no rate limit, nobody encoding), and
// the wall and this process's CPU milliseconds per frame are reported. The X server's share of
// the work is in the wall time: every read waits for its answer. The left-out process owns an
// 800 x 600 window over a full-screen window of the pattern.
//   0: display, nothing left out      1: display, the window over it left out
//   2: region clear of the window, nothing left out
//   3: the same region, the window's process left out (only the look at the window list)
struct LeftOutDesktop {
  platform::screen::testing::XServer server{"1920x1080x24"};
  platform::screen::testing::TestWindow under{server, "PellixUnder", "Under", 0, 0, 1920, 1080, 0};
  platform::screen::testing::TestWindow own{server, "PellixOwn", "Own", 200, 150, 800, 600, 1};
};

void BM_X11FrameLeavingOut(benchmark::State& state) {
  static LeftOutDesktop desktop;
  if (!desktop.server.running() || !desktop.under.ready() || !desktop.own.ready()) {
    state.SkipWithError("Xvfb or the test windows did not start");
    return;
  }
  const int variant = static_cast<int>(state.range(0));
  auto backend = make_x11_backend(desktop.server.display());
  auto displays = (*backend)->displays();
  const TargetPointer target = variant < 2 ? make_display_target(displays->front())
                                           : make_region_target(displays->front(),
                                                                {1200, 300, 640, 480});
  ScreenContent content = target->content();
  content.left_out_process = variant == 1 || variant == 3 ? desktop.own.process_id() : 0;
  const NativeScreenTarget measured(content, target->target(), target->width(), target->height());
  StreamConfiguration configuration = measured.stream_configuration(true);
  configuration.minimum_frame_interval_ns = 1;
  for (auto _ : state) {
    std::atomic<std::uint64_t> frames{0};
    auto stream = (*backend)->start_stream(measured, configuration,
                                           {[&](ScreenImage) { ++frames; }, {}});
    if (!stream) {
      state.SkipWithError("the stream did not start");
      break;
    }
    // The windows under the left-out one repaint for their kept pictures first.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::uint64_t first = frames.load();
    const double cpu_before = self_cpu();
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double cpu = self_cpu() - cpu_before;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double counted = static_cast<double>(frames.load() - first);
    (*stream)->stop();
    state.counters["frames"] = counted;
    state.counters["wall_ms_per_frame"] = wall * 1000 / std::max(counted, 1.0);
    state.counters["cpu_ms_per_frame"] = cpu * 1000 / std::max(counted, 1.0);
  }
}

BENCHMARK(BM_X11FrameLeavingOut)
    ->DenseRange(0, 3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_AppPath1080p30)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_FfmpegX11grab1080p30)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
