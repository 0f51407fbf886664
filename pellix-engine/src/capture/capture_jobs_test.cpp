// The capture jobs over a real engine: what an open recovers and tidies, the background task
// that removes media left pending, and shutdown.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "capture/capture_jobs_test_support.h"
#include "capture/capture_service.h"
#include "capture/screen_save.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "recording/recordings.h"
#include "records/codec.h"
#include "storage/capture_store.h"
#include "storage/media_retention.h"
#include "storage/recording_store.h"
#include "storage/visual_store.h"

namespace pellix::capture::testing {
namespace {

// ---- recovery at open ---------------------------------------------------------------------------

TEST_F(CaptureJobsTest, OpenPurgesDeletedCapturesWithTheirRecordingsAndTidiesTheRest) {
  arrange([](storage::Storage& storage) {
    // A deleted screen capture with its audio recording and a child capture of its own.
    auto screen = item_of("screen", CaptureKind::screen, ScreenState::ready);
    screen.audio_recording_id = "audio";
    put_item(storage, screen, /*deleted=*/true);
    auto audio = item_of("audio", CaptureKind::audio, ScreenState::ready);
    audio.parent_id = "screen";
    put_item(storage, audio);
    put_recording(storage, meeting_recording("audio", records::RecordingState::Ready));
    // Its encoding work was still there: the run ended between the deletion and the purge.
    fs::create_directories(storage.data_dir() / "recordings" / "audio" / "work");
    auto child = item_of("child", CaptureKind::audio, ScreenState::ready);
    child.parent_id = "screen";
    put_item(storage, child);
    put_recording(storage, meeting_recording("child", records::RecordingState::Ready));
    // Tombstones: nothing left to purge, or a folder that outlived the purge.
    execute(storage, "INSERT INTO capture_items(id,body,deleted) VALUES('gone','{}',1)", {});
    execute(storage, "INSERT INTO capture_items(id,body,deleted) VALUES('left','{}',1)", {});
    fs::create_directories(storage.data_dir() / "captures" / "left");
    // Recordings from before capture items.
    put_recording(storage, meeting_recording("old-ready", records::RecordingState::Ready, 96'000));
    put_recording(storage, meeting_recording("old-failed", records::RecordingState::Failed));
    put_recording(storage, meeting_recording("old-live", records::RecordingState::Recording));
    // Captures cut off by the end of the last run.
    put_item(storage, item_of("cut", CaptureKind::screen, ScreenState::capturing));
    put_item(storage, item_of("cut-final", CaptureKind::snapshot, ScreenState::finalizing));
    put_item(storage, item_of("voice", CaptureKind::audio, ScreenState::capturing));
    auto erred = item_of("erred", CaptureKind::screen, ScreenState::ready,
                         MediaRetentionState::discard_pending);
    erred.media_error = "Storage failed: disk full";
    erred.parent_id = "cut";  // keeps the background task away from it
    put_item(storage, erred);
  });
  // Model inputs are prepared for visual jobs, and named after them.
  arrange([](storage::Storage& storage) {
    records::VisualWork work;
    work.job.id = "1";
    work.job.owner_id = "cut";
    work.job.state = records::AnalysisJobState::Failed;
    execute(storage,
            "INSERT INTO analysis_jobs(id,owner_id,work_type,body) VALUES('1','cut','visual',?1)",
            {records::write_json(work)});
  });
  const fs::path cut_dir = library() / "captures" / "cut";
  for (const char* name : {"model-input-1.png", "model-input-a.png", "model-input-1.jpg", "frame.png"}) {
    std::ofstream(cut_dir / name) << "x";
  }
  fs::create_directories(cut_dir / "model-input-x.png");

  open_engine();

  for (const char* id : {"screen", "audio", "child", "gone", "left"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(value<std::string>("SELECT body||deleted FROM capture_items WHERE id=?1", {id}), "{}1");
    EXPECT_FALSE(fs::exists(folder(id)));
  }
  for (const char* id : {"audio", "child"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(value<std::string>("SELECT snapshot||deleted FROM recordings WHERE id=?1", {id}), "{}1");
    EXPECT_FALSE(engine_->recording(id));
    EXPECT_FALSE(fs::exists(library() / "recordings" / id));
  }
  struct Made {
    const char* id;
    ScreenState state;
    std::uint64_t duration_ns;
  };
  for (const Made& made : {Made{"old-ready", ScreenState::ready, kTwoSecondsNs},
                           Made{"old-failed", ScreenState::failed, 0},
                           Made{"old-live", ScreenState::needs_recovery, 0}}) {
    SCOPED_TRACE(made.id);
    const auto audio = item(made.id);
    EXPECT_EQ(audio.kind, CaptureKind::audio);
    EXPECT_EQ(audio.state, made.state);
    EXPECT_EQ(audio.duration_ns, made.duration_ns);
    EXPECT_EQ(audio.media_retention, MediaRetentionState::saved);
    EXPECT_EQ(audio.created_at_ms, 1'700'000'000'000u);
  }
  for (const char* id : {"cut", "cut-final"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(item(id).state, ScreenState::needs_recovery);
    EXPECT_EQ(item(id).error, std::optional<std::string>("Capture was interrupted"));
  }
  EXPECT_EQ(item("voice").state, ScreenState::capturing);
  EXPECT_FALSE(item("erred").media_error);
  EXPECT_FALSE(fs::exists(cut_dir / "model-input-1.png"));
  EXPECT_FALSE(fs::exists(cut_dir / "model-input-a.png"));
  EXPECT_TRUE(fs::exists(cut_dir / "model-input-1.jpg"));
  EXPECT_TRUE(fs::exists(cut_dir / "frame.png"));
  EXPECT_TRUE(fs::is_directory(cut_dir / "model-input-x.png"));
}

// A deleted capture whose body cannot be read names neither the recordings nor the children to
// purge with it: it stays as it is and is reported, and the recovery goes on with the rest.
TEST_F(CaptureJobsTest, ADeletedCaptureThatCannotBeReadIsLeftAloneAndTheRestRecovers) {
  arrange([](storage::Storage& storage) {
    execute(storage, "INSERT INTO capture_items(id,body,deleted) VALUES('bad','{not json',1)", {});
    execute(storage, "INSERT INTO capture_items(id,body,deleted) VALUES('a/b','{}',1)", {});
    put_item(storage, item_of("cut", CaptureKind::screen, ScreenState::capturing));
  });
  fs::create_directories(folder("bad"));
  open_engine();
  EXPECT_EQ(item("cut").state, ScreenState::needs_recovery);
  EXPECT_EQ(value<std::string>("SELECT body||deleted FROM capture_items WHERE id='bad'"),
            "{not json1");
  EXPECT_TRUE(fs::exists(folder("bad")));
  std::vector<std::string> damaged;
  for (const auto& row : engine_->damaged_rows()) damaged.push_back(row.table + "/" + row.id);
  EXPECT_EQ(damaged, (std::vector<std::string>{"capture_items/a/b", "capture_items/bad"}));
}

TEST_F(CaptureJobsTest, OpenSettlesVisualJobsLeftOpen) {
  using records::AnalysisJobState;
  struct Case {
    const char* id;
    AnalysisJobState state;
    const char* provider;
    bool live;
    AnalysisJobState settled;
    std::optional<std::string> error;
  };
  const Case kCases[] = {
      {"remote", AnalysisJobState::Running, "codex", false, AnalysisJobState::Failed,
       "provider_outcome_unknown"},
      {"device", AnalysisJobState::Running, "apple", false, AnalysisJobState::Interrupted, {}},
      {"live", AnalysisJobState::WaitingForProvider, "apple", true, AnalysisJobState::Interrupted,
       "manual_screen_analysis_required"},
      {"waiting", AnalysisJobState::WaitingForProvider, "codex", false,
       AnalysisJobState::WaitingForProvider, {}},
      {"setup", AnalysisJobState::AwaitingSetup, "codex", false, AnalysisJobState::AwaitingSetup, {}},
      {"cancelling", AnalysisJobState::Cancelling, "codex", false, AnalysisJobState::Cancelled, {}},
      {"queued", AnalysisJobState::Queued, "codex", false, AnalysisJobState::Interrupted, {}},
      {"done", AnalysisJobState::Succeeded, "codex", true, AnalysisJobState::Succeeded, {}},
  };
  arrange([&](storage::Storage& storage) {
    put_item(storage, item_of("shot", CaptureKind::snapshot, ScreenState::ready,
                              MediaRetentionState::saved));
    for (const Case& c : kCases) {
      records::VisualWork work;
      work.job.id = c.id;
      work.job.owner_id = "shot";
      work.job.state = c.state;
      work.job.inference.provider = c.provider;
      work.job.live = c.live;
      work.plan_id = "plan";  // planned already: the AI work's own recovery leaves it alone
      execute(storage,
              "INSERT INTO analysis_jobs(id,owner_id,work_type,body) VALUES(?1,'shot','visual',?2)",
              {c.id, records::write_json(work)});
    }
  });
  open_engine();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    auto work = store::visual_job(storage(), c.id);
    ASSERT_TRUE(work) << work.error().text();
    EXPECT_EQ(work->job.state, c.settled);
    EXPECT_EQ(work->job.error, c.error);
  }
}

// ---- background task and shutdown ---------------------------------------------------------------

TEST_F(CaptureJobsTest, TheBackgroundTaskRemovesMediaLeftPendingAndEndsAtShutdown) {
  arrange([](storage::Storage& storage) {
    put_item(storage, item_of("left", CaptureKind::snapshot, ScreenState::ready,
                              MediaRetentionState::discard_pending));
    auto child = item_of("child", CaptureKind::audio, ScreenState::ready,
                         MediaRetentionState::discard_pending);
    child.parent_id = "parent";
    put_item(storage, child);
  });
  std::ofstream(library() / "captures" / "left" / "image.png") << "png";
  open_engine();
  EXPECT_TRUE(eventually([&] { return item("left").media_retention == MediaRetentionState::discarded; }));
  EXPECT_FALSE(fs::exists(folder("left")));
  // Items that belong to a parent capture follow the parent, never the task.
  EXPECT_EQ(item("child").media_retention, MediaRetentionState::discard_pending);
  EXPECT_TRUE(fs::exists(folder("child")));

  engine_->shutdown();
  EXPECT_TRUE(state().capture().task_ended.borrow());
}

TEST_F(CaptureJobsTest, AGateFailureIsKeptOnTheItemAndNotRetriedByLaterPasses) {
  arrange([](storage::Storage& storage) {
    // Its attached audio item is missing, so the move to "removing" fails.
    auto orphan = item_of("orphan", CaptureKind::screen, ScreenState::ready,
                          MediaRetentionState::discard_pending);
    orphan.audio_recording_id = "ghost";
    put_item(storage, orphan);
  });
  open_engine();
  ASSERT_TRUE(eventually([&] { return item("orphan").media_error.has_value(); }));
  const auto failed = item("orphan");
  EXPECT_EQ(failed.media_error, std::optional<std::string>("Not found: ghost"));
  EXPECT_EQ(failed.media_retention, MediaRetentionState::discard_pending);
  EXPECT_TRUE(fs::exists(folder("orphan")));

  // A later touch of it, then one of a removable item: once that one is gone the pass that saw
  // both has run, and the failed item was left alone.
  ASSERT_TRUE(store::insert_item(storage(), item_of("next", CaptureKind::snapshot, ScreenState::ready)));
  jobs::WorkSignal(storage().work_signal()).touch("orphan");
  ASSERT_TRUE(store::decide_media_retention(storage(), "next", /*save=*/false, /*remember=*/false));
  EXPECT_TRUE(eventually([&] { return item("next").media_retention == MediaRetentionState::discarded; }));
  EXPECT_EQ(item("orphan").revision, failed.revision);
}

TEST_F(CaptureJobsTest, AnOwnerPassedOverIsLookedAtAgainOnceItsMediaAreDiscarded) {
  open_engine();
  ASSERT_TRUE(store::insert_item(storage(), item_of("kept", CaptureKind::snapshot, ScreenState::ready)));
  fs::create_directories(folder("kept"));
  std::ofstream(folder("kept") / "image.png") << "png";
  // Touched while its media stay, as every job of it that settles does, more than once: each
  // pass leaves it, and none may keep it from the pass after its media are discarded.
  for (int i = 0; i < 3; ++i) {
    jobs::WorkSignal(storage().work_signal()).touch("kept");
    jobs::WorkSignal(storage().work_signal()).touch("nobody");
  }
  // Once another item's removal went through, the pass that saw those touches has run.
  ASSERT_TRUE(store::insert_item(storage(), item_of("next", CaptureKind::snapshot, ScreenState::ready)));
  ASSERT_TRUE(store::decide_media_retention(storage(), "next", /*save=*/false, /*remember=*/false));
  ASSERT_TRUE(eventually([&] { return item("next").media_retention == MediaRetentionState::discarded; }));
  ASSERT_EQ(item("kept").media_retention, MediaRetentionState::temporary);

  ASSERT_TRUE(store::decide_media_retention(storage(), "kept", /*save=*/false, /*remember=*/false));
  EXPECT_TRUE(eventually([&] { return item("kept").media_retention == MediaRetentionState::discarded; }));
  EXPECT_FALSE(fs::exists(folder("kept")));
}

TEST_F(CaptureJobsTest, ARemovalWaitingForACaptureJobGoesAheadWhenOnlyTheJobsEndSaysSo) {
  open_engine();
  ASSERT_TRUE(store::insert_item(storage(), item_of("busy", CaptureKind::snapshot, ScreenState::ready)));
  fs::create_directories(folder("busy"));
  std::ofstream(folder("busy") / "image.png") << "png";
  // A capture job of the item still works on it: the removal waits for its end.
  auto registered = state().jobs()->register_job("busy", jobs::JobKind::kScreenCapture, jobs::JobCancellation{});
  ASSERT_TRUE(registered);
  std::optional<jobs::JobHandle> job(std::move(*registered));
  ASSERT_TRUE(state().capture().begin_work("busy", "busy:capture"));
  ASSERT_TRUE(store::decide_media_retention(storage(), "busy", /*save=*/false, /*remember=*/false));
  ASSERT_TRUE(eventually([&] { return item("busy").media_retention == MediaRetentionState::removing; }));
  // The move to "removing" is announced, which touches the item again. Once another item's
  // removal went through, the pass that saw that touch has run too.
  ASSERT_TRUE(store::insert_item(storage(), item_of("next", CaptureKind::snapshot, ScreenState::ready)));
  ASSERT_TRUE(store::decide_media_retention(storage(), "next", /*save=*/false, /*remember=*/false));
  ASSERT_TRUE(eventually([&] { return item("next").media_retention == MediaRetentionState::discarded; }));
  ASSERT_EQ(item("busy").media_retention, MediaRetentionState::removing);
  ASSERT_TRUE(fs::exists(folder("busy")));
  // That removal's own end wakes the task once more; let it pass first, so that the wake below
  // can only come from the capture job's end.
  ASSERT_TRUE(eventually([&] { return !state().jobs()->has_job("next", jobs::JobKind::kRemoveMedia); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // The work ends without a word; the job's end, the registry's own bookkeeping, is all that
  // tells the background task to look again.
  state().capture().end_work("busy", "busy:capture");
  job.reset();
  EXPECT_TRUE(eventually([&] { return item("busy").media_retention == MediaRetentionState::discarded; }));
  EXPECT_FALSE(fs::exists(folder("busy")));
}

TEST_F(CaptureJobsTest, ShutdownStoresACaptureStillRunningAsNeedingRecovery) {
  open_engine();
  ASSERT_TRUE(store::insert_item(storage(), item_of("run", CaptureKind::screen, ScreenState::capturing)));
  {
    auto start = state().jobs()->register_job("run", jobs::JobKind::kScreenCapture, {});
    ASSERT_TRUE(start) << start.error().text();
    state().capture().with_tables([&](CaptureService::Tables& t) {
      t.active_captures.insert("run");
      t.running_captures.emplace("run", *start);
    });
  }
  engine_->shutdown();
  EXPECT_TRUE(state().capture().with_tables([](CaptureService::Tables& t) {
    return t.shutdown_stopped.contains("run") && t.active_captures.empty() &&
           t.running_captures.empty();
  }));
  // Read as stored, before any open could recover it.
  arrange([](storage::Storage& storage) {
    auto stored = store::item(storage, "run");
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(stored->state, ScreenState::needs_recovery);
  });
}

TEST_F(CaptureJobsTest, WorkAfterShutdownIsRefusedWithClosed) {
  arrange([](storage::Storage& storage) {
    put_item(storage, item_of("cut", CaptureKind::screen, ScreenState::failed));
  });
  open_engine();
  engine_->shutdown();
  const EngineError closed = EngineError::Closed{};
  EXPECT_EQ(engine_->finish_screen("cut", kTwoSecondsNs).error(), closed);
  EXPECT_EQ(engine_->retry_screen_save("cut").error(), closed);
  EXPECT_EQ(engine_->discard_capture("cut").error(), closed);
  EXPECT_EQ(engine_->recover_captures().error(), closed);
  EXPECT_EQ(state().capture().begin_work("cut", "cut").error(), closed);
  EXPECT_EQ(state().jobs()->submit(jobs::request::RemoveCaptureMedia{"cut"}).error(), closed);
}
}  // namespace
}  // namespace pellix::capture::testing
