/*
 * Wraps the platform's audio and video codecs in the interfaces the engine calls, so that tests
 * run the engine against real encoding. A call moves the request into the codec's own type and
 * passes along a completion that converts the answer before it calls the engine's `done`. The
 * audio adapter converts failures itself, while the video adapter leaves that to `to_engine`.
 * Neither adapter keeps state besides its codec pointer, so streams are told apart only by the
 * request id passed through.
 */
#pragma once

// The application's codecs lent to an engine the tests and benchmarks open directly (the
// application lends them through the C interface): each call converts the engine's records into
// the codec's and the outcome back.

#include <array>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "media/foreign_audio_codec.h"
#include "media/foreign_video_codec.h"
#include "platform/media/audio_codec.h"
#include "platform/media/engine_failure_test_support.h"
#include "platform/media/native_media_codec.h"
#include "platform/media/native_video_codec.h"

namespace pellix::platform::media::testing {

namespace engine_media = ::pellix::media;

// A cancellation crosses without its text; the message is read only for a failure.
inline core::CodecError to_codec_error(const CodecFailure& failure) {
  return failure.is_cancelled() ? core::CodecError::cancelled()
                                : core::CodecError::failed(failure.message());
}

// The storage names of the track kinds, as the engine's encoder configurations carry them.
inline bridge::TrackKind track_kind_of(const std::string& name) {
  // The position in this list is cast straight to the enum, so the order must follow the
  // enumerators of bridge::TrackKind: "system" at index 1 becomes the kind with value 1.
  constexpr std::array<const char*, 3> kNames = {"microphone", "system", "mix"};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (name == kNames[i]) return static_cast<bridge::TrackKind>(i);
  }
  // An unlisted name counts as microphone instead of failing.
  return bridge::TrackKind::microphone;
}

// The two fragment types are distinct though alike, so each is rebuilt by position and the order
// here must match the engine's fields. Taking the vector by value lets a caller move it in and
// each byte buffer move on without a copy.
inline std::vector<engine_media::EncodedFragment> engine_fragments(
    std::vector<EncodedFragment> fragments) {
  std::vector<engine_media::EncodedFragment> out;
  for (auto& f : fragments) {
    out.push_back({f.sequence, f.initialization, f.end_frame, std::move(f.bytes)});
  }
  return out;
}

// The argument type picks this overload. A video fragment's end is in nanoseconds, where an audio
// fragment's is a frame number.
inline std::vector<engine_media::VideoFragment> engine_fragments(
    std::vector<VideoFragment> fragments) {
  std::vector<engine_media::VideoFragment> out;
  for (auto& f : fragments) {
    out.push_back({f.sequence, f.initialization, f.end_ns, std::move(f.bytes)});
  }
  return out;
}

// Lends an AudioCodec to the engine, turning CodecFailure into the engine's codec error
// (cancelled stays cancelled; a failure keeps its message).
class CodecAdapter final : public engine_media::ForeignAudioCodec {
 public:
  explicit CodecAdapter(std::shared_ptr<AudioCodec> codec) : codec_(std::move(codec)) {}

  void start_stream(engine_media::EncoderConfig c,
                    engine_media::CodecCompletion<void> done) override {
    // Unqualified types are the codec's, those under `engine_media` the engine's. The channel
    // count narrows to 16 bits, so it must not exceed 65535.
    codec_->start_stream(
        EncoderConfig{std::move(c.request_id), track_kind_of(c.kind), c.sample_rate,
                      static_cast<std::uint16_t>(c.channels), c.bitrate},
        forward<void>(std::move(done)));
  }
  void append(std::string request_id, std::vector<std::uint8_t> pcm,
              engine_media::CodecCompletion<void> done) override {
    codec_->append(std::move(request_id), std::move(pcm), forward<void>(std::move(done)));
  }
  void take_fragments(
      std::string request_id,
      engine_media::CodecCompletion<std::vector<engine_media::EncodedFragment>> done) override {
    // The type given to `forward` is what the codec answers with; what the engine receives follows
    // from it.
    codec_->take_fragments(std::move(request_id),
                           forward<std::vector<EncodedFragment>>(std::move(done)));
  }
  void finish(
      std::string request_id,
      engine_media::CodecCompletion<std::vector<engine_media::EncodedFragment>> done) override {
    codec_->finish(std::move(request_id), forward<std::vector<EncodedFragment>>(std::move(done)));
  }
  void cancel(std::string request_id, engine_media::CodecCompletion<void> done) override {
    codec_->cancel(std::move(request_id), forward<void>(std::move(done)));
  }
  void inspect(std::string path, engine_media::CodecCompletion<std::uint64_t> done) override {
    codec_->inspect(std::move(path), forward<std::uint64_t>(std::move(done)));
  }
  void assemble(engine_media::AssemblyRequest r,
                engine_media::CodecCompletion<void> done) override {
    // The parts start out empty because their element type differs too; the loop converts them one
    // by one and keeps their order.
    AssemblyRequest request{std::move(r.request_id), {}, std::move(r.output_path), r.total_frames};
    for (auto& p : r.parts) {
      // Filled by position: the path, then the source start, the length and the destination start,
      // in frames.
      request.parts.push_back(
          {std::move(p.path), p.source_start_frame, p.frame_count, p.destination_start_frame});
    }
    codec_->assemble(std::move(request), forward<void>(std::move(done)));
  }

