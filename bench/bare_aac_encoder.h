/*
 * Encodes interleaved float PCM to AAC and reports only the number of bytes produced. The
 * constructor opens the codec and allocates one frame and one packet, both reused for the whole
 * stream. Each push fills one sample per channel, and a full frame is sent and its packets drained
 * at once. Nothing may be pushed after finish, which ends the stream.
 */
#pragma once

// libavcodec's aac encoder with nothing around it, the yardstick the codec benchmarks measure
// against: interleaved float frames in, packets counted and dropped.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/media/ffmpeg_util.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace pellix::bench {

class BareAacEncoder {
 public:
  BareAacEncoder(int channels, std::int64_t bitrate, int sample_rate = 48000)
      : channels_(channels) {
    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_AAC);
    codec_.reset(avcodec_alloc_context3(encoder));
    codec_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    codec_->sample_rate = sample_rate;
    av_channel_layout_default(&codec_->ch_layout, channels);
    codec_->bit_rate = bitrate;
    codec_->time_base = {1, sample_rate};
    codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(codec_.get(), encoder, nullptr) < 0) std::abort();
    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    frame_->format = AV_SAMPLE_FMT_FLTP;
    frame_->sample_rate = sample_rate;
    // frame_size is known only after avcodec_open2, and av_frame_get_buffer needs it along with
    // the format and layout.
    frame_->nb_samples = codec_->frame_size;
    av_channel_layout_copy(&frame_->ch_layout, &codec_->ch_layout);
    if (av_frame_get_buffer(frame_.get(), 0) < 0) std::abort();
  }

  // One frame: `channels` interleaved samples.
  void push(const float* frame) {
    // The encoder may still hold a reference to the last frame's buffer, so writability is checked
    // before overwriting it.
    if (fill_ == 0 && av_frame_make_writable(frame_.get()) < 0) std::abort();
    for (int c = 0; c < channels_; ++c) {
      reinterpret_cast<float*>(frame_->data[c])[fill_] = frame[c];
    }
    if (++fill_ == codec_->frame_size) {
      // Counted in samples, matching the 1 / sample_rate time base.
      frame_->pts = pts_;
      pts_ += fill_;
      fill_ = 0;
      avcodec_send_frame(codec_.get(), frame_.get());
      drain();
    }
  }

  // Flushes the encoder; the bytes of every packet it made.
  std::size_t finish() {
    avcodec_send_frame(codec_.get(), nullptr);
    drain();
    return bytes_;
  }

 private:
  void drain() {
    // One frame may yield no packet or several; the loop ends when the encoder wants more input or
    // is fully flushed.
    while (avcodec_receive_packet(codec_.get(), packet_.get()) == 0) {
      bytes_ += static_cast<std::size_t>(packet_->size);
      av_packet_unref(packet_.get());
    }
  }

  int channels_;
  platform::media::CodecContextPtr codec_;
  platform::media::FramePtr frame_;
  platform::media::PacketPtr packet_;
  std::int64_t fill_ = 0;
  std::int64_t pts_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace pellix::bench
