/*
 * Wraps FFmpeg for its callers: it opens and frees format contexts, describes errors, scales a
 * frame into a caller's buffer and collects a muxer's output in memory. Most failures come back as
 * FFmpeg's negative codes, which `av_error_text` puts into words. In the collector, libavformat
 * pushes bytes through `write_packet` into a vector; `cut` first makes the muxer flush, then
 * `take` empties the I/O buffer and hands the bytes over.
 */
#include "platform/media/ffmpeg_util.h"

#include <array>
#include <cstring>
#include <mutex>
#include <new>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace pellix::platform::media {
namespace {

constexpr int kIoBufferSize = 64 * 1024;

}  // namespace

std::string av_error_text(int code) {
  std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
  // A negative answer means FFmpeg has no description of the code, so the number is given instead.
  if (av_strerror(code, text.data(), text.size()) < 0) {
    return "FFmpeg error " + std::to_string(code);
  }
  return std::string(text.data());
}

std::string av_error_text(std::string_view what, int code) {
  std::string text(what);
  text += ": ";
  text += av_error_text(code);
  return text;
}

void OutputFormatDeleter::operator()(AVFormatContext* context) const {
  if (context == nullptr) return;
  // Only a file opened for this context is closed here. Custom I/O, such as a SegmentCollector's,
  // belongs to its maker and would otherwise be freed twice, so a context using it must carry
  // AVFMT_FLAG_CUSTOM_IO.
  const bool own_file = context->oformat != nullptr &&
                        (context->oformat->flags & AVFMT_NOFILE) == 0 &&
                        (context->flags & AVFMT_FLAG_CUSTOM_IO) == 0;
  if (own_file) avio_closep(&context->pb);
  avformat_free_context(context);
}

void quiet_ffmpeg_log() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

int scale_frame_into(const AVFrame& source, AVPixelFormat format, int width, int height,
                     int flags, std::uint8_t* target, std::ptrdiff_t target_stride) {
  // Only single-plane formats pass, because the copy below reads plane 0 alone: BGRA is accepted,
  // YUV420P with its three planes is not.
  if (source.width <= 0 || source.height <= 0 || width <= 0 || height <= 0 || target == nullptr ||
      av_pix_fmt_count_planes(format) != 1) {
    return AVERROR(EINVAL);
  }
  const int row = av_image_get_linesize(format, width, 0);
  // Counted in bytes: 100 BGRA pixels need 400, so a stride of 384 is refused, as is a negative
  // one.
  if (row <= 0 || target_stride < row) return AVERROR(EINVAL);
  struct ScalerDeleter {
    void operator()(SwsContext* scaler) const { sws_freeContext(scaler); }
  };
  std::unique_ptr<SwsContext, ScalerDeleter> scaler(
      sws_getContext(source.width, source.height, static_cast<AVPixelFormat>(source.format), width,
                     height, format, flags, nullptr, nullptr, nullptr));
  if (!scaler) return AVERROR(EINVAL);
  // The scaler writes into a frame with FFmpeg's own alignment and padding, which the caller's
  // buffer need not have.
  FramePtr scaled(av_frame_alloc());
  if (!scaled) return AVERROR(ENOMEM);
  scaled->format = format;
  scaled->width = width;
  scaled->height = height;
  if (const int rc = av_frame_get_buffer(scaled.get(), 0); rc < 0) return rc;
  const int rows = sws_scale(scaler.get(), source.data, source.linesize, 0, source.height,
                             scaled->data, scaled->linesize);
  if (rows < 0) return rows;
  if (rows != height) return AVERROR_EXTERNAL;
  // Row by row, since the strides may differ; padding at the end of the target's rows stays
  // untouched.
  for (int y = 0; y < height; ++y) {
    std::memcpy(target + y * target_stride,
                scaled->data[0] + static_cast<std::ptrdiff_t>(y) * scaled->linesize[0],
                static_cast<std::size_t>(row));
  }
  return 0;
}

