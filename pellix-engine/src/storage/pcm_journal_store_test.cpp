/*
 * Runs the PCM journal against a library folder and its database: appending blocks, reading from a
 * frame, indexing files that have no row, and pruning. Tests write blocks through the store, then
 * change files or rows behind its back with filesystem calls or SQL, and compare the exact failure
 * text. The sizes checked follow one rule: 28 bytes for a block file plus 12 for each frame.
 */
#include "storage/pcm_journal_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "storage/recording_recovery.h"
#include "storage/recording_store.h"
#include "storage/store_test_support.h"

namespace pellix::storage {
namespace {

namespace fs = std::filesystem;
using journal::PcmBlock;
using testing::failure_of;
using testing::recording_snapshot;
using testing::with_db;

using testing::block_at;

// Gives each test one recording, "rec", that accepts journal blocks and has none yet.
class PcmJournalStoreTest : public testing::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    ASSERT_TRUE(upsert_recording(storage(), recording_snapshot("rec", 0)));
  }

  fs::path work() const { return data_dir() / "recordings" / "rec" / "work"; }

  // A failed assertion here leaves only this helper; the calling test goes on with the failure
  // recorded.
  void append(std::uint64_t start, std::uint64_t frames) {
    auto appended = append_journal(storage(), "rec", block_at(start, frames));
    ASSERT_TRUE(appended) << appended.error().text();
  }

  // Asks the table itself and not the store, so a test sees exactly which blocks are listed. A
  // failed query is recorded as a test failure and gives an empty list.
  std::vector<std::uint64_t> starts() {
    auto rows = with_db(storage(), [](database::Connection& conn) {
      return conn.query_map("SELECT start FROM journal WHERE recording_id='rec' ORDER BY start", {},
                            [](const database::Row& row) { return row.get<std::uint64_t>(0); });
    });
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<std::uint64_t>{};
  }
};

TEST_F(PcmJournalStoreTest, BlocksReadBackFromAnyFrame) {
  append(0, 48000);
  append(48000, 100);
  // 48000 frames at 12 bytes make 576000, and 28 bytes come on top.
  EXPECT_EQ(fs::file_size(work() / "pcm-0.bin"), 576028u);
  EXPECT_FALSE(fs::exists(work() / "pcm-0.partial"));
  EXPECT_EQ(value<std::string>("SELECT path FROM journal WHERE start=48000"),
            (work() / "pcm-48000.bin").string());

  struct Case {
    std::uint64_t position;
    std::optional<PcmBlock> expected;
  };
  // The blocks cover frames 0 to 47999 and 48000 to 48099. Position 47999 gives the one frame left
  // of the first block, as a read does not run on into the next; 48050 gives the last 50 of the
  // second; 48100 is already the end, so nothing is found.
  const Case kCases[] = {
      {0, block_at(0, 48000)},      {47999, block_at(47999, 1)}, {48000, block_at(48000, 100)},
      {48050, block_at(48050, 50)}, {48100, std::nullopt},       {1'000'000, std::nullopt},
  };
  // One block read into again and again, growing and shrinking, holds each time exactly what a
  // fresh read gives.
  PcmBlock reused;
  for (const Case& c : kCases) {
    auto read = read_journal_from(storage(), "rec", c.position);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, c.expected) << c.position;
    auto found = read_journal_from(storage(), "rec", c.position, reused);
    ASSERT_TRUE(found) << found.error().text();
    ASSERT_EQ(*found, c.expected.has_value()) << c.position;
    if (c.expected) {
      EXPECT_EQ(reused, *c.expected) << c.position;
    }
  }
  EXPECT_EQ(*journal_start(storage(), "rec"), 0u);
  // The second block starts at 48000 and has 100 frames, so the frame after the last is 48100.
  EXPECT_EQ(*journal_end(storage(), "rec"), 48100u);
}

TEST_F(PcmJournalStoreTest, EmptyJournalAndEmptyBlocks) {
  EXPECT_EQ(*journal_start(storage(), "rec"), std::nullopt);
  EXPECT_EQ(*journal_end(storage(), "rec"), 0u);
  // A block without frames still gets a file and a row, but it ends where it starts: 500 is not
  // after position 500, so the read finds nothing.
  append(500, 0);
  EXPECT_EQ(fs::file_size(work() / "pcm-500.bin"), 28u);
  EXPECT_EQ(value<std::uint64_t>("SELECT end FROM journal"), 500u);
  EXPECT_EQ(*read_journal_from(storage(), "rec", 500), std::nullopt);
}

