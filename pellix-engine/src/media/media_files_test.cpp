/*
 * Runs the durable file functions against the POSIX file system in a scratch directory and checks
 * the results on disk by other means: plain streams, stat and std::filesystem. The fixture gives
 * each test its own root, and most tests compare the exact failure text as well as the outcome.
 * The table-driven tests pair each input with the text it must fail with, where an empty text
 * means success. No power cut is simulated here, so what is checked is the visible result of each
 * call, not its syncing.
 */
#include "media/media_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "database/scratch_directory.h"
#include "storage/write_barrier_test_support.h"

namespace pellix::media_files {
namespace {

namespace fs = std::filesystem;

// Reads past the interface under test. A file that cannot be opened reads as an empty string, so
// an expected non-empty content also proves that the file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Calls zlib directly, so the expected checksums do not come from the media::crc32_of that
// verify_checkpoint compares with.
std::uint32_t crc_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

// Keeps only the permission bits, since st_mode also holds the file type.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 0777;
}

// Gives success a text of its own, so a call that wrongly succeeds shows up in a comparison with
// an expected failure.
template <class T>
std::string failure_of(const std::expected<T, engine::EngineError>& result) {
  return result ? std::string("<success>") : result.error().text();
}

class MediaFilesTest : public ::testing::Test {
 protected:
  fs::path at(std::string_view name) const { return dir_.path() / name; }
  database::ScratchDirectory dir_;
  // Must stay declared after dir_: members are initialized in declaration order, and this one
  // needs the directory's path.
  std::shared_ptr<media::FileSystem> files_ = media::posix_file_system(dir_.path());
};

TEST_F(MediaFilesTest, WritesReplacesAndRenamesPrivately) {
  // The umask would clear bits from the requested modes; with 0 the files show exactly what was
  // asked for. It belongs to the whole process, so the old one is put back.
  const mode_t old_mask = ::umask(0);
  ASSERT_TRUE(create_dirs(*files_, at("a/b/c")));
  ASSERT_TRUE(create_dirs(*files_, at("a/b/c")));  // existing is fine
  ASSERT_TRUE(write_durably(*files_, at("a/b/c/f.partial"), "hello world"));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(at("a")), 0700u);
  EXPECT_EQ(mode_of(at("a/b/c")), 0700u);
  EXPECT_EQ(mode_of(at("a/b/c/f.partial")), 0600u);

  ASSERT_TRUE(replace_tail_durably(*files_, at("a/b/c/f.partial"), 5, "!!"));
  EXPECT_EQ(read_file(at("a/b/c/f.partial")), "hello!!");
  // The file holds 7 bytes here, so keeping 9 adds two zero bytes before the "x" and gives 10 in
  // all. The expected string needs its explicit length because a plain literal would end at the
  // first zero.
  ASSERT_TRUE(replace_tail_durably(*files_, at("a/b/c/f.partial"), 9, "x"));
  EXPECT_EQ(read_file(at("a/b/c/f.partial")), std::string("hello!!\0\0x", 10));

  auto size = rename_durably(*files_, at("a/b/c/f.partial"), at("a/b/c/f.bin"));
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 10u);
  EXPECT_FALSE(fs::exists(at("a/b/c/f.partial")));

  ASSERT_TRUE(create_empty_durably(*files_, at("a/b/c/f.bin")));
  EXPECT_EQ(fs::file_size(at("a/b/c/f.bin")), 0u);
}

TEST_F(MediaFilesTest, ReportsTheSystemsTextForMissingFiles) {
  EXPECT_EQ(failure_of(replace_tail_durably(*files_, at("missing"), 0, "x")),
            "Storage failed: No such file or directory");
  EXPECT_EQ(failure_of(rename_durably(*files_, at("missing"), at("other"))),
            "Storage failed: No such file or directory");
  EXPECT_EQ(failure_of(sync_path(*files_, at("missing"))), "Storage failed: No such file or directory");
  ASSERT_TRUE(write_durably(*files_, at("file"), "x"));
  // A regular file stands where the parent directory would have to be, so the call must fail
  // instead of taking the existing name for a directory.
  EXPECT_EQ(failure_of(create_dirs(*files_, at("file/below"))), "Storage failed: File exists");
}

