/*
 * Exercises the frame store with tiny hand-made images, then the pixel functions that such images
 * go through. Each store test builds its own store, so ids and pins do not carry over from one
 * test to the next. Inside a test the order of calls matters: which frames are left depends on the
 * store, pin, release and retire calls made before the check.
 */
#include "platform/screen/screen_frame_store.h"

#include <gtest/gtest.h>

namespace pellix::platform::screen {
namespace {

std::string refusal(const std::expected<void, std::string>& pinned) {
  return pinned ? std::string() : pinned.error();
}

// A 1 x 1 image whose blue, green and red bytes all equal `value`, so one rgb() call tells frames
// apart. The array pointer stays the owner behind the plain one, so the memory is freed with
// delete[].
ScreenImage image(std::uint8_t value) {
  std::shared_ptr<std::uint8_t[]> pixels(new std::uint8_t[4]{value, value, value, 255});
  return {std::shared_ptr<const std::uint8_t>(pixels, pixels.get()), 4, 1, 1, 4};
}

TEST(ScreenFrameStore, KeepsTheTwoLatestUnpinnedFramesOfEachOwner) {
  ScreenFrameStore store;
  const std::string first = store.store(image(1), "a");
  const std::string second = store.store(image(2), "a");
  const std::string other = store.store(image(9), "b");
  const std::string third = store.store(image(3), "a");
  EXPECT_EQ(first.size(), 36U);
  EXPECT_FALSE(store.image(first, "a"));
  EXPECT_EQ(store.frames_of("a"), (std::vector<std::string>{second, third}));
  EXPECT_EQ(store.image(third, "a")->rgb(0, 0), 0x030303U);
  // Never another owner's frame.
  EXPECT_FALSE(store.image(other, "a"));
  EXPECT_TRUE(store.image(other, "b"));
  EXPECT_EQ(store.frame_count(), 3U);
}

TEST(ScreenFrameStore, APinnedFrameOutlivesPruningAndRetirementUntilItsLastRelease) {
  ScreenFrameStore store;
  const std::string pinned = store.store(image(1), "a");
  ASSERT_TRUE(store.retain(pinned, "a"));
  ASSERT_TRUE(store.retain(pinned, "a"));
  store.store(image(2), "a");
  store.store(image(3), "a");
  // The pinned frame does not count towards the two that are kept: 1 pinned + 2 unpinned = 3.
  EXPECT_EQ(store.frames_of("a").size(), 3U);
  store.retire("a");
  EXPECT_EQ(store.frames_of("a"), (std::vector<std::string>{pinned}));
  EXPECT_TRUE(store.image(pinned, "a"));
  // A retired frame takes no new pin.
  EXPECT_EQ(refusal(store.retain(pinned, "a")), kSourceInputUnavailableText);
  // Two pins were taken, so this release leaves one and the image stays readable.
  store.release(pinned);
  EXPECT_TRUE(store.image(pinned, "a"));
  store.release(pinned);
  EXPECT_FALSE(store.image(pinned, "a"));
  EXPECT_TRUE(store.frames_of("a").empty());
  EXPECT_EQ(store.frame_count(), 0U);
  // Releases beyond the pins and of unknown frames change nothing.
  store.release(pinned);
  store.release("unknown");
  store.retire("nobody");
}

TEST(ScreenFrameStore, PinsOnlyStoredFramesOfTheirOwner) {
  ScreenFrameStore store;
  const std::string id = store.store(image(1), "a");
  EXPECT_EQ(refusal(store.retain("never stored", "a")), kSourceInputUnavailableText);
  EXPECT_EQ(refusal(store.retain(id, "b")), kSourceInputUnavailableText);
  EXPECT_TRUE(store.retain(id, "a"));
}

TEST(ScreenImage, CopiesCropsAndScalesWithoutSharingPixels) {
  constexpr std::uint32_t kWidth = 4;
  constexpr std::uint32_t kStride = 24;  // wider than the rows
  std::shared_ptr<std::uint8_t[]> pixels(new std::uint8_t[kStride * 3]());
  for (std::uint32_t y = 0; y < 3; ++y) {
    // Byte 2 of a BGRA pixel is red; 10 * y + x lets a value tell its place, such as 23 for (3,
    // 2).
    for (std::uint32_t x = 0; x < kWidth; ++x)
      pixels[y * kStride + x * 4 + 2] = static_cast<std::uint8_t>(10 * y + x);
  }
  const ScreenImage source{std::shared_ptr<const std::uint8_t>(pixels, pixels.get()), kStride * 3,
                           kWidth, 3, kStride};
  auto copy = deep_copy(source);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->stride, kWidth * 4);
  EXPECT_NE(copy->pixels.get(), source.pixels.get());
  EXPECT_EQ(copy->rgb(3, 2), 23U << 16);
  // 10 x 10 from (2, 1) in a 4 x 3 image is clipped to 2 x 2, and its first pixel holds 10 * 1 + 2
  // = 12.
  auto cut = crop(source, 2, 1, 10, 10);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->width, 2U);
  EXPECT_EQ(cut->height, 2U);
  EXPECT_EQ(cut->rgb(0, 0), 12U << 16);
  // A rectangle wholly outside is not an error: the call succeeds with an empty image.
  EXPECT_FALSE(crop(source, 10, 10, 2, 2)->usable());
  auto smaller = scaled(source, 2, 1);
  ASSERT_TRUE(smaller);
  EXPECT_EQ(smaller->width, 2U);
  EXPECT_FALSE(deep_copy(ScreenImage{}));
  EXPECT_EQ(png_data(ScreenImage{}).error(), kCouldNotCreateScreenshotText);
}

}  // namespace
}  // namespace pellix::platform::screen
