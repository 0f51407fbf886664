/*
 * Puts the platform's audio and video codecs behind the bridge's own codec interfaces. A call with
 * a completion converts its request to the platform's type, moves the buffers along and passes a
 * callback made by relay, which converts the outcome and then calls the bridge's completion. The
 * adapters keep no stream state besides the codec they hold, so the rules on the order of calls
 * are the codec's. Callers get the adapters through the two make functions at the end.
 */
#include "bridge/native_codecs.h"

#include <array>
#include <functional>
#include <utility>

#include "bridge/native_outcome.h"
#include "platform/media/native_media_codec.h"
#include "platform/media/native_video_codec.h"

namespace pellix::bridge {
namespace {

namespace pm = pellix::platform::media;

// The storage names the engine's encoder configurations carry for the track kinds.
constexpr std::array<const char*, 3> kTrackNames = {"microphone", "system", "mix"};

// Keeps a cancelled call apart from a failed one. Only the failed one carries the platform's
// message on.
CodecFailure to_failure(const pm::CodecFailure& failure) {
  return failure.is_cancelled() ? CodecFailure::cancelled() : CodecFailure::failed(failure.message());
}

// The overload relay picks when the outcome's error is a core::AnalysisError; the choice is made
// by type at compile time.
AnalysisFailure to_failure(const core::AnalysisError& error) { return analysis_failure_of(error); }

// Hands a platform outcome to a bridge completion, converting the value and the failure.
template <class T, class Done, class Convert>
auto relay(Done done, Convert convert) {
  // The callback owns both functions, because the platform may call it after the adapter's method
  // has returned. The auto parameter lets it take whatever expected type the codec answers with.
  return [done = std::move(done), convert = std::move(convert)](auto outcome) mutable {
    if (!outcome) {
      done(std::unexpected(to_failure(outcome.error())));
    } else if constexpr (std::is_void_v<T>) {
      // Without a value there is nothing to convert, so the convert function passed for a void
      // call is never run. The constexpr branch also keeps the conversion below from being
      // compiled for void, where it would not build.
      done({});
    } else {
      done(convert(std::move(*outcome)));
    }
  };
}

std::vector<EncodedFragment> from_platform(std::vector<pellix::media::EncodedFragment> fragments) {
  std::vector<EncodedFragment> out;
  out.reserve(fragments.size());
  for (auto& f : fragments) {
    // The encoded bytes are moved and not copied; the numbers beside them are plain copies. The
    // list keeps its order.
    out.push_back(EncodedFragment{f.sequence, f.initialization, f.end_frame, std::move(f.bytes)});
  }
  return out;
}

std::vector<VideoFragment> from_platform(std::vector<pellix::media::VideoFragment> fragments) {
  std::vector<VideoFragment> out;
  out.reserve(fragments.size());
  for (auto& f : fragments) {
    // The end of a video fragment is given in nanoseconds, where an audio fragment gives a frame.
    out.push_back(VideoFragment{f.sequence, f.initialization, f.end_ns, std::move(f.bytes)});
  }
  return out;
}

// from_platform is overloaded, so its bare name cannot be handed to relay as a template argument.
// The typed parameter of this lambda settles which overload is meant; kVideoFragments does the
// same for video.
const auto kAudioFragments = [](std::vector<pellix::media::EncodedFragment> f) {
  return from_platform(std::move(f));
};
const auto kVideoFragments = [](std::vector<pellix::media::VideoFragment> f) {
  return from_platform(std::move(f));
};

class NativeAudio final : public AudioCodec {
 public:
  void start_stream(EncoderConfig c, CodecDone<void> done) override {
    // The kind is used as an index into kTrackNames, so its values must be 0 to 2 in the table's
    // order: 1 gives "system".
    codec_->start_stream(pellix::media::EncoderConfig{std::move(c.request_id),
                                                      kTrackNames[static_cast<int>(c.kind)],
                                                      c.sample_rate, c.channels, c.bitrate},
                         relay<void>(std::move(done), kSame));
  }
  void append(std::string id, std::vector<std::uint8_t> pcm, CodecDone<void> done) override {
    codec_->append(std::move(id), std::move(pcm), relay<void>(std::move(done), kSame));
  }
  void take_fragments(std::string id, CodecDone<std::vector<EncodedFragment>> done) override {
    codec_->take_fragments(std::move(id),
                           relay<std::vector<EncodedFragment>>(std::move(done), kAudioFragments));
  }
  void finish(std::string id, CodecDone<std::vector<EncodedFragment>> done) override {
    codec_->finish(std::move(id),
                   relay<std::vector<EncodedFragment>>(std::move(done), kAudioFragments));
  }
  void cancel(std::string id, CodecDone<void> done) override {
    codec_->cancel(std::move(id), relay<void>(std::move(done), kSame));
  }
  void inspect(std::string path, CodecDone<std::uint64_t> done) override {
    codec_->inspect(std::move(path), relay<std::uint64_t>(std::move(done), kSame));
  }
  void assemble(AssemblyRequest r, CodecDone<void> done) override {
    // The list of parts starts empty because the part types differ and have to be converted one by
    // one below.
    pellix::media::AssemblyRequest request{std::move(r.request_id), {}, std::move(r.output_path),
                                           r.total_frames};
    for (auto& p : r.parts) {
      // Filled by position with three frame numbers in a row: the start in the source, the count,
      // and the start in the destination.
      request.parts.push_back(pellix::media::AssemblyPart{std::move(p.path), p.source_start_frame,
                                                          p.frame_count,
                                                          p.destination_start_frame});
    }
    codec_->assemble(std::move(request), relay<void>(std::move(done), kSame));
  }

