#pragma once

// The engine's proxies of the UI side's audio and video codecs: each holds one UI handle, calls
// the interface's registered table for every operation and releases the handle through slot 0
// when the engine drops its last reference. A table that is not registered makes the operation
// fail as an internal fault of the codec (the engine's own error, never a crash).

#include <cstdint>

#include "ffi/callback_calls.h"
#include "media/foreign_audio_codec.h"
#include "media/foreign_video_codec.h"
#include "pellix_ffi.h"

namespace pellix::ffi {

CallbackTableSlot<ForeignAudioCodecVTable>& audio_codec_table();
CallbackTableSlot<ForeignVideoCodecVTable>& video_codec_table();

class AudioCodecProxy final : public media::ForeignAudioCodec {
 public:
  explicit AudioCodecProxy(std::uint64_t handle) : handle_(handle) {}
  ~AudioCodecProxy() override;
  AudioCodecProxy(const AudioCodecProxy&) = delete;
  AudioCodecProxy& operator=(const AudioCodecProxy&) = delete;

  void start_stream(media::EncoderConfig config, media::CodecCompletion<void> done) override;
  void append(std::string request_id, std::vector<std::uint8_t> pcm,
              media::CodecCompletion<void> done) override;
  void take_fragments(std::string request_id,
                      media::CodecCompletion<std::vector<media::EncodedFragment>> done) override;
  void finish(std::string request_id,
              media::CodecCompletion<std::vector<media::EncodedFragment>> done) override;
  void cancel(std::string request_id, media::CodecCompletion<void> done) override;
  void inspect(std::string path, media::CodecCompletion<std::uint64_t> done) override;
  void assemble(media::AssemblyRequest request, media::CodecCompletion<void> done) override;

 private:
  const std::uint64_t handle_;
};

class VideoCodecProxy final : public media::ForeignVideoCodec {
 public:
  explicit VideoCodecProxy(std::uint64_t handle) : handle_(handle) {}
  ~VideoCodecProxy() override;
  VideoCodecProxy(const VideoCodecProxy&) = delete;
  VideoCodecProxy& operator=(const VideoCodecProxy&) = delete;

  void start_stream(media::VideoConfiguration config, media::VideoCompletion<void> done) override;
  void take_fragments(std::string request_id,
                      media::VideoCompletion<std::vector<media::VideoFragment>> done) override;
  void finish(std::string request_id, std::uint64_t duration_ns,
              media::VideoCompletion<std::vector<media::VideoFragment>> done) override;
  void cancel(std::string request_id, media::VideoCompletion<void> done) override;
  void inspect(std::string path, media::VideoCompletion<std::uint64_t> done) override;
  void assemble(media::VideoAssembly request, media::VideoCompletion<void> done) override;

 private:
  const std::uint64_t handle_;
};

}  // namespace pellix::ffi