TEST_F(PcmJournalStoreTest, MissingStretchBeforeALaterBlockIsAGap) {
  append(0, 1000);
  append(96000, 1000);
  // Frame 1000 is the first one missing and 95999 the last. The failure names the position asked
  // for, not the start of the gap.
  EXPECT_EQ(failure_of(read_journal_from(storage(), "rec", 1000)),
            "Storage failed: PCM recovery gap at frame 1000");
  EXPECT_EQ(failure_of(read_journal_from(storage(), "rec", 96000 - 1)),
            "Storage failed: PCM recovery gap at frame 95999");
}

TEST_F(PcmJournalStoreTest, DamagedOrMovedBlocksAreRefused) {
  append(0, 10);
  append(10, 10);
  // A block moved under another start number.
  fs::rename(work() / "pcm-10.bin", work() / "pcm-20.bin");
  // The row keeps start 10 and its end at 20, so frame 15 still selects it, and its path now leads
  // to the file named for 20.
  sql("UPDATE journal SET path=replace(path,'pcm-10','pcm-20') WHERE start=10");
  EXPECT_EQ(failure_of(read_journal_from(storage(), "rec", 15)),
            "Storage failed: PCM journal position is damaged");
  // Ten frames take 148 bytes; 40 bytes have room for one frame only.
  fs::resize_file(work() / "pcm-0.bin", 40);
  EXPECT_EQ(failure_of(read_journal_from(storage(), "rec", 0)),
            "Storage failed: PCM journal checksum failed");
}

TEST_F(PcmJournalStoreTest, AFolderWhereABlockBelongsIsAStorageFailure) {
  fs::create_directories(work() / "pcm-0.bin");
  EXPECT_EQ(failure_of(index_journal(storage(), "rec")), "Storage failed: Is a directory");
  // The row is put in by hand so that the read reaches the folder through a listed path.
  sql("INSERT INTO journal VALUES('rec',0,10,'" + (work() / "pcm-0.bin").string() + "')");
  EXPECT_EQ(failure_of(read_journal_from(storage(), "rec", 0)), "Storage failed: Is a directory");
}

TEST_F(PcmJournalStoreTest, ALinkPlantedInTheLibraryIsNeverFollowed) {
  // Lies beside the data folder, so a change in it would show that a link was followed.
  const fs::path outside = data_dir().parent_path() / "outside";
  fs::create_directories(outside / "work");
  std::ofstream(outside / "work" / "keep.txt") << "not the library's";
  // The recording's own folder becomes the link, and a work folder waits behind it, so a path
  // resolved through the link would find a place to write.
  fs::remove_all(data_dir() / "recordings" / "rec");
  fs::create_directory_symlink(outside, data_dir() / "recordings" / "rec");

  EXPECT_EQ(failure_of(append_journal(storage(), "rec", block_at(0, 10))),
            "Storage failed: Not a directory");
  EXPECT_FALSE(clear_recording_work(storage(), "rec"));
  EXPECT_FALSE(upsert_recording(storage(), recording_snapshot("rec", 1)));
  // One entry means that the refused append left no block there and the refused clear removed
  // nothing.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside / "work"), {}), 1);
  EXPECT_TRUE(fs::exists(outside / "work" / "keep.txt"));

  // A link at a block's own name is not read or written through either.
  fs::remove(data_dir() / "recordings" / "rec");
  fs::create_directories(work());
  // Block 0 meets a link at its staging name and block 10 at its final name, two different steps
  // of an append.
  fs::create_symlink(outside / "work" / "keep.txt", work() / "pcm-0.partial");
  fs::create_symlink(outside / "work" / "keep.txt", work() / "pcm-10.bin");
  EXPECT_EQ(failure_of(index_journal(storage(), "rec")),
            "Storage failed: Too many levels of symbolic links");
  EXPECT_EQ(failure_of(append_journal(storage(), "rec", block_at(0, 10))),
            "Storage failed: Too many levels of symbolic links");
  append(10, 10);  // the link at the final name is replaced, its target untouched
  EXPECT_FALSE(fs::is_symlink(work() / "pcm-10.bin"));
  // The first star unwraps the store result, the second the optional block.
  EXPECT_EQ(**read_journal_from(storage(), "rec", 10), block_at(10, 10));
  std::ifstream kept(outside / "work" / "keep.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not the library's");
}

