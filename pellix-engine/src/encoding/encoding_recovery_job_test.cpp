/*
 * Runs the encoding jobs to their end against a fake codec and a real store, then checks the
 * stored recording, the runs, the prunes and the active inputs. Some tests call the job coroutines
 * directly, others submit requests through the registry, which also brings in the ingest and the
 * capture item. Table tests reuse one fixture and one recording id for all their cases, so each
 * case deletes the encoding rows first, and prunes are compared with the count taken before the
 * job.
 */
#include "encoding/encoding_recovery_job.h"

#include <gtest/gtest.h>

#include <future>

#include "encoding/encoding_test_support.h"
#include "encoding/track_assembly.h"
#include "storage/capture_store.h"

namespace pellix::encoding {
namespace {

using records::AudioSource;
using records::RecordingState;
using testing::FakeAudioCodec;
using testing::kRecordingId;
using Op = FakeAudioCodec::Op;
using Outcome = std::expected<void, engine::EngineError>;

TEST(RecoveryStart, RoundsUpToTheNextAacFrame) {
  struct Case {
    std::uint64_t journal_start;
    std::uint64_t start;
  };
  // Covers both sides of a boundary: 1024 stays, while 49153 is one past 48 frames of 1024 and
  // goes up by 1023 to 50176.
  const Case kCases[] = {{0, 0},         {1, 1'024},       {1'000, 1'024},  {1'024, 1'024},
                         {2'048, 2'048}, {10'000, 10'240}, {49'153, 50'176}};
  for (const Case& c : kCases)
    EXPECT_EQ(recovery_start_frame(c.journal_start), c.start) << c.journal_start;
}

class RecoveryJobTest : public testing::EncodingTest {
 protected:
  // Runs the finalizing job inline without a registry handle. The outer optional belongs to the
  // run and the inner value to the job, which is why the tests assert the first before they read
  // the second.
  std::optional<Outcome> finalize(std::shared_ptr<recording::RecordingInput> input) {
    return run(encoding_recovery_job(std::string(kRecordingId), engine_->state(), std::move(input),
                                     std::nullopt, EncodingMode::kFinalize));
  }
  // A failed load is reported as a test failure and counted as 0, so the missing value is not
  // dereferenced.
  std::size_t run_count() {
    auto runs = storage::load_runs(store(), kRecordingId);
    EXPECT_TRUE(runs.has_value());
    return runs ? runs->size() : 0;
  }
};

TEST_F(RecoveryJobTest, FinalizeRecoversWhatTheStoredEncodingMisses) {
  struct Case {
    const char* name;
    std::uint64_t encoded;                                           // the stored run from 0
    std::optional<std::pair<std::uint64_t, std::uint64_t>> journal;  // start, frames
    std::uint64_t duration;            // before the journal is measured
    std::optional<std::string> error;  // none: Ready
    std::size_t runs;                  // afterwards
  };
  // The first case can start at 1024 at the earliest, past the 1010 frames covered. The second has
  // a journal from 2048 to 4048, so a run from 2048 overlaps the stored 3000. The third is already
  // complete, and the fourth lacks 2000 frames with no journal to make them from. In the last,
  // 4000 rounds up to 4096, which the stored 4200 frames cover, but the first journal piece ends
  // at 4050, so the encoder meets the gap at its very first frame.
  const Case kCases[] = {
      {"journal starts too late", 1'010, std::pair{1'000, 2'000}, 3'000,
       "Storage failed: AAC復旧に必要な重なりが不足しています", 1},
      {"recovery run spliced in the overlap", 3'000, std::pair{2'048, 2'000}, 3'000, std::nullopt,
       2},
      {"nothing to recover", 5'000, std::nullopt, 5'000, std::nullopt, 1},
      {"no journal left", 3'000, std::nullopt, 5'000, "Storage failed: 復旧用PCMがありません", 1},
      // The failed attempt leaves no run of its own, nor its three empty stream files: every
      // retry added them.
      {"a hole in the journal", 4'200, std::pair{4'000, 50}, 6'000,
       "Storage failed: PCM recovery gap at frame 4096", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto input = add_recording(c.duration, {AudioSource::Microphone}, true);
    // Clears the runs of the case before, which would otherwise count as coverage and in
    // run_count.
    ASSERT_TRUE(storage::delete_encoding_rows(store(), kRecordingId).has_value());
    stored_run(0, c.encoded);
    if (c.journal) journal(c.journal->first, c.journal->second);
    // Picks out the hole case by its duration: a second piece from 5000 to 6000 leaves frames 4050
    // to 4999 missing between the two.
    if (c.duration == 6'000) journal(5'000, 1'000);
    const int prunes_before = prune_count();

    auto outcome = finalize(input);
    ASSERT_TRUE(outcome.has_value());
    const auto snapshot = stored_snapshot();
    // Holds for the failing cases too, since the recovered mark is stored before the coverage is
    // checked.
    EXPECT_TRUE(snapshot.recovered);
    EXPECT_FALSE(is_active_input());
    EXPECT_EQ(run_count(), c.runs);
    // Walks the whole library, so an empty stream file left by an earlier case would be caught as
    // well.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(library_dir())) {
      if (entry.is_regular_file() && entry.path().extension() == ".mp4") {
        EXPECT_GT(entry.file_size(), 0u) << entry.path();
      }
    }
    if (c.error) {
      ASSERT_FALSE(outcome->has_value());
      EXPECT_EQ(outcome->error().text(), *c.error);
      EXPECT_EQ(snapshot.state, RecordingState::Failed);
      EXPECT_EQ(snapshot.error, *c.error);
      // A failed recording keeps its encoding work, so that a later attempt can still use it.
      EXPECT_EQ(prune_count(), prunes_before);
    } else {
      ASSERT_TRUE(outcome->has_value()) << outcome->error().text();
      EXPECT_EQ(snapshot.state, RecordingState::Ready);
      EXPECT_EQ(prune_count(), prunes_before + 1);
    }
  }
}

TEST_F(RecoveryJobTest, TheRecoveryRunIsSplicedWhereTheStoredEncodingEnds) {
  // The duration starts at the 3000 frames already encoded; the journal written below reaches
  // 4048, and finalizing is expected to raise the duration to that.
  auto input = add_recording(3'000, {AudioSource::Microphone}, true);
  auto first = stored_run(0, 3'000);
  journal(2'048, 2'000);
  auto outcome = finalize(input);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->has_value()) << outcome->error().text();
  EXPECT_EQ(stored_snapshot().duration_frames, 4'048u);
  ASSERT_EQ(codec_->assemblies().size(), 1u);
  const auto parts = codec_->assemblies()[0].parts;
  // The recovery run starts at 2048, so its first 952 frames repeat what the stored run holds up
  // to 3000 and are skipped. Of its 2000 frames 1048 remain, placed at 3000, which gives 3000 +
  // 1048 = 4048 in all.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].path, first.streams[0].path);
  EXPECT_EQ(parts[0].frame_count, 3'000u);
  EXPECT_EQ(parts[1].source_start_frame, 952u);
  EXPECT_EQ(parts[1].frame_count, 1'048u);
  EXPECT_EQ(parts[1].destination_start_frame, 3'000u);
  // Every stream and the assembly were released at the end.
  EXPECT_EQ(codec_->cancelled().size(), 4u);
}

TEST_F(RecoveryJobTest, AFailingCancelNeitherUndoesASaveNorHidesTheFirstError) {
  struct Case {
    const char* name;
    bool assembly_fails;
    RecordingState state;
    std::optional<std::string> error;
    int prunes;
  };
  const Case kCases[] = {
      {"saved", false, RecordingState::Ready, std::nullopt, 1},
      {"failed", true, RecordingState::Failed, "Audio codec failed: disk full", 0},
  };
  // Set once and left on for both cases, so each job ends with its cancels failing.
  codec_->fail(Op::kCancel, "stream already gone");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto input = add_recording(5'000, {AudioSource::Microphone}, true);
    ASSERT_TRUE(storage::delete_encoding_rows(store(), kRecordingId).has_value());
    // The stored run covers the full duration, so no encoder run is needed and the assembly is the
    // only step that can differ between the cases.
    stored_run(0, 5'000);
    // An empty value takes the assembly failure away again, so one case does not set up the next.
    codec_->fail(Op::kAssemble,
                 c.assembly_fails ? std::optional<std::string>("disk full") : std::nullopt);
    const int prunes_before = prune_count();
    auto outcome = finalize(input);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->has_value(), !c.error);
    const auto snapshot = stored_snapshot();
    EXPECT_EQ(snapshot.state, c.state);
    // In the failing case the stored text is the assembly's error and not the cancel's, although
    // both went wrong.
    EXPECT_EQ(snapshot.error, c.error);
    EXPECT_EQ(prune_count(), prunes_before + c.prunes);
  }
}

TEST_F(RecoveryJobTest, DeletionDuringAssemblyLeavesTheRecordingDeletedNotFailed) {
  auto input = add_recording(5'000, {AudioSource::Microphone}, true);
  stored_run(0, 5'000);
  const auto before = stored_snapshot();
  // Holds the assembly open, so that the deletion lands at a known point in the job. The job needs
  // its own thread because finalize blocks until it has ended.
  codec_->hang(Op::kAssemble, true);
  auto job = std::async(std::launch::async, [&] { return finalize(input); });
  // Nothing is deleted until the assembly is parked; earlier, the job could stop at one of its own
  // checks and the test would miss the case it is for.
  ASSERT_TRUE(codec_->wait_parked(1, runtime::testing::kTestTimeout));
  // What deleting the recording does to the encoding's view of it.
  ASSERT_TRUE(storage::mark_recording_deleted(store(), kRecordingId).has_value());
  state().with_table(
      [](engine::EngineTable& table) { table.deleted_ids.insert(std::string(kRecordingId)); });
  input->cancel.cancel();

  auto outcome = job.get();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().text(), "Audio codec cancelled");
  // The job returns an error, yet the recording is not marked Failed and its error text stays as
  // it was, because it is no longer active when end_job looks.
  const auto after = stored_snapshot();
  EXPECT_NE(after.state, RecordingState::Failed);
  EXPECT_EQ(after.error, before.error);
  EXPECT_EQ(prune_count(), 0);
  // The input is given up even for a deleted recording.
  EXPECT_FALSE(is_active_input());
}

TEST_F(RecoveryJobTest, LiveModeSavesOnlyAfterTheIngestEndedWell) {
  struct Case {
    const char* name;
    Outcome ingest;
    RecordingState state;
    int prunes;
  };
  const Case kCases[] = {
      {"ingest ended", Outcome{}, RecordingState::Ready, 1},
      {"ingest failed",
       std::unexpected(engine::EngineError::InputInterrupted{"録音時計が不連続になりました"}),
       RecordingState::Failed, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto input = add_recording(96'000, {AudioSource::Microphone, AudioSource::SystemAudio}, false,
                               RecordingState::Finalizing);
    ASSERT_TRUE(storage::delete_encoding_rows(store(), kRecordingId).has_value());
    // Two pieces that meet at 48000 give an unbroken journal of 96000 frames, the full duration.
    journal(0, 48'000);
    journal(48'000, 48'000);
    // No ingest runs in this test, so its part is played by hand: closing the input and setting
    // drained. Without the flag end_job would keep polling and the job would not end.
    input->close();
    input->drained.store(true);
    auto [sender, receiver] = runtime::make_oneshot<Outcome>();
    // Sent before the job starts, so the outcome is already waiting when the encoder run is over.
    sender.send(c.ingest);
    const int prunes_before = prune_count();
    const auto assemblies_before = codec_->assemblies().size();
    auto outcome = run(live_encoding_job(std::string(kRecordingId), engine_->state(), input,
                                         std::nullopt, std::move(receiver)));
    ASSERT_TRUE(outcome.has_value());
    const auto snapshot = stored_snapshot();
    EXPECT_EQ(snapshot.state, c.state);
    EXPECT_EQ(prune_count(), prunes_before + c.prunes);
    if (c.ingest) {
      EXPECT_EQ(snapshot.tracks.size(), 3u);
    } else {
      EXPECT_EQ(snapshot.error, c.ingest.error().text());
      // A failed ingest ends the job before the tracks are finalized, so the codec is not asked
      // for another assembly.
      EXPECT_EQ(codec_->assemblies().size(), assemblies_before);
    }
  }
}

TEST_F(RecoveryJobTest, JobsRunThroughTheRegistry) {
  // A recovery answers the recording as it ends.
  auto placeholder = add_recording(5'000, {AudioSource::Microphone}, true);
  stored_run(0, 5'000);
  // The request carries the input that add_recording made, and the answer is the recording's
  // snapshot rather than a bare success.
  auto recovered = state().jobs()->submit_blocking(
      jobs::request::RecoverAudio{std::string(kRecordingId), {}, placeholder});
  ASSERT_TRUE(recovered.has_value()) << recovered.error().text();
  const auto* snapshot = jobs::output_if<records::RecordingSnapshot>(*recovered);
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->state, RecordingState::Ready);
  EXPECT_EQ(prune_count(), 1);

  // A capture whose input ends without audio runs its ingest and encoding to the end and fails
  // the recording, since there is nothing to save.
  ASSERT_TRUE(storage::delete_encoding_rows(store(), kRecordingId).has_value());
  auto input = add_recording(0, {}, false, RecordingState::Recording);
  // The newest receiver belongs to the recording just added, so it has to be taken right after
  // add_recording.
  auto receiver = receivers_.back();
  input->close();
  auto captured = state().jobs()->submit_blocking(
      jobs::request::AudioCapture{std::string(kRecordingId), {}, input, receiver, nullptr});
  // The job itself succeeds although the recording ends Failed: having nothing to save is written
  // on the recording, not returned as the job's error.
  ASSERT_TRUE(captured.has_value()) << captured.error().text();
  EXPECT_TRUE(input->drained.load());
  EXPECT_FALSE(is_active_input());
  const auto failed = stored_snapshot();
  EXPECT_EQ(failed.state, RecordingState::Failed);
  EXPECT_EQ(failed.error, "Invalid state: " + std::string(kNothingToSaveText));
  // Still the one prune of the recovery above; the failed capture adds none.
  EXPECT_EQ(prune_count(), 1);
}

// A recording with a capture item is saved only once the item has its save decision: a library
// that cannot store the decision fails the job, audio capture and recovery alike, and the item
// is left waiting for one rather than reported saved.
TEST_F(RecoveryJobTest, ASaveWhoseItemCannotTakeItsDecisionFails) {
  // Kept as the template from which every case gets its undecided state back.
  const auto fresh =
      capture::new_capture_item(std::string(kRecordingId), records::CaptureKind::audio, "Meeting",
                                records::SaveBehavior::save);
  ASSERT_TRUE(capture::store::insert_item(store(), fresh));
  const auto sql = [&](std::string_view text) {
    auto done = store().with_connection(
        [&](database::Connection& conn) { return storage::store_execute(conn, text, {}); });
    ASSERT_TRUE(done) << done.error().text();
  };
  struct Case {
    const char* name;
    bool capture;
    bool refused;
  };
  const Case kCases[] = {{"recovery", false, false},
                         {"recovery, decision refused", false, true},
                         {"capture", true, false},
                         {"capture, decision refused", true, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The trigger outlives the case that made it, so it is dropped first; otherwise the capture
    // case that expects success would be refused too.
    sql("DROP TRIGGER IF EXISTS refuse_decision");
    // Undecided again, as a new capture is.
    ASSERT_TRUE(capture::store::update_item(store(), kRecordingId, [&](records::CaptureItem& item) {
      item.media_retention = fresh.media_retention;
      item.state = fresh.state;
    }));
    ASSERT_TRUE(storage::delete_encoding_rows(store(), kRecordingId).has_value());
    // Makes sure the reset worked, since a decision left over from the case before would make the
    // final check meaningless.
    ASSERT_EQ(capture::store::item(store(), kRecordingId).value().media_retention,
              records::MediaRetentionState::temporary);
    if (c.refused) {
      // The store refuses the one edit that settles what becomes of the item's media.
      sql("CREATE TRIGGER refuse_decision BEFORE UPDATE ON capture_items "
          "WHEN json_extract(OLD.body,'$.media_retention')='temporary' AND "
          "json_extract(NEW.body,'$.media_retention')<>'temporary' "
          "BEGIN SELECT RAISE(ABORT,'disk full'); END");
    }
    jobs::JobResult result;
    if (c.capture) {
      // This capture has no audio and can save no tracks, but its item is still expected to get a
      // decision when the store allows one.
      auto input = add_recording(0, {}, false, RecordingState::Recording);
      auto receiver = receivers_.back();
      input->close();
      result = state().jobs()->submit_blocking(
          jobs::request::AudioCapture{std::string(kRecordingId), {}, input, receiver, nullptr});
    } else {
      auto placeholder = add_recording(5'000, {AudioSource::Microphone}, true);
      stored_run(0, 5'000);
      result = state().jobs()->submit_blocking(
          jobs::request::RecoverAudio{std::string(kRecordingId), {}, placeholder});
    }
    EXPECT_EQ(result.has_value(), !c.refused);
    if (c.refused && !result) {
      // The refusal must surface as a storage error, so that a job failing for another reason does
      // not pass for the one tested.
      EXPECT_TRUE(result.error().is<engine::EngineError::Storage>()) << result.error().text();
    }
    const auto item = capture::store::item(store(), kRecordingId);
    ASSERT_TRUE(item) << item.error().text();
    // Compares two truths at once: the item is still temporary exactly when the decision was
    // refused.
    EXPECT_EQ(item->media_retention == records::MediaRetentionState::temporary, c.refused)
        << records::write_json(item->media_retention);
  }
  // The last case leaves its trigger behind, so it is dropped once more after the loop.
  sql("DROP TRIGGER IF EXISTS refuse_decision");
}

TEST_F(RecoveryJobTest, ALiveCaptureJournalsEncodesAndSavesItsTracks) {
  auto input = add_recording(100'000, {AudioSource::Microphone, AudioSource::SystemAudio}, false,
                             RecordingState::Recording);
  auto receiver = receivers_.back();
  // Two seconds of clock (silence is still audio on the timeline), then the end of the input.
  ASSERT_TRUE(input->send(recording::SourceEpoch{AudioSource::Microphone}));
  ASSERT_TRUE(input->send(recording::SourceEpoch{AudioSource::SystemAudio}));
  ASSERT_TRUE(input->send(recording::Clock{96'000}));
  // The input ends 4000 frames after the last clock, so the tracks are right only if this tail is
  // encoded as well.
  ASSERT_TRUE(input->finish(100'000));
  auto captured = state().jobs()->submit_blocking(
      jobs::request::AudioCapture{std::string(kRecordingId), {}, input, receiver, nullptr});
  ASSERT_TRUE(captured.has_value()) << captured.error().text();

  const auto snapshot = stored_snapshot();
  EXPECT_EQ(snapshot.state, RecordingState::Ready) << snapshot.error.value_or("");
  ASSERT_EQ(snapshot.tracks.size(), 3u);
  for (const auto& track : snapshot.tracks) {
    // Each file must hold 100000 frames, the finish position, and not just the 96000 that the
    // clock announced.
    EXPECT_EQ(FakeAudioCodec::frames_of_file(track.path), 100'000u) << track.path;
  }
  EXPECT_EQ(input->encoded_end_frame.load(), 100'000u);
  // A failed read turns into 0 and so differs from nullopt. The check passes only when the read
  // worked and found no journal left after the save.
  EXPECT_EQ(storage::journal_start(store(), kRecordingId).value_or(0), std::nullopt);
  EXPECT_EQ(prune_count(), 1);
  EXPECT_FALSE(is_active_input());
}

}  // namespace
}  // namespace pellix::encoding
