#pragma once

#include <memory>

#include "media/foreign_video_codec.h"
#include "platform/media/native_video_codec.h"

namespace pellix::platform::media {

// Lends the shared NativeVideoCodec to the engine as its video codec. The codec already speaks
// the engine's records and analysis errors, so each call is forwarded as it is; the adapter
// only keeps the codec alive for as long as the engine holds it.
class VideoCodecAdapter final : public pellix::media::ForeignVideoCodec {
 public:
  explicit VideoCodecAdapter(std::shared_ptr<NativeVideoCodec> codec) : codec_(std::move(codec)) {}

  void start_stream(pellix::media::VideoConfiguration config,
                    pellix::media::VideoCompletion<void> done) override {
    codec_->start_stream(std::move(config), std::move(done));
  }
  void take_fragments(
      std::string request_id,
      pellix::media::VideoCompletion<std::vector<pellix::media::VideoFragment>> done) override {
    codec_->take_fragments(std::move(request_id), std::move(done));
  }
  void finish(
      std::string request_id, std::uint64_t duration_ns,
      pellix::media::VideoCompletion<std::vector<pellix::media::VideoFragment>> done) override {
    codec_->finish(std::move(request_id), duration_ns, std::move(done));
  }
  void cancel(std::string request_id, pellix::media::VideoCompletion<void> done) override {
    codec_->cancel(std::move(request_id), std::move(done));
  }
  void inspect(std::string path, pellix::media::VideoCompletion<std::uint64_t> done) override {
    codec_->inspect(std::move(path), std::move(done));
  }
  void assemble(pellix::media::VideoAssembly request,
                pellix::media::VideoCompletion<void> done) override {
    codec_->assemble(std::move(request), std::move(done));
  }

 private:
  std::shared_ptr<NativeVideoCodec> codec_;
};

}  // namespace pellix::platform::media
