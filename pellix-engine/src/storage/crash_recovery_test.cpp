// A process killed in the middle of a journal append or a fragment commit must leave a library
// that reopens with everything committed before the kill intact. The writer runs in a forked
// child that reports each commit on a pipe; the parent kills it with SIGKILL at a random point,
// reopens the library and checks what the child reported.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "database/scratch_directory.h"
#include "storage/encoding_store.h"
#include "storage/pcm_journal_store.h"
#include "storage/recording_store.h"
#include "storage/kill_test_support.h"
#include "storage/store_test_support.h"

namespace pellix::storage {
namespace {

namespace fs = std::filesystem;
using records::AppEnvironment;

constexpr int kIterations = 6;
// Every append in the journal test has this length, so the parent can step through the journal by
// it and land on block starts.
constexpr std::uint64_t kFramesPerBlock = 480;

// Gives null on failure instead of asserting, since the forked child uses it too and can only show
// a failure by returning without a report.
std::shared_ptr<Storage> open_library(const fs::path& dir) {
  auto opened = open(dir, AppEnvironment::local);
  return opened ? *opened : nullptr;
}

// Fragment contents depend only on the sequence, with sizes that vary.
std::string fragment_bytes(std::uint64_t sequence) {
  // Sizes run from 2000 to 31,999 bytes: sequence 0 gives 2000, 1 gives 9919, and 4 gives 3676,
  // because 31,676 wraps to 1676.
  const std::size_t size = 2000 + (sequence * 7919) % 30000;
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((sequence * 31 + i * 17) & 0xff);
  }
  return bytes;
}

// Both tests write under the recording "rec" made here. The storage opened in SetUp is local, so
// the test holds no library handle when it forks; an SQLite connection must not be carried into a
// child.
class CrashRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto storage = open_library(library());
    ASSERT_TRUE(storage);
    ASSERT_TRUE(upsert_recording(*storage, testing::recording_snapshot("rec", 0)));
    const auto seed = std::random_device{}();
    random_.seed(seed);
    // Printed so that a failing run's random choices can be drawn again, though the exact moment
    // of the kill still varies.
    std::cout << "[ seed     ] " << seed << "\n";
  }

  fs::path library() const { return dir_.path() / "library"; }
  // At least 1, since a run without a report would say nothing about what was committed.
  int random_reports() { return std::uniform_int_distribution<int>(1, 12)(random_); }
  std::chrono::microseconds random_pause() {
    return std::chrono::microseconds(std::uniform_int_distribution<int>(0, 4000)(random_));
  }

  database::ScratchDirectory dir_;
  std::mt19937 random_;
};

// The library is kept from one iteration to the next, so each child goes on from a journal that an
// earlier kill cut off, and the parent reads it back from position 0 each time.
TEST_F(CrashRecoveryTest, JournalReopensWithEveryCommittedBlockAfterAKill) {
  std::uint64_t committed_end = 0;
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    SCOPED_TRACE(iteration);
    const auto reports = testing::run_and_kill(
        [&](int fd) {
          auto storage = open_library(library());
          if (!storage || !index_journal(*storage, "rec")) return;
          auto end = journal_end(*storage, "rec");
          if (!end) return;
          for (std::uint64_t start = *end;; start += kFramesPerBlock) {
            if (!append_journal(*storage, "rec", testing::block_at(start, kFramesPerBlock))) return;
            // Reported only after the append has returned, so a reported end is a committed one.
            // From an empty journal the reports are 480, 960 and so on.
            testing::report(fd, start + kFramesPerBlock);
          }
        },
        random_reports(), random_pause());
    ASSERT_FALSE(reports.empty()) << "the writer stalled or failed";
    committed_end = std::max(committed_end, reports.back());

    auto storage = open_library(library());
    ASSERT_TRUE(storage) << "the library does not reopen";
    auto indexed = index_journal(*storage, "rec");
    ASSERT_TRUE(indexed) << indexed.error().text();
    const auto end = journal_end(*storage, "rec");
    ASSERT_TRUE(end);
    // The kill may fall between a commit and its report, so the journal may reach past the last
    // reported end, but not fall short of it.
    EXPECT_GE(*end, committed_end);
    for (std::uint64_t position = 0; position < *end; position += kFramesPerBlock) {
      auto block = read_journal_from(*storage, "rec", position);
      ASSERT_TRUE(block) << block.error().text();
      ASSERT_TRUE(block->has_value()) << position;
      ASSERT_EQ(**block, testing::block_at(position, kFramesPerBlock));
    }
  }
}

// The first child creates the run and later ones take it up again, so there must be exactly one at
// each reopening. The file is compared byte for byte with fragments computed afresh from their
// sequences.
TEST_F(CrashRecoveryTest, FragmentsReopenWithEveryCommittedFragmentAfterAKill) {
  std::uint64_t committed = 0;
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    SCOPED_TRACE(iteration);
    const auto reports = testing::run_and_kill(
        [&](int fd) {
          auto storage = open_library(library());
          if (!storage) return;
          auto runs = load_runs(*storage, "rec");
          if (!runs) return;
          records::EncodingRun run;
          if (runs->empty()) {
            auto created = create_run(*storage, "rec", 0);
            if (!created) return;
            run = std::move(*created);
          } else {
            run = runs->front();
          }
          // Comes before any append, because the child before this one may have been killed while
          // writing to the same file.
          if (!verify_run_files(*storage, run)) return;
          while (true) {
            // Read again on each pass, as append_fragments moves the run's next sequence on. Index
            // 2 is the Mix track's stream.
            const std::uint64_t sequence = run.streams[2].next_sequence;
            EncodedFragment fragment{sequence, sequence == 0, sequence * 1024,
                                     fragment_bytes(sequence)};
            if (!append_fragments(*storage, run, records::TrackKind::Mix, std::move(fragment))) {
              return;
            }
            // One more than the sequence is the number of fragments committed, which compares
            // directly with next_sequence in the parent.
            testing::report(fd, sequence + 1);
          }
        },
        random_reports(), random_pause());
    ASSERT_FALSE(reports.empty()) << "the writer stalled or failed";
    committed = std::max(committed, reports.back());

    auto storage = open_library(library());
    ASSERT_TRUE(storage) << "the library does not reopen";
    auto runs = load_runs(*storage, "rec");
    ASSERT_TRUE(runs) << runs.error().text();
    ASSERT_EQ(runs->size(), 1u);
    records::EncodingRun run = runs->front();
    auto verified = verify_run_files(*storage, run);
    ASSERT_TRUE(verified) << verified.error().text();
    const auto& mix = run.streams[2];
    EXPECT_GE(mix.next_sequence, committed);
    std::string expected;
    for (std::uint64_t sequence = 0; sequence < mix.next_sequence; ++sequence) {
      expected += fragment_bytes(sequence);
    }
    std::ifstream in(mix.path, std::ios::binary);
    const std::string contents(std::istreambuf_iterator<char>(in), {});
    // Equal sizes mean that no part of an unfinished fragment is left at the end of the file once
    // verify_run_files has run.
    ASSERT_EQ(contents.size(), expected.size());
    // Compared as a bool, since ASSERT_EQ would print both binary strings on a failure.
    ASSERT_TRUE(contents == expected);
    // Encoding goes on from where the commits ended.
    const std::uint64_t next = mix.next_sequence;
    ASSERT_TRUE(
        append_fragments(*storage, run, records::TrackKind::Mix,
                         EncodedFragment{next, next == 0, next * 1024, fragment_bytes(next)}));
  }
}

}  // namespace
}  // namespace pellix::storage
