// A frame scaled into a buffer of ours fills exactly its picture: libswscale's vector code writes
// whole blocks of pixels past a row's end and, for an odd height, a row past the last (16 bytes
// past a 300 x 300 BGRA picture from 4:2:0 video, 56 past a 2 x 2 one), which into a picture's
// own buffer corrupted the heap behind it.

#include "platform/media/ffmpeg_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/media/video_test_support.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace pellix::platform::media {
namespace {

constexpr std::uint8_t kUntouched = 0xA5;

// A 4:2:0 picture of luma 200 and neutral chroma, as a screen video decodes.
FramePtr grey_video_frame(int width, int height) {
  FramePtr frame = video_testing::yuv_frame(width, height);
  for (int y = 0; y < height; ++y) {
    std::fill_n(frame->data[0] + y * frame->linesize[0], width, 200);
  }
  for (int plane : {1, 2}) {
    for (int y = 0; y < (height + 1) / 2; ++y) {
      std::fill_n(frame->data[plane] + y * frame->linesize[plane], (width + 1) / 2, 128);
    }
  }
  return frame;
}

TEST(ScaleFrameInto, WritesEveryPixelOfThePictureAndNothingElse) {
  struct Case {
    int width, height;      // the video's
    int out_width, out_height;
    int padding;            // bytes between the picture's rows
  };
  const Case kCases[] = {
      {300, 300, 300, 300, 0}, {301, 199, 301, 199, 0}, {1, 1, 1, 1, 0},    {2, 2, 2, 2, 0},
      {2, 15, 2, 15, 0},       {24, 8, 24, 8, 4},       {4096, 2160, 1600, 844, 0},
  };
  constexpr std::size_t kTail = 256;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " to " +
                 std::to_string(c.out_width) + "x" + std::to_string(c.out_height));
    const FramePtr frame = grey_video_frame(c.width, c.height);
    const std::size_t row = std::size_t(c.out_width) * 4;
    const std::size_t stride = row + c.padding;
    std::vector<std::uint8_t> target(stride * c.out_height + kTail, kUntouched);
    ASSERT_EQ(scale_frame_into(*frame, AV_PIX_FMT_BGRA, c.out_width, c.out_height, SWS_BILINEAR,
                               target.data(), static_cast<std::ptrdiff_t>(stride)),
              0);
    std::size_t written_outside = 0;
    std::size_t wrong_inside = 0;
    for (std::size_t at = 0; at < target.size(); ++at) {
      const bool inside = at < stride * c.out_height && at % stride < row;
      if (!inside) {
        written_outside += target[at] != kUntouched;
      } else if (at % 4 != 3) {
        // Video luma 200 of 16..235 is 214 of 0..255 in every channel.
        wrong_inside += std::abs(target[at] - 214) > 6;
      } else {
        wrong_inside += target[at] != 255;
      }
    }
    EXPECT_EQ(written_outside, 0U);
    EXPECT_EQ(wrong_inside, 0U);
  }
  // A stride too short for the picture's rows is refused before anything is written.
  const FramePtr frame = grey_video_frame(8, 8);
  std::vector<std::uint8_t> target(8 * 8 * 4, kUntouched);
  EXPECT_EQ(scale_frame_into(*frame, AV_PIX_FMT_BGRA, 8, 8, SWS_BILINEAR, target.data(), 31),
            AVERROR(EINVAL));
  EXPECT_TRUE(std::all_of(target.begin(), target.end(), [](auto b) { return b == kUntouched; }));
}

}  // namespace
}  // namespace pellix::platform::media
