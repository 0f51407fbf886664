#pragma once

// The application's side of the engine's audio codec: the codec interface the AAC implementation
// fulfils, its error, and the texts of its error keys.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/recording_records.h"

namespace pellix::platform::media {

// The records the engine client hands the engine through the C interface.
using bridge::AssemblyPart;
using bridge::AssemblyRequest;
using bridge::EncodedFragment;
using bridge::EncoderConfig;

// The failure of every audio codec operation: `failed` with a user-facing message, or
// `cancelled` (the stream or assembly was cancelled, or its id is not open).
class CodecFailure {
 public:
  enum class Kind : std::uint8_t { Failed, Cancelled };

  static constexpr std::string_view kCancelledText = "Operation cancelled";

  static CodecFailure failed(std::string message) {
    return CodecFailure(Kind::Failed, std::move(message));
  }
  static CodecFailure cancelled() { return CodecFailure(Kind::Cancelled, {}); }

  Kind kind() const { return kind_; }
  bool is_cancelled() const { return kind_ == Kind::Cancelled; }
  const std::string& message() const { return message_; }
  std::string localized_description() const {
    return kind_ == Kind::Cancelled ? std::string(kCancelledText) : message_;
  }

  bool operator==(const CodecFailure&) const = default;

 private:
  CodecFailure(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

template <class T>
using AudioResult = std::expected<T, CodecFailure>;
template <class T>
using AudioCompletion = std::move_only_function<void(AudioResult<T>)>;

// Keys of the "Media" string table that the audio codec raises. Until the UI's string tables
// exist, localized() resolves them to the English texts beside them in audio_codec.cpp.
namespace media_keys {
inline constexpr std::string_view kDuplicate = "nativeMediaCodec.duplicate";
inline constexpr std::string_view kInvalidFormat = "nativeMediaCodec.invalidFormat";
inline constexpr std::string_view kPcmFormatFailed = "nativeMediaCodec.pcmFormatFailed";
inline constexpr std::string_view kAacUnavailable = "nativeMediaCodec.aacUnavailable";
inline constexpr std::string_view kStartFailed = "nativeMediaCodec.startFailed";
inline constexpr std::string_view kInvalidInput = "nativeMediaCodec.invalidInput";
inline constexpr std::string_view kBufferFailed = "nativeMediaCodec.bufferFailed";
inline constexpr std::string_view kCopyFailed = "nativeMediaCodec.copyFailed";
inline constexpr std::string_view kWriteFailed = "nativeMediaCodec.writeFailed";
inline constexpr std::string_view kEncodingFailed = "nativeMediaCodec.encodingFailed";
inline constexpr std::string_view kTransferSlow = "nativeMediaCodec.transferSlow";
inline constexpr std::string_view kDurationFailed = "nativeMediaCodec.durationFailed";
inline constexpr std::string_view kNoAudio = "nativeMediaCodec.noAudio";
inline constexpr std::string_view kFormatReadFailed = "nativeMediaCodec.formatReadFailed";
inline constexpr std::string_view kUnsupportedOutput = "nativeMediaCodec.unsupportedOutput";
inline constexpr std::string_view kOutputStartFailed = "nativeMediaCodec.outputStartFailed";
inline constexpr std::string_view kRecoveryReadFailed = "nativeMediaCodec.recoveryReadFailed";
inline constexpr std::string_view kReaderFailed = "nativeMediaCodec.readerFailed";
inline constexpr std::string_view kRecoveryBoundaryMismatch =
    "nativeMediaCodec.recoveryBoundaryMismatch";
inline constexpr std::string_view kPacketSliceFailed = "nativeMediaCodec.packetSliceFailed";
inline constexpr std::string_view kPartialPacket = "nativeMediaCodec.partialPacket";
inline constexpr std::string_view kTimestampFailed = "nativeMediaCodec.timestampFailed";
inline constexpr std::string_view kInvalidTimestamp = "nativeMediaCodec.invalidTimestamp";
inline constexpr std::string_view kOutputFailed = "nativeMediaCodec.outputFailed";
inline constexpr std::string_view kPacketWriteFailed = "nativeMediaCodec.packetWriteFailed";
inline constexpr std::string_view kReadFailed = "nativeMediaCodec.readFailed";
inline constexpr std::string_view kSegmentMismatch = "nativeMediaCodec.segmentMismatch";
inline constexpr std::string_view kTotalMismatch = "nativeMediaCodec.totalMismatch";
inline constexpr std::string_view kFinishFailed = "nativeMediaCodec.finishFailed";
}  // namespace media_keys

// The text of a "Media" key (the key itself when the table lacks it). "%d" in a text takes
// `argument`.
std::string localized(std::string_view key, long long argument = 0);

// A failure carrying the text of a key.
inline CodecFailure key_failure(std::string_view key, long long argument = 0) {
  return CodecFailure::failed(localized(key, argument));
}

// A failure carrying the text of a key followed by the error FFmpeg reported, so the cause the
// library gives reaches the user beside what the codec was doing.
CodecFailure av_failure(std::string_view key, int av_code);

struct AudioWorkHooks {
  // Runs on a stream's queue before each block of PCM is encoded and before finishing flushes
  // the encoder, and on an assembly's thread before each part. Tests hold the work there to cut
  // it off mid-way.
  std::function<void()> before_work;
};

// The engine's audio codec, as the application implements it. Every call answers exactly once
// through its completion, on any thread; all but cancel can fail.
class AudioCodec {
 public:
  virtual ~AudioCodec() = default;

  virtual void start_stream(EncoderConfig config, AudioCompletion<void> done) = 0;
  virtual void append(std::string request_id, std::vector<std::uint8_t> pcm_f32le,
                      AudioCompletion<void> done) = 0;
  virtual void take_fragments(std::string request_id,
                              AudioCompletion<std::vector<EncodedFragment>> done) = 0;
  virtual void finish(std::string request_id,
                      AudioCompletion<std::vector<EncodedFragment>> done) = 0;
  virtual void cancel(std::string request_id, AudioCompletion<void> done) = 0;
  virtual void inspect(std::string path, AudioCompletion<std::uint64_t> done) = 0;
  virtual void assemble(AssemblyRequest request, AudioCompletion<void> done) = 0;
};

}  // namespace pellix::platform::media
