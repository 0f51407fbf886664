/*
 * Exercises the encoding store against a real library folder and database, with one recording,
 * "rec", made before each test. The tests go through a run's life: creation, fragments in order, a
 * failed commit and its retry, damage found by verification, installing a track and deleting rows.
 * Most compare three views of the same state: the run in memory, the rows and the bytes on disk.
 * Some write rows or files directly to produce states the store's own calls would not leave.
 */
#include "storage/encoding_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "storage/recording_store.h"
#include "storage/store_test_support.h"

namespace pellix::storage {
namespace {

namespace fs = std::filesystem;
using records::EncodingRun;
using records::TrackKind;
using testing::failure_of;
using testing::is_autocommit;
using testing::recording_snapshot;

constexpr std::string_view kInvalidFragment =
    "Storage failed: Invalid encoded fragment order, size, or timestamp";

using testing::read_file;

// Sets the initialization flag from the sequence, so the pair is always valid. Cases that need a
// wrong flag build the struct by hand.
EncodedFragment fragment(std::uint64_t sequence, std::string bytes, std::uint64_t end_frame) {
  return EncodedFragment{sequence, sequence == 0, end_frame, std::move(bytes)};
}

class EncodingStoreTest : public testing::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    ASSERT_TRUE(upsert_recording(storage(), recording_snapshot("rec", 0)));
  }

  // Uses EXPECT because ASSERT cannot return from a function with a result. On failure the caller
  // gets an empty run.
  EncodingRun new_run(std::uint64_t start = 0) {
    auto run = create_run(storage(), "rec", start);
    EXPECT_TRUE(run) << run.error().text();
    return run ? *run : EncodingRun{};
  }

  std::uint64_t fragment_rows() { return value<std::uint64_t>("SELECT count(*) FROM fragments"); }
};

TEST_F(EncodingStoreTest, NewRunHasThreeEmptySyncedStreams) {
  const EncodingRun run = new_run(4800);
  EXPECT_EQ(run.id.size(), 36u);
  // In a hyphenated UUID the version digit follows 8 + 1 + 4 + 1 characters, which puts it at
  // index 14.
  EXPECT_EQ(run.id[14], '4');
  EXPECT_EQ(run.start_frame, 4800u);
  EXPECT_EQ(run.input_end_frame, 4800u);
  ASSERT_EQ(run.streams.size(), 3u);
  const std::string_view kNames[] = {"microphone", "system", "mix"};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& stream = run.streams[i];
    // Ties the stream order to the enum's values: 0, 1 and 2 for microphone, system audio and mix.
    EXPECT_EQ(stream.kind, static_cast<TrackKind>(i));
    EXPECT_EQ(fs::path(stream.path), data_dir() / "recordings" / "rec" / "work" /
                                         (run.id + "-" + std::string(kNames[i]) + ".mp4"));
    EXPECT_EQ(fs::file_size(stream.path), 0u);
    EXPECT_EQ(stream.bytes + stream.end_frame + stream.next_sequence, 0u);
  }
  // Full equality shows that the run survives being written to JSON and read back.
  EXPECT_EQ(*load_runs(storage(), "rec"), std::vector<EncodingRun>{run});
  EXPECT_EQ(value<std::uint64_t>("SELECT start FROM runs"), 4800u);
}

TEST_F(EncodingStoreTest, FragmentsMustComeInOrderWithinSizeAndTime) {
  EncodingRun run = new_run();
  // These two fragments set the state every case is judged against: 7 bytes, next sequence 2, end
  // frame 100.
  ASSERT_TRUE(append_fragments(storage(), run, TrackKind::Mix, fragment(0, "init", 0)));
  ASSERT_TRUE(append_fragments(storage(), run, TrackKind::Mix, fragment(1, "one", 100)));
  struct Case {
    std::string_view name;
    EncodedFragment fragment;
    bool accepted;
  };
  // The accepted case has to stay last. It moves the stream on to sequence 3, after which the
  // rejected cases for sequence 2 would fail for the wrong reason.
  const Case kCases[] = {
      {"sequence 0 without the initialization flag", {0, false, 100, "x"}, false},
      {"initialization flag on sequence 2", {2, true, 100, "x"}, false},
      {"skipped sequence", {3, false, 100, "x"}, false},
      {"empty", {2, false, 100, ""}, false},
      {"above 8 MiB", {2, false, 100, std::string(kMaxFragmentBytes + 1, 'x')}, false},
      {"end before the stream's end", {2, false, 99, "x"}, false},
      {"exactly 8 MiB ending where the stream ends",
       {2, false, 100, std::string(kMaxFragmentBytes, 'y')},
       true},
  };
  for (const Case& c : kCases) {
    const EncodingRun before = run;
    const auto rows = fragment_rows();
    auto appended = append_fragments(storage(), run, TrackKind::Mix, c.fragment);
    EXPECT_EQ(failure_of(appended), c.accepted ? "<success>" : kInvalidFragment) << c.name;
    if (!c.accepted) {
      EXPECT_EQ(run, before) << c.name;
      EXPECT_EQ(fragment_rows(), rows) << c.name;
    }
  }
  const auto& mix = run.streams[2];
  // The 7 bytes are "init" and "one", 4 + 3; the accepted fragment adds exactly the maximum. The
  // rejected ones add nothing, either here or to the file.
  EXPECT_EQ(mix.bytes, 7 + kMaxFragmentBytes);
  EXPECT_EQ(mix.next_sequence, 3u);
  EXPECT_EQ(fs::file_size(mix.path), mix.bytes);
  EXPECT_EQ(*load_runs(storage(), "rec"), std::vector<EncodingRun>{run});
  EXPECT_TRUE(verify_run_files(storage(), run));
}

