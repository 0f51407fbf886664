/*
 * Runs the image provider on real files in a temporary directory and checks the written PNG or the
 * exact failure. The fixture's provider has no frame store, so its prepare helper always names a
 * media path, and the frame test builds its request by hand. One provider serves a whole test, so
 * request ids used earlier in the test stay taken until they are cancelled.
 */
#include "platform/documents/model_image_provider.h"

#include <gtest/gtest.h>

#include <QImage>
#include <filesystem>
#include <random>

#include "platform/documents/document_test_support.h"
#include "platform/documents/provider_test_support.h"

namespace pellix::platform::documents {
namespace {

using testing::await;
using testing::TempDir;

// Random pixels: a PNG that barely compresses, about 3 bytes a pixel.
void write_noise_png(const std::string& path, int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  // A fixed seed gives the same pixels on every run, so the PNG sizes the budgets rely on do not
  // vary.
  std::mt19937 random(7);
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(image.scanLine(y));
    // RGB32 stores 32 bits a pixel, which the cast row relies on; the mask sets the top byte to
    // FF, as the format expects.
    for (int x = 0; x < width; ++x) row[x] = random() | 0xFF000000u;
  }
  ASSERT_TRUE(image.save(QString::fromStdString(path), "png"));
}

class ModelImageProviderTest : public ::testing::Test {
 protected:
  AnalysisResult<void> prepare(const std::string& id, const std::string& source,
                               std::uint64_t budget, std::optional<std::uint32_t> max_dimension) {
    records::ModelImageRequest request;
    request.request_id = id;
    request.media_path = source;
    request.output_path = output;
    request.maximum_bytes = budget;
    request.max_dimension = max_dimension;
    return await<void>([&](auto done) { provider.prepare(request, std::move(done)); });
  }

  TempDir dir;
  // Built from dir, which must therefore stay declared above it.
  std::string output = dir.file("model-input.png");
  NativeModelImageProvider provider;
};

TEST_F(ModelImageProviderTest, LimitsTheSideThenShrinksUntilThePngFitsItsBudget) {
  struct Case {
    int width, height;
    std::optional<std::uint32_t> max_dimension;
    std::uint64_t budget;
    int expected_width, expected_height;  // 0: fails "Image input exceeds its size limit"
  };
  // The noise makes sizes predictable. 600 x 600 is about 1,080,000 bytes, over 900,000; three
  // quarters of 600 is 450, raised to 512, and 512 x 512 is about 786,000 bytes, which fits. In
  // the first row 1800 scales by 1024/2400 to 768.
  const Case kCases[] = {
      {2400, 1800, 1024, 100'000'000, 1024, 768},   // limited, then fits at once
      {2400, 1800, 5000, 100'000'000, 2400, 1800},  // a limit above the size changes nothing
      {2400, 1800, 0, 100'000'000, 2400, 1800},     // as does a limit of 0
      {600, 600, std::nullopt, 900'000, 512, 512},  // one step: to 512, never below
      {500, 400, std::nullopt, 1000, 0, 0},         // 512 or less is not shrunk
      {4000, 300, std::nullopt, 1000, 0, 0},        // 8 steps down to 512 and still too large
  };
  int n = 0;
  for (const Case& c : kCases) {
    std::string source = dir.file("source" + std::to_string(n) + ".png");
    write_noise_png(source, c.width, c.height);
    // Removes the previous case's picture, so that the existence check below speaks for this case
    // alone.
    std::filesystem::remove(output);
    // Each case needs a new id, since a finished request still holds its own.
    auto result = prepare("r" + std::to_string(n++), source, c.budget, c.max_dimension);
    if (c.expected_width == 0) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), AnalysisFailure::failed(std::string(kImageTooLargeText)));
      EXPECT_FALSE(std::filesystem::exists(output));
      continue;
    }
    ASSERT_TRUE(result) << result.error().message;
    QImage written(QString::fromStdString(output));
    EXPECT_EQ(written.width(), c.expected_width);
    EXPECT_EQ(written.height(), c.expected_height);
    EXPECT_LE(std::filesystem::file_size(output), c.budget);
  }
}

TEST_F(ModelImageProviderTest, RefusesSourcesThatAreNoPicture) {
  std::string lying = dir.file("lying.png");
  // The length of 16 is given because the literal contains null bytes, at which a plain conversion
  // would stop. The file starts like a PNG but has no valid header after that.
  testing::write_bytes(lying, std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "garbage");
  std::string empty = dir.file("empty.png");
  testing::write_bytes(empty, "");
  // Only names ending in .mp4 go to the video decoder, so this one is tried as a picture.
  std::string video = dir.file("clip.mov");
  testing::write_bytes(video, "not a picture");
  int n = 0;
  // A directory and a missing path get the same text as broken contents: the provider does not
  // pass on the decoder's reason.
  for (const std::string& source : {lying, empty, video, dir.path.string(), dir.file("missing")}) {
    auto result = prepare("bad" + std::to_string(n++), source, 1'000'000, std::nullopt);
    ASSERT_FALSE(result) << source;
    EXPECT_EQ(result.error(), AnalysisFailure::failed(std::string(kImageNotDecodedText)));
  }
  EXPECT_FALSE(std::filesystem::exists(output));
}

TEST_F(ModelImageProviderTest, ARequestIdIsRefusedUntilCancelled) {
  std::string source = dir.file("small.png");
  write_noise_png(source, 64, 64);
  ASSERT_TRUE(prepare("same", source, 1'000'000, std::nullopt));
  // The first request has already succeeded, so this shows that finishing does not free an id.
  auto again = prepare("same", source, 1'000'000, std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), AnalysisFailure::failed(std::string(kDuplicateImageText)));
  // Cancelling a finished request succeeds and frees its id for the prepare that follows.
  ASSERT_TRUE(await<void>([&](auto done) { provider.cancel("same", std::move(done)); }));
  EXPECT_TRUE(prepare("same", source, 1'000'000, std::nullopt));
}

TEST_F(ModelImageProviderTest, FramesAreUnavailableWithoutAFrameStore) {
  EXPECT_EQ(provider.retain_frame("owner", "handle").error(),
            AnalysisFailure::failed(std::string(kSourceUnavailableText)));
  // Without a store this does nothing; the call is here to show that it returns.
  provider.release_frame("handle");
  // With no media path the request takes the frame route and fails before any limit is looked at,
  // so none is set.
  records::ModelImageRequest request;
  request.request_id = "frame";
  request.frame.handle = "handle";
  request.output_path = output;
  auto result = await<void>([&](auto done) { provider.prepare(request, std::move(done)); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AnalysisFailure::failed(std::string(kSourceUnavailableText)));
}

}  // namespace
}  // namespace pellix::platform::documents
