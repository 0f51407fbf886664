// Pushing 48 kHz stereo PCM in 10 ms chunks: through the whole binding (the C++ wrapper lowers
// the chunk, the engine's export lifts it and calls the engine) against the engine's own
// push_audio called directly. Both push into an open recording whose system audio source is set
// at an epoch the chunks do not match, so every chunk is fully converted and checked and then
// dropped with the answer false, as a pump's chunk is across a source change: the measure is the
// binding's cost, not the recording queue's pace (nor an error's, which a source never set would
// answer every chunk with). Counter realtime_x: seconds of audio pushed per wall second (aim: the
// binding within 1.2x of direct).
//
// BM_BusyPushThroughBinding: a chunk pushed while the engine's encoding is held up and its input
// refuses audio for back-pressure, as the capture pump meets it on a starved machine: the time
// the pushing thread (the window's, for the pump) spends in one refused push, waiting for room
// (push_audio, arg 0) or refused at once (try_push_audio, arg 1).
//
// BM_ReadBehindBusyTick: the same held-up engine behind the app's client, whose one thread the
// pump's clock ticks share with the window's reads: the time a read of the recordings queued
// right behind a tick the engine refuses takes to answer, the tick waiting for room
// (advance_clock, arg 0) or refused at once (try_advance_clock, arg 1).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>  // mkdtemp
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "bindings/engine_handle.h"
#include "bridge/codec_adapters.h"
#include "bridge/engine_client.h"
#include "engine/engine.h"
#include "platform/media/engine_codec_test_support.h"
#include "platform/media/gated_audio_codec_test_support.h"
#include "platform/media/native_codecs.h"

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint64_t kChunkFrames = kRate / 100;
constexpr std::uint64_t kChunkNs = 10'000'000;

std::vector<std::uint8_t> stereo_pcm() {
  std::vector<std::uint8_t> bytes(kChunkFrames * 2 * 4);
  for (std::uint64_t i = 0; i < kChunkFrames * 2; ++i) {
    const float sample = 0.25F * static_cast<float>(std::sin(static_cast<double>(i) * 0.05));
    std::memcpy(&bytes[i * 4], &sample, 4);
  }
  return bytes;
}