// Within one folder the move walks down to it once; across folders, each side's own.
// A write into the library that the system refuses (a read-only folder or disk) says so in the
// library's own text, which the window says with what the user can do; a write elsewhere keeps
// the system's words, since they say nothing of the library.
TEST_F(MediaFilesTest, AWriteTheSystemRefusesInTheLibraryIsTheLibrarysOwnText) {
  ASSERT_TRUE(create_dirs(*files_, at("a")));
  ASSERT_TRUE(write_durably(*files_, at("a/f"), "x"));
  database::ScratchDirectory elsewhere;
  pellix::testing::WriteBarrier barrier;
  // Not every system lets the test make a folder immutable; without that the refusals below cannot
  // be provoked, so the test is skipped.
  if (!barrier.make_immutable(at("a")) || !barrier.make_immutable(elsewhere.path())) {
    GTEST_SKIP() << "no immutable folders here";
  }
  const std::string library_text = "Storage failed: " + std::string(engine::kLibraryReadOnlyText);
  // The root of this second file system does not exist yet, and creating it means writing into the
  // immutable folder "a".
  auto unmade = media::posix_file_system(at("a/library"));
  struct Case {
    std::string_view name;
    std::string failure;
    std::string text;
  };
  // The operations run while this table is being built, so all of them meet the barrier before it
  // is lifted below.
  const Case kCases[] = {
      {"a folder", failure_of(create_dirs(*files_, at("a/b"))), library_text},
      {"the library folder itself", failure_of(create_dirs(*unmade, at("a/library"))),
       library_text},
      {"a file", failure_of(write_durably(*files_, at("a/g"), "y")), library_text},
      {"a rename", failure_of(rename_durably(*files_, at("a/f"), at("a/h"))), library_text},
      {"a file outside the library",
       failure_of(write_durably(*files_, elsewhere.path() / "g", "y")),
       "Storage failed: Operation not permitted"},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.failure, c.text) << c.name;
  barrier.lift();
  EXPECT_EQ(read_file(at("a/f")), "x");
  // The same call on the same object succeeds once the barrier is gone, so the earlier refusal
  // left nothing behind that blocks it.
  EXPECT_TRUE(create_dirs(*unmade, at("a/library")));
}

TEST_F(MediaFilesTest, MovesASyncedFileIntoPlaceWithinAndAcrossFolders) {
  struct Case {
    std::string_view source;
    std::string_view target;
    std::string_view failure;  // empty when the move succeeds
  };
  // The second target names the same folder in another spelling, the third moves across folders,
  // the fourth has no target folder and the last has no source.
  const Case kCases[] = {
      {"work/f.partial", "work/f.bin", ""},
      {"work/g.partial", "work/./g.bin", ""},
      {"work/h.partial", "done/h.bin", ""},
      {"work/i.partial", "missing/i.bin", "Storage failed: No such file or directory"},
      {"work/never.partial", "work/never.bin", "Storage failed: No such file or directory"},
  };
  ASSERT_TRUE(create_dirs(*files_, at("work")));
  ASSERT_TRUE(create_dirs(*files_, at("done")));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.source);
    const bool made = c.source != "work/never.partial";
    if (made) {
      ASSERT_TRUE(write_durably(*files_, at(c.source), "block"));
    }
    const auto moved = rename_synced_durably(*files_, at(c.source), at(c.target));
    if (c.failure.empty()) {
      ASSERT_TRUE(moved) << failure_of(moved);
      EXPECT_EQ(read_file(at(c.target)), "block");
      EXPECT_FALSE(fs::exists(at(c.source)));
    } else {
      EXPECT_EQ(failure_of(moved), c.failure);
      // For the source that was never written this checks that the failed move did not create it.
      EXPECT_EQ(fs::exists(at(c.source)), made);  // a failed move leaves the source
    }
  }
}

