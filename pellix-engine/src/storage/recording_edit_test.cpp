/*
 * Checks the recording edits on snapshots held in memory, applying each edit as soon as it is
 * built. The cases cover the conversion from nanoseconds to frames, the bookkeeping of source
 * changes, and which states and errors survive a later edit. The last test carries one snapshot
 * through a chain of edits, so its steps depend on their order.
 */
#include "storage/recording_edit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace pellix::storage {
namespace {

using records::AudioSource;
using records::RecordingSnapshot;
using records::RecordingState;
using records::SourceState;

// The entries stand in source order, since source_change_edit uses the source's number as the
// index: Microphone at 0, SystemAudio at 1.
RecordingSnapshot two_source_snapshot() {
  RecordingSnapshot snapshot;
  snapshot.id = "r";
  snapshot.state = RecordingState::Recording;
  snapshot.sources = {SourceState{AudioSource::Microphone, false, false, 0, "", ""},
                      SourceState{AudioSource::SystemAudio, false, false, 0, "", ""}};
  return snapshot;
}

TEST(RecordingEdit, SourceChangeFrameIsTruncatedWithoutOverflow) {
  struct Case {
    std::uint64_t at_ns;
    std::uint64_t frame;
  };
  // The middle two cases straddle the first frame boundary: 20833 * 48000 is 999'984'000, just
  // short of 10^9, and one nanosecond more passes it.
  const Case kCases[] = {
      {1'000'000'000, 48000},
      {20833, 0},
      {20834, 1},
      {UINT64_MAX, 885443715538058},  // floor((2^64-1) * 48000 / 10^9)
  };
  for (const Case& c : kCases) EXPECT_EQ(frame_at_ns(c.at_ns), c.frame) << c.at_ns;
}

TEST(RecordingEdit, SourceChangeRecordsUsedSourcesOnceAndOnlyWhenLive) {
  auto snapshot = two_source_snapshot();
  const SourceState enabled_only{AudioSource::SystemAudio, true, false, 1, "uid", "Speakers"};
  const SourceState live{AudioSource::SystemAudio, true, true, 2, "uid", "Speakers"};
  // Enabled but not available: the entry is replaced and the change logged, yet the source doesn't
  // count as used.
  ASSERT_TRUE(source_change_edit(enabled_only, 0)(snapshot));
  EXPECT_TRUE(snapshot.used_sources.empty());
  EXPECT_EQ(snapshot.sources[1], enabled_only);
  ASSERT_TRUE(source_change_edit(live, 1'000'000'000)(snapshot));
  ASSERT_TRUE(source_change_edit(live, 2'000'000'000)(snapshot));
  EXPECT_EQ(snapshot.used_sources, std::vector<AudioSource>{AudioSource::SystemAudio});
  // Each call adds a change, even the repeated live state, while used_sources holds the source
  // once. The last change was at 2 s, hence frame 96000.
  ASSERT_EQ(snapshot.changes.size(), 3u);
  EXPECT_EQ(snapshot.changes[2].at_frame, 96000u);
  EXPECT_EQ(snapshot.changes[2].state, live);
  EXPECT_EQ(snapshot.sources[0].source, AudioSource::Microphone);
}

TEST(RecordingEdit, SourceChangeRefusesASnapshotWithoutTheSourcesEntry) {
  auto snapshot = two_source_snapshot();
  // Drops the SystemAudio entry, so its index 1 is past the end of a list of one.
  snapshot.sources.pop_back();
  const auto before = snapshot;
  auto changed =
      source_change_edit(SourceState{AudioSource::SystemAudio, true, true, 1, "", ""}, 0)(snapshot);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(), "Storage failed: Recording source list is damaged");
  // Comparing the whole snapshot shows that the refusal came before any field was written.
  EXPECT_EQ(snapshot, before);
}

TEST(RecordingEdit, StateEditsKeepTheFirstError) {
  auto snapshot = two_source_snapshot();
  ASSERT_TRUE(finish_input_edit()(snapshot));
  EXPECT_EQ(snapshot.state, RecordingState::Finalizing);
  snapshot.state = RecordingState::Ready;
  ASSERT_TRUE(finish_input_edit()(snapshot));
  EXPECT_EQ(snapshot.state, RecordingState::Ready);
  // An ended recording is not interrupted again: neither its state nor its error moves.
  for (const RecordingState ended : {RecordingState::Ready, RecordingState::Failed}) {
    snapshot.state = ended;
    ASSERT_TRUE(interrupt_edit("too late")(snapshot));
    EXPECT_EQ(snapshot.state, ended);
    // No edit so far has set an error, so a value here could only come from the refused
    // interruption.
    EXPECT_EQ(snapshot.error, std::nullopt);
  }

  snapshot.state = RecordingState::Recording;
  ASSERT_TRUE(interrupt_edit("device lost")(snapshot));
  ASSERT_TRUE(interrupt_edit("second")(snapshot));
  EXPECT_EQ(snapshot.state, RecordingState::Finalizing);
  EXPECT_EQ(snapshot.error, "device lost");

  ASSERT_TRUE(failed_edit(engine::EngineError::Storage{"disk full"})(snapshot));
  EXPECT_EQ(snapshot.state, RecordingState::Failed);
  EXPECT_EQ(snapshot.error, "device lost");
  // With the earlier error cleared, the same edit now stores its own text, including the "Storage
  // failed: " prefix that text() adds.
  snapshot.error.reset();
  ASSERT_TRUE(failed_edit(engine::EngineError::Storage{"disk full"})(snapshot));
  EXPECT_EQ(snapshot.error, "Storage failed: disk full");

  const std::vector<records::SavedTrack> tracks = {{records::TrackKind::Mix, "/m.m4a", 10, 20}};
  ASSERT_TRUE(ready_edit(tracks)(snapshot));
  EXPECT_EQ(snapshot.state, RecordingState::Ready);
  EXPECT_EQ(snapshot.tracks, tracks);
  // Becoming Ready replaces the tracks but doesn't clear the error.
  EXPECT_EQ(snapshot.error, "Storage failed: disk full");

  snapshot.duration_frames = 500;
  ASSERT_TRUE(restored_edit(400)(snapshot));
  EXPECT_EQ(snapshot.duration_frames, 500u);
  EXPECT_TRUE(snapshot.recovered);
  ASSERT_TRUE(restored_edit(900)(snapshot));
  EXPECT_EQ(snapshot.duration_frames, 900u);
  // A plain duration edit may shorten the recording, here from 900 to 7.
  ASSERT_TRUE(duration_edit(7)(snapshot));
  EXPECT_EQ(snapshot.duration_frames, 7u);
}

}  // namespace
}  // namespace pellix::storage
