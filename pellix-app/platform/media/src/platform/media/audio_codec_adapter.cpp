/*
 * Passes the engine's codec calls on to an AudioCodec and carries the answers back. Each method
 * moves its arguments along and wraps the engine's completion with forward(), which converts the
 * result once the codec answers. The adapter holds nothing but the shared codec, so stream ids and
 * call order are left to that codec.
 */
#include "platform/media/audio_codec_adapter.h"

#include <utility>

#include "platform/media/native_media_codec.h"

namespace pellix::platform::media {
namespace {

template <class T>
AudioCompletion<T> forward(::pellix::media::CodecCompletion<T> done) {
  // The wrapper owns the engine's completion, which therefore lives as long as the codec keeps the
  // wrapper.
  return [done = std::move(done)](AudioResult<T> result) mutable {
    if (!result) {
      done(std::unexpected(to_codec_error(result.error())));
    } else if constexpr (std::is_void_v<T>) {
      // The branch must be chosen at compile time: std::move(*result) does not compile for void,
      // which has no value to hand over.
      done({});
    } else {
      done(std::move(*result));
    }
  };
}

}  // namespace

// A cancelled failure has an empty message; sent down the other path it would reach the engine as
// a failure without text.
core::CodecError to_codec_error(const CodecFailure& failure) {
  return failure.is_cancelled() ? core::CodecError::cancelled()
                                : core::CodecError::failed(failure.message());
}

void CodecAdapter::start_stream(EncoderConfig config, ::pellix::media::CodecCompletion<void> done) {
  codec_->start_stream(std::move(config), forward(std::move(done)));
}

void CodecAdapter::append(std::string request_id, std::vector<std::uint8_t> pcm,
                          ::pellix::media::CodecCompletion<void> done) {
  codec_->append(std::move(request_id), std::move(pcm), forward(std::move(done)));
}

void CodecAdapter::take_fragments(
    std::string request_id, ::pellix::media::CodecCompletion<std::vector<EncodedFragment>> done) {
  codec_->take_fragments(std::move(request_id), forward(std::move(done)));
}

void CodecAdapter::finish(std::string request_id,
                          ::pellix::media::CodecCompletion<std::vector<EncodedFragment>> done) {
  codec_->finish(std::move(request_id), forward(std::move(done)));
}

void CodecAdapter::cancel(std::string request_id, ::pellix::media::CodecCompletion<void> done) {
  codec_->cancel(std::move(request_id), forward(std::move(done)));
}

void CodecAdapter::inspect(std::string path, ::pellix::media::CodecCompletion<std::uint64_t> done) {
  codec_->inspect(std::move(path), forward(std::move(done)));
}

void CodecAdapter::assemble(AssemblyRequest request, ::pellix::media::CodecCompletion<void> done) {
  codec_->assemble(std::move(request), forward(std::move(done)));
}

std::unique_ptr<::pellix::media::ForeignAudioCodec> make_native_audio_codec() {
  return std::make_unique<CodecAdapter>(std::make_shared<NativeMediaCodec>());
}

}  // namespace pellix::platform::media