 private:
  // Made together with the adapter, so two adapters never share a codec object.
  std::shared_ptr<pm::NativeMediaCodec> codec_ = std::make_shared<pm::NativeMediaCodec>();
};

// A clock read through the owner's function.
class FunctionVideoClock final : public pm::VideoClock {
 public:
  explicit FunctionVideoClock(std::function<std::uint64_t()> now) : now_(std::move(now)) {}
  // Asks the owner's function at every read and keeps nothing. An empty std::function would throw
  // when called, which is why video_options builds this clock only when a function was given.
  std::uint64_t now_ns() const override { return now_(); }

 private:
  std::function<std::uint64_t()> now_;
};

pm::NativeVideoCodecOptions video_options(VideoTiming timing) {
  pm::NativeVideoCodecOptions options;
  // Without a function the options keep the clock they start with. The timer setting below is
  // taken over in either case.
  if (timing.now_ns) options.clock = std::make_shared<FunctionVideoClock>(std::move(timing.now_ns));
  options.run_timer = timing.own_timer;
  return options;
}

class NativeVideo final : public NativeVideoCodec {
 public:
  explicit NativeVideo(VideoTiming timing)
      : codec_(std::make_shared<pm::NativeVideoCodec>(video_options(std::move(timing)))) {}
  void start_stream(VideoConfiguration c, VideoDone<void> done) override {
    codec_->start_stream(pellix::media::VideoConfiguration{std::move(c.request_id), c.width,
                                                           c.height},
                         relay<void>(std::move(done), kSame));
  }
  void take_fragments(std::string id, VideoDone<std::vector<VideoFragment>> done) override {
    codec_->take_fragments(std::move(id),
                           relay<std::vector<VideoFragment>>(std::move(done), kVideoFragments));
  }
  void finish(std::string id, std::uint64_t duration_ns,
              VideoDone<std::vector<VideoFragment>> done) override {
    codec_->finish(std::move(id), duration_ns,
                   relay<std::vector<VideoFragment>>(std::move(done), kVideoFragments));
  }
  void cancel(std::string id, VideoDone<void> done) override {
    codec_->cancel(std::move(id), relay<void>(std::move(done), kSame));
  }
  void inspect(std::string path, VideoDone<std::uint64_t> done) override {
    codec_->inspect(std::move(path), relay<std::uint64_t>(std::move(done), kSame));
  }
  void assemble(VideoAssembly r, VideoDone<void> done) override {
    codec_->assemble(pellix::media::VideoAssembly{std::move(r.request_id), std::move(r.video_path),
                                                  std::move(r.audio_path),
                                                  std::move(r.output_path), r.duration_ns},
                     relay<void>(std::move(done), kSame));
  }
  // Reads the codec's own clock, so a caller that supplied now_ns sees the same time as the codec.
  std::uint64_t now_ns() const override { return codec_->clock().now_ns(); }
  // Like submit, stop_clock and tick below, this takes no completion and returns nothing, so no
  // failure comes back through it.
  void start_clock(std::string_view id, std::uint64_t origin_ns) override {
    codec_->start_clock(id, origin_ns);
  }
  void submit(ScreenPicture p, std::string_view id) override {
    // The picture's pixels are moved along, not copied. The id is only a view, so the caller's
    // string must live at least until this call returns.
    codec_->submit(pm::ScreenImage{std::move(p.pixels), p.size, p.width, p.height, p.stride}, id);
  }
  void stop_clock(std::string_view id) override { codec_->stop_clock(id); }
  void tick(std::string_view id) override { codec_->tick(id); }

 private:
  std::shared_ptr<pm::NativeVideoCodec> codec_;
};

}  // namespace

// Every call makes a new codec, so callers that work on the same stream have to share the pointer
// returned here.
std::shared_ptr<AudioCodec> make_native_audio_codec() { return std::make_shared<NativeAudio>(); }

std::shared_ptr<NativeVideoCodec> make_native_video_codec(VideoTiming timing) {
  return std::make_shared<NativeVideo>(std::move(timing));
}

}  // namespace pellix::bridge