TEST_F(PcmJournalStoreTest, RewritingABlockReplacesFileAndRow) {
  append(0, 10);
  append(0, 20);
  EXPECT_EQ(starts(), std::vector<std::uint64_t>{0});
  // The row's end follows the rewritten block: 20, no longer 10.
  EXPECT_EQ(*journal_end(storage(), "rec"), 20u);
  EXPECT_EQ(**read_journal_from(storage(), "rec", 0), block_at(0, 20));
}

TEST_F(PcmJournalStoreTest, UnwritableRecordingOrUnevenBlockWritesNothing) {
  // Four frames need eight system samples; this leaves seven.
  PcmBlock uneven = block_at(0, 4);
  uneven.system.pop_back();
  EXPECT_EQ(failure_of(append_journal(storage(), "rec", uneven)),
            "Invalid input: PCM block needs two system samples per microphone sample");
  // The start is 2 to the power 64 minus 2, more than SQLite's signed 64-bit integers hold.
  EXPECT_EQ(failure_of(append_journal(storage(), "rec", block_at(UINT64_MAX - 1, 4))),
            "Storage failed: out of range integral type conversion attempted");
  // Deleting comes after the two checks above, whose failures a refusal for the deleted recording
  // could otherwise hide.
  ASSERT_TRUE(mark_recording_deleted(storage(), "rec"));
  EXPECT_EQ(failure_of(append_journal(storage(), "rec", block_at(0, 4))),
            "Invalid state: Recording media is no longer writable");
  // An empty folder also means that no staging file was left behind.
  EXPECT_TRUE(fs::is_empty(work()));
  EXPECT_EQ(value<std::uint64_t>("SELECT count(*) FROM journal"), 0u);
}

TEST_F(PcmJournalStoreTest, IndexAddsMissingRowsAndIgnoresEverythingElse) {
  EXPECT_TRUE(index_journal(storage(), "no-work-folder"));
  append(0, 10);
  append(10, 10);
  append(20, 10);
  // Leaves two complete files without rows, as a crash between the move and the row would.
  sql("DELETE FROM journal WHERE start IN (10,20)");
  sql("UPDATE journal SET end=5 WHERE start=0");  // an existing row is not touched
  // The content is a complete block, so it is the name alone that keeps this file out of the
  // index.
  fs::copy_file(work() / "pcm-20.bin", work() / "pcm-30.partial");
  std::ofstream(work() / "run-mix.mp4") << "not a block";
  ASSERT_TRUE(index_journal(storage(), "rec"));
  EXPECT_EQ(starts(), (std::vector<std::uint64_t>{0, 10, 20}));
  EXPECT_EQ(value<std::uint64_t>("SELECT end FROM journal WHERE start=0"), 5u);
  EXPECT_EQ(value<std::uint64_t>("SELECT end FROM journal WHERE start=20"), 30u);

  // This name has the form of a block's, so unlike the mp4 file its content is read, and the
  // damage ends the indexing.
  std::ofstream(work() / "pcm-40.bin") << "garbage";
  EXPECT_EQ(failure_of(index_journal(storage(), "rec")),
            "Storage failed: PCM journal header is damaged");
}

TEST_F(PcmJournalStoreTest, PruneKeepsTheBlockHoldingThePositionAndLeasedBlocks) {
  append(0, 10);
  append(10, 10);
  append(20, 10);
  append(30, 10);
  auto lease = storage().media_registry()->acquire_lease("rec", work() / "pcm-10.bin");
  // The blocks ending at 10 and 20 lie before 25, but the second is leased; the third, 20 to 30,
  // holds frame 25.
  ASSERT_TRUE(prune_journal(storage(), "rec", 25));
  EXPECT_EQ(starts(), (std::vector<std::uint64_t>{10, 20, 30}));
  EXPECT_FALSE(fs::exists(work() / "pcm-0.bin"));
  EXPECT_TRUE(fs::exists(work() / "pcm-10.bin"));

  storage().media_registry()->release_lease(lease.id);
  // An end equal to the position counts as passed: the block ending at 30 goes and the one
  // starting there stays.
  ASSERT_TRUE(prune_journal(storage(), "rec", 30));
  EXPECT_EQ(starts(), (std::vector<std::uint64_t>{30}));
  EXPECT_FALSE(fs::exists(work() / "pcm-10.bin"));
  EXPECT_FALSE(fs::exists(work() / "pcm-20.bin"));
  // A file already gone counts as removed.
  fs::remove(work() / "pcm-30.bin");
  EXPECT_TRUE(prune_journal(storage(), "rec", 40));
  EXPECT_TRUE(starts().empty());
}

}  // namespace
}  // namespace pellix::storage
