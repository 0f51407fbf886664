// The capture jobs' finish and save over a real engine: the video assembled from its fragments,
// the save decision applied once, interrupted captures recovered and codecs that fail or hang.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "capture/capture_jobs_test_support.h"
#include "capture/capture_service.h"
#include "capture/screen_save.h"
#include "capture/video_codec_test_support.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "recording/recordings.h"
#include "records/codec.h"
#include "storage/capture_item_edits.h"
#include "storage/capture_store.h"
#include "storage/media_retention.h"
#include "storage/recording_store.h"

namespace pellix::capture::testing {
namespace {

// ---- finish and save ----------------------------------------------------------------------------

TEST_F(CaptureJobsTest, FinishingARunningCaptureAssemblesItsVideoAndAppliesTheSaveDecision) {
  struct Case {
    // The behavior goes onto the stored item. The other two fields are what the finish must turn
    // it into: the item's media state, and whether a video is built at all.
    records::SaveBehavior behavior;
    MediaRetentionState media;
    bool video;
  };
  for (const Case& c : {Case{records::SaveBehavior::save, MediaRetentionState::saved, true},
                        Case{records::SaveBehavior::ask, MediaRetentionState::awaiting_decision, true},
                        Case{records::SaveBehavior::discard, MediaRetentionState::discard_pending, false}}) {
    SCOPED_TRACE(records::write_json(c.behavior));
    // Every case reuses the id "run", so the earlier case's library and codec calls must be gone
    // before the next one is arranged.
    start_over();
    arrange([&](storage::Storage& storage) {
      put_item(storage, item_of("run", CaptureKind::screen, ScreenState::capturing,
                                MediaRetentionState::temporary, c.behavior));
      // One fragment is stored in every case, the discarding one too, so the missing video there
      // comes from the save decision and not from an empty capture.
      append(storage, "run", 0, 0);
    });
    open_engine();
    // Has to follow the open, because opening marks a stored capturing item as needing recovery.
    make_live("run");
    {
      // The start job's handle stays in the running table while the capture runs.
      auto start = state().jobs()->register_job("run", jobs::JobKind::kScreenCapture, {});
      ASSERT_TRUE(start) << start.error().text();
      // The table gets its own copy of the handle, and the local one dies with this block. From
      // then on the table's copy alone keeps the job registered, so the has_job check after the
      // finish shows that the finish let go of it.
      state().capture().with_tables([&](CaptureService::Tables& t) {
        t.active_captures.insert("run");
        t.running_captures.emplace("run", *start);
      });
    }

    auto finished = engine_->finish_screen("run", kTwoSecondsNs);
    ASSERT_TRUE(finished) << finished.error().text();
    EXPECT_EQ(finished->state, ScreenState::ready);
    EXPECT_EQ(finished->duration_ns, kTwoSecondsNs);
    EXPECT_EQ(finished->media_retention, c.media);
    // A normal finish and a later recovery both end in ready; this flag is what tells them apart.
    EXPECT_FALSE(finished->recovered);
    EXPECT_FALSE(state().jobs()->has_job("run", jobs::JobKind::kScreenCapture));
    if (!c.video) {
      // Nothing was recorded, so the codec was never asked.
      EXPECT_FALSE(finished->video_path);
      EXPECT_TRUE(codec_->assemblies().empty());
      continue;
    }
    // Asserted rather than expected, since the following lines dereference the path.
    ASSERT_TRUE(finished->video_path);
    EXPECT_EQ(fs::path(*finished->video_path), folder("run") / "video.mp4");
    std::ifstream video(*finished->video_path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(video), {}), "assembled video");
    // The fragments went with the published video, the stream's last one included.
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM video_fragments"), 0);
    EXPECT_FALSE(fs::exists(folder("run") / "video-prefix.mp4"));
    ASSERT_EQ(codec_->assemblies().size(), 1u);
    // The codec is handed the duration the caller finished with, the same one stored on the item.
    EXPECT_EQ(codec_->assemblies()[0].duration_ns, kTwoSecondsNs);
    EXPECT_FALSE(state().capture().with_tables(
        [](CaptureService::Tables& t) { return t.active_captures.contains("run"); }));
  }
}

// A finish or save that comes again, once the capture is saved or has failed, finds its stream
// closed and (when saved) its fragments pruned: it answers the item as it is and touches nothing.
TEST_F(CaptureJobsTest, ASecondFinishOrSaveAnswersTheSettledCaptureUnchanged) {
  arrange([](storage::Storage& storage) {
    put_item(storage, item_of("run", CaptureKind::screen, ScreenState::capturing));
    append(storage, "run", 0, 0);
    auto failed = item_of("failed", CaptureKind::screen, ScreenState::failed);
    // A recognisable text, so that a later finish overwriting the error would show.
    failed.error = "AI failed: no encoder session";
    put_item(storage, failed);
  });
  open_engine();
  make_live("run");
  // Only the active set is filled here, with no start job in the running table: the finish must
  // get by without a handle to end.
  state().capture().with_tables([](CaptureService::Tables& t) { t.active_captures.insert("run"); });
  auto saved = engine_->finish_screen("run", kTwoSecondsNs);
  ASSERT_TRUE(saved) << saved.error().text();
  // A save that goes wrong still returns an item, in state failed with its error, so a successful
  // call alone does not prove the video was saved. The item's error is printed to explain a
  // failure.
  ASSERT_EQ(saved->state, ScreenState::ready) << saved->error.value_or("");
  // Read back from the store as the baseline for the third case below.
  const CaptureItem failed = item("failed");

  struct Case {
    const char* name;
    std::function<std::expected<CaptureItem, EngineError>()> call;
    CaptureItem expected;
  };
  // The repeated calls carry arguments that would leave a trace if they were applied: the second
  // finish gives 6 s where the first gave 2 s, and the finish of the failed capture gives the
  // reason "stopped" where the item already has an error.
  const Case kCases[] = {
      {"finish again", [&] { return engine_->finish_screen("run", 3 * kTwoSecondsNs); }, *saved},
      {"save again", [&] { return engine_->retry_screen_save("run"); }, *saved},
      {"finish a failed capture",
       [&] { return engine_->finish_screen("failed", kTwoSecondsNs, "stopped"); }, failed},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto again = c.call();
    ASSERT_TRUE(again) << again.error().text();
    // Comparing the serialized items covers every written field at once, for the answer here and
    // for the stored item on the next line.
    EXPECT_EQ(records::write_json(*again), records::write_json(c.expected));
    EXPECT_EQ(records::write_json(item(c.expected.id)), records::write_json(c.expected));
  }
  // The single assembly is the one from the first finish.
  EXPECT_EQ(codec_->assemblies().size(), 1u);
  EXPECT_TRUE(fs::exists(folder("run") / "video.mp4"));
}

TEST_F(CaptureJobsTest, FinishingWithoutACodecFailsTheCaptureAndStillEndsItsStartJob) {
  arrange([](storage::Storage& storage) {
    put_item(storage, item_of("run", CaptureKind::screen, ScreenState::capturing));
    append(storage, "run", 0, 0);
  });
  open_engine();
  make_live("run");
  // Taken away after the open and before the finish, so the capture is live and has a fragment but
  // nothing can assemble it.
  state().capture().set_video_codec(nullptr);
  {
    auto start = state().jobs()->register_job("run", jobs::JobKind::kScreenCapture, {});
    ASSERT_TRUE(start) << start.error().text();
    state().capture().with_tables(
        [&](CaptureService::Tables& t) { t.running_captures.emplace("run", *start); });
  }
  // The call itself succeeds; the failure is reported through the returned item. The missing
  // encoder's message ends up as the error, not the reason passed in here.
  auto finished = engine_->finish_screen("run", kTwoSecondsNs, "display went away");
  ASSERT_TRUE(finished) << finished.error().text();
  EXPECT_EQ(finished->state, ScreenState::failed);
  EXPECT_EQ(finished->error, std::optional<std::string>("Video encoder unavailable"));
  EXPECT_EQ(finished->media_retention, MediaRetentionState::awaiting_decision);
  EXPECT_FALSE(state().jobs()->has_job("run", jobs::JobKind::kScreenCapture));
  // What was stored stays for a later save.
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM video_fragments"), 1);
}

TEST_F(CaptureJobsTest, AnInterruptedCaptureIsRecoveredFromItsStoredFragments) {
  arrange([](storage::Storage& storage) {
    put_item(storage, item_of("cut", CaptureKind::screen, ScreenState::capturing));
    append(storage, "cut", 0, 0);
    append(storage, "cut", 1, kTwoSecondsNs);
  });
  open_engine();
  // The open only marks the capture. Nothing is assembled until the save is asked for.
  EXPECT_EQ(item("cut").state, ScreenState::needs_recovery);

  auto saved = engine_->retry_screen_save("cut");
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->state, ScreenState::ready);
  EXPECT_TRUE(saved->recovered);
  EXPECT_FALSE(saved->error);
  // The retry is given no duration, so this one has to come from what was stored with the
  // fragments.
  EXPECT_EQ(saved->duration_ns, kTwoSecondsNs);
  EXPECT_TRUE(fs::exists(folder("cut") / "video.mp4"));
  EXPECT_EQ(saved->media_retention, MediaRetentionState::saved);
  // Saved again: already done, nothing assembled a second time.
  auto again = engine_->retry_screen_save("cut");
  ASSERT_TRUE(again) << again.error().text();
  // An unchanged revision shows that the second save did not write the item again.
  EXPECT_EQ(again->revision, saved->revision);
  EXPECT_EQ(codec_->assemblies().size(), 1u);
}

