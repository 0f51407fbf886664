#pragma once

// Small pieces both FFmpeg codecs share: error text, owning pointers for libav objects, and an
// in-memory sink that cuts a fragmented MPEG-4 muxer's output into segments.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

namespace pellix::platform::media {

// FFmpeg's text for an AVERROR code ("Invalid data found when processing input").
std::string av_error_text(int code);

// "<what>: <FFmpeg text>", the shape of every error passed on from libav.
std::string av_error_text(std::string_view what, int code);

struct InputFormatDeleter {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
using InputFormatPtr = std::unique_ptr<AVFormatContext, InputFormatDeleter>;

// Closes the file the context opened itself (never a custom AVIOContext, whose owner frees it),
// then frees the context.
struct OutputFormatDeleter {
  void operator()(AVFormatContext* context) const;
};
using OutputFormatPtr = std::unique_ptr<AVFormatContext, OutputFormatDeleter>;

struct CodecContextDeleter {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;

struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// Silences FFmpeg's log for the whole process, as it is kept. Every reader calls it before
// opening a file: a damaged file makes FFmpeg print a line on standard error for each broken
// packet ("Packet corrupt"), while the failure, when there is one, is the reader's to say. Every
// encoder calls it before opening: the AAC encoder and x264 print their statistics when they
// close, at the end of each recording.
void quiet_ffmpeg_log();

// Converts `source` to a `width` x `height` picture of the one-plane pixel `format` and copies
// it into `target`, rows `target_stride` bytes apart: exactly `height` rows of the picture's own
// bytes are written there. swscale's vector code writes whole blocks of pixels, past a row's end
// and past the last row (a 300 x 300 BGRA picture from 4:2:0 video gets 16 bytes more than its
// 360,000, an odd height a whole row more): it only ever fills a frame of FFmpeg's own, padded as
// FFmpeg pads frames. 0, or the AVERROR code.
int scale_frame_into(const AVFrame& source, AVPixelFormat format, int width, int height,
                     int flags, std::uint8_t* target, std::ptrdiff_t target_stride);

// Opens a media file for reading and reads its stream headers; the AVERROR code on failure.
// FFmpeg's log is quiet from then on.
std::expected<InputFormatPtr, int> open_input_file(const std::string& path);

// The end of a stream's audible audio in its time base, or none when the container does not
// say. A fragmented file reports the priming as a negative start and counts it in the duration;
// a file with a complete edit list starts at 0 with the priming already left out. Start plus
// duration is the end in both. Decoders still hand out the whole last packet, so a reader that
// wants only the audible audio cuts there.
std::optional<std::int64_t> audible_end(const AVStream& stream);

// movflags of a fragmented MPEG-4 stream cut only where the writer asks. The moov waits for the
// first cut (delay_moov) so that it knows the first timestamp and can carry the edit list that
// hides encoder priming; every fragment starts with a self-contained moof; no mfra index is
// appended at the end, so the segments concatenate into one playable file. Pair it with the
// muxer option use_editlist=1, which fragmented output otherwise turns off.
inline constexpr const char* kFragmentedMovFlags =
    "frag_custom+empty_moov+delay_moov+default_base_moof+skip_trailer";

// Bytes at the start of `bytes` taken by top-level "ftyp" and "moov" boxes: the initialization
// segment when a cut carries it ahead of the first fragment; 0 when it starts with neither.
std::size_t initialization_size(const std::vector<std::uint8_t>& bytes);

// A write-only, non-seekable AVIOContext that keeps what the muxer writes in memory. With
// kFragmentedMovFlags, the first cut() yields the initialization segment (ftyp and moov) and
// holds the fragment back; every later cut() yields one media segment (moof and mdat).
class SegmentCollector {
 public:
  // Null when FFmpeg cannot allocate the context.
  static std::unique_ptr<SegmentCollector> create();
  ~SegmentCollector();
  SegmentCollector(const SegmentCollector&) = delete;
  SegmentCollector& operator=(const SegmentCollector&) = delete;

  AVIOContext* io() const { return io_; }

  // Flushes FFmpeg's buffer and returns every byte written since the last take.
  std::vector<std::uint8_t> take();

  // Ends the muxer's open fragment (av_write_frame with no packet) and returns its bytes;
  // empty when no packet was buffered. The AVERROR code on failure.
  std::expected<std::vector<std::uint8_t>, int> cut(AVFormatContext* muxer);

 private:
  SegmentCollector() = default;
  static int write_packet(void* opaque, std::uint8_t* data, int size);

  AVIOContext* io_ = nullptr;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace pellix::platform::media
