// Audio capture: the lock-free ring alone, and one second of 48 kHz stereo system audio taken
// from a private PulseAudio server through the application's capture (stream callback into the
// ring, packets read every 10 ms) beside a bare pa_simple read loop of the same stream. The two
// capture benchmarks measure process CPU time per second of audio.

#include <benchmark/benchmark.h>

#include <pulse/simple.h>

#include <chrono>
#include <thread>
#include <vector>

#include "capture/audio_ring.h"
#include "platform/pulse/pulse_capture_factory.h"
#include "platform/pulse/pulse_test_server.h"

namespace {

using pellix::app::AudioBufferRef;
using pellix::app::AudioRing;

// 10 ms of 48 kHz stereo float, as one callback hands it over.
void BM_AudioRingWriteRead(benchmark::State& state) {
  AudioRing ring((4800 + 1) * 2 * 4, 1, 64);
  std::vector<std::uint8_t> packet(480 * 2 * 4, 7);
  const AudioBufferRef buffer{2, static_cast<std::uint32_t>(packet.size()), packet.data()};
  std::uint64_t host = 1;
  for (auto _ : state) {
    ring.write(std::span(&buffer, 1), host++);
    benchmark::DoNotOptimize(ring.read());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
}
BENCHMARK(BM_AudioRingWriteRead);

pellix::platform::pulse::testing::PulseTestServer& server() {
  static pellix::platform::pulse::testing::PulseTestServer instance;
  return instance;
}

void BM_SystemAudioThroughTheRing(benchmark::State& state) {
  if (!server().ready()) return state.SkipWithError("pulseaudio did not start");
  pellix::platform::pulse::PulseCaptureFactory factory;
  for (auto _ : state) {
    auto device = factory.make_system_audio();
    if (!device || !(*device)->start()) return state.SkipWithError("no system audio");
    std::size_t bytes = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      while (auto packet = (*device)->next_packet()) {
        if (!*packet) break;
        bytes += (*packet)->bytes.size();
      }
    }
    (*device)->stop();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_SystemAudioThroughTheRing)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_SystemAudioThroughPaSimple(benchmark::State& state) {
  if (!server().ready()) return state.SkipWithError("pulseaudio did not start");
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
  pa_buffer_attr attributes{};
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &spec));
  std::vector<std::uint8_t> buffer(attributes.fragsize);
  for (auto _ : state) {
    int error = 0;
    pa_simple* simple = pa_simple_new(nullptr, "bench", PA_STREAM_RECORD, "speakers.monitor",
                                      "bench", &spec, nullptr, &attributes, &error);
    if (!simple) return state.SkipWithError("pa_simple_new failed");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < until) {
      if (pa_simple_read(simple, buffer.data(), buffer.size(), &error) < 0) break;
    }
    pa_simple_free(simple);
  }
}
BENCHMARK(BM_SystemAudioThroughPaSimple)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
