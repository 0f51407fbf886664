// The screen frame store through ten simulated minutes of a 1920 x 1080 capture: every frame
// deep-copied into the store at 30 a second, as the capture hands frames over, while the
// engine's visual work pins one frame every 2 seconds and lets it go 5 seconds later. Frames are
// pushed as fast as the machine copies them; the clock is the frame count.
//
// Reported: the process's resident memory before the run, after each simulated minute and at its
// peak (VmHWM), beside the store's own bound (two unpinned frames plus the pinned ones, times the
// frame's bytes). Flat means the last minute's resident memory is the first minute's.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/screen/screen_frame_store.h"

namespace {

using pellix::platform::screen::ScreenFrameStore;
using pellix::platform::screen::ScreenImage;

constexpr std::uint32_t kFrameStoreWidth = 1920;
constexpr std::uint32_t kFrameStoreHeight = 1080;
constexpr int kFrameStoreRate = 30;
constexpr int kFrameStoreMinutes = 10;
constexpr int kFrameStorePinEvery = 2 * kFrameStoreRate;
constexpr int kFrameStorePinHeld = 5 * kFrameStoreRate;

// A field of /proc/self/status in MiB ("VmRSS", "VmHWM").
double frame_store_status_mib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size())) / 1024.0;
  }
  return 0;
}

ScreenImage frame_store_capture(const std::vector<std::uint8_t>& source, int frame) {
  // A fresh buffer per frame, written whole, as the capture's copy out of shared memory is.
  const std::size_t bytes = source.size();
  std::shared_ptr<std::uint8_t[]> pixels(new std::uint8_t[bytes]);
  std::memcpy(pixels.get(), source.data(), bytes);
  pixels[0] = static_cast<std::uint8_t>(frame);
  return ScreenImage{.pixels = std::shared_ptr<const std::uint8_t>(pixels, pixels.get()),
                     .size = bytes,
                     .width = kFrameStoreWidth,
                     .height = kFrameStoreHeight,
                     .stride = kFrameStoreWidth * 4};
}

void BM_FrameStoreTenMinutesAtTheCaptureRate(benchmark::State& state) {
  const std::vector<std::uint8_t> source(std::size_t{kFrameStoreWidth} * kFrameStoreHeight * 4,
                                         0x5a);
  const double frame_mib = static_cast<double>(source.size()) / (1024.0 * 1024.0);
  const double before = frame_store_status_mib("VmRSS");
  std::vector<double> minutes;
  std::size_t most_pinned = 0;
  std::size_t most_frames = 0;
  for (auto _ : state) {
    ScreenFrameStore store;
    const std::string owner = "SCREEN-ITEM";
    std::deque<std::pair<int, std::string>> pinned;  // (frame it goes at, id)
    const int frames = kFrameStoreMinutes * 60 * kFrameStoreRate;
    for (int frame = 0; frame < frames; ++frame) {
      const std::string id = store.store(frame_store_capture(source, frame), owner);
      if (frame % kFrameStorePinEvery == 0 && store.retain(id, owner)) {
        pinned.emplace_back(frame + kFrameStorePinHeld, id);
      }
      while (!pinned.empty() && pinned.front().first <= frame) {
        store.release(pinned.front().second);
        pinned.pop_front();
      }
      most_pinned = std::max(most_pinned, pinned.size());
      most_frames = std::max(most_frames, store.frame_count());
      if ((frame + 1) % (60 * kFrameStoreRate) == 0) {
        minutes.push_back(frame_store_status_mib("VmRSS"));
      }
    }
    store.retire(owner);
    for (const auto& [at, id] : pinned) store.release(id);
  }
  const double bound = static_cast<double>(2 + most_pinned) * frame_mib;
  state.counters["frame_MiB"] = frame_mib;
  state.counters["store_bound_MiB"] = bound;
  state.counters["most_frames_held"] = static_cast<double>(most_frames);
  state.counters["rss_before_MiB"] = before;
  state.counters["rss_minute1_MiB"] = minutes.empty() ? 0 : minutes.front();
  state.counters["rss_minute10_MiB"] = minutes.empty() ? 0 : minutes.back();
  state.counters["rss_peak_MiB"] = frame_store_status_mib("VmHWM");
  state.counters["peak_growth_MiB"] = frame_store_status_mib("VmHWM") - before;
  for (std::size_t i = 0; i < minutes.size(); ++i) {
    std::fprintf(stderr, "minute %zu: resident %.1f MiB\n", i + 1, minutes[i]);
  }
}
BENCHMARK(BM_FrameStoreTenMinutesAtTheCaptureRate)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
