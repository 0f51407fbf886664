#include "storage/media_paths.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "database/scratch_directory.h"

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

// A file is missing where media_path_in_library() puts it, whichever way its path was written: a
// look that took the stored words for the place would call a moved library's files missing, or
// a gone one present.
TEST(MediaPathInLibrary, AFileIsMissingWhereTheOpenLibraryWouldReadIt) {
  database::ScratchDirectory dir;
  const std::filesystem::path data = dir.path() / "Pellix Dev";
  const std::string here = data.string();
  std::filesystem::create_directories(data / "recordings" / "r1");
  std::filesystem::create_directories(data / "recordings" / "r2");
  std::FILE* kept = std::fopen((data / "recordings" / "r1" / "mix.m4a").c_str(), "wb");
  ASSERT_TRUE(kept);
  std::fclose(kept);
  const struct {
    std::string stored;
    bool missing;
  } cases[] = {
      {here + "/recordings/r1/mix.m4a", false},
      {here + "/recordings/r1/microphone.m4a", true},
      {"/old/Pellix Dev/recordings/r1/mix.m4a", false},
      {"/old/Pellix Dev/recordings/r2/mix.m4a", true},
      // Spelt otherwise than plainly inside the folder: read as the path it names.
      {here + "/recordings/r2/../r1/mix.m4a", false},
      {here + "//recordings/r1/./mix.m4a", false},
      {here + "/recordings/r1/../r2/mix.m4a", true},
      {here + "/recordings/r1/mix.m4a/x", true},
  };
  for (const auto& c : cases) {
    const auto missing = missing_media_file(data, c.stored);
    EXPECT_EQ(missing.has_value(), c.missing) << c.stored;
    if (missing) {
      EXPECT_EQ(*missing, media_path_in_library(data, c.stored).string()) << c.stored;
    }
  }
}

}  // namespace
}  // namespace pellix::storage
