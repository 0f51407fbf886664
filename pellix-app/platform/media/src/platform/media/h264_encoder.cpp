/*
 * Turns a picture size and thread count into an opened libx264 context, with the average bit rate
 * derived from the pixel count. Whoever receives the context owns it; when a step fails, the
 * caller gets an AVERROR code instead.
 */
#include "platform/media/h264_encoder.h"

#include <algorithm>

extern "C" {
#include <libavutil/opt.h>
}

namespace pellix::platform::media {

std::int64_t h264_bit_rate(int width, int height) {
  // The 64-bit first factor keeps the product from overflowing int. 1920 x 1080 gives 6,220,800
  // bit/s; 3840 x 2160 gives 24,883,200 and is cut to 24,000,000; 640 x 480 gives 921,600 and is
  // raised to 2,000,000.
  return std::clamp<std::int64_t>(std::int64_t{3} * width * height, kMinVideoBitRate,
                                  kMaxVideoBitRate);
}

std::expected<CodecContextPtr, int> open_h264_encoder(const H264EncoderSettings& settings) {
  quiet_ffmpeg_log();
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) return std::unexpected(AVERROR(ENOSYS));
  CodecContextPtr context(avcodec_alloc_context3(codec));
  if (!context) return std::unexpected(AVERROR(ENOMEM));
  context->width = settings.width;
  context->height = settings.height;
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->time_base = AVRational{1, kVideoTimeBase};
  context->framerate = AVRational{kVideoFrameRate, 1};
  context->bit_rate = h264_bit_rate(settings.width, settings.height);
  context->gop_size = kVideoKeyFrameInterval;
  context->max_b_frames = 0;
  context->thread_count = settings.threads;
  context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // The renderer converts sRGB with BT.709 coefficients into limited range.
  context->color_range = AVCOL_RANGE_MPEG;
  context->colorspace = AVCOL_SPC_BT709;
  context->color_primaries = AVCOL_PRI_BT709;
  context->color_trc = AVCOL_TRC_IEC61966_2_1;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "preset", kH264Preset, 0);
  // Frames arrive on a fixed grid; an IDR forced at a segment boundary must really be one.
  av_dict_set(&options, "forced-idr", "1", 0);
  const int opened = avcodec_open2(context.get(), codec, &options);
  // Freed before the result is looked at, so both outcomes release it: avcodec_open2 leaves the
  // options it did not use in the dictionary.
  av_dict_free(&options);
  if (opened < 0) return std::unexpected(opened);
  return context;
}

}  // namespace pellix::platform::media
