/*
 * Runs the simulated power cut on a real scratch directory: first a table of short actions, each
 * followed by power_cut(), then an armed cut that strikes within a sequence. Results are read with
 * std::ifstream, past the file system under test, so they show what the disk really holds.
 */
#include "media/fault_injecting_file_system.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "database/scratch_directory.h"

namespace pellix::media {
namespace {

namespace fs = std::filesystem;

// A missing file gives a marker of its own, so the table can tell it from an empty file.
std::string content_of(const fs::path& path) {
  if (!fs::exists(path)) return "<none>";
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FaultInjectingFileSystem, APowerCutKeepsWhatWasSyncedAndOnlyThat) {
  struct Case {
    std::string_view name;
    std::function<void(FileSystem&, const fs::path&)> act;
    std::string_view old_file;  // content of "old" after the cut
    std::string_view new_file;  // content of "new" after the cut
  };
  // A created, renamed or removed name survives the cut only where the action also syncs the
  // directory. The last row needs no such sync: write_file() syncs the data itself and the name
  // was there before.
  const Case kCases[] = {
      {"unsynced new file",
       [](FileSystem& f, const fs::path& d) { (void)f.write_file(d / "new", "x"); }, "synced",
       "<none>"},
      {"synced new file",
       [](FileSystem& f, const fs::path& d) {
         (void)f.write_file(d / "new", "x");
         (void)f.sync(d);
       },
       "synced", "x"},
      {"unsynced rename",
       [](FileSystem& f, const fs::path& d) { (void)f.rename(d / "old", d / "new"); }, "synced",
       "<none>"},
      {"synced rename",
       [](FileSystem& f, const fs::path& d) {
         (void)f.rename(d / "old", d / "new");
         (void)f.sync(d);
       },
       "<none>", "synced"},
      {"unsynced removal", [](FileSystem& f, const fs::path& d) { (void)f.remove_tree(d / "old"); },
       "synced", "<none>"},
      {"rewrite of an existing file",
       [](FileSystem& f, const fs::path& d) { (void)f.write_file(d / "old", "y"); }, "y", "<none>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    database::ScratchDirectory dir;
    // Written past the file system under test, so no record exists for it and it counts as synced.
    std::ofstream(dir.path() / "old") << "synced";
    FaultInjectingFileSystem files(dir.path(), 1);
    c.act(files, dir.path());
    ASSERT_TRUE(files.power_cut());
    EXPECT_EQ(content_of(dir.path() / "old"), c.old_file);
    EXPECT_EQ(content_of(dir.path() / "new"), c.new_file);
  }
}

TEST(FaultInjectingFileSystem, TheCutOperationFailsAndEverythingAfterItToo) {
  database::ScratchDirectory dir;
  FaultInjectingFileSystem files(dir.path(), 7);
  // The write and the sync use up the two operations, so write_tail() is the one that is cut.
  files.arm_cut(2);
  EXPECT_TRUE(files.write_file(dir.path() / "a", "whole"));
  EXPECT_TRUE(files.sync(dir.path()));
  // The cut may leave who plus any prefix of more on the disk; power_cut() has to bring back
  // whole.
  EXPECT_FALSE(files.write_tail(dir.path() / "a", 3, "more"));
  EXPECT_TRUE(files.powered_off());
  EXPECT_FALSE(files.read_file(dir.path() / "a", 100));
  ASSERT_TRUE(files.power_cut());
  // What was synced stays; whatever part of the cut write reached the disk does not.
  EXPECT_EQ(content_of(dir.path() / "a"), "whole");
  EXPECT_TRUE(files.write_file(dir.path() / "b", "on again"));
}

}  // namespace
}  // namespace pellix::media
