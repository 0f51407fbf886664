#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/media/ffmpeg_util.h"
#include "platform/media/h264_encoder.h"

// H.264 into fragmented MPEG-4 in memory: an initialization segment at creation, then media
// segments of about two seconds, each starting with a key frame. Concatenated in delivery order
// the segments form one playable file whose media ends exactly where finish() says.
//
// Each packet is held back until the next one arrives, so that its duration is the real gap to
// its successor: a slot without a frame lengthens the frame before it instead of leaving a hole
// that fragment timing would lose.
namespace pellix::platform::media {

struct VideoSegment {
  bool initialization = false;
  std::uint64_t end_ns = 0;  // end of the segment's media; 0 for the initialization segment
  std::vector<std::uint8_t> bytes;
};

inline constexpr const char* kH264UnavailableText = "H.264 encoding is unavailable";
inline constexpr const char* kCouldNotStartVideoText = "Could not start video encoding";
inline constexpr const char* kCouldNotAllocateFrameText = "Could not allocate a video frame";
inline constexpr const char* kFrameNotEncodedText = "Video frame could not be encoded";
inline constexpr const char* kVideoEncodingFailedText = "Video encoding failed";
inline constexpr const char* kVideoFinalizationFailedText = "Video finalization failed";

class VideoSegmentWriter {
 public:
  // Called on the writer's caller thread, for every segment, in order.
  using SegmentSink = std::function<void(VideoSegment)>;

  // Opens the encoder and the muxer and delivers the initialization segment. Errors are the
  // texts above.
  static std::expected<std::unique_ptr<VideoSegmentWriter>, std::string> create(
      const H264EncoderSettings& settings, SegmentSink sink);
  ~VideoSegmentWriter();
  VideoSegmentWriter(const VideoSegmentWriter&) = delete;
  VideoSegmentWriter& operator=(const VideoSegmentWriter&) = delete;

  // The yuv420p frame to draw the next picture into; null when it cannot be made writable.
  AVFrame* frame();
  // Encodes frame() at `pts` (kVideoTimeBase ticks, increasing).
  std::expected<void, std::string> append(std::int64_t pts);
  // Drains the encoder, ends the media at `end` (kVideoTimeBase ticks) and delivers the last
  // segment. The last frame is shown for at least one frame slot, also when `end` comes sooner.
  std::expected<void, std::string> finish(std::int64_t end);

 private:
  VideoSegmentWriter() = default;
  std::expected<void, std::string> drain(const char* failure_text);
  std::expected<void, std::string> mux(AVPacket& packet);
  std::expected<void, std::string> cut_segment();

  SegmentSink sink_;
  CodecContextPtr encoder_;
  // Declared before the muxer: the muxer writes into it until it is freed.
  std::unique_ptr<SegmentCollector> collector_;
  OutputFormatPtr muxer_;
  AVStream* stream_ = nullptr;
  FramePtr frame_;
  PacketPtr received_;
  PacketPtr held_;
  bool holding_ = false;
  std::int64_t segment_start_ = 0;
  std::int64_t segment_samples_ = 0;
  std::int64_t segment_end_ = 0;
  std::int64_t last_forced_key_ = 0;
  bool forced_any_key_ = false;
};

}  // namespace pellix::platform::media
