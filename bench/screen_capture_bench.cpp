// A display of 1920 x 1080 at 30 frames a second from Xvfb to H.264, through the application's
// path (X11 backend, coordinator, the engine and its codec) beside `ffmpeg -f x11grab` with
// libx264 at the same settings on the same display. Both read a window repainting its pattern
// 30 times a second. Reported: CPU seconds per second of video (this process whole for the
// application; the child for ffmpeg), their ratio, and frames dropped against 30 a second.
//
// Needs Xvfb and the ffmpeg program; without them the benchmark says so and skips. Run it on
// cores of its own: both sides are measured in CPU seconds, so a busy machine slows them alike.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bridge/native_codecs.h"
#include "capture/testing/event_loop.h"
#include "platform/media/h264_encoder.h"
#include "platform/media/video_test_support.h"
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

void report(benchmark::State& state, double cpu, double video_seconds, std::size_t frames) {
  state.counters["cpu_per_video_s"] = cpu / std::max(video_seconds, 1e-9);
  state.counters["video_s"] = video_seconds;
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["dropped"] = std::max(0.0, video_seconds * 30 - static_cast<double>(frames));
}

void BM_AppPath1080p30(benchmark::State& state) {
  app::testing::core_application();
  if (!display().server.running() || !display().window.ready()) {
    state.SkipWithError("Xvfb or the test window did not start");
    return;
  }
  for (auto _ : state) {
    const fs::path dir = scratch();
    auto client = bridge::EngineClient::create(dir / "library", bridge::make_native_audio_codec(),
                                               bridge::AppEnvironment::dev);
    auto video = bridge::make_native_video_codec();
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
    const auto streams =
        pellix::platform::media::video_testing::probe_streams(*(*stopped.result)->video_path);
    report(state, cpu, (*stopped.result)->duration_ns / 1e9,
           streams.empty() ? 0 : static_cast<std::size_t>(streams[0].packets));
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
    const auto streams = pellix::platform::media::video_testing::probe_streams(out);
    report(state, cpu_seconds(usage), kSeconds,
           streams.empty() ? 0 : static_cast<std::size_t>(streams[0].packets));
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
}

BENCHMARK(BM_AppPath1080p30)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_FfmpegX11grab1080p30)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