TEST_F(MediaFilesTest, RemovalsAcceptWhatIsAlreadyGone) {
  EXPECT_TRUE(remove_file_if_exists(*files_, at("never")));
  // Here the parent is missing too, so the folder sync has to be left out for the call to succeed.
  EXPECT_TRUE(remove_durably(*files_, at("never/deeper")));
  ASSERT_TRUE(create_dirs(*files_, at("tree/sub")));
  ASSERT_TRUE(write_durably(*files_, at("tree/sub/f"), "x"));
  ASSERT_TRUE(write_durably(*files_, at("outside"), "kept"));
  // This link sits inside the tree that is removed and points out of it; the recursive removal
  // must delete the link and leave "outside" alone.
  fs::create_symlink(at("outside"), at("tree/link"));
  fs::create_symlink(at("tree"), at("tree-link"));
  ASSERT_TRUE(remove_durably(*files_, at("tree-link")));  // the link goes, not what it points to
  EXPECT_TRUE(fs::exists(at("tree/sub/f")));
  ASSERT_TRUE(remove_durably(*files_, at("tree")));
  EXPECT_FALSE(fs::exists(at("tree")));
  EXPECT_EQ(read_file(at("outside")), "kept");
  ASSERT_TRUE(remove_file_if_exists(*files_, at("outside")));
  EXPECT_FALSE(fs::exists(at("outside")));
}

TEST_F(MediaFilesTest, CheckpointVerificationCutsOnlyAfterEveryCheckPasses) {
  const std::string first = "0123456789";
  const std::string second = "abcde";
  // 22 bytes: fragments of 10 and 5, then 7 that no checkpoint covers.
  const std::string content = first + second + "garbage";
  struct Case {
    std::string_view name;
    std::vector<FragmentCheckpoint> checkpoints;
    std::uint64_t expected_length;
    std::string_view failure;  // empty: succeeds and cuts to expected_length
  };
  // Each failing row gets past the checks before its own. The gap starts its second fragment at 12
  // where 10 is due; the length row adds up to 15 against 16; the short file asks for 50 bytes
  // where 12 remain, so its checksum of 0 is never compared.
  const Case kCases[] = {
      {"good", {{0, 10, crc_of(first)}, {10, 5, crc_of(second)}}, 15, ""},
      {"empty list empties the file", {}, 0, ""},
      {"gap",
       {{0, 10, crc_of(first)}, {12, 5, crc_of(second)}},
       15,
       "Storage failed: Invalid fragment checkpoint"},
      {"too long",
       {{0, kMaxFragmentLength + 1, 0}},
       0,
       "Storage failed: Invalid fragment checkpoint"},
      {"checksum",
       {{0, 10, crc_of(first)}, {10, 5, crc_of("abcdX")}},
       15,
       "Storage failed: Encoded fragment checksum failed"},
      {"length",
       {{0, 10, crc_of(first)}, {10, 5, crc_of(second)}},
       16,
       "Storage failed: Fragment checkpoint length mismatch"},
      {"short file",
       {{0, 10, crc_of(first)}, {10, 50, 0}},
       60,
       "Storage failed: failed to fill whole buffer"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Written afresh for each case, because a successful verification cuts the file.
    ASSERT_TRUE(write_durably(*files_, at("stream.mp4"), content));
    auto verified = verify_checkpoint(*files_, at("stream.mp4"), c.expected_length, c.checkpoints);
    if (c.failure.empty()) {
      EXPECT_TRUE(verified) << failure_of(verified);
      EXPECT_EQ(read_file(at("stream.mp4")), content.substr(0, c.expected_length));
    } else {
      EXPECT_EQ(failure_of(verified), c.failure);
      // The trailing 7 bytes must still be there, even when the first fragment had already passed.
      EXPECT_EQ(read_file(at("stream.mp4")), content);
    }
  }
}

}  // namespace
}  // namespace pellix::media_files
