#pragma once

// The application's own codecs (AAC and H.264 on FFmpeg) behind the engine client's codec
// protocols, so the engine reaches the real codecs through the callback tables. The video codec
// is shared with the screen capture side, which feeds captured images into the stream the engine
// opened.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "bridge/codec_adapters.h"

namespace pellix::platform::media {

std::shared_ptr<bridge::AudioCodec> make_native_audio_codec();

// One captured screen image: 32-bit BGRA, top row first, `stride` bytes a row, in a buffer of
// `size` bytes. The pixels are shared, never copied; the producer must not write into them
// afterwards. The codec drops an image whose buffer is shorter than its rows need.
struct ScreenPicture {
  std::shared_ptr<const std::uint8_t> pixels;
  std::size_t size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
};

// The video codec with its capture side.
class ScreenVideoCodec : public bridge::VideoCodec {
 public:
  // The monotonic clock the streams' presentation time is measured on, in nanoseconds.
  virtual std::uint64_t now_ns() const = 0;
  // Call once start_screen has answered: presentation time zero is `origin_ns`.
  virtual void start_clock(std::string_view request_id, std::uint64_t origin_ns) = 0;
  virtual void submit(ScreenPicture picture, std::string_view request_id) = 0;
  // Call when capture stops, before the engine's finish; may wait up to one frame slot, and for
  // the encoder to take the last picture.
  virtual void stop_clock(std::string_view request_id) = 0;
  // One timer event of the stream, now: for a codec whose streams arm no timer of their own.
  virtual void tick(std::string_view request_id) = 0;
  // Before start_clock: the stream takes the pictures' own size where it is known only once
  // they come; false when it keeps its size (it then scales them). May open an encoder.
  virtual bool fit_stream(std::string_view request_id, std::uint32_t width,
                          std::uint32_t height) = 0;
};

// How the streams of a video codec keep time: `now_ns` is the monotonic clock presentation time
// is measured on (empty: CLOCK_MONOTONIC); with `own_timer` false no stream arms a timer, and
// its owner serves the frame slots with tick().
struct VideoTiming {
  std::function<std::uint64_t()> now_ns;
  bool own_timer = true;
};

std::shared_ptr<ScreenVideoCodec> make_native_video_codec(VideoTiming timing = {});

}  // namespace pellix::platform::media
