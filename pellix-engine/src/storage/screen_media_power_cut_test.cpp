/*
 * Puts a capture library through rounds of simulated power loss while it stores four video
 * fragments and then a screenshot, and reopens it without the fault injector to compare what is
 * left. Each round counts only what the store reported as stored. The first library lives in an
 * inner scope because it must give up its lock on the folder before the same folder is opened
 * again. One seed fixes the choices of a whole run, so a failure can be replayed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "storage/screen_media.h"
#include "database/scratch_directory.h"
#include "media/fault_injecting_file_system.h"
#include "storage/store_test_support.h"

namespace pellix::capture::store {
namespace {

namespace fs = std::filesystem;
using storage::testing::failure_of;

constexpr int kRounds = 16;
constexpr std::uint64_t kFragments = 4;

// A given value that does not start with a number parses as 0, which is still a fixed seed.
// Without the variable each run draws a new one.
std::uint64_t seed_from_environment() {
  if (const char* given = std::getenv("PELLIX_FAULT_SEED")) return std::strtoull(given, nullptr, 10);
  return std::random_device{}();
}

// Length and letter both depend on the sequence (700 bytes of 'a', 911 of 'b', 1122 of 'c', 1333
// of 'd'), so a truncated file or one stored under another number cannot compare equal.
std::string fragment_bytes(std::uint64_t sequence) {
  return std::string(700 + sequence * 211, static_cast<char>('a' + sequence));
}

// Every fragment and screenshot reported stored survives a power cut at any point, and every
// fragment row left behind names a whole file: the row is written only after the file was
// flushed, renamed into place and its folder flushed.
TEST(ScreenMediaPowerCut, WhatWasReportedStoredSurvivesAndEveryRowNamesAWholeFile) {
  const std::uint64_t seed = seed_from_environment();
  database::ScratchDirectory dir;
  const fs::path library = dir.path() / "library";
  const std::string png = storage::testing::png_file();
  for (int round = 0; round < kRounds; ++round) {
    fs::remove_all(library);
    fs::create_directories(library);
    auto files = std::make_shared<media::FaultInjectingFileSystem>(library, seed + round);
    // Between 0 and 15, drawn from the same sum that seeds the file system: round 5 of seed 100
    // can be replayed alone as round 0 of seed 105.
    std::uint64_t cut_after = std::mt19937_64(seed + round)() % 16;
    SCOPED_TRACE("PELLIX_FAULT_SEED=" + std::to_string(seed) + " round " + std::to_string(round) +
                 " cut after " + std::to_string(cut_after));
    std::uint64_t stored_fragments = 0;
    bool image_stored = false;
    {
      auto opened = storage::open(library, records::AppEnvironment::local, files);
      ASSERT_TRUE(opened) << failure_of(opened);
      records::CaptureItem item;
      item.id = "cap";
      item.kind = records::CaptureKind::screen;
      item.state = records::ScreenState::capturing;
      ASSERT_TRUE(insert_item(**opened, item));
      // Armed only now, so that opening the library and inserting the item are finished before the
      // countdown starts.
      files->arm_cut(cut_after);
      while (stored_fragments < kFragments &&
             append_video_fragment(**opened, "cap",
                                   VideoFragment{stored_fragments, stored_fragments == 0,
                                                 (stored_fragments + 1) * 1000,
                                                 fragment_bytes(stored_fragments)})) {
        ++stored_fragments;
      }
      // The image is tried only after all four fragments, so an earlier failure leaves this false
      // and the image unchecked below.
      image_stored = stored_fragments == kFragments && store_image(**opened, "cap", png).has_value();
    }
    ASSERT_TRUE(files->power_cut());
    auto reopened = storage::open(library, records::AppEnvironment::local);
    ASSERT_TRUE(reopened) << failure_of(reopened);
    auto& storage = **reopened;

    auto rows = storage.with_connection([](database::Connection& conn) {
      return storage::query_columns<std::uint64_t>(
          conn, "SELECT sequence FROM video_fragments WHERE item_id='cap' ORDER BY sequence", {});
    });
    ASSERT_TRUE(rows) << failure_of(rows);
    // More rows than reported are allowed: an append may fail after its row was written. Fewer
    // would mean a reported fragment was lost.
    EXPECT_GE(rows->size(), stored_fragments);
    const fs::path media = library / "captures" / "cap";
    for (std::uint64_t sequence : *rows) {
      auto content = storage.file_system().read_file(video_fragment_path(media, sequence), 1 << 20);
      ASSERT_TRUE(content && *content) << "fragment " << sequence;
      EXPECT_EQ(**content, fragment_bytes(sequence)) << "fragment " << sequence;
    }
    if (image_stored) {
      auto content = storage.file_system().read_file(media / "image.png", 1 << 20);
      ASSERT_TRUE(content && *content);
      EXPECT_EQ(**content, png);
    }
    if (stored_fragments > 0) {
      auto prefix = recover_video_prefix(storage, "cap");
      ASSERT_TRUE(prefix) << failure_of(prefix);
      // Fragment n ends at (n + 1) * 1000, so three rows must give 3000. A gap in the rows or a
      // damaged file would stop the prefix earlier.
      EXPECT_EQ(prefix->end_ns, rows->size() * 1000);
    }
  }
}

}  // namespace
}  // namespace pellix::capture::store
