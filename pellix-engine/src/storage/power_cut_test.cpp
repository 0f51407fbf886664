// A power cut at any point of a media write must leave a library that reopens with everything
// reported as written still there. A kill cannot show this (the page cache survives it), so the
// writers run on a file system that forgets, at the cut, whatever was not synced. Each round
// cuts at a random operation; the rounds derive from one seed, taken from PELLIX_FAULT_SEED when
// set and printed with every failure, so a failing round replays exactly.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "database/scratch_directory.h"
#include "media/fault_injecting_file_system.h"
#include "storage/encoding_store.h"
#include "storage/pcm_journal_store.h"
#include "storage/recording_store.h"
#include "storage/store_test_support.h"

namespace pellix::storage {
namespace {

namespace fs = std::filesystem;
using records::AppEnvironment;
using testing::failure_of;

constexpr int kRounds = 16;
constexpr int kWrites = 4;
constexpr char kRecording[] = "rec";

std::uint64_t base_seed() {
  if (const char* given = std::getenv("PELLIX_FAULT_SEED"))
    return std::strtoull(given, nullptr, 10);
  return std::random_device{}();
}

using testing::block_at;

// A fresh library made durably outside the test's file system, then opened on a faulty one.
class PowerCutTest : public ::testing::Test {
 protected:
  void SetUp() override { seed_ = base_seed(); }

  // Starts round `round` on a new library; the cut is armed after `prepare` ran.
  template <class Prepare>
  void start_round(int round, AppEnvironment environment, Prepare prepare,
                   std::uint64_t most_operations = 12) {
    storage_.reset();
    fs::remove_all(library());
    fs::create_directories(library());
    files_ = std::make_shared<media::FaultInjectingFileSystem>(library(), seed_ + round);
    std::mt19937_64 random(seed_ + round);
    cut_after_ = random() % most_operations;
    if (environment == AppEnvironment::local) {
      auto opened = open(library(), environment, files_);
      ASSERT_TRUE(opened) << failure_of(opened);
      storage_ = *opened;
      prepare(*storage_);
    }
    files_->arm_cut(cut_after_);
  }

  // Cuts the power, drops the library and opens it again on the real file system.
  std::shared_ptr<Storage> after_power_cut(AppEnvironment environment = AppEnvironment::local) {
    storage_.reset();
    auto cut = files_->power_cut();
    EXPECT_TRUE(cut) << failure_of(cut);
    auto reopened = open(library(), environment);
    EXPECT_TRUE(reopened) << failure_of(reopened);
    return reopened ? *reopened : nullptr;
  }

  std::string round_trace(int round) const {
    return "PELLIX_FAULT_SEED=" + std::to_string(seed_) + " round " + std::to_string(round) +
           " cut after " + std::to_string(cut_after_) + " operations";
  }

  fs::path library() const { return dir_.path() / "library"; }

  database::ScratchDirectory dir_;
  std::uint64_t seed_ = 0;
  std::uint64_t cut_after_ = 0;
  std::shared_ptr<media::FaultInjectingFileSystem> files_;
  std::shared_ptr<Storage> storage_;
};

void add_recording(Storage& storage) {
  ASSERT_TRUE(upsert_recording(storage, testing::recording_snapshot(kRecording)));
}

// The folders an upsert makes are each synced into their parent as they are made: a recording
// reported added keeps its work folder through the cut.
TEST_F(PowerCutTest, ARecordingReportedAddedKeepsItsWorkFolder) {
  for (int round = 0; round < kRounds; ++round) {
    start_round(round, AppEnvironment::local, [](Storage&) {}, 6);
    SCOPED_TRACE(round_trace(round));
    const bool added = upsert_recording(*storage_, testing::recording_snapshot(kRecording)).has_value();
    auto storage = after_power_cut();
    ASSERT_TRUE(storage);
    if (!added) continue;
    EXPECT_TRUE(fs::is_directory(library() / "recordings" / kRecording / "work"));
    EXPECT_TRUE(load_recording(*storage, kRecording).has_value());
  }
}

TEST_F(PowerCutTest, EveryJournalBlockReportedWrittenSurvives) {
  for (int round = 0; round < kRounds; ++round) {
    start_round(round, AppEnvironment::local, add_recording);
    SCOPED_TRACE(round_trace(round));
    int written = 0;
    while (written < kWrites &&
           append_journal(*storage_, kRecording, block_at(written * 100, 100))) {
      ++written;
    }
    auto storage = after_power_cut();
    ASSERT_TRUE(storage);
    ASSERT_TRUE(index_journal(*storage, kRecording))
        << failure_of(index_journal(*storage, kRecording));
    for (int i = 0; i < written; ++i) {
      auto block = read_journal_from(*storage, kRecording, i * 100);
      ASSERT_TRUE(block && *block) << "block " << i << ": " << failure_of(block);
      EXPECT_EQ(**block, block_at(i * 100, 100));
    }
    // Every row, also one of a block whose append failed, names a whole block.
    auto end = journal_end(*storage, kRecording);
    ASSERT_TRUE(end);
    for (std::uint64_t at = 0; at < *end; at += 100) {
      auto block = read_journal_from(*storage, kRecording, at);
      EXPECT_TRUE(block) << "frame " << at << ": " << failure_of(block);
    }
  }
}

TEST_F(PowerCutTest, EveryFragmentReportedCommittedSurvives) {
  for (int round = 0; round < kRounds; ++round) {
    start_round(round, AppEnvironment::local, add_recording);
    SCOPED_TRACE(round_trace(round));
    std::vector<std::string> committed;
    if (auto run = create_run(*storage_, kRecording, 0)) {
      for (std::uint64_t sequence = 0; sequence < kWrites; ++sequence) {
        EncodedFragment fragment{
            sequence, sequence == 0, sequence * 1000,
            std::string(1000 + sequence * 333, static_cast<char>('a' + sequence))};
        const std::string bytes = fragment.bytes;
        if (!append_fragments(*storage_, *run, records::TrackKind::Microphone,
                              std::move(fragment))) {
          break;
        }
        committed.push_back(bytes);
      }
    }
    auto storage = after_power_cut();
    ASSERT_TRUE(storage);
    auto runs = load_runs(*storage, kRecording);
    ASSERT_TRUE(runs) << failure_of(runs);
    for (const auto& run : *runs) {
      ASSERT_TRUE(verify_run_files(*storage, run)) << failure_of(verify_run_files(*storage, run));
      std::string expected;
      for (const std::string& bytes : committed) expected += bytes;
      auto content = storage->file_system().read_file(run.streams.front().path, 1 << 20);
      ASSERT_TRUE(content && *content);
      EXPECT_EQ(**content, expected);
    }
    if (!committed.empty()) {
      EXPECT_EQ(runs->size(), 1u);
    }
  }
}

TEST_F(PowerCutTest, AFirstOpenCutShortStillOpensAndAFinishedOneKeepsItsEnvironment) {
  for (int round = 0; round < kRounds; ++round) {
    // The first open changes only a few entries.
    start_round(
        round, AppEnvironment::dev, [](Storage&) {}, 4);
    SCOPED_TRACE(round_trace(round));
    const bool opened = open(library(), AppEnvironment::dev, files_).has_value();
    auto storage = after_power_cut(AppEnvironment::dev);
    ASSERT_TRUE(storage);
    if (opened) {
      auto text = storage->file_system().read_file(library() / kEnvironmentFileName, 64);
      ASSERT_TRUE(text && *text);
      EXPECT_EQ(**text, "\"dev\"");
    }
  }
}

}  // namespace
}  // namespace pellix::storage