TEST_F(EncodingStoreTest, FailedCommitLeavesTheRunAndARetrySucceeds) {
  EncodingRun run = new_run();
  ASSERT_TRUE(append_fragments(storage(), run, TrackKind::Microphone, fragment(0, "init", 0)));
  // A row already holding the next key makes the commit fail after the file was written.
  sql("INSERT INTO fragments VALUES('" + run.id + "','microphone',1,0,0,0)");
  const EncodingRun before = run;
  EXPECT_EQ(failure_of(append_fragments(storage(), run, TrackKind::Microphone,
                                        fragment(1, "lost attempt", 10))),
            "Storage failed: UNIQUE constraint failed: fragments.run_id, fragments.kind, "
            "fragments.sequence");
  EXPECT_EQ(run, before);
  // Being back in autocommit shows that the failed transaction was ended and not left open on the
  // shared connection.
  EXPECT_TRUE(is_autocommit(storage()));
  EXPECT_EQ(*load_runs(storage(), "rec"), std::vector<EncodingRun>{before});

  // Frees the key (run, microphone, 1) so that the same sequence can be tried again.
  sql("DELETE FROM fragments WHERE sequence=1");
  ASSERT_TRUE(append_fragments(storage(), run, TrackKind::Microphone, fragment(1, "kept", 10)));
  // The failed attempt had put the 12 bytes of "lost attempt" after "init". Finding only
  // "initkept" shows the retry cut the file back to 4 bytes before writing; overwriting alone
  // would have left a tail.
  EXPECT_EQ(read_file(run.streams[0].path), "initkept");
  EXPECT_TRUE(verify_run_files(storage(), run));
}

TEST_F(EncodingStoreTest, VerificationCutsUncommittedBytesAndRefusesDamage) {
  EncodingRun run = new_run();
  ASSERT_TRUE(append_fragments(storage(), run, TrackKind::SystemAudio, fragment(0, "head", 0)));
  ASSERT_TRUE(append_fragments(storage(), run, TrackKind::SystemAudio, fragment(1, "body", 9)));
  const auto path = run.streams[1].path;
  // What a crash between the file write and the commit leaves behind.
  std::ofstream(path, std::ios::binary | std::ios::app) << "uncommitted";
  // The committed length is 4 + 4 = 8, so the 11 bytes of "uncommitted" are cut and the call still
  // succeeds.
  ASSERT_TRUE(verify_run_files(storage(), run));
  EXPECT_EQ(read_file(path), "headbody");

  // Same length, one byte changed, so only the checksum can tell the difference.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "headbXdy";
  EXPECT_EQ(failure_of(verify_run_files(storage(), run)),
            "Storage failed: Encoded fragment checksum failed");
  // The second fragment covers bytes 4 to 8, but the file ends at 6, so reading it runs short.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "headbo";
  EXPECT_EQ(failure_of(verify_run_files(storage(), run)),
            "Storage failed: failed to fill whole buffer");
  // A failed verification must leave the damaged file as it found it.
  EXPECT_EQ(read_file(path), "headbo");

  // An append must fail on a missing stream file and not quietly create a new one.
  fs::remove(run.streams[0].path);
  EXPECT_EQ(
      failure_of(append_fragments(storage(), run, TrackKind::Microphone, fragment(0, "x", 0))),
      "Storage failed: No such file or directory");
}

TEST_F(EncodingStoreTest, RunsAreListedByStartThenCreationAndKeepTheirKeys) {
  // The latest start is created first, so creation order alone would give the wrong list. The two
  // runs at 100 then test the tie.
  const EncodingRun late = new_run(900);
  const EncodingRun first = new_run(100);
  const EncodingRun second = new_run(100);
  EXPECT_EQ(*load_runs(storage(), "rec"), (std::vector<EncodingRun>{first, second, late}));

  EncodingRun moved = late;
  moved.input_end_frame = 1900;
  moved.start_frame = 5;
  moved.recording_id = "other";
  ASSERT_TRUE(save_run(storage(), moved));
  // Reads the columns directly, because the stored snapshot now says start 5 and recording "other"
  // while the row must still say 900 and "rec".
  EXPECT_EQ(value<std::uint64_t>("SELECT start FROM runs WHERE id=?1", {late.id}), 900u);
  EXPECT_EQ(value<std::string>("SELECT recording_id FROM runs WHERE id=?1", {late.id}), "rec");
  // The run is still found under "rec", since the query filters on the column, and its new input
  // end shows that the snapshot itself was replaced.
  EXPECT_EQ(load_runs(storage(), "rec")->back().input_end_frame, 1900u);
}

