/*
 * Checks decode_image_file on HEIC pictures encoded on the spot, most of them small, plus a few
 * PNGs for comparison. The fixture starts libheif for each test, draws a picture with one marked
 * corner and writes its bytes to a file, because the decoder takes a path. The tests then read
 * back size, marked corner, colour or alpha. The refusal tests damage good files or alter the
 * sizes they claim, and expect no picture. One of them also measures how far the process's peak
 * memory rises during the refusal.
 */
#include "platform/documents/picture.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/documents/document_test_support.h"
#include "platform/documents/heic_test_support.h"

namespace pellix::platform::documents {
namespace {

using testing::TempDir;

// The decoder and the tests' encoder of HEVC pictures come with Debian's libheif1.
class HeicPictureTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so a missing HEVC plugin is reported
  // as such and not as a picture that would not decode.
  void SetUp() override {
    ASSERT_EQ(heif_init(nullptr).code, heif_error_Ok);
    ASSERT_TRUE(heif_have_decoder_for_format(heif_compression_HEVC))
        << "libheif has no HEVC decoder";
    ASSERT_TRUE(heif_have_encoder_for_format(heif_compression_HEVC))
        << "libheif has no HEVC encoder";
  }
  // Balances heif_init; GoogleTest calls it even when SetUp failed at one of the codec checks.
  void TearDown() override { heif_deinit(); }

  // White, with a black square in the top left corner of the stored pixels.
  static std::string marked_heic(int width, int height, const testing::HeicOptions& options = {}) {
    cairo_surface_t* surface = testing::text_picture(width, height, {});
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0, 0, 0);
    // The square is 32 pixels wide so that the point dark_corner samples, 16 pixels in from each
    // edge, lies in its middle, away from the edges that lossy coding blurs.
    cairo_rectangle(cr, 0, 0, 32, 32);
    cairo_fill(cr);
    cairo_destroy(cr);
    std::string bytes = testing::heic_bytes(surface, options);
    // The surface belongs to this function and must outlive the encoding, which reads its pixels.
    cairo_surface_destroy(surface);
    return bytes;
  }

  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = dir.file(name);
    testing::write_bytes(path, bytes);
    return path;
  }

  TempDir dir;
};

enum class Corner { top_left, top_right, bottom_right, bottom_left };

// The corner whose 16 x 16 middle is dark, when exactly one is.
std::optional<Corner> dark_corner(const QImage& image) {
  // One pixel is sampled per corner, so both sides must be at least 17 for the probes to stay
  // inside. With a width of 160 the right-hand probes are at x = 143, as far from the right edge
  // as x = 16 is from the left.
  const int w = image.width();
  const int h = image.height();
  const struct {
    Corner corner;
    int x, y;
  } kProbes[] = {{Corner::top_left, 16, 16},
                 {Corner::top_right, w - 17, 16},
                 {Corner::bottom_right, w - 17, h - 17},
                 {Corner::bottom_left, 16, h - 17}};
  std::optional<Corner> dark;
  for (const auto& probe : kProbes) {
    // The threshold leaves room for coding loss: the square need not come back as pure black, nor
    // the background as pure white.
    if (qGray(image.pixel(probe.x, probe.y)) < 64) {
      // A second dark corner makes the answer ambiguous, so a wholly dark picture cannot pass for
      // a correctly turned one.
      if (dark) return std::nullopt;
      dark = probe.corner;
    }
  }
  return dark;
}

TEST_F(HeicPictureTest, ComesOutTurnedOnceAsItsBoxesSay) {
  struct Case {
    const char* name;
    heif_orientation orientation;
    bool exif;  // an Exif orientation that says the same turn again
    int width, height;
    Corner corner;
  };
  // A quarter turn clockwise makes 160 x 96 into 96 x 160 and moves the mark from top left to top
  // right. Were the Exif turn applied on top of the box's, the last case would come out 160 x 96
  // with the mark at bottom right. The mirrored case keeps its size, so only the corner gives it
  // away.
  const Case kCases[] = {
      {"upright", heif_orientation_normal, false, 160, 96, Corner::top_left},
      {"quarter clockwise", heif_orientation_rotate_90_cw, false, 96, 160, Corner::top_right},
      {"half turn", heif_orientation_rotate_180, false, 160, 96, Corner::bottom_right},
      {"quarter anticlockwise", heif_orientation_rotate_270_cw, false, 96, 160,
       Corner::bottom_left},
      {"mirrored", heif_orientation_flip_horizontally, false, 160, 96, Corner::top_right},
      {"quarter clockwise, Exif too", heif_orientation_rotate_90_cw, true, 96, 160,
       Corner::top_right},
  };
  for (const Case& c : kCases) {
    std::string bytes =
        marked_heic(160, 96, {.orientation = c.orientation, .exif_orientation = c.exif});
    ASSERT_FALSE(bytes.empty()) << c.name;
    auto decoded = decode_image_file(write("turned.heic", bytes), std::nullopt);
    ASSERT_TRUE(decoded) << c.name;
    EXPECT_EQ(decoded->width(), c.width) << c.name;
    EXPECT_EQ(decoded->height(), c.height) << c.name;
    EXPECT_EQ(dark_corner(*decoded), c.corner) << c.name;
  }
}

