/*
 * Tests how encoding runs become saved tracks, first as plain frame arithmetic and then end to
 * end. The AssemblyPlan tests feed hand-made runs to add_run, where each run builds on the covered
 * end the one before it left, and compare the resulting source and destination ranges. The
 * FinalizeTest cases store a recording and a run, drive finalize_tracks against a fake codec, and
 * check the stored snapshot, the folders on disk or the requests the codec received. Loops over
 * several cases reuse one recording id, so they clear the previous case's rows first.
 */
#include "encoding/track_assembly.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "encoding/encoding_test_support.h"

namespace pellix::encoding {
namespace {

using media::AssemblyPart;
using records::AudioSource;
using records::TrackKind;
using testing::FakeAudioCodec;
using testing::kRecordingId;
using Op = FakeAudioCodec::Op;

// Each stream's path is built as name-kind, so a part in the plan can be traced back to its run
// and track; the expected parts below are spelled the same way.
records::EncodingRun run_of(std::string name, std::uint64_t start, std::uint64_t input_end) {
  records::EncodingRun run{name, "rec", start, input_end, {}};
  for (const auto kind : {TrackKind::Microphone, TrackKind::SystemAudio, TrackKind::Mix}) {
    run.streams.push_back({kind, name + "-" + std::string(storage::storage_name(kind)), 0, 0, 2});
  }
  return run;
}

// Compares in order and field by field, so the same ranges in a different sequence count as a
// difference.
bool same_parts(const std::vector<AssemblyPart>& a, const std::vector<AssemblyPart>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].path != b[i].path || a[i].source_start_frame != b[i].source_start_frame ||
        a[i].frame_count != b[i].frame_count ||
        a[i].destination_start_frame != b[i].destination_start_frame) {
      return false;
    }
  }
  return true;
}

