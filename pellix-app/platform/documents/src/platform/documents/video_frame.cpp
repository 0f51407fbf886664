/*
 * Opens a video with FFmpeg, seeks back to a point at or before the wanted time and decodes
 * forward, holding the latest frame until one lies beyond that time. The held frame is then
 * converted to a QImage. A failure at any step that cannot be passed over gives nullopt, without a
 * reason.
 */
#include "platform/documents/video_frame.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <memory>

#include "platform/documents/picture.h"
#include "platform/media/ffmpeg_util.h"

namespace pellix::platform::documents {
namespace {

// FFmpeg's free functions take the address of a pointer and null it; here that is the deleter's
// own copy.
struct CodecFree {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using Codec = std::unique_ptr<AVCodecContext, CodecFree>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;

std::optional<QImage> to_image(const AVFrame& frame) {
  // Qt's RGB32 is 0xffRRGGBB in native order: B, G, R, A bytes on this little-endian machine.
  QImage image(frame.width, frame.height, QImage::Format_RGB32);
  if (image.isNull()) return std::nullopt;
  if (media::scale_frame_into(frame, AV_PIX_FMT_BGRA, frame.width, frame.height, SWS_BILINEAR,
                              image.bits(), image.bytesPerLine()) < 0) {
    return std::nullopt;
  }
  return image;
}

}  // namespace

std::optional<QImage> decode_video_frame(const std::string& path, std::uint64_t time_ns) {
  auto file = RegularFile::open(path);
  if (!file) return std::nullopt;
  auto opened = media::open_input_file(file->proc_path());
  if (!opened) return std::nullopt;
  media::InputFormatPtr format = std::move(*opened);
  const AVCodec* decoder = nullptr;
  const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
  if (index < 0 || decoder == nullptr) return std::nullopt;
  const AVStream* stream = format->streams[index];
  const auto* parameters = stream->codecpar;
  // Checked before a decoder is opened. The product is taken in 64 bits, since 65536 by 65536
  // would overflow a 32-bit int.
  if (parameters->width <= 0 || parameters->height <= 0 ||
      std::int64_t{parameters->width} * parameters->height > kMaxVideoFramePixels) {
    return std::nullopt;
  }
  Codec codec(avcodec_alloc_context3(decoder));
  if (!codec || avcodec_parameters_to_context(codec.get(), parameters) < 0) return std::nullopt;
  codec->thread_count = 1;
  if (avcodec_open2(codec.get(), decoder, nullptr) < 0) return std::nullopt;

  const AVRational nanoseconds{1, 1'000'000'000};
  // Converts to the stream's own units: 1.5 seconds in a time base of 1/1000 is 1500. A stream
  // that starts at 200 then has its target at 1700.
  std::int64_t target = av_rescale_q(static_cast<std::int64_t>(time_ns), nanoseconds, stream->time_base);
  if (stream->start_time != AV_NOPTS_VALUE) target += stream->start_time;
  // A failed seek reads from the start, which only takes longer.
  (void)av_seek_frame(format.get(), index, target, AVSEEK_FLAG_BACKWARD);

  Frame frame(av_frame_alloc());
  Frame kept(av_frame_alloc());
  Packet packet(av_packet_alloc());
  if (!frame || !kept || !packet) return std::nullopt;
  bool have = false;
  bool past = false;
  // Takes every decoded frame; true once a frame lies beyond the target.
  const auto drain = [&]() -> bool {
    while (avcodec_receive_frame(codec.get(), frame.get()) == 0) {
      // Skips frames whose size changed within the stream, so the pixel limit checked above also
      // holds for the frame that is kept.
      if (frame->width != parameters->width || frame->height != parameters->height) {
        av_frame_unref(frame.get());
        continue;
      }
      const std::int64_t pts = frame->best_effort_timestamp;
      // With a target of 1700 and frames at 1000, 1600 and 1800, the last ends the search and 1600
      // stays. The first frame is kept whatever its time, as is a frame without a timestamp.
      if (have && pts != AV_NOPTS_VALUE && pts > target) {
        av_frame_unref(frame.get());
        return true;
      }
      // Moving a reference overwrites the destination without releasing it, so the older frame
      // must go first or its buffers leak.
      av_frame_unref(kept.get());
      av_frame_move_ref(kept.get(), frame.get());
      have = true;
    }
    return false;
  };
  while (!past && av_read_frame(format.get(), packet.get()) >= 0) {
    // Emptying the decoder after each packet leaves it ready to take the next. A packet it rejects
    // is skipped.
    if (packet->stream_index == index && avcodec_send_packet(codec.get(), packet.get()) >= 0) {
      past = drain();
    }
    av_packet_unref(packet.get());
  }
  // A null packet makes the decoder give up the frames it still holds, which matters for times
  // near the end.
  if (!past && avcodec_send_packet(codec.get(), nullptr) >= 0) (void)drain();
  if (!have) return std::nullopt;
  return to_image(*kept);
}

}  // namespace pellix::platform::documents
