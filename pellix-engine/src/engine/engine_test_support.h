#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/domain/audio_chunk.h"
#include "engine/engine.h"
#include "media/foreign_audio_codec.h"

namespace pellix::engine::testing {

// An audio codec that is never expected to be called by these tests; every call fails.
class UnusedAudioCodec : public media::ForeignAudioCodec {
 public:
  void start_stream(media::EncoderConfig, media::CodecCompletion<void> done) override {
    fail(done);
  }
  void append(std::string, std::vector<std::uint8_t>, media::CodecCompletion<void> done) override {
    fail(done);
  }
  void take_fragments(std::string,
                      media::CodecCompletion<std::vector<media::EncodedFragment>> done) override {
    fail(done);
  }
  void finish(std::string,
              media::CodecCompletion<std::vector<media::EncodedFragment>> done) override {
    fail(done);
  }
  void cancel(std::string, media::CodecCompletion<void> done) override { fail(done); }
  void inspect(std::string, media::CodecCompletion<std::uint64_t> done) override { fail(done); }
  void assemble(media::AssemblyRequest, media::CodecCompletion<void> done) override { fail(done); }

 private:
  template <class C>
  static void fail(C& done) {
    done(std::unexpected(core::CodecError::failed("unused in this test")));
  }
};

inline EngineConfig config_for(const std::filesystem::path& dir) {
  EngineConfig config;
  config.data_directory = dir;
  config.environment = records::AppEnvironment::local;
  return config;
}

// Tenth `k` of recording `id`'s 48 kHz microphone: 4800 frames of `value` from k x 100 ms,
// sequence k of epoch 1.
inline domain::AudioChunk microphone_tenth(std::string id, std::uint64_t k, float value = 0.25f) {
  constexpr std::uint64_t kTenthNs = 100'000'000;
  constexpr std::size_t kTenthFrames = 4'800;
  domain::AudioChunk chunk;
  chunk.recording_id = std::move(id);
  chunk.source = records::AudioSource::Microphone;
  chunk.epoch = 1;
  chunk.sequence = k;
  chunk.start_time_ns = k * kTenthNs;
  chunk.sample_rate = 48'000;
  chunk.channels = 1;
  chunk.pcm_f32_le.resize(kTenthFrames * 4);
  for (std::size_t i = 0; i < kTenthFrames; ++i) {
    std::memcpy(&chunk.pcm_f32_le[4 * i], &value, 4);
  }
  return chunk;
}

// An engine on a library in `dir`, with no codec in use.
inline std::expected<Engine, EngineError> open_engine(const std::filesystem::path& dir) {
  return Engine::open(config_for(dir), std::make_shared<UnusedAudioCodec>());
}

}  // namespace pellix::engine::testing