TEST_F(CaptureJobsTest, AnInterruptedScreenshotIsSettledByItsImageAndNeverRecoveredAsAVideo) {
  // The run stopped before the image was stored, after it was stored, or between the image's
  // rename into place and the item's update.
  struct Case {
    // file says whether the image exists on disk, on_item whether the item already names it.
    // Together they place the moment the run stopped: neither for "lost", both for "stored", the
    // file alone for "renamed".
    const char* id;
    bool file;
    bool on_item;
  };
  const Case kCases[] = {{"lost", false, false}, {"stored", true, true}, {"renamed", true, false}};
  arrange([&](storage::Storage& storage) {
    for (const Case& c : kCases) {
      auto shot = item_of(c.id, CaptureKind::snapshot, ScreenState::capturing);
      const fs::path image = storage.data_dir() / "captures" / c.id / store::kImageName;
      if (c.on_item) shot.image_path = store::path_text(image);
      put_item(storage, shot);
      // An ofstream creates no folders and fails silently here, so the item's folder must exist by
      // now; that is why the item is put first.
      if (c.file) std::ofstream(image, std::ios::binary) << "picture";
    }
  });
  open_engine();
  // The open leaves an interrupted capture as needing recovery; this call settles it one way or
  // the other.
  ASSERT_TRUE(engine_->recover_captures());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    const CaptureItem shot = item(c.id);
    EXPECT_TRUE(shot.recovered);
    if (c.file) {
      EXPECT_EQ(shot.state, ScreenState::ready);
      EXPECT_FALSE(shot.error);
      // For "renamed" the item had no path, so recovery must have filled it in from the file found
      // in the capture's folder.
      EXPECT_EQ(shot.image_path, store::path_text(folder(c.id) / store::kImageName));
      EXPECT_EQ(shot.media_retention, MediaRetentionState::saved);
    } else {
      EXPECT_EQ(shot.state, ScreenState::failed);
      EXPECT_EQ(shot.error, std::string(edits::kScreenshotNotSavedText));
      EXPECT_FALSE(shot.image_path);
    }
  }
  // The user's retry of the failed one says the same, and no video is ever assembled.
  auto retried = engine_->retry_screen_save("lost");
  // The retry answers with the item, not an error, even though the screenshot stays lost.
  ASSERT_TRUE(retried) << retried.error().text();
  EXPECT_EQ(retried->state, ScreenState::failed);
  EXPECT_EQ(retried->error, std::string(edits::kScreenshotNotSavedText));
  EXPECT_TRUE(codec_->assemblies().empty());
}