TEST_F(HeicPictureTest, ItsLongerSideIsAtMostTheSizeAskedAsAPngsIs) {
  cairo_surface_t* surface = testing::text_picture(640, 120, {{"Ship on Friday", 20, 70, 40}});
  const std::string heic = write("board.heic", testing::heic_bytes(surface));
  const std::string png = dir.file("board.png");
  ASSERT_EQ(cairo_surface_write_to_png(surface, png.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(surface);
  const std::string turned =
      write("turned.heic", marked_heic(640, 120, {.orientation = heif_orientation_rotate_90_cw}));
  struct Case {
    std::string path;
    std::optional<int> max_pixel_size;
    int width, height;
  };
  // At 320 the shorter side is 120 * 320 / 640 = 60. At 1 it would be 0.1875, which is held at 1
  // so that the picture is not empty. A limit of 1000 does not enlarge. The turned picture is 120
  // x 640 once upright, so there the limit falls on the height.
  const Case kCases[] = {
      {heic, std::nullopt, 640, 120}, {png, std::nullopt, 640, 120}, {heic, 1000, 640, 120},
      {heic, 320, 320, 60},           {png, 320, 320, 60},           {heic, 1, 1, 1},
      {turned, 320, 60, 320},
  };
  for (const Case& c : kCases) {
    const std::string name =
        c.path + " at " + (c.max_pixel_size ? std::to_string(*c.max_pixel_size) : "full size");
    auto decoded = decode_image_file(c.path, c.max_pixel_size);
    ASSERT_TRUE(decoded) << name;
    EXPECT_EQ(decoded->width(), c.width) << name;
    EXPECT_EQ(decoded->height(), c.height) << name;
  }
}

TEST_F(HeicPictureTest, KeepsItsAlpha) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 128, 64);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgba(cr, 0.8, 0.1, 0.1, 1);
  // Only the left half is painted; a new cairo image surface starts out fully transparent, so the
  // right half stays at alpha 0.
  cairo_rectangle(cr, 0, 0, 64, 64);
  cairo_fill(cr);
  cairo_destroy(cr);
  const std::string bytes = testing::heic_bytes(surface);
  cairo_surface_destroy(surface);
  ASSERT_FALSE(bytes.empty());
  auto decoded = decode_image_file(write("alpha.heic", bytes), std::nullopt);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->hasAlphaChannel());
  // Both samples are taken at the centre of their half, 32 pixels from the boundary. Red was drawn
  // as 0.8 * 255 = 204 and green as about 26, and the bounds leave a margin for coding loss.
  const QColor opaque = decoded->pixelColor(32, 32);
  EXPECT_GT(opaque.alpha(), 240);
  EXPECT_GT(opaque.red(), 160);
  EXPECT_LT(opaque.green(), 60);
  EXPECT_LT(decoded->pixelColor(96, 32).alpha(), 16);
}

// The most this process's memory has held since the peak was last reset.
std::uint64_t peak_resident_kilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The six characters of the label are cut off; stoull skips the blanks before the number and
    // stops at the unit. Without such a line the result is 0, which the caller's assertion
    // rejects.
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  }
  return 0;
}

