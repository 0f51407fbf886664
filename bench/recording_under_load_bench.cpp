// Several recordings at once from a private PulseAudio server, through the application's shared
// capture hub, capture coordinators and the real engine, for minutes: a 48 kHz microphone, a
// 96 kHz stereo microphone and the system audio of a 96 kHz output, as a user records a meeting
// while the machine compiles. Run it beside a load (scripts/record-under-load.sh starts one)
// and read what every recording kept: each must still be recording at the end, with no warning,
// and its tracks must hold their tone from start to stop, in every millisecond.
//
// PELLIX_LOAD_SECONDS sets the length (600 by default); PELLIX_LOAD_HOLD_SECONDS > 0 also holds
// the coordinators' thread (the GUI thread in the application) that long once a minute.
//
// Counters: recordings, failed (recordings that stopped, warned or were not saved ready, and
// tracks with a dip), dips (stretches where every 1 ms window of a track peaks below half its
// tone's peak, between its first and its last second), sounding_min (the smallest share of
// 10 ms blocks holding the tone over any track), gap_max_s (the longest silence inside any
// track), short_s (the most any track falls short of the time it was recording).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_coordinator.h"
#include "capture/shared_audio.h"
#include "capture/testing/event_loop.h"
#include "capture/testing/tone_check.h"
#include "platform/media/audio_test_support.h"
#include "platform/media/native_codecs.h"
#include "platform/pulse/pulse_capture_factory.h"
#include "platform/pulse/pulse_test_server.h"

