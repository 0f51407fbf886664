#pragma once

// For tests and benchmarks that need an engine too busy to take audio.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bridge/codec_adapters.h"

namespace pellix::platform::media::testing {

// An audio codec with every append held while shut: the engine's encoding stalls, as on a
// starved machine, and its input queue fills behind it (an append waits a minute at most).
class GatedAudioCodec final : public bridge::AudioCodec {
 public:
  explicit GatedAudioCodec(std::shared_ptr<bridge::AudioCodec> inner) : inner_(std::move(inner)) {}
  void shut() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void start_stream(bridge::EncoderConfig config, bridge::CodecDone<void> done) override {
    inner_->start_stream(std::move(config), std::move(done));
  }
  void append(std::string request_id, std::vector<std::uint8_t> pcm,
              bridge::CodecDone<void> done) override {
    {
      std::unique_lock lock(mutex_);
      opened_.wait_for(lock, std::chrono::seconds(60), [this] { return open_; });
    }
    inner_->append(std::move(request_id), std::move(pcm), std::move(done));
  }
  void take_fragments(std::string request_id,
                      bridge::CodecDone<std::vector<bridge::EncodedFragment>> done) override {
    inner_->take_fragments(std::move(request_id), std::move(done));
  }
  void finish(std::string request_id,
              bridge::CodecDone<std::vector<bridge::EncodedFragment>> done) override {
    inner_->finish(std::move(request_id), std::move(done));
  }
  void cancel(std::string request_id, bridge::CodecDone<void> done) override {
    inner_->cancel(std::move(request_id), std::move(done));
  }
  void inspect(std::string path, bridge::CodecDone<std::uint64_t> done) override {
    inner_->inspect(std::move(path), std::move(done));
  }
  void assemble(bridge::AssemblyRequest request, bridge::CodecDone<void> done) override {
    inner_->assemble(std::move(request), std::move(done));
  }

 private:
  const std::shared_ptr<bridge::AudioCodec> inner_;
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = true;
};

}  // namespace pellix::platform::media::testing