TEST_F(EncodingStoreTest, DeletedRecordingRefusesEveryWrite) {
  EncodingRun run = new_run();
  const fs::path track = data_dir() / "track.m4a";
  std::ofstream(track) << "m4a";
  // The run and the track file are made before this, since creating a run is itself refused
  // afterwards.
  ASSERT_TRUE(mark_recording_deleted(storage(), "rec"));
  const std::string refused = "Invalid state: Recording media is no longer writable";
  EXPECT_EQ(failure_of(create_run(storage(), "rec", 0)), refused);
  EXPECT_EQ(failure_of(append_fragments(storage(), run, TrackKind::Mix, fragment(0, "x", 0))),
            refused);
  EXPECT_EQ(failure_of(save_run(storage(), run)), refused);
  EXPECT_EQ(failure_of(install_track(storage(), "rec", TrackKind::Mix, track, 10)), refused);
  // A refusal has to come before any file work: the track was not moved, and the mix stream is
  // still empty.
  EXPECT_TRUE(fs::exists(track));
  EXPECT_EQ(fs::file_size(run.streams[2].path), 0u);
}

TEST_F(EncodingStoreTest, SavingARunWaitsForTheRecordingsWriter) {
  EncodingRun run = new_run();
  // A value the stored snapshot does not hold, so the last check can tell whether the save got
  // through.
  run.input_end_frame = 777;
  // Declared outside the locked block on purpose. A future from std::async waits for its task when
  // destroyed, and inside the block that task would be waiting for the lock still held there.
  std::future<StoreResult<void>> saved;
  {
    // A writer of the recording holds its lock and deletes it; the run is saved only after,
    // and then finds the media no longer writable.
    auto lock = storage().media_registry()->owner_lock("rec");
    std::lock_guard writer(*lock);
    saved = std::async(std::launch::async, [&] { return save_run(storage(), run); });
    // Runs while the save may already be waiting. It can use the connection because save_run takes
    // the media lock first and does not hold the connection while it waits.
    sql("UPDATE recordings SET deleted=1 WHERE id='rec'");
  }
  ASSERT_EQ(saved.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(failure_of(saved.get()), "Invalid state: Recording media is no longer writable");
  EXPECT_NE(load_runs(storage(), "rec")->front().input_end_frame, 777u);
}

TEST_F(EncodingStoreTest, InstalledTrackLandsInTheRecordingsFolder) {
  const fs::path track = data_dir() / "recordings" / "rec" / "work" / "assembled.m4a";
  std::ofstream(track) << "twelve bytes";
  auto saved = install_track(storage(), "rec", TrackKind::SystemAudio, track, 48000);
  ASSERT_TRUE(saved) << saved.error().text();
  const fs::path destination = data_dir() / "recordings" / "rec" / "system.m4a";
  // 12 is the length of "twelve bytes", taken from the file; the 48000 frames are passed through
  // from the caller.
  EXPECT_EQ(*saved, (records::SavedTrack{TrackKind::SystemAudio, destination.string(), 48000, 12}));
  EXPECT_FALSE(fs::exists(track));
  EXPECT_EQ(read_file(destination), "twelve bytes");
}

TEST_F(EncodingStoreTest, RunWithoutTheStreamIsRefusedNotIndexed) {
  EncodingRun run = new_run();
  // The mix is the last stream created, so this removes exactly the one the append asks for.
  run.streams.pop_back();
  EXPECT_EQ(failure_of(append_fragments(storage(), run, TrackKind::Mix, fragment(0, "x", 0))),
            "Storage failed: Encoding run has no stream of that track");
}

TEST_F(EncodingStoreTest, DeletingEncodingRowsTouchesOnlyThatRecording) {
  ASSERT_TRUE(upsert_recording(storage(), recording_snapshot("keep", 0)));
  EncodingRun run = new_run();
  ASSERT_TRUE(append_fragments(storage(), run, TrackKind::Mix, fragment(0, "x", 0)));
  auto kept = create_run(storage(), "keep", 0);
  ASSERT_TRUE(kept);
  ASSERT_TRUE(append_fragments(storage(), *kept, TrackKind::Mix, fragment(0, "y", 0)));
  // A journal row for each recording, so that the third delete is tested for its filter as well.
  sql("INSERT INTO journal VALUES('rec',0,10,'/a'),('keep',0,10,'/b')");

  ASSERT_TRUE(delete_encoding_rows(storage(), "rec"));
  EXPECT_EQ(value<std::uint64_t>("SELECT count(*) FROM runs"), 1u);
  // The one run left could be either recording's; the fragment's run id shows it is the one from
  // "keep".
  EXPECT_EQ(value<std::string>("SELECT run_id FROM fragments"), kept->id);
  EXPECT_EQ(value<std::string>("SELECT recording_id FROM journal"), "keep");
  EXPECT_TRUE(fs::exists(run.streams[2].path));
}

}  // namespace
}  // namespace pellix::storage