namespace {

namespace fs = std::filesystem;
namespace app = pellix::app;
namespace bridge = pellix::bridge;
namespace pulse = pellix::platform::pulse;
namespace media = pellix::platform::media;

double env_seconds(const char* name, double fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atof(value) : fallback;
}

struct Planned {
  const char* name;
  app::CaptureSelection selection;
  double microphone_hz;  // the tone its microphone track must hold
};

// The longest run of silent 10 ms blocks in one channel, in seconds.
double longest_silence(const std::vector<float>& samples, std::uint32_t rate) {
  const std::size_t block = rate / 100;
  std::size_t run = 0;
  std::size_t longest = 0;
  for (std::size_t at = 0; at + block <= samples.size(); at += block) {
    const bool silent = std::all_of(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                    samples.begin() + static_cast<std::ptrdiff_t>(at + block),
                                    [](float s) { return std::abs(s) < 1e-4F; });
    run = silent ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return static_cast<double>(longest * block) / rate;
}

void BM_RecordingsUnderLoad(benchmark::State& state) {
  pulse::testing::PulseTestServer server;
  if (!server.ready()) return state.SkipWithError("pulseaudio did not start");
  // A 96 kHz stereo output (the default one) and a 96 kHz stereo microphone, both carrying tones.
  const bool sources =
      server.pactl("load-module module-null-sink sink_name=hifi rate=96000 channels=2") &&
      // Each fed at its own rate: the server would bring an idle sink to its default one.
      server.pactl(
          "load-module module-sine-source source_name=hifi_tone rate=96000 "
          "frequency=1000") &&
      server.pactl(
          "load-module module-loopback source=hifi_tone sink=hifi latency_msec=20 "
          "adjust_time=0 source_dont_move=true sink_dont_move=true") &&
      server.pactl("set-default-sink hifi") &&
      server.pactl("load-module module-null-sink sink_name=hires_bus rate=96000 channels=2") &&
      server.pactl(
          "load-module module-sine-source source_name=hires_tone rate=96000 "
          "frequency=660") &&
      server.pactl(
          "load-module module-loopback source=hires_tone sink=hires_bus "
          "latency_msec=20 adjust_time=0 source_dont_move=true sink_dont_move=true") &&
      server.pactl(
          "load-module module-remap-source master=hires_bus.monitor source_name=hires "
          "source_properties=device.description=Studio");
  if (!sources) return state.SkipWithError("the 96 kHz devices could not be made");
  // Fresh loops render stretches of silence between stretches of their tone for a while: a
  // recording would hold them, and they are no loss of the application's.
  if (!server.sink_plays_steadily("hifi") || !server.sink_plays_steadily("hires_bus")) {
    return state.SkipWithError("the 96 kHz devices do not play steadily");
  }

  app::testing::core_application();
  char name[] = "/tmp/pellix-load-XXXXXX";
  const fs::path dir = mkdtemp(name);
  const std::vector<Planned> planned = {
      {"microphone and system audio", {app::RecordingMode::both, "mic", {}}, 440},
      {"96 kHz microphone", {app::RecordingMode::microphone, "hires", {}}, 660},
      {"microphone", {app::RecordingMode::microphone, "mic", {}}, 440},
      {"system audio", {app::RecordingMode::system, "", {}}, 0},
  };
  const double seconds = env_seconds("PELLIX_LOAD_SECONDS", 600);
  const double hold = env_seconds("PELLIX_LOAD_HOLD_SECONDS", 0);
  double failed = 0;
  double sounding_min = 1;
  double gap_max = 0;
  double short_max = 0;
  double dips = 0;

  for (auto _ : state) {
    // One hub for the process, as in the application: recordings of one device share its input.
    auto hub = std::make_shared<app::AudioCaptureHub>();
    auto factory = std::make_shared<app::SharedCaptureFactory>(
        hub, std::make_shared<pulse::PulseCaptureFactory>());
    std::vector<std::unique_ptr<bridge::EngineClient>> clients;
    std::vector<std::shared_ptr<app::CaptureCoordinator>> coordinators;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < planned.size(); ++i) {
      auto created = bridge::EngineClient::create(dir / ("library" + std::to_string(i)),
                                                  media::make_native_audio_codec(),
                                                  bridge::AppEnvironment::dev);
      if (!created) return state.SkipWithError(created.error().message().c_str());
      clients.push_back(std::move(*created));
      coordinators.push_back(app::CaptureCoordinator::create(clients.back().get(), factory));
      auto started = app::testing::run(coordinators.back()->start(planned[i].selection)).result;
      if (!started) return state.SkipWithError(app::description(started.error()).c_str());
      ids.push_back(started->id);
    }
    const auto begin = std::chrono::steady_clock::now();
    const auto elapsed = [&] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    };
    for (double next_hold = 60; elapsed() < seconds;) {
      app::testing::pass_time(std::chrono::milliseconds(200));
      if (hold > 0 && elapsed() >= next_hold) {
        std::this_thread::sleep_for(std::chrono::duration<double>(hold));
        next_hold += 60;
      }
    }
    for (std::size_t i = 0; i < planned.size(); ++i) {
      const auto telemetry = coordinators[i]->telemetry();
      (void)app::testing::run(coordinators[i]->stop());
      // A recording that stopped itself on a loss was saved then: read it back once it is.
      std::optional<bridge::RecordingSnapshot> stopped;
      app::testing::pass_until(
          [&] {
            auto read = clients[i]->recording(ids[i]);
            if (!app::testing::pass_until([&] { return read.isFinished(); })) return false;
            auto result = read.result();
            if (result) stopped = *result;
            return stopped && stopped->state != bridge::RecordingState::recording &&
                   stopped->state != bridge::RecordingState::finalizing;
          },
          std::chrono::seconds(60));
      const bool kept =
          stopped && stopped->state == bridge::RecordingState::ready && !stopped->error;
      std::string saved = "not saved";
      if (stopped) {
        saved = stopped->state == bridge::RecordingState::ready ? "saved" : "not saved ready";
        if (stopped->error) saved += ": " + *stopped->error;
      }
      std::printf("%s: %s (%s)\n", planned[i].name,
                  telemetry.warning ? telemetry.warning->c_str() : "recording to the end",
                  saved.c_str());
      if (telemetry.warning || !telemetry.recording_id || !kept) ++failed;
      if (!stopped) continue;
      const double recorded = static_cast<double>(stopped->duration_frames) / 48000;
      for (const auto& track : stopped->tracks) {
        if (track.kind == app::TrackKind::mix) continue;
        const bool microphone = track.kind == app::TrackKind::microphone;
        const auto decoded = media::testing::decode_file(track.path);
        if (decoded.samples.empty()) continue;
        const auto channel = decoded.samples[0];
        const double length = static_cast<double>(channel.size()) / 48000;
        // The first and last second are left out: devices open and close there.
        const std::size_t from = std::min<std::size_t>(48000, channel.size());
        const std::size_t to = channel.size() > 96000 ? channel.size() - 48000 : from;
        const std::span<const float> inner = std::span(channel).subspan(from, to - from);
        const auto tone = app::testing::measure_tone(
            std::span(reinterpret_cast<const std::uint8_t*>(inner.data()), inner.size_bytes()), 1,
            0, 48000);
        const double gap = longest_silence(std::vector<float>(inner.begin(), inner.end()), 48000);
        // A millisecond missing at a second's edge is a click that a share of sounding 10 ms
        // blocks cannot see.
        const auto missing = app::testing::tone_dips(channel, 48000, from, to);
        std::printf(
            "  %s track: %.1f s of %.1f s, tone %.0f Hz sounding %.3f, longest gap %.2f s, "
            "%zu dips of 1 ms\n",
            microphone ? "microphone" : "system audio", length, recorded, tone.frequency,
            tone.sounding, gap, missing.size());
        for (std::size_t d = 0; d < std::min<std::size_t>(missing.size(), 10); ++d) {
          std::printf("    dip at %.4f s, %.1f ms\n", static_cast<double>(missing[d].at) / 48000,
                      static_cast<double>(missing[d].frames) / 48);
        }
        dips += static_cast<double>(missing.size());
        if (!missing.empty()) ++failed;
        sounding_min = std::min(sounding_min, tone.sounding);
        gap_max = std::max(gap_max, gap);
        short_max = std::max(short_max, recorded - length);
        const double expected = microphone ? planned[i].microphone_hz : 1000;
        if (std::abs(tone.frequency - expected) > 25) ++failed;
      }
    }
    for (auto& client : clients) client->shutdown().waitForFinished();
  }
  state.counters["recordings"] = static_cast<double>(planned.size());
  state.counters["failed"] = failed;
  state.counters["sounding_min"] = sounding_min;
  state.counters["gap_max_s"] = gap_max;
  state.counters["short_s"] = short_max;
  state.counters["dips"] = dips;
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}
BENCHMARK(BM_RecordingsUnderLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
