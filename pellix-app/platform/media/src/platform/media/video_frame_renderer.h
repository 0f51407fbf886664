#pragma once

#include "platform/media/video_screen_image.h"

extern "C" {
#include <libavutil/frame.h>
}

struct SwsContext;

namespace pellix::platform::media {

// Where a source image lands in the output picture: scaled to fit (enlarged when smaller),
// centred, the rest black. Offsets and sizes are even so that the chroma planes line up.
struct VideoPlacement {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

VideoPlacement video_placement(int source_width, int source_height, int width, int height);

// Paints a whole yuv420p frame black (limited range).
void fill_black(AVFrame& frame);

// Scales BGRA screen images into yuv420p frames of one output size (BT.709, limited range),
// letterboxed in black. An image that needs no scaling is converted directly; others go through
// the scaler, which is rebuilt only when the source size changes.
class VideoFrameRenderer {
 public:
  VideoFrameRenderer(int width, int height) : width_(width), height_(height) {}
  ~VideoFrameRenderer();
  VideoFrameRenderer(const VideoFrameRenderer&) = delete;
  VideoFrameRenderer& operator=(const VideoFrameRenderer&) = delete;

  // `frame` is a writable yuv420p frame of the output size. False when the image is not usable
  // or the scaler cannot be built for it (the frame is then unchanged).
  bool render(const ScreenImage& image, AVFrame& frame);

 private:
  int width_;
  int height_;
  SwsContext* scaler_ = nullptr;
  int scaler_source_width_ = 0;
  int scaler_source_height_ = 0;
};

}  // namespace pellix::platform::media