// A grid's canvas is allocated whole before its tiles are decoded, and a coded stream's pictures
// at the size its parameter sets say, whatever the image's own header says: the sizes they claim
// are judged first.
TEST_F(HeicPictureTest, ABombIsRefusedBeforeItsMemoryIsTaken) {
  const std::string small = marked_heic(64, 48);
  const std::string square = marked_heic(64, 64);
  // Decoding the unaltered pictures first shows that they are readable, so a later refusal comes
  // from the altered sizes. It also puts what the decoder loads on first use into the baseline.
  ASSERT_TRUE(decode_image_file(write("small.heic", small), std::nullopt));
  ASSERT_TRUE(decode_image_file(write("square.heic", square), std::nullopt));
  const struct {
    std::string name;
    std::string bytes;
  } kCases[] = {
      {"a grid claiming a 16000 x 16000 canvas", testing::with_claimed_grid(small, 16000, 16000)},
      {"64 x 64 pixels declared, 12288 x 12288 coded",
       testing::with_coded_size(square, 12288, 12288)},
      {"64 x 64 pixels declared and configured, 12288 x 12288 coded in the data",
       testing::with_parameter_sets_in_data(square,
                                            testing::with_coded_size(square, 12288, 12288))},
  };
  for (const auto& c : kCases) {
    ASSERT_FALSE(c.bytes.empty()) << c.name << ": libheif did not write the file expected";
    const std::string path = write("bomb.heic", c.bytes);
    {
      // Writing 5 to clear_refs sets the peak back to the current resident size. The inner scope
      // closes the stream, which flushes the write before the baseline is read.
      std::ofstream reset("/proc/self/clear_refs");
      reset << "5";
    }
    const std::uint64_t before = peak_resident_kilobytes();
    ASSERT_GT(before, 0u);
    EXPECT_FALSE(decode_image_file(path, std::nullopt)) << c.name;
    // The bound is 64 MiB. At four bytes a pixel the 16000 x 16000 canvas would need about 977 MiB
    // and a 12288 x 12288 picture 576 MiB, so filling either would show clearly.
    EXPECT_LT(peak_resident_kilobytes() - before, 64u * 1024)
        << c.name << ": kB taken by the refused picture";
  }
}

TEST_F(HeicPictureTest, RefusesWhatCannotBeReadWithoutDecodingAClaimedBomb) {
  const std::string whole = marked_heic(160, 96);
  ASSERT_FALSE(whole.empty());
  std::string png;
  {
    const std::string small = dir.file("small.png");
    ASSERT_TRUE(testing::write_text_png(small, 64, 48, {}));
    png = testing::read_bytes(small);
  }
  const std::string outside = write("outside.heic", whole);
  const std::string link = dir.file("link.heic");
  std::filesystem::create_symlink(outside, link);
  struct Case {
    std::string name;
    std::string bytes;
    bool read;
    // Empty means that the bytes are written to a file first; the link case sets it because the
    // link itself has to be opened.
    std::string path = {};
  };
  // The first two cases must succeed: the whole file as a control for those cut or altered from
  // it, and the PNG to show that the name does not decide the format. The link leads to that same
  // whole picture, so its refusal is due to the link and not to the content.
  const std::vector<Case> kCases = {
      {"whole", whole, true},
      {"a PNG named .heic", png, true},
      {"claims 30000 x 30000", testing::with_claimed_size(whole, 30000, 30000), false},
      {"a grid claiming 30000 x 30000",
       testing::with_claimed_grid(marked_heic(64, 48), 30000, 30000), false},
      {"codes 16384 x 16384 behind its 160 x 96 header",
       testing::with_coded_size(whole, 16384, 16384), false},
      {"an AV1 picture in the same boxes (AVIF)",
       marked_heic(160, 96, {.compression = heif_compression_AV1}), false},
      {"claims no pixels", testing::with_claimed_size(whole, 0, 96), false},
      {"cut in half", whole.substr(0, whole.size() / 2), false},
      {"its header only", whole.substr(0, 40), false},
      {"coded pixels lost", whole.substr(0, whole.size() - 64), false},
      {"garbage after its header", whole.substr(0, 32) + std::string(4000, '\x5A'), false},
      {"garbage", std::string(4000, '\x5A'), false},
      {"empty", "", false},
      {"a link", "", false, link},
  };
  for (const Case& c : kCases) {
    const std::string path = c.path.empty() ? write("picture.heic", c.bytes) : c.path;
    auto decoded = decode_image_file(path, std::nullopt);
    EXPECT_EQ(decoded.has_value(), c.read) << c.name;
  }
}

}  // namespace
}  // namespace pellix::platform::documents
