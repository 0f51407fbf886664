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

// A yuv420p picture of the encoder's size and colours (BT.709, limited range) to draw into, its
// buffer reference-counted so that one picture can go out in several frames; null when there is
// no memory for it.
FramePtr new_video_frame(int width, int height);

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

  // Runs the encoder through copies of `picture` before time zero until its first packet comes
  // out, and drops their packets (at most `limit` frames). Its threads and buffers are then all
  // in use, and the first real frames cost what every later one does, instead of many frame
  // slots. The first real frame is a key frame, so nothing in the video refers to the dropped
  // ones. Call before the first append.
  std::expected<void, std::string> warm_up(AVFrame& picture, int limit);
  // Encodes `frame`, a picture of new_video_frame()'s shape, at its pts (kVideoTimeBase ticks,
  // from 0 on, increasing). The encoder copies the picture and lets go of the frame's buffer.
  std::expected<void, std::string> append(AVFrame& frame);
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
  PacketPtr received_;
  PacketPtr held_;
  bool holding_ = false;
  std::int64_t segment_start_ = 0;
  std::int64_t segment_samples_ = 0;
  std::int64_t segment_end_ = 0;
  std::int64_t warm_up_packets_ = 0;  // dropped
  std::int64_t last_forced_key_ = 0;
  bool forced_any_key_ = false;
};

}  // namespace pellix::platform::media