TEST_F(CaptureJobsTest, TheAttachedRecordingsTrackGoesIntoTheVideoOnlyOnceItIsReady) {
  struct Case {
    const char* name;
    std::optional<records::RecordingState> cached;  // none: the engine does not know it
    ScreenState state;
    std::optional<std::string> error;
    bool with_audio;
  };
  const Case kCases[] = {
      // Passed over by the save, then missing for the assembly.
      {"unknown", std::nullopt, ScreenState::failed, "Not found: voice", false},
      {"ready", records::RecordingState::Ready, ScreenState::ready, std::nullopt, true},
      {"finalizing", records::RecordingState::Finalizing, ScreenState::failed,
       "Invalid state: Associated audio must finish or be recovered before saving the video", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    start_over();
    arrange([](storage::Storage& storage) {
      auto cut = item_of("cut", CaptureKind::screen, ScreenState::capturing);
      // Ties the capture to a recording that storage has no row for here; whether the engine knows
      // it depends on the snapshot cached below.
      cut.audio_recording_id = "voice";
      put_item(storage, cut);
      append(storage, "cut", 0, 0);
      append(storage, "cut", 1, kTwoSecondsNs);
    });
    open_engine();
    const std::string track = (library() / "recordings" / "voice" / "mix.m4a").string();
    if (c.cached) {
      auto recording = meeting_recording("voice", *c.cached);
      recording.used_sources = {records::AudioSource::Microphone, records::AudioSource::SystemAudio};
      recording.tracks = {records::SavedTrack{records::TrackKind::Mix, track, 1, 1}};
      // Skipped for "unknown", which leaves the id on the capture pointing at nothing the engine
      // can find.
      engine::cache_snapshot(state(), recording);
    }
    auto saved = engine_->retry_screen_save("cut");
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(saved->state, c.state);
    EXPECT_EQ(saved->error, c.error);
    // Holds for the failed saves too: the flag records that the capture went through recovery, not
    // that it succeeded.
    EXPECT_TRUE(saved->recovered);
    const auto assemblies = codec_->assemblies();
    if (c.with_audio) {
      // Stops the test before the element access below could read an empty list.
      ASSERT_EQ(assemblies.size(), 1u);
      EXPECT_EQ(assemblies[0].audio_path, std::optional<std::string>(track));
    } else {
      EXPECT_TRUE(assemblies.empty());
    }
    // The track was leased only for the assembly.
    const std::string keys[] = {"voice"};
    // Checked in every case, so a save that fails must not leave a lease behind either.
    EXPECT_FALSE(state().media()->any_leased(keys));
  }
}

TEST_F(CaptureJobsTest, AFailingOrHungCodecFailsTheSaveAndLosesNoFragment) {
  using Assembly = testing::FakeVideoCodec::Assembly;
  struct Case {
    Assembly assembly;
    std::string error;
  };
  for (const Case& c :
       {Case{Assembly::fails, "Video codec failed: encoder crashed"},
        Case{Assembly::hangs, "Video codec failed: Video codec did not answer in time"}}) {
    SCOPED_TRACE(c.error);
    start_over();
    arrange([](storage::Storage& storage) {
      put_item(storage, item_of("cut", CaptureKind::screen, ScreenState::capturing));
      append(storage, "cut", 0, 0);
      append(storage, "cut", 1, kTwoSecondsNs);
    });
    codec_->assembly = c.assembly;
    open_engine();
    // Set on the open engine, before the save. It is what ends the hanging assembly, which then
    // fails with the "did not answer in time" error instead of blocking the test.
    state().capture().set_codec_watchdog({std::chrono::seconds(10), std::chrono::milliseconds(50)});

    auto saved = engine_->retry_screen_save("cut");
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(saved->state, ScreenState::failed);
    EXPECT_EQ(saved->error, std::optional<std::string>(c.error));
    EXPECT_FALSE(saved->video_path);
    // Both rows and the fragment files must outlive the failure, since the second save below is
    // built from them.
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM video_fragments"), 2);
    EXPECT_TRUE(fs::exists(store::video_fragment_path(folder("cut"), 1)));
    // Neither a half-written assembly nor a published video may remain, or a later save could
    // mistake it for a finished one.
    EXPECT_FALSE(fs::exists(folder("cut") / "assembled.partial.mp4"));
    EXPECT_FALSE(fs::exists(folder("cut") / "video.mp4"));

    // The same save with a codec that works.
    codec_->assembly = Assembly::writes;
    // A failed save is not final: with the fragments kept, the same call brings the capture from
    // failed to ready and clears the error.
    auto retried = engine_->retry_screen_save("cut");
    ASSERT_TRUE(retried) << retried.error().text();
    EXPECT_EQ(retried->state, ScreenState::ready);
    EXPECT_FALSE(retried->error);
  }
}

TEST_F(CaptureJobsTest, SavingAGoingOrOpenCaptureIsRefusedAndChangesNothing) {
  struct Case {
    const char* id;
    ScreenState state;
    MediaRetentionState media;
    std::string error;
  };
  const Case kCases[] = {
      {"removing", ScreenState::failed, MediaRetentionState::removing, "Capture media was discarded"},
      {"open", ScreenState::capturing, MediaRetentionState::temporary, "Capture input is still open"},
  };
  arrange([&](storage::Storage& storage) {
    for (const Case& c : kCases) {
      auto item = item_of(c.id, CaptureKind::screen, c.state, c.media);
      item.parent_id = "other";  // keeps the background task away from it
      put_item(storage, item);
    }
  });
  open_engine();
  // The open has just marked this item as needing recovery, which would make it savable. It is put
  // back to capturing so that the save meets an input that is still open.
  ASSERT_TRUE(store::update_item(storage(), "open", [](CaptureItem& it) { it.state = ScreenState::capturing; }));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    // Taken after that update, so the comparison below sees only what the refused save might
    // change.
    const auto before = item(c.id);
    auto saved = engine_->retry_screen_save(c.id);
    // Unlike a codec failure, which comes back as a failed item, a refusal is an error of the
    // call, and the item keeps its state.
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), EngineError(EngineError::InvalidState{c.error}));
    EXPECT_EQ(item(c.id), before);
  }
  EXPECT_TRUE(codec_->assemblies().empty());
}
}  // namespace
}  // namespace pellix::capture::testing
