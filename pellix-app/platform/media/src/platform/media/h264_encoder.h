#pragma once

#include <cstdint>
#include <expected>

#include "platform/media/ffmpeg_util.h"

// The one H.264 encoder configuration of screen video: libx264 at a constant 30 fps grid, no
// reordered frames (so decoding order is presentation order and a packet can be muxed as soon
// as it leaves the encoder), a key frame at least every 60 frames, and an average bit rate
// proportional to the pixel count.
namespace pellix::platform::media {

// Every video timestamp of the codec counts in 1/90,000 s: fine enough to place the final frame
// of a capture whose length is not a whole number of frames.
inline constexpr int kVideoTimeBase = 90'000;
inline constexpr int kVideoFrameRate = 30;
inline constexpr std::int64_t kVideoFrameTicks = kVideoTimeBase / kVideoFrameRate;
inline constexpr int kVideoKeyFrameInterval = 60;
// The encoder runs beside the capture and must keep up with 30 fps at up to 4K without
// starving it. superfast keeps CABAC, deblocking and 8x8 transforms (what keeps text sharp at a
// fixed bit rate) and drops the slow motion search, which screen content rarely rewards.
inline constexpr const char* kH264Preset = "superfast";
inline constexpr std::int64_t kMinVideoBitRate = 2'000'000;
inline constexpr std::int64_t kMaxVideoBitRate = 24'000'000;

// 3 bits per pixel per second, within 2 to 24 Mbit/s.
std::int64_t h264_bit_rate(int width, int height);

struct H264EncoderSettings {
  int width = 0;
  int height = 0;
  int threads = 0;  // 0: libx264 chooses
};

// An opened libx264 encoder for yuv420p frames with timestamps in kVideoTimeBase, its
// parameter sets in extradata (as MP4 wants them). The error is FFmpeg's code; ENOSYS when
// libx264 is not built in.
std::expected<CodecContextPtr, int> open_h264_encoder(const H264EncoderSettings& settings);

}  // namespace pellix::platform::media
