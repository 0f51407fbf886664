#include "platform/media/video_segment_writer.h"

#include <algorithm>
#include <limits>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace pellix::platform::media {
namespace {

constexpr std::int64_t kSegmentTicks = 2 * kVideoTimeBase;
// Fragments cut only on request, the moov up front without samples, fragment offsets relative
// to their own moof (self-contained segments), and no index at the end: every byte belongs to a
// segment.
// frag_discont keeps the first fragment's decode time at the first frame's own time instead of
// moving the whole stream to start at zero, so that frames keep their slots.
constexpr const char* kMovFlags =
    "+frag_custom+empty_moov+default_base_moof+skip_trailer+frag_discont";

std::uint64_t ticks_to_ns(std::int64_t ticks) {
  if (ticks <= 0) return 0;
  return static_cast<std::uint64_t>(
      av_rescale_rnd(ticks, 1'000'000'000, kVideoTimeBase, AV_ROUND_ZERO));
}

}  // namespace

std::expected<std::unique_ptr<VideoSegmentWriter>, std::string> VideoSegmentWriter::create(
    const H264EncoderSettings& settings, SegmentSink sink) {
  std::unique_ptr<VideoSegmentWriter> writer(new VideoSegmentWriter());
  writer->sink_ = std::move(sink);
  auto encoder = open_h264_encoder(settings);
  if (!encoder) return std::unexpected(kH264UnavailableText);
  writer->encoder_ = std::move(*encoder);

  writer->received_.reset(av_packet_alloc());
  writer->held_.reset(av_packet_alloc());
  if (!writer->received_ || !writer->held_) return std::unexpected(kCouldNotStartVideoText);

  AVFormatContext* muxer = nullptr;
  if (avformat_alloc_output_context2(&muxer, nullptr, "mp4", nullptr) < 0 || muxer == nullptr) {
    return std::unexpected(kCouldNotStartVideoText);
  }
  writer->muxer_.reset(muxer);
  writer->collector_ = SegmentCollector::create();
  if (!writer->collector_) return std::unexpected(kCouldNotStartVideoText);
  muxer->pb = writer->collector_->io();
  muxer->flags |= AVFMT_FLAG_CUSTOM_IO;
  muxer->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
  writer->stream_ = avformat_new_stream(muxer, nullptr);
  if (writer->stream_ == nullptr ||
      avcodec_parameters_from_context(writer->stream_->codecpar, writer->encoder_.get()) < 0) {
    return std::unexpected(kCouldNotStartVideoText);
  }
  writer->stream_->time_base = AVRational{1, kVideoTimeBase};
  writer->stream_->avg_frame_rate = AVRational{kVideoFrameRate, 1};
  AVDictionary* options = nullptr;
  av_dict_set(&options, "movflags", kMovFlags, 0);
  // The moov goes out before the first frame, so it cannot carry an edit list; the first
  // fragment's decode time places the stream instead.
  av_dict_set(&options, "use_editlist", "0", 0);
  const int header = avformat_write_header(muxer, &options);
  av_dict_free(&options);
  if (header < 0) return std::unexpected(kCouldNotStartVideoText);
  writer->sink_(VideoSegment{true, 0, writer->collector_->take()});
  return writer;
}

VideoSegmentWriter::~VideoSegmentWriter() = default;

FramePtr new_video_frame(int width, int height) {
  FramePtr frame(av_frame_alloc());
  if (!frame) return nullptr;
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = width;
  frame->height = height;
  frame->color_range = AVCOL_RANGE_MPEG;
  frame->colorspace = AVCOL_SPC_BT709;
  if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
  return frame;
}

std::expected<void, std::string> VideoSegmentWriter::warm_up(AVFrame& picture, int limit) {
  // Times before zero, increasing, as the encoder wants them.
  for (int sent = 0; sent < limit && warm_up_packets_ == 0; ++sent) {
    picture.pts = (sent - limit) * kVideoFrameTicks;
    picture.pict_type = AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(encoder_.get(), &picture) < 0) {
      return std::unexpected(kCouldNotStartVideoText);
    }
    auto drained = drain(kCouldNotStartVideoText);
    if (!drained) return drained;
  }
  return {};
}

std::expected<void, std::string> VideoSegmentWriter::append(AVFrame& frame) {
  const std::int64_t pts = frame.pts;
  // A key frame every two seconds of media, whatever the number of frames in between, so that
  // segments stay near two seconds when slots go empty.
  const bool key = !forced_any_key_ || pts - last_forced_key_ >= kSegmentTicks;
  frame.pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  if (key) {
    last_forced_key_ = pts;
    forced_any_key_ = true;
  }
  if (avcodec_send_frame(encoder_.get(), &frame) < 0) {
    return std::unexpected(kFrameNotEncodedText);
  }
  return drain(kFrameNotEncodedText);
}

std::expected<void, std::string> VideoSegmentWriter::drain(const char* failure_text) {
  for (;;) {
    const int received = avcodec_receive_packet(encoder_.get(), received_.get());
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return {};
    if (received < 0) return std::unexpected(failure_text);
    if (received_->pts < 0) {
      // A warm-up frame's.
      ++warm_up_packets_;
      av_packet_unref(received_.get());
      continue;
    }
    // No reordering: decoding order is presentation order.
    received_->dts = received_->pts;
    if (holding_) {
      held_->duration = std::max<std::int64_t>(1, received_->pts - held_->pts);
      auto muxed = mux(*held_);
      if (!muxed) return muxed;
    }
    av_packet_unref(held_.get());
    av_packet_move_ref(held_.get(), received_.get());
    holding_ = true;
  }
}

std::expected<void, std::string> VideoSegmentWriter::cut_segment() {
  auto bytes = collector_->cut(muxer_.get());
  if (!bytes) return std::unexpected(kFrameNotEncodedText);
  segment_samples_ = 0;
  sink_(VideoSegment{false, ticks_to_ns(segment_end_), std::move(*bytes)});
  return {};
}

std::expected<void, std::string> VideoSegmentWriter::mux(AVPacket& packet) {
  const bool key = (packet.flags & AV_PKT_FLAG_KEY) != 0;
  if (key && segment_samples_ > 0 && packet.pts - segment_start_ >= kSegmentTicks) {
    auto cut = cut_segment();
    if (!cut) return cut;
  }
  if (segment_samples_ == 0) segment_start_ = packet.pts;
  segment_end_ = packet.pts + packet.duration;
  ++segment_samples_;
  packet.stream_index = stream_->index;
  av_packet_rescale_ts(&packet, AVRational{1, kVideoTimeBase}, stream_->time_base);
  const int written = av_write_frame(muxer_.get(), &packet);
  av_packet_unref(&packet);
  if (written < 0) return std::unexpected(kFrameNotEncodedText);
  return {};
}

std::expected<void, std::string> VideoSegmentWriter::finish(std::int64_t end) {
  if (avcodec_send_frame(encoder_.get(), nullptr) < 0) {
    return std::unexpected(kVideoEncodingFailedText);
  }
  auto drained = drain(kVideoEncodingFailedText);
  if (!drained) return drained;
  if (holding_) {
    // A frame at or past the end still lasts its slot: the pictures the encoder holds are all
    // kept, and none of them flashes by.
    held_->duration = std::max<std::int64_t>(kVideoFrameTicks, end - held_->pts);
    holding_ = false;
    auto muxed = mux(*held_);
    if (!muxed) return std::unexpected(kVideoFinalizationFailedText);
  }
  if (segment_samples_ > 0 && !cut_segment()) {
    return std::unexpected(kVideoFinalizationFailedText);
  }
  if (av_write_trailer(muxer_.get()) < 0) return std::unexpected(kVideoFinalizationFailedText);
  if (auto trailing = collector_->take(); !trailing.empty()) {
    // Whatever the muxer adds at the end belongs after the last fragment.
    sink_(VideoSegment{false, ticks_to_ns(segment_end_), std::move(trailing)});
  }
  return {};
}

}  // namespace pellix::platform::media
