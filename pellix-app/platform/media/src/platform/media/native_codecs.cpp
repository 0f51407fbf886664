/*
 * Adapts the FFmpeg-based codecs to the interfaces the engine and the capture side call. Requests
 * pass straight down to the codec each adapter owns; the work happens there. Audio answers come
 * back through a wrapper that translates the codec's failure type into the bridge's, while video
 * completions are handed down as they are. For video, the owner's timing choices are turned into
 * codec options once, at construction, so its streams share one clock.
 */
#include "platform/media/native_codecs.h"

#include <utility>

#include "platform/media/native_media_codec.h"
#include "platform/media/native_video_codec.h"

namespace pellix::platform::media {
namespace {

using bridge::CodecDone;
using bridge::VideoDone;

// Hands the codec's outcome to a bridge completion, its failure as the bridge's.
template <class T>
AudioCompletion<T> relay(CodecDone<T> done) {
  // The lambda is mutable because it calls, and so may change, the completion it owns. T is the
  // codec's result type, so one template serves calls with and without a value.
  return [done = std::move(done)](AudioResult<T> outcome) mutable {
    if (!outcome) {
      // Cancellation stays a kind of its own across the boundary, so a caller can tell a request
      // it gave up from one that failed; only a real failure carries its message along.
      done(std::unexpected(outcome.error().is_cancelled()
                               ? bridge::CodecFailure::cancelled()
                               : bridge::CodecFailure::failed(outcome.error().message())));
    } else if constexpr (std::is_void_v<T>) {
      // A void outcome has no value to pass on. The choice is made at compile time because moving
      // out of the result, as the last branch does, would not compile for void.
      done({});
    } else {
      done(std::move(*outcome));
    }
  };
}

// Arguments are moved down unchanged, so PCM buffers are not copied here; only the completion is
// wrapped, by relay.
class NativeAudio final : public bridge::AudioCodec {
 public:
  void start_stream(EncoderConfig c, CodecDone<void> done) override {
    codec_->start_stream(std::move(c), relay(std::move(done)));
  }
  void append(std::string id, std::vector<std::uint8_t> pcm, CodecDone<void> done) override {
    codec_->append(std::move(id), std::move(pcm), relay(std::move(done)));
  }
  void take_fragments(std::string id, CodecDone<std::vector<EncodedFragment>> done) override {
    codec_->take_fragments(std::move(id), relay(std::move(done)));
  }
  void finish(std::string id, CodecDone<std::vector<EncodedFragment>> done) override {
    codec_->finish(std::move(id), relay(std::move(done)));
  }
  void cancel(std::string id, CodecDone<void> done) override {
    codec_->cancel(std::move(id), relay(std::move(done)));
  }
  void inspect(std::string path, CodecDone<std::uint64_t> done) override {
    codec_->inspect(std::move(path), relay(std::move(done)));
  }
  void assemble(AssemblyRequest r, CodecDone<void> done) override {
    codec_->assemble(std::move(r), relay(std::move(done)));
  }

 private:
  std::shared_ptr<NativeMediaCodec> codec_ = std::make_shared<NativeMediaCodec>();
};

// A clock read through the owner's function.
class FunctionVideoClock final : public VideoClock {
 public:
  explicit FunctionVideoClock(std::function<std::uint64_t()> now) : now_(std::move(now)) {}
  // Calling an empty std::function throws, so this class needs a real one; video_options creates
  // it only when the owner supplied a function.
  std::uint64_t now_ns() const override { return now_(); }

 private:
  std::function<std::uint64_t()> now_;
};

NativeVideoCodecOptions video_options(VideoTiming timing) {
  NativeVideoCodecOptions options;
  // Without a function the options keep the clock they were built with. Only the function is moved
  // out of timing, so own_timer can still be read below.
  if (timing.now_ns) options.clock = std::make_shared<FunctionVideoClock>(std::move(timing.now_ns));
  options.run_timer = timing.own_timer;
  return options;
}

// The engine's calls and the capture side's calls reach the same codec object, which is how a
// picture submitted under an id lands in the stream the engine opened under that id.
class NativeVideo final : public ScreenVideoCodec {
 public:
  explicit NativeVideo(VideoTiming timing)
      : codec_(std::make_shared<NativeVideoCodec>(video_options(std::move(timing)))) {}
  void start_stream(VideoConfiguration c, VideoDone<void> done) override {
    codec_->start_stream(std::move(c), std::move(done));
  }
  void take_fragments(std::string id, VideoDone<std::vector<VideoFragment>> done) override {
    codec_->take_fragments(std::move(id), std::move(done));
  }
  void finish(std::string id, std::uint64_t duration_ns,
              VideoDone<std::vector<VideoFragment>> done) override {
    codec_->finish(std::move(id), duration_ns, std::move(done));
  }
  void cancel(std::string id, VideoDone<void> done) override {
    codec_->cancel(std::move(id), std::move(done));
  }
  void inspect(std::string path, VideoDone<std::uint64_t> done) override {
    codec_->inspect(std::move(path), std::move(done));
  }
  void assemble(VideoAssembly r, VideoDone<void> done) override {
    codec_->assemble(std::move(r), std::move(done));
  }
  // Reads the codec's own clock, so an origin taken here and given to start_clock is on the same
  // scale as the stream's times.
  std::uint64_t now_ns() const override { return codec_->clock().now_ns(); }
  void start_clock(std::string_view id, std::uint64_t origin_ns) override {
    codec_->start_clock(id, origin_ns);
  }
  void submit(ScreenPicture p, std::string_view id) override {
    // Moves the shared pixel pointer, not the pixels. The buffer size travels with the geometry so
    // that the two can be compared: 1920 x 1080 at a stride of 7,680 bytes needs 8,294,400.
    codec_->submit(ScreenImage{std::move(p.pixels), p.size, p.width, p.height, p.stride}, id);
  }
  void stop_clock(std::string_view id) override { codec_->stop_clock(id); }
  void tick(std::string_view id) override { codec_->tick(id); }
  bool fit_stream(std::string_view id, std::uint32_t width, std::uint32_t height) override {
    return codec_->fit_stream(id, width, height);
  }

 private:
  std::shared_ptr<NativeVideoCodec> codec_;
};

}  // namespace

std::shared_ptr<bridge::AudioCodec> make_native_audio_codec() {
  return std::make_shared<NativeAudio>();
}

std::shared_ptr<ScreenVideoCodec> make_native_video_codec(VideoTiming timing) {
  return std::make_shared<NativeVideo>(std::move(timing));
}

}  // namespace pellix::platform::media