TEST(AssemblyPlan, JoinsRunsIntoOneGaplessTimeline) {
  struct RunInput {
    std::uint64_t start;
    std::uint64_t input_end;
    std::uint64_t frames;  // what each stream holds
  };
  struct Case {
    const char* name;
    std::vector<RunInput> runs;
    std::uint64_t covered;
    // Per run: {source start, count, destination}, or none when the run adds nothing.
    std::vector<std::optional<std::array<std::uint64_t, 3>>> parts;
    // When set, covered and parts are not looked at: the test ends the case at the error.
    bool gap = false;
  };
  // The source start is the covered end minus the run's start, and the count runs from the covered
  // end to the run's end. In the first case 5,000 - 4,096 = 904 frames are skipped and 7,096 -
  // 5,000 = 2,096 are added at destination 5,000. Where the streams hold less than input_end
  // promises, 8,192 against 10,000, the held frames decide.
  const Case kCases[] = {
      {"recovery run after a full run",
       {{0, 5'000, 5'000}, {4'096, 7'096, 3'000}},
       7'096,
       {{{0, 5'000, 0}}, {{904, 2'096, 5'000}}}},
      {"recovery run spliced at an AAC boundary",
       {{0, 50'000, 50'000}, {49'152, 109'152, 60'000}},
       109'152,
       {{{0, 50'000, 0}}, {{848, 59'152, 50'000}}}},
      {"a run ending inside the covered stretch adds nothing",
       {{0, 10'000, 10'000}, {2'048, 6'000, 3'952}},
       10'000,
       {{{0, 10'000, 0}}, std::nullopt}},
      {"streams hold less than was fed", {{0, 10'000, 8'192}}, 8'192, {{{0, 8'192, 0}}}},
      {"a run starting past the covered end",
       {{0, 1'000, 1'000}, {2'048, 3'000, 952}},
       0,
       {},
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    AssemblyPlan plan;
    // A default std::expected<void> holds success, so the loop enters its first pass and then
    // stops at the first run that is refused.
    std::expected<void, engine::EngineError> added;
    for (std::size_t i = 0; added && i < c.runs.size(); ++i) {
      const auto run = run_of("r" + std::to_string(i), c.runs[i].start, c.runs[i].input_end);
      // One count for each of the three streams run_of makes, all equal.
      const std::vector<std::uint64_t> frames(3, c.runs[i].frames);
      added = add_run(plan, run, frames);
    }
    if (c.gap) {
      ASSERT_FALSE(added.has_value());
      EXPECT_EQ(added.error().text(), "Storage failed: Encoded recovery timeline has a gap");
      continue;
    }
    ASSERT_TRUE(added.has_value());
    EXPECT_EQ(plan.covered_end, c.covered);
    for (const auto kind : {TrackKind::Microphone, TrackKind::SystemAudio, TrackKind::Mix}) {
      std::vector<AssemblyPart> expected;
      for (std::size_t i = 0; i < c.parts.size(); ++i) {
        // The index i also names the run, so a run that adds nothing is skipped here but keeps its
        // place in the table; otherwise later parts would be expected from the wrong file.
        if (!c.parts[i]) continue;
        expected.push_back(
            {"r" + std::to_string(i) + "-" + std::string(storage::storage_name(kind)),
             (*c.parts[i])[0], (*c.parts[i])[1], (*c.parts[i])[2]});
      }
      EXPECT_TRUE(same_parts(plan.parts_of(kind), expected)) << storage::storage_name(kind);
    }
  }
}

TEST(AssemblyPlan, ARunWithOnlyInitializationFragmentsStopsTheTimeline) {
  AssemblyPlan plan;
  ASSERT_TRUE(add_run(plan, run_of("a", 0, 5'000), std::vector<std::uint64_t>(3, 5'000)));
  // Its streams hold nothing past the initialization fragment: 0 frames.
  ASSERT_TRUE(add_run(plan, run_of("b", 4'096, 9'000), std::vector<std::uint64_t>{0, 0, 0}));
  // Run b claims input up to 9,000, yet with no frames held the covered end stays at 5,000. Run c
  // starts at 6,144 and so leaves 1,144 frames that no stream has.
  EXPECT_EQ(plan.covered_end, 5'000u);
  auto gap = add_run(plan, run_of("c", 6'144, 9'000), std::vector<std::uint64_t>(3, 2'856));
  ASSERT_FALSE(gap.has_value());
  // message() is the bare text, while text() in the table test above carries the "Storage failed:
  // " prefix.
  EXPECT_EQ(gap.error().message(), kTimelineGapText);
}

TEST(AssemblyPlan, PartsAreCutToTheDuration) {
  const std::vector<AssemblyPart> parts = {
      {"a", 0, 50'000, 0}, {"b", 848, 59'152, 50'000}, {"c", 0, 100, 109'152}};
  struct Case {
    std::uint64_t duration;
    std::vector<AssemblyPart> expected;
  };
  // At 109,000 the second part keeps 109,000 - 50,000 = 59,000 frames and the third, starting at
  // 109,152, is dropped. At 50,000 the second part starts exactly at the duration and goes too, so
  // no empty part is left behind.
  const Case kCases[] = {
      {109'000, {{"a", 0, 50'000, 0}, {"b", 848, 59'000, 50'000}}},
      {50'000, {{"a", 0, 50'000, 0}}},
      {200'000, parts},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.duration);
    EXPECT_TRUE(same_parts(clamp_parts(parts, c.duration), c.expected));
  }
}

TEST(AssemblyPlan, TracksFollowTheUsedSources) {
  using TK = std::vector<TrackKind>;
  struct Case {
    std::vector<AudioSource> sources;
    TK tracks;
  };
  // The third case lists system audio first: the track order is fixed and does not follow the
  // order of the sources.
  const Case kCases[] = {
      {{AudioSource::Microphone}, TK{TrackKind::Microphone}},
      {{AudioSource::SystemAudio}, TK{TrackKind::SystemAudio}},
      {{AudioSource::SystemAudio, AudioSource::Microphone},
       TK{TrackKind::Microphone, TrackKind::SystemAudio, TrackKind::Mix}},
      {{}, TK{}},
  };
  for (const Case& c : kCases) EXPECT_EQ(track_kinds_for_sources(c.sources), c.tracks);
}

// Runs finalize_tracks on the fixture's engine and store, and keeps the scope afterwards so that a
// test can read what the job left in it.
class FinalizeTest : public testing::EncodingTest {
 protected:
  // The result has two layers: the outer optional comes from run(), the inner expected is the
  // answer of finalize_tracks. Tests assert the outer one before they dereference it.
  std::optional<std::expected<void, engine::EngineError>> finalize(
      std::shared_ptr<recording::RecordingInput> input) {
    scope_.emplace(EncodingScope{
        engine_->state(), std::string(kRecordingId), std::move(input), {}, codec_deadlines()});
    return run(finalize_on(&*scope_));
  }
  static asio::awaitable<std::expected<void, engine::EngineError>> finalize_on(
      EncodingScope* scope) {
    auto finalizing = finalize_tracks(*scope);
    co_return co_await std::move(finalizing);
  }
  std::filesystem::path work_dir() { return *storage::recording_work_dir(store(), kRecordingId); }

  // A member because the coroutine works through a pointer to it and the tests read its requests
  // later. Each finalize() call replaces it, so nothing carries over between cases.
  std::optional<EncodingScope> scope_;
};

TEST_F(FinalizeTest, SavesOneTrackPerSourceAndMarksTheRecordingReady) {
  auto input = add_recording(5'000, {AudioSource::SystemAudio}, true);
  stored_run(0, 5'000);
  auto done = finalize(input);
  ASSERT_TRUE(done.has_value());
  ASSERT_TRUE(done->has_value()) << done->error().text();
  auto snapshot = stored_snapshot();
  EXPECT_EQ(snapshot.state, records::RecordingState::Ready);
  ASSERT_EQ(snapshot.tracks.size(), 1u);
  EXPECT_EQ(snapshot.tracks[0].kind, TrackKind::SystemAudio);
  EXPECT_EQ(std::filesystem::path(snapshot.tracks[0].path).filename(), "system.m4a");
  EXPECT_EQ(snapshot.tracks[0].frame_count, 5'000u);
  EXPECT_EQ(snapshot.tracks[0].byte_count, FakeAudioCodec::kRecordBytes);
  EXPECT_TRUE(std::filesystem::exists(snapshot.tracks[0].path));
  // The staging name must be gone once the track is in the recording's folder: the file is moved,
  // not copied.
  EXPECT_FALSE(std::filesystem::exists(work_dir() / "system.staging.m4a"));
  // The state is kept both in the store and in the engine's table of active recordings, and both
  // have to say Ready.
  EXPECT_EQ(engine::active_recording(state(), kRecordingId)->state, records::RecordingState::Ready);
  ASSERT_EQ(codec_->assemblies().size(), 1u);
  EXPECT_EQ(codec_->assemblies()[0].request_id, std::string(kRecordingId) + ":assemble:system");
  EXPECT_EQ(scope_->requests, std::vector<std::string>{codec_->assemblies()[0].request_id});
}

TEST_F(FinalizeTest, BothSourcesSaveMicrophoneSystemAndMixInOrder) {
  auto input = add_recording(4'000, {AudioSource::Microphone, AudioSource::SystemAudio}, true);
  stored_run(0, 5'000);
  auto done = finalize(input);
  ASSERT_TRUE(done.has_value());
  ASSERT_TRUE(done->has_value()) << done->error().text();
  auto snapshot = stored_snapshot();
  ASSERT_EQ(snapshot.tracks.size(), 3u);
  EXPECT_EQ(snapshot.tracks[0].kind, TrackKind::Microphone);
  EXPECT_EQ(snapshot.tracks[1].kind, TrackKind::SystemAudio);
  EXPECT_EQ(snapshot.tracks[2].kind, TrackKind::Mix);
  for (const auto& request : codec_->assemblies()) {
    // The run covers 5,000 frames but the recording lasts 4,000, so the total asked of the codec
    // is the duration and not the covered end.
    EXPECT_EQ(request.total_frames, 4'000u);
    ASSERT_EQ(request.parts.size(), 1u);
    EXPECT_EQ(request.parts[0].frame_count, 4'000u);  // cut to the duration
  }
}

TEST_F(FinalizeTest, RefusesWhatCannotBeSaved) {
  struct Case {
    const char* name;
    std::uint64_t duration;
    std::vector<AudioSource> sources;
    std::uint64_t encoded;
    std::string expected;
  };
  // The first case has 1,000 encoded frames and is still refused, since the duration is zero. The
  // last one names the covered frames before the duration.
  const Case kCases[] = {
      {"no duration",
       0,
       {AudioSource::Microphone},
       1'000,
       "Invalid state: 保存できる音声がありません"},
      {"no source", 4'000, {}, 4'000, "Invalid state: 保存できる音声がありません"},
      {"encoding short of the duration",
       6'000,
       {AudioSource::Microphone},
       5'000,
       "Storage failed: 圧縮音声が不足しています（5000 / 6000 frames）"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto input = add_recording(c.duration, c.sources, true);
    // Without this the run stored for the previous case would still be there and count towards
    // this one's covered frames.
    ASSERT_TRUE(storage::delete_encoding_rows(store(), kRecordingId).has_value());
    stored_run(0, c.encoded);
    auto done = finalize(input);
    ASSERT_TRUE(done.has_value());
    ASSERT_FALSE(done->has_value());
    EXPECT_EQ(done->error().text(), c.expected);
    EXPECT_NE(stored_snapshot().state, records::RecordingState::Ready);
  }
  // Checked once after the loop: each refusal came before the codec was asked for a single track.
  EXPECT_TRUE(codec_->assemblies().empty());
}

TEST_F(FinalizeTest, TheAssembledLengthMayBeOffByOneFrameOnly) {
  struct Case {
    std::int64_t offset;
    bool accepted;
  };
  // The tolerance is one frame either way: against 5,000 frames, 4,999 and 5,001 pass while 4,998
  // and 5,002 fail.
  const Case kCases[] = {{0, true}, {1, true}, {-1, true}, {2, false}, {-2, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.offset);
    auto input = add_recording(5'000, {AudioSource::Microphone}, true);
    ASSERT_TRUE(storage::delete_encoding_rows(store(), kRecordingId).has_value());
    stored_run(0, 5'000);
    codec_->set_assembly_offset(c.offset);
    // The accepted cases leave their committed file here, and it would make the check for a
    // missing file fail in the refused ones. On the first pass there is nothing to remove, which
    // is not an error.
    std::filesystem::remove(*storage::recording_dir(store(), kRecordingId) / "microphone.m4a");
    auto done = finalize(input);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(done->error().text(), "Storage failed: M4A duration verification failed");
      EXPECT_FALSE(std::filesystem::exists(*storage::recording_dir(store(), kRecordingId) /
                                           "microphone.m4a"));
    }
  }
}

TEST_F(FinalizeTest, AStaleStagingFileIsRemovedBeforeAssembling) {
  auto input = add_recording(5'000, {AudioSource::Microphone}, true);
  stored_run(0, 5'000);
  const auto staging = work_dir() / "microphone.staging.m4a";
  // The temporary stream closes at the end of this statement, so the file is on disk before
  // finalize runs.
  std::ofstream(staging) << "left by an earlier attempt";
  // With the assembly failing, no staging file is moved into place, so its absence at the end
  // means it was removed.
  codec_->fail(Op::kAssemble, "disk full");
  auto done = finalize(input);
  ASSERT_TRUE(done.has_value());
  ASSERT_FALSE(done->has_value());
  EXPECT_EQ(done->error().text(), "Audio codec failed: disk full");
  EXPECT_FALSE(std::filesystem::exists(staging));
}

TEST_F(FinalizeTest, NothingIsMovedIntoMediaThatStoppedBeingWritable) {
  auto input = add_recording(5'000, {AudioSource::Microphone}, true);
  stored_run(0, 5'000);
  // The row went away under the job (a deletion the engine table has not seen yet).
  ASSERT_TRUE(storage::mark_recording_deleted(store(), kRecordingId).has_value());
  auto done = finalize(input);
  ASSERT_TRUE(done.has_value());
  ASSERT_FALSE(done->has_value());
  EXPECT_EQ(done->error().text(), "Invalid state: Recording media is no longer writable");
  EXPECT_FALSE(
      std::filesystem::exists(*storage::recording_dir(store(), kRecordingId) / "microphone.m4a"));
}

TEST_F(FinalizeTest, DamagedStreamFilesFailThePlan) {
  auto input = add_recording(5'000, {AudioSource::Microphone}, true);
  auto run = stored_run(0, 5'000);
  {
    // Opening for both reading and writing keeps the existing bytes, so only the fourth one is
    // overwritten. The block closes the file, which flushes the change before the plan reads it.
    std::fstream file(run.streams[0].path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(3);
    file.put('X');
  }
  auto done = finalize(input);
  ASSERT_TRUE(done.has_value());
  ASSERT_FALSE(done->has_value());
  EXPECT_EQ(done->error().text(), "Storage failed: Encoded fragment checksum failed");
}

}  // namespace
}  // namespace pellix::encoding
