#pragma once

#include <memory>
#include <string>
#include <vector>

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

// An engine on a library in `dir`, with no codec in use.
inline std::expected<Engine, EngineError> open_engine(const std::filesystem::path& dir) {
  return Engine::open(config_for(dir), std::make_shared<UnusedAudioCodec>());
}

}  // namespace pellix::engine::testing
