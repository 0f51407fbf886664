/*
 * Checks the image path from file to base64 text with real files in a temporary directory, and the
 * encoder on its own. A table pairs each path and model with the expected failure code or "ok",
 * placing sizes and sides just inside and just outside the limits. The models come from the
 * catalogue, so the byte and side figures in the table depend on its entries.
 */
#include "inference/image_input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "inference/model_catalogues.h"

namespace pellix::inference {
namespace {

namespace fs = std::filesystem;

// Builds a 24-byte header of signature, chunk length, type and both sides in big-endian order,
// then pads with filler up to `size`. The max keeps a smaller `size` from cutting the header.
std::string png(std::uint32_t width, std::uint32_t height, std::size_t size = 64) {
  std::string bytes("\x89PNG\r\n\x1a\n", 8);
  bytes += std::string("\0\0\0\x0d", 4);
  bytes += "IHDR";
  for (const auto v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(v >> shift));
  }
  bytes.resize(std::max(size, bytes.size()), 'p');
  return bytes;
}

class ImageInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("pellix-image-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& bytes) {
    const auto path = dir_ / name;
    // The stream is a temporary, so it is flushed and closed before the path is returned and read.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  fs::path dir_;
};

std::string outcome(const std::expected<std::string, core::AnalysisError>& result) {
  return result ? "ok" : result.error().message();
}

TEST_F(ImageInputTest, ChecksInOrderAndEncodesTheWholeFile) {
  const auto vision = opencode_go::request_model(*opencode_go::catalogue_entry("glm-5.3-flash"));
  const auto blind = opencode_go::request_model(*opencode_go::catalogue_entry("glm-5.3"));
  // Nothing opens this FIFO for writing, so a blocking open for reading would hang the test here.
  mkfifo((dir_ / "fifo").c_str(), 0600);
  struct Case {
    const char* name;
    fs::path path;
    RequestModel model;
    std::string expected;
  };
  // 3932160 bytes are 1310720 triples and encode to 5242880 characters; one byte more would need
  // another group of four.
  const Case cases[] = {
      {"unsupported before the file is touched", dir_ / "missing.png", blind,
       "provider_image_unsupported"},
      {"missing", dir_ / "missing.png", vision, "provider_image_unavailable"},
      {"directory", dir_, vision, "provider_image_unavailable"},
      {"fifo", dir_ / "fifo", vision, "provider_image_unavailable"},
      {"largest that fits", write("fits.png", png(10, 10, 3932160)), vision, "ok"},
      {"one byte more", write("big.png", png(10, 10, 3932161)), vision, "provider_image_too_large"},
      {"2000 square", write("edge.png", png(2000, 2000)), vision, "ok"},
      {"2001 wide", write("wide.png", png(2001, 10)), vision, "provider_image_dimensions_exceeded"},
      {"zero high", write("flat.png", png(10, 0)), vision, "provider_image_dimensions_exceeded"},
      {"jpeg", write("photo.jpg", std::string("\xff\xd8\xff\xe0", 4) + std::string(60, 'j')),
       vision, "provider_image_invalid"},
      {"23 bytes", write("short.png", png(1, 1).substr(0, 23)), vision, "provider_image_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(wire::image(c.path, c.model)), c.expected);
  }
  // 30 bytes go past the 24-byte header, so the comparison also covers content that the header
  // check does not look at.
  const auto small = png(3, 4, 30);
  EXPECT_EQ(*wire::image(write("small.png", small), vision), base64(small));
}

TEST(Base64, EncodesTheStandardVectors) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                        {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"foobar", "Zm9vYmFy"},
                        {"\xff\xfe", "//4="}};
  for (const auto& c : cases) EXPECT_EQ(base64(c.in), c.out);
  // Past one encoding piece the text stays one line with padding only at its end.
  const std::string long_input((3 << 20) + 2, 'a');
  // The input is one full piece of 3145728 bytes plus 2, so the last group has three characters
  // and one '='. In all, 1048577 groups make 4194308 characters.
  const auto text = base64(long_input);
  EXPECT_EQ(text.size(), 4 * ((long_input.size() + 2) / 3));
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find('='), text.size() - 1);
}

}  // namespace
}  // namespace pellix::inference