// A folder of this run's own: two runs at once must not share a library.
std::filesystem::path fresh_dir(const char* name) {
  std::string pattern = (std::filesystem::temp_directory_path() / name).string() + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

void report(benchmark::State& state) {
  state.counters["realtime_x"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(kChunkNs) / 1e9,
      benchmark::Counter::kIsRate);
}

void BM_PushThroughBinding(benchmark::State& state) {
  const auto dir = fresh_dir("pellix-push-binding");
  auto engine = pellix::bindings::EngineHandle::create(
      pellix::wire::FfiEngineConfig{dir.string(), pellix::wire::FfiAppEnvironment::Dev},
      std::make_shared<pellix::bridge::CodecAdapter>(
          pellix::platform::media::make_native_audio_codec()));
  if (!engine) {
    state.SkipWithError("engine did not open");
    return;
  }
  auto created = (*engine)->create_recording("Bench");
  if (!created) {
    state.SkipWithError("no recording");
    return;
  }
  if (!(*engine)->set_source(created->id,
                             pellix::wire::FfiSourceState{pellix::wire::FfiAudioSource::SystemAudio,
                                                          true, true, 1, "bench", "Bench"},
                             0)) {
    state.SkipWithError("no source");
    return;
  }
  pellix::wire::FfiAudioChunk chunk{created->id, pellix::wire::FfiAudioSource::SystemAudio, 9, 0,
                                    0, kRate, 2, stereo_pcm()};
  for (auto _ : state) {
    auto pushed = (*engine)->push_audio(chunk);
    if (!pushed || *pushed) state.SkipWithError("the chunk was not dropped");
    benchmark::DoNotOptimize(pushed);
    ++chunk.sequence;
    chunk.start_time_ns += kChunkNs;
  }
  report(state);
  std::promise<void> down;
  (*engine)->shutdown([&](auto) { down.set_value(); });
  down.get_future().wait();
  engine->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PushThroughBinding);

void BM_PushDirect(benchmark::State& state) {
  const auto dir = fresh_dir("pellix-push-direct");
  pellix::engine::EngineConfig config;
  config.data_directory = dir;
  config.environment = pellix::records::AppEnvironment::dev;
  auto engine = pellix::engine::Engine::open(
      std::move(config), pellix::platform::media::testing::engine_audio_codec());
  if (!engine) {
    state.SkipWithError("engine did not open");
    return;
  }
  auto created = engine->create_recording("Bench");
  if (!created) {
    state.SkipWithError("no recording");
    return;
  }
  if (!engine->set_source(created->id,
                          pellix::records::SourceState{pellix::records::AudioSource::SystemAudio,
                                                       true, true, 1, "bench", "Bench"},
                          0)) {
    state.SkipWithError("no source");
    return;
  }
  pellix::domain::AudioChunk chunk;
  chunk.recording_id = created->id;
  chunk.source = pellix::records::AudioSource::SystemAudio;
  chunk.epoch = 9;
  chunk.sample_rate = kRate;
  chunk.channels = 2;
  const auto pcm = stereo_pcm();
  for (auto _ : state) {
    // The binding's caller hands over a chunk it built; so does this one.
    chunk.pcm_f32_le = pcm;
    auto pushed = engine->push_audio(chunk);
    if (!pushed || *pushed) state.SkipWithError("the chunk was not dropped");
    benchmark::DoNotOptimize(pushed);
    ++chunk.sequence;
    chunk.start_time_ns += kChunkNs;
  }
  report(state);
  engine->shutdown();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PushDirect);

void BM_BusyPushThroughBinding(benchmark::State& state) {
  const bool at_once = state.range(0) != 0;
  const auto dir = fresh_dir(at_once ? "pellix-push-busy-at-once" : "pellix-push-busy-waiting");
  auto gate = std::make_shared<pellix::platform::media::testing::GatedAudioCodec>(
      pellix::platform::media::make_native_audio_codec());
  auto engine = pellix::bindings::EngineHandle::create(
      pellix::wire::FfiEngineConfig{dir.string(), pellix::wire::FfiAppEnvironment::Dev},
      std::make_shared<pellix::bridge::CodecAdapter>(gate));
  if (!engine) {
    state.SkipWithError("engine did not open");
    return;
  }
  auto created = (*engine)->create_recording("Bench");
  if (!created ||
      !(*engine)->set_source(created->id,
                             pellix::wire::FfiSourceState{pellix::wire::FfiAudioSource::SystemAudio,
                                                          true, true, 1, "bench", "Bench"},
                             0)) {
    state.SkipWithError("no recording");
    return;
  }
  gate->shut();
  pellix::wire::FfiAudioChunk chunk{
      created->id, pellix::wire::FfiAudioSource::SystemAudio, 1, 0, 0, kRate, 2, stereo_pcm()};
  // Audio, each chunk followed by its clock tick, until the engine refuses it for good: ten
  // seconds beyond what the held-up encoder took (a queue full only until the ingest takes its
  // commands is waited out).
  for (int pushed = 0;; ++pushed) {
    if (pushed > 10'000) {
      state.SkipWithError("the engine took every chunk");
      return;
    }
    auto taken = (*engine)->push_audio(chunk);
    if (!taken) break;
    ++chunk.sequence;
    chunk.start_time_ns += kChunkNs;
    if (!(*engine)->advance_clock(created->id, chunk.start_time_ns)) break;
  }
  for (auto _ : state) {
    auto pushed = at_once ? (*engine)->try_push_audio(chunk) : (*engine)->push_audio(chunk);
    if (pushed) state.SkipWithError("the engine took a chunk under back-pressure");
    benchmark::DoNotOptimize(pushed);
  }
  // The refusal measured, for the reader: the engine's back-pressure text.
  if (auto refused = (*engine)->try_push_audio(chunk); !refused) {
    state.SetLabel(refused.error().text());
  }
  gate->open();
  std::promise<void> down;
  (*engine)->shutdown([&](auto) { down.set_value(); });
  down.get_future().wait();
  engine->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BusyPushThroughBinding)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ReadBehindBusyTick(benchmark::State& state) {
  const bool at_once = state.range(0) != 0;
  const auto dir = fresh_dir(at_once ? "pellix-tick-busy-at-once" : "pellix-tick-busy-waiting");
  auto gate = std::make_shared<pellix::platform::media::testing::GatedAudioCodec>(
      pellix::platform::media::make_native_audio_codec());
  auto client =
      pellix::bridge::EngineClient::create(dir, gate, pellix::bridge::AppEnvironment::dev);
  if (!client) {
    state.SkipWithError("engine did not open");
    return;
  }
  auto created = (*client)->create_recording("Bench").result();
  if (!created ||
      !(*client)
           ->set_source(created->id,
                        pellix::bridge::SourceState{pellix::bridge::AudioSource::system_audio, true,
                                                    true, 1, "bench", "Bench"},
                        0)
           .result()) {
    state.SkipWithError("no recording");
    return;
  }
  gate->shut();
  pellix::bridge::AudioChunk chunk{
      created->id, pellix::bridge::AudioSource::system_audio, 1, 0, 0, kRate, 2, stereo_pcm()};
  // As for the busy push: audio and ticks until the engine refuses them for good.
  std::uint64_t clock = 0;
  for (int pushed = 0;; ++pushed) {
    if (pushed > 10'000) {
      state.SkipWithError("the engine took every chunk");
      return;
    }
    if (!(*client)->push_audio(chunk)) break;
    ++chunk.sequence;
    chunk.start_time_ns += kChunkNs;
    if (!(*client)->advance_clock(created->id, chunk.start_time_ns).result()) break;
    clock = chunk.start_time_ns;
  }
  for (auto _ : state) {
    auto ticked = at_once ? (*client)->try_advance_clock(created->id, clock)
                          : (*client)->advance_clock(created->id, clock);
    auto listed = (*client)->recordings();
    if (listed.result().size() != 1) state.SkipWithError("the read lost the recording");
    if (ticked.result()) state.SkipWithError("the engine took a tick under back-pressure");
  }
  gate->open();
  (*client)->shutdown().waitForFinished();
  client->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ReadBehindBusyTick)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
