#pragma once

// The application's audio and video codecs as the engine reaches them: a protocol in the bridge's
// own records that the application implements, and the adapter that serves the binding's callback
// interface with it. The adapters keep nothing but their provider; each call converts the
// engine's arguments, awaits the provider and maps its failure (a cancellation stays a
// cancellation, never a failure).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/foreign_codecs.h"
#include "bridge/engine_failure.h"
#include "bridge/recording_records.h"

namespace pellix::bridge {

template <class T>
using CodecDone = std::move_only_function<void(std::expected<T, CodecFailure>)>;

class AudioCodec {
 public:
  virtual ~AudioCodec() = default;
  virtual void start_stream(EncoderConfig config, CodecDone<void> done) = 0;
  virtual void append(std::string request_id, std::vector<std::uint8_t> pcm_f32_le,
                      CodecDone<void> done) = 0;
  virtual void take_fragments(std::string request_id,
                              CodecDone<std::vector<EncodedFragment>> done) = 0;
  virtual void finish(std::string request_id, CodecDone<std::vector<EncodedFragment>> done) = 0;
  virtual void cancel(std::string request_id, CodecDone<void> done) = 0;
  virtual void inspect(std::string path, CodecDone<std::uint64_t> done) = 0;
  virtual void assemble(AssemblyRequest request, CodecDone<void> done) = 0;
};

class CodecAdapter final : public bindings::ForeignAudioCodec {
 public:
  explicit CodecAdapter(std::shared_ptr<AudioCodec> provider) : provider_(std::move(provider)) {}

  void start_stream(bindings::FfiEncoderConfig config, R<void> reply) override;
  void append(std::string request_id, wire::Bytes pcm_f32_le, R<void> reply) override;
  void take_fragments(std::string request_id,
                      R<std::vector<bindings::FfiEncodedFragment>> reply) override;
  void finish(std::string request_id, R<std::vector<bindings::FfiEncodedFragment>> reply) override;
  void cancel(std::string request_id, R<void> reply) override;
  void inspect(std::string path, R<std::uint64_t> reply) override;
  void assemble(bindings::FfiAssemblyRequest request, R<void> reply) override;

 private:
  std::shared_ptr<AudioCodec> provider_;
};

// --- Video (the screen capture's encoder) ------------------------------------------------------

// The failure of an on-device AI or media provider.
struct AnalysisFailure {
  enum class Kind : std::uint8_t { unavailable, failed, context_limit, cancelled };
  Kind kind = Kind::failed;
  std::string message;

  static AnalysisFailure unavailable(std::string message) {
    return {Kind::unavailable, std::move(message)};
  }
  static AnalysisFailure failed(std::string message) { return {Kind::failed, std::move(message)}; }
  static AnalysisFailure context_limit() { return {Kind::context_limit, {}}; }
  static AnalysisFailure cancelled() { return {Kind::cancelled, {}}; }
  bool operator==(const AnalysisFailure&) const = default;
};

template <class T>
using VideoDone = std::move_only_function<void(std::expected<T, AnalysisFailure>)>;

struct VideoConfiguration {
  std::string request_id;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct VideoFragment {
  std::uint64_t sequence = 0;
  bool initialization = false;
  std::uint64_t end_ns = 0;
  std::vector<std::uint8_t> bytes;
};

struct VideoAssembly {
  std::string request_id;
  std::string video_path;
  std::optional<std::string> audio_path;
  std::string output_path;
  std::uint64_t duration_ns = 0;
};

class VideoCodec {
 public:
  virtual ~VideoCodec() = default;
  virtual void start_stream(VideoConfiguration config, VideoDone<void> done) = 0;
  virtual void take_fragments(std::string request_id,
                              VideoDone<std::vector<VideoFragment>> done) = 0;
  virtual void finish(std::string request_id, std::uint64_t duration_ns,
                      VideoDone<std::vector<VideoFragment>> done) = 0;
  virtual void cancel(std::string request_id, VideoDone<void> done) = 0;
  virtual void inspect(std::string path, VideoDone<std::uint64_t> done) = 0;
  virtual void assemble(VideoAssembly request, VideoDone<void> done) = 0;
};

class VideoCodecAdapter final : public bindings::ForeignVideoCodec {
 public:
  explicit VideoCodecAdapter(std::shared_ptr<VideoCodec> provider)
      : provider_(std::move(provider)) {}

  void start_stream(bindings::FfiVideoConfiguration config, R<void> reply) override;
  void take_fragments(std::string request_id,
                      R<std::vector<bindings::FfiVideoFragment>> reply) override;
  void finish(std::string request_id, std::uint64_t duration_ns,
              R<std::vector<bindings::FfiVideoFragment>> reply) override;
  void cancel(std::string request_id, R<void> reply) override;
  void inspect(std::string path, R<std::uint64_t> reply) override;
  void assemble(bindings::FfiVideoAssembly request, R<void> reply) override;

 private:
  std::shared_ptr<VideoCodec> provider_;
};

// Any provider failure as the callback error the engine receives.
wire::FfiAnalysisError to_callback_error(const AnalysisFailure& failure);
wire::FfiCodecError to_callback_error(const CodecFailure& failure);

// The completion that answers `reply` from a provider's outcome: the value (converted), or the
// failure as its callback error.
template <class Reply, class T, class Convert>
auto answer(Reply reply, Convert convert) {
  return [reply = std::move(reply), convert = std::move(convert)](auto outcome) mutable {
    if (!outcome) {
      reply.fail(to_callback_error(outcome.error()));
    } else if constexpr (std::is_void_v<T>) {
      reply.ok();
    } else {
      reply.ok(convert(std::move(*outcome)));
    }
  };
}

inline constexpr auto kSame = [](auto value) { return value; };

}  // namespace pellix::bridge