 private:
  // Builds the completion the codec calls from the one the engine gave. The branches are chosen at
  // compile time, and void has to come before the last one because a void result has no value to
  // move out. A new result type that needs converting needs its own branch here; otherwise it is
  // handed on as it is.
  template <class T, class Done>
  static AudioCompletion<T> forward(Done done) {
    // Mutable, because the lambda owns `done` and calls it as a non-const object.
    return [done = std::move(done)](AudioResult<T> result) mutable {
      if (!result) {
        done(std::unexpected(to_codec_error(result.error())));
      } else if constexpr (std::is_void_v<T>) {
        // The empty braces make a successful result without a value.
        done({});
      } else if constexpr (std::is_same_v<T, std::vector<EncodedFragment>>) {
        done(engine_fragments(std::move(*result)));
      } else {
        done(std::move(*result));
      }
    };
  }

  // Shared ownership lets a test keep its own handle on the codec while the engine holds the
  // adapter.
  std::shared_ptr<AudioCodec> codec_;
};

// The engine's audio codec as the application builds it: a NativeMediaCodec behind a
// CodecAdapter.
inline std::unique_ptr<engine_media::ForeignAudioCodec> engine_audio_codec() {
  // Each call makes a new codec, so two engines built this way do not share one.
  return std::make_unique<CodecAdapter>(std::make_shared<NativeMediaCodec>());
}

// Lends the shared NativeVideoCodec to the engine as its video codec; the adapter keeps the
// codec alive for as long as the engine holds it.
class VideoCodecAdapter final : public engine_media::ForeignVideoCodec {
 public:
  explicit VideoCodecAdapter(std::shared_ptr<NativeVideoCodec> codec) : codec_(std::move(codec)) {}

  void start_stream(engine_media::VideoConfiguration c,
                    engine_media::VideoCompletion<void> done) override {
    codec_->start_stream({std::move(c.request_id), c.width, c.height},
                         forward<void>(std::move(done)));
  }
  void take_fragments(
      std::string request_id,
      engine_media::VideoCompletion<std::vector<engine_media::VideoFragment>> done) override {
    codec_->take_fragments(std::move(request_id),
                           forward<std::vector<VideoFragment>>(std::move(done)));
  }
  void finish(
      std::string request_id, std::uint64_t duration_ns,
      engine_media::VideoCompletion<std::vector<engine_media::VideoFragment>> done) override {
    // Unlike the audio call, this one takes the stream's length from the engine, in nanoseconds.
    codec_->finish(std::move(request_id), duration_ns,
                   forward<std::vector<VideoFragment>>(std::move(done)));
  }
  void cancel(std::string request_id, engine_media::VideoCompletion<void> done) override {
    codec_->cancel(std::move(request_id), forward<void>(std::move(done)));
  }
  void inspect(std::string path, engine_media::VideoCompletion<std::uint64_t> done) override {
    codec_->inspect(std::move(path), forward<std::uint64_t>(std::move(done)));
  }
  void assemble(engine_media::VideoAssembly r, engine_media::VideoCompletion<void> done) override {
    // Three paths in a row are matched by position: video, audio, output.
    codec_->assemble({std::move(r.request_id), std::move(r.video_path), std::move(r.audio_path),
                      std::move(r.output_path), r.duration_ns},
                     forward<void>(std::move(done)));
  }

 private:
  template <class T, class Done>
  static VideoCompletion<T> forward(Done done) {
    // Only fragment lists need converting. Other values pass through `kUnchanged`, which
    // `to_engine` does not call for a void outcome.
    if constexpr (std::is_same_v<T, std::vector<VideoFragment>>) {
      // A lambda is needed because `engine_fragments` is overloaded, and its bare name could not
      // be deduced as a template argument.
      return to_engine<T>(std::move(done),
                          [](T value) { return engine_fragments(std::move(value)); });
    } else {
      return to_engine<T>(std::move(done), kUnchanged);
    }
  }

  std::shared_ptr<NativeVideoCodec> codec_;
};

}  // namespace pellix::platform::media::testing
