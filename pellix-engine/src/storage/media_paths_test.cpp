#include "storage/media_paths.h"

#include <gtest/gtest.h>

namespace pellix::storage {
namespace {

TEST(MediaPathInLibrary, AStoredPathIsReadInTheOpenLibrarysFolder) {
  const std::filesystem::path data = "/home/u/copy/Pellix Dev";
  const struct {
    const char* stored;
    const char* now;
  } cases[] = {
      // Written in another folder: the library was moved, copied or put back.
      {"/home/u/.local/share/Pellix Dev/recordings/r1/mix.m4a",
       "/home/u/copy/Pellix Dev/recordings/r1/mix.m4a"},
      {"/old/Pellix Dev/captures/c1/video.mp4", "/home/u/copy/Pellix Dev/captures/c1/video.mp4"},
      {"/old/Pellix Dev/manual/m1/attachments/a.pdf",
       "/home/u/copy/Pellix Dev/manual/m1/attachments/a.pdf"},
      {"/old/Pellix Dev/recordings/r1/work/pcm-0.bin",
       "/home/u/copy/Pellix Dev/recordings/r1/work/pcm-0.bin"},
      // The old folder itself lay under a folder named like a media folder.
      {"/srv/recordings/Pellix Dev/recordings/r1/mix.m4a",
       "/home/u/copy/Pellix Dev/recordings/r1/mix.m4a"},
      // Already the open library's, and a path that names no item of a media folder.
      {"/home/u/copy/Pellix Dev/recordings/r1/mix.m4a",
       "/home/u/copy/Pellix Dev/recordings/r1/mix.m4a"},
      {"/x/mic.m4a", "/x/mic.m4a"},
      {"/old/recordings/mix.m4a", "/old/recordings/mix.m4a"},
      // Read as the path it names, not as its words.
      {"/old/recordings/r1/x/../../../recordings/r2/mix.m4a",
       "/home/u/copy/Pellix Dev/recordings/r2/mix.m4a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(media_path_in_library(data, c.stored), std::filesystem::path(c.now)) << c.stored;
  }
}

}  // namespace
}  // namespace pellix::storage
