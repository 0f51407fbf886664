// The PipeWire consumer against sources that offer their pictures as the desktops' compositors
// do (testing/pipewire_test_source.h), inside the private PipeWire daemon of
// test_tools/wayland_session.sh (ctest: platform_screen_pipewire); it skips anywhere else.

#include "platform/screen/pipewire_stream.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "platform/screen/testing/pipewire_test_source.h"
#include "platform/screen/testing/screen_test_support.h"
#include "platform/screen/testing/test_pattern.h"
#include "platform/screen/testing/wayland_test_support.h"

namespace pellix::platform::screen {
namespace {

using namespace testing;

std::uint32_t pipewire_quadrant_colour(int x, int y, int width, int height, std::uint32_t) {
  return pipewire_test_quadrants(0, x, y, width, height);
}

struct ConsumerPictures {
  std::mutex lock;
  std::optional<ScreenImage> latest;  // guarded by lock, a copy of its own
  std::uint64_t count = 0;            // guarded by lock
};

using ConsumerArea = PipeWireTestSourceOptions::Area;

struct ConsumerCase {
  const char* name;
  int width;
  int height;
  spa_video_format format;
  bool own_memfd;
  bool offer_dmabuf;
  int row_padding;
  std::optional<ConsumerArea> crop;

  PipeWireTestSourceOptions options() const {
    PipeWireTestSourceOptions options;
    options.width = width;
    options.height = height;
    options.format = format;
    options.own_memfd = own_memfd;
    options.offer_dmabuf = offer_dmabuf;
    options.row_padding = row_padding;
    options.crop = crop;
    return options;
  }
};

// What a compositor may hand out for a display or a window: KWin's display casts are 1280x800
// memfd buffers, with DMA-BUF offered where it has a GPU; mutter sends a window in a buffer of
// the monitor's size with the window's place in the crop metadata.
TEST(PipeWireConsumer, TakesEveryPictureACompositorOffersAtThePicturesOwnSize) {
  if (wayland_test_output().empty()) {
    GTEST_SKIP() << "runs inside test_tools/wayland_session.sh (ctest platform_screen_pipewire)";
  }
  constexpr bool kOwn = true;      // memfds of the source's own
  constexpr bool kShared = false;  // memory PipeWire allocates
  const ConsumerCase cases[] = {
      {"BGRx in memfds", 1280, 800, SPA_VIDEO_FORMAT_BGRx, kOwn, false, 0, {}},
      {"BGRA in memfds", 1280, 800, SPA_VIDEO_FORMAT_BGRA, kOwn, false, 0, {}},
      {"RGBx in memfds", 1280, 800, SPA_VIDEO_FORMAT_RGBx, kOwn, false, 0, {}},
      {"BGRx in PipeWire's memory", 1280, 800, SPA_VIDEO_FORMAT_BGRx, kShared, false, 0, {}},
      {"BGRx in memfds, DMA-BUF first", 1280, 800, SPA_VIDEO_FORMAT_BGRx, kOwn, true, 0, {}},
      {"BGRA in PipeWire's memory, DMA-BUF first",
       1280,
       800,
       SPA_VIDEO_FORMAT_BGRA,
       kShared,
       true,
       0,
       {}},
      {"RGBx in memfds with padded rows", 1276, 800, SPA_VIDEO_FORMAT_RGBx, kOwn, false, 64, {}},
      {"24-bit BGR in memfds", 1280, 800, SPA_VIDEO_FORMAT_BGR, kOwn, false, 0, {}},
      {"24-bit RGB in PipeWire's memory", 1180, 110, SPA_VIDEO_FORMAT_RGB, kShared, false, 0, {}},
      {"a window-sized stream", 1180, 110, SPA_VIDEO_FORMAT_BGRx, kOwn, false, 0, {}},
      {"a window in a monitor-sized buffer, told by the crop", 640, 480, SPA_VIDEO_FORMAT_BGRx,
       kOwn, false, 0, ConsumerArea{40, 30, 301, 117}},
      {"a window at the buffer's corner, told by the crop", 1280, 800, SPA_VIDEO_FORMAT_BGRA, kOwn,
       true, 0, ConsumerArea{0, 0, 1220, 317}},
  };
  for (const ConsumerCase& c : cases) {
    SCOPED_TRACE(c.name);
    PipeWireTestSource source;
    ASSERT_TRUE(source.start(c.options(), pipewire_quadrant_colour)) << "no test source";
    const int fd = pipewire_test_socket();
    ASSERT_GE(fd, 0) << "no PipeWire daemon";
    // Each case is told apart: one the consumer refuses does not hide the others.
    auto received = std::make_shared<ConsumerPictures>();
    PipeWireStreamOptions consumer;
    consumer.node = source.node();
    auto stream = open_pipewire_stream(fd, std::move(consumer),
                                       {[received](ScreenImage frame) {
                                          auto copy = deep_copy(frame);
                                          std::lock_guard hold(received->lock);
                                          ++received->count;
                                          if (copy) received->latest = std::move(*copy);
                                        },
                                        {}});
    if (!stream) {
      ADD_FAILURE() << "refused: " << stream.error();
      continue;
    }
    EXPECT_TRUE(wait_until(
        [&] {
          std::lock_guard hold(received->lock);
          return received->count >= 3;
        },
        std::chrono::seconds(5)))
        << "no pictures came";
    const std::optional<PixelSize> size = (*stream)->picture_size();
    (*stream)->stop();
    std::lock_guard hold(received->lock);
    if (!received->latest) continue;
    const ScreenImage& picture = *received->latest;
    const auto width = static_cast<std::uint32_t>(source.picture_width());
    const auto height = static_cast<std::uint32_t>(source.picture_height());
    EXPECT_EQ(picture.width, width);
    EXPECT_EQ(picture.height, height);
    EXPECT_EQ(size, (PixelSize{width, height}));
    if (picture.width != width || picture.height != height) continue;
    std::uint64_t black = 0;
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint32_t want =
            pipewire_quadrant_colour(static_cast<int>(x), static_cast<int>(y),
                                     static_cast<int>(width), static_cast<int>(height), 0);
        if (picture.rgb(x, y) == 0) ++black;
        if (picture.rgb(x, y) != want) {
          ADD_FAILURE() << std::hex << picture.rgb(x, y) << " at " << std::dec << x << "," << y
                        << " where the source shows " << std::hex << want;
          y = height;
          break;
        }
      }
    }
    EXPECT_EQ(black, 0U);
  }
}

}  // namespace
}  // namespace pellix::platform::screen
