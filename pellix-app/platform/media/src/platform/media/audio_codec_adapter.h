#pragma once

#include <memory>

#include "media/foreign_audio_codec.h"
#include "platform/media/audio_codec.h"

namespace pellix::platform::media {

// Lends an AudioCodec to the engine: forwards each call unchanged and turns CodecFailure into
// the engine's codec error (cancelled stays cancelled; a failure keeps its message).
class CodecAdapter final : public ::pellix::media::ForeignAudioCodec {
 public:
  explicit CodecAdapter(std::shared_ptr<AudioCodec> codec) : codec_(std::move(codec)) {}

  void start_stream(EncoderConfig config, ::pellix::media::CodecCompletion<void> done) override;
  void append(std::string request_id, std::vector<std::uint8_t> pcm,
              ::pellix::media::CodecCompletion<void> done) override;
  void take_fragments(std::string request_id,
                      ::pellix::media::CodecCompletion<std::vector<EncodedFragment>> done) override;
  void finish(std::string request_id,
              ::pellix::media::CodecCompletion<std::vector<EncodedFragment>> done) override;
  void cancel(std::string request_id, ::pellix::media::CodecCompletion<void> done) override;
  void inspect(std::string path, ::pellix::media::CodecCompletion<std::uint64_t> done) override;
  void assemble(AssemblyRequest request, ::pellix::media::CodecCompletion<void> done) override;

 private:
  std::shared_ptr<AudioCodec> codec_;
};

// The engine's audio codec as the application builds it: a NativeMediaCodec behind a
// CodecAdapter.
std::unique_ptr<::pellix::media::ForeignAudioCodec> make_native_audio_codec();

core::CodecError to_codec_error(const CodecFailure& failure);

}  // namespace pellix::platform::media
