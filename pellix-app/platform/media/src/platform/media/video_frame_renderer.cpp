#include "platform/media/video_frame_renderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libswscale/swscale.h>
}

namespace pellix::platform::media {
namespace {

constexpr std::uint8_t kBlackLuma = 16;
constexpr std::uint8_t kNeutralChroma = 128;

int even_down(int value) { return value & ~1; }

void fill_rect(AVFrame& frame, int plane, int x, int y, int width, int height, std::uint8_t value) {
  if (width <= 0 || height <= 0) return;
  for (int row = y; row < y + height; ++row) {
    std::memset(frame.data[plane] + static_cast<std::ptrdiff_t>(row) * frame.linesize[plane] + x,
                value, static_cast<std::size_t>(width));
  }
}

// Paints everything outside the placement black, in all three planes.
void fill_bars(AVFrame& frame, int width, int height, const VideoPlacement& at) {
  for (int plane = 0; plane < 3; ++plane) {
    const int shift = plane == 0 ? 0 : 1;
    const std::uint8_t value = plane == 0 ? kBlackLuma : kNeutralChroma;
    const int w = width >> shift, h = height >> shift;
    const int x0 = at.x >> shift, y0 = at.y >> shift;
    const int x1 = (at.x + at.width) >> shift, y1 = (at.y + at.height) >> shift;
    fill_rect(frame, plane, 0, 0, w, y0, value);
    fill_rect(frame, plane, 0, y1, w, h - y1, value);
    fill_rect(frame, plane, 0, y0, x0, y1 - y0, value);
    fill_rect(frame, plane, x1, y0, w - x1, y1 - y0, value);
  }
}

}  // namespace

VideoPlacement video_placement(int source_width, int source_height, int width, int height) {
  const double scale = std::min(static_cast<double>(height) / source_height,
                                static_cast<double>(width) / source_width);
  VideoPlacement at;
  at.width = std::clamp(even_down(static_cast<int>(std::lround(source_width * scale))), 2, width);
  at.height =
      std::clamp(even_down(static_cast<int>(std::lround(source_height * scale))), 2, height);
  at.x = even_down((width - at.width) / 2);
  at.y = even_down((height - at.height) / 2);
  return at;
}

VideoFrameRenderer::~VideoFrameRenderer() { sws_freeContext(scaler_); }

bool VideoFrameRenderer::render(const ScreenImage& image, AVFrame& frame) {
  const int source_width = static_cast<int>(image.width);
  const int source_height = static_cast<int>(image.height);
  const VideoPlacement at = video_placement(source_width, source_height, width_, height_);
  if (scaler_ == nullptr || scaler_source_width_ != source_width ||
      scaler_source_height_ != source_height) {
    sws_freeContext(scaler_);
    scaler_ = sws_getContext(source_width, source_height, AV_PIX_FMT_BGRA, at.width, at.height,
                             AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (scaler_ == nullptr) return false;
    // Screen pixels are full-range sRGB; the video is BT.709 limited range.
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(scaler_, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    scaler_source_width_ = source_width;
    scaler_source_height_ = source_height;
  }
  fill_bars(frame, width_, height_, at);
  const std::uint8_t* source[4] = {image.pixels.get(), nullptr, nullptr, nullptr};
  const int source_stride[4] = {static_cast<int>(image.stride), 0, 0, 0};
  std::uint8_t* target[4] = {
      frame.data[0] + static_cast<std::ptrdiff_t>(at.y) * frame.linesize[0] + at.x,
      frame.data[1] + static_cast<std::ptrdiff_t>(at.y / 2) * frame.linesize[1] + at.x / 2,
      frame.data[2] + static_cast<std::ptrdiff_t>(at.y / 2) * frame.linesize[2] + at.x / 2,
      nullptr};
  sws_scale(scaler_, source, source_stride, 0, source_height, target, frame.linesize);
  return true;
}

}  // namespace pellix::platform::media