std::expected<InputFormatPtr, int> open_input_file(const std::string& path) {
  quiet_ffmpeg_log();
  AVFormatContext* raw = nullptr;
  if (const int rc = avformat_open_input(&raw, path.c_str(), nullptr, nullptr); rc < 0) {
    return std::unexpected(rc);
  }
  // Ownership starts only here, because avformat_open_input frees the context itself when it
  // fails.
  InputFormatPtr context(raw);
  if (const int rc = avformat_find_stream_info(context.get(), nullptr); rc < 0) {
    return std::unexpected(rc);
  }
  return context;
}

std::optional<std::int64_t> audible_end(const AVStream& stream) {
  if (stream.duration == AV_NOPTS_VALUE) return std::nullopt;
  // In the stream's time base, with a missing start taken as 0: start 1024 and duration 48000 end
  // at 49024.
  const std::int64_t start = stream.start_time == AV_NOPTS_VALUE ? 0 : stream.start_time;
  return start + stream.duration;
}

// Adds up the leading `ftyp` and `moov` boxes: 24 and 700 bytes followed by a `moof` give 724.
// Data that starts with another box gives 0.
std::size_t initialization_size(const std::vector<std::uint8_t>& bytes) {
  std::size_t at = 0;
  while (at + 8 <= bytes.size()) {
    std::uint64_t size = (std::uint64_t{bytes[at]} << 24) | (std::uint64_t{bytes[at + 1]} << 16) |
                         (std::uint64_t{bytes[at + 2]} << 8) | std::uint64_t{bytes[at + 3]};
    const std::string_view type(reinterpret_cast<const char*>(&bytes[at + 4]), 4);
    if (type != "ftyp" && type != "moov") break;
    // Size 1 means that the real size follows the type as a 64-bit number.
    if (size == 1) {
      if (at + 16 > bytes.size()) break;
      size = 0;
      for (std::size_t i = 8; i < 16; ++i) size = (size << 8) | bytes[at + i];
    }
    // A size under 8 could not cover the box's own header, and 0 would loop for ever. Comparing
    // with the bytes left avoids overflow and leaves out a box cut short.
    if (size < 8 || size > bytes.size() - at) break;
    at += size;
  }
  return at;
}

std::unique_ptr<SegmentCollector> SegmentCollector::create() {
  std::unique_ptr<SegmentCollector> collector(new SegmentCollector());
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
  if (buffer == nullptr) return nullptr;
  // libavformat keeps the collector's address, so the object must not move. The buffer belongs to
  // the context only once this succeeds.
  collector->io_ = avio_alloc_context(buffer, kIoBufferSize, 1, collector.get(), nullptr,
                                      &SegmentCollector::write_packet, nullptr);
  if (collector->io_ == nullptr) {
    av_free(buffer);
    return nullptr;
  }
  collector->io_->seekable = 0;
  return collector;
}

SegmentCollector::~SegmentCollector() {
  if (io_ != nullptr) {
    // Freed through the context because libavformat may have replaced the first buffer, and
    // avio_context_free leaves it alone.
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
}

int SegmentCollector::write_packet(void* opaque, std::uint8_t* data, int size) {
  auto* self = static_cast<SegmentCollector*>(opaque);
  // Called from inside libavformat: an exception must not cross it.
  try {
    self->bytes_.insert(self->bytes_.end(), data, data + size);
  } catch (const std::bad_alloc&) {
    return AVERROR(ENOMEM);
  }
  return size;
}

std::vector<std::uint8_t> SegmentCollector::take() {
  // Without the flush, bytes still in the I/O buffer would turn up in the next segment.
  avio_flush(io_);
  std::vector<std::uint8_t> out;
  out.swap(bytes_);
  // Segments of a stream are alike in size: room for the next one up front spares the muxer's
  // writes the copies of a buffer grown by doubling.
  bytes_.reserve(out.size());
  return out;
}

std::expected<std::vector<std::uint8_t>, int> SegmentCollector::cut(AVFormatContext* muxer) {
  // A null packet asks the muxer to write out what it holds; positive results count as success
  // too.
  if (const int rc = av_write_frame(muxer, nullptr); rc < 0) return std::unexpected(rc);
  return take();
}

}  // namespace pellix::platform::media
