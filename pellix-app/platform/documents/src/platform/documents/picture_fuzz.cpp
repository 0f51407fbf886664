// libFuzzer target over the reading of pictures a user imports: PNG and JPEG through Qt's readers,
// HEIF through libheif, the kind known by the bytes alone. Byte 0 sets the longest side asked
// for: 0 for the picture at its own size, else that many times 16 pixels. The rest is the file.
// Besides "no crash, leak or overflow": a picture read is not empty, holds no more pixels than
// the allocation bound allows, and its longer side is at most the size asked.

#include <fcntl.h>
#include <unistd.h>

#include <QImage>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/documents/picture.h"

namespace {

// scripts/fuzz.sh closes this program's stderr for libpng's sake: the message is then lost, and
// the sanitizer's report of the abort names the check by its line.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// The reader takes a path: the input is written to one file of this process, on a memory-backed
// file system where there is one, and removed at exit.
const std::string& input_path() {
  static const std::string path = [] {
    std::string folder = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string name = folder + "/pellix-picture-fuzz-" + std::to_string(::getpid());
    std::atexit([] { ::unlink(input_path().c_str()); });
    return name;
  }();
  return path;
}

void write_input(const std::uint8_t* data, std::size_t size) {
  int fd = ::open(input_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("the input file cannot be written");
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n <= 0) fail("the input file cannot be written");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::optional<int> max_pixel_size =
      data[0] == 0 ? std::nullopt : std::optional<int>(data[0] * 16);
  write_input(data + 1, size - 1);
  const auto picture = pellix::platform::documents::decode_image_file(input_path(), max_pixel_size);
  if (!picture) return 0;
  if (picture->isNull() || picture->width() <= 0 || picture->height() <= 0) {
    fail("a picture read is empty");
  }
  if (static_cast<std::uint64_t>(picture->width()) * static_cast<std::uint64_t>(picture->height()) *
          4 >
      std::uint64_t{512} * 1024 * 1024) {
    fail("a picture read is larger than the allocation bound");
  }
  if (max_pixel_size && pellix::platform::documents::longer_side(*picture) > *max_pixel_size) {
    fail("a picture read is larger than the size asked");
  }
  return 0;
}
