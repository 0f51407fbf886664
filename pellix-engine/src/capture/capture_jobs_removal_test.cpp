// The capture jobs' removal and purge over a real engine: leased media kept until released, a
// purge that takes the attached recording first, recovery that settles what is out of step, and
// finishes cut short by a lock or a shutdown.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "capture/capture_jobs_test_support.h"
#include "capture/capture_service.h"
#include "capture/screen_save.h"
#include "capture/video_codec_test_support.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "recording/recordings.h"
#include "storage/capture_store.h"
#include "storage/media_retention.h"
#include "storage/recording_store.h"

namespace pellix::capture::testing {
namespace {

// ---- removal and purge --------------------------------------------------------------------------

TEST_F(CaptureJobsTest, RemovalLeavesLeasedMediaAndTakesItOnceReleased) {
  arrange([](storage::Storage& storage) {
    auto item = item_of("shot", CaptureKind::screen, ScreenState::ready, MediaRetentionState::saved);
    put_item(storage, item);
  });
  open_engine();
  // The stream creates the file but no folders, so the item's folder has to exist from the arrange
  // step.
  const fs::path video = folder("shot") / "video.mp4";
  std::ofstream(video) << "video";
  // The path is recorded on the item so that the later check that it was cleared has something to
  // clear.
  ASSERT_TRUE(store::update_item(storage(), "shot", [&](CaptureItem& it) {
    it.video_path = video.string();
  }));
  const auto lease = state().media()->acquire_lease("shot", video);
  ASSERT_TRUE(store::decide_media_retention(storage(), "shot", /*save=*/false, /*remember=*/false));
  // The gate keeps it "discard_pending" while the lease lives; a forced "removing" meets the
  // job's own check.
  ASSERT_TRUE(store::update_item(storage(), "shot", [](CaptureItem& it) {
    it.media_retention = MediaRetentionState::removing;
  }));
  // A leased file is not an error: the job succeeds, deletes nothing and leaves the item in
  // "removing", so a later attempt can still finish the work.
  auto kept = run(jobs::request::RemoveCaptureMedia{"shot"});
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_TRUE(fs::exists(video));
  EXPECT_EQ(item("shot").media_retention, MediaRetentionState::removing);

  // The release touches the item; the background task starts the removal that now goes ahead.
  state().media()->release_lease(lease.id);
  // Polled because the removal runs in the background; the test itself submits no second job
  // before this point.
  EXPECT_TRUE(eventually([&] { return item("shot").media_retention == MediaRetentionState::discarded; }));
  EXPECT_FALSE(fs::exists(folder("shot")));
  EXPECT_FALSE(item("shot").video_path);
  // A removal of media that is already gone does nothing.
  auto again = run(jobs::request::RemoveCaptureMedia{"shot"});
  EXPECT_TRUE(again) << again.error().text();
}

// Runs once with a codec that accepts cancels and once with one that refuses them. The work begun
// as "screen:video:7" gives the item two requests to cancel: the one under its own id and that
// one.
TEST_F(CaptureJobsTest, RemovingAHistoryFirstCancelsEveryCodecRequestOfTheItem) {
  for (const bool cancel_fails : {false, true}) {
    SCOPED_TRACE(cancel_fails);
    start_over();
    open_engine();
    codec_->cancel_fails = cancel_fails;
    ASSERT_TRUE(store::insert_item(storage(), item_of("screen", CaptureKind::screen, ScreenState::capturing)));
    // The folder is made sure to exist, since otherwise the check that the removal deleted it
    // would prove nothing.
    fs::create_directories(folder("screen"));
    ASSERT_TRUE(state().capture().begin_work("screen", "screen:video:7"));
    // The item is deleted from the store first; the job then clears away what is left behind, here
    // and in the purge test below.
    ASSERT_TRUE(store::delete_item(storage(), "screen"));

    auto purged = run(jobs::request::RemoveCaptureHistory{"screen"});
    if (cancel_fails) {
      // The first refused cancel stops the removal: the media may still be written.
      ASSERT_FALSE(purged);
      EXPECT_TRUE(purged.error().is<EngineError::Analysis>()) << purged.error().text();
      // The refused cancel is recorded too, and "screen:video:7" is missing from the list because
      // the job stopped before asking for it.
      EXPECT_EQ(codec_->cancelled(), std::vector<std::string>{"screen"});
      EXPECT_TRUE(fs::exists(folder("screen")));
      continue;
    }
    ASSERT_TRUE(purged) << purged.error().text();
    // Comparing whole vectors also fixes the order: the item's own id first, then the work begun
    // under it.
    EXPECT_EQ(codec_->cancelled(), (std::vector<std::string>{"screen", "screen:video:7"}));
    EXPECT_FALSE(fs::exists(folder("screen")));
  }
}

// The only difference between the two runs is whether the attached recording was marked deleted.
// In the first it was not, so the purge is refused and the capture must stay intact; in the second
// both go.
TEST_F(CaptureJobsTest, APurgeTakesTheAttachedRecordingAndItsItemBeforeTheCaptureItself) {
  for (const bool recording_deleted : {false, true}) {
    SCOPED_TRACE(recording_deleted);
    start_over();
    open_engine();
    auto screen = item_of("screen", CaptureKind::screen, ScreenState::capturing);
    ASSERT_TRUE(store::insert_item(storage(), screen));
    auto audio = item_of("voice", CaptureKind::audio, ScreenState::capturing);
    // This link attaches the audio item to the screen capture; without it the two would be
    // unrelated items.
    audio.parent_id = "screen";
    ASSERT_TRUE(store::insert_audio_capture(
        storage(), meeting_recording("voice", records::RecordingState::Ready), audio));
    ASSERT_TRUE(store::delete_item(storage(), "screen"));
    // Deleting the capture item above does not mark the recording as deleted, which is why the
    // second run does it separately.
    if (recording_deleted) {
      ASSERT_TRUE(storage::mark_recording_deleted(storage(), "voice"));
    }

    auto purged = run(jobs::request::RemoveCaptureHistory{"screen"});
    if (!recording_deleted) {
      // The recording goes first: a recording that may not go keeps the capture whole.
      ASSERT_FALSE(purged);
      EXPECT_TRUE(purged.error().is<EngineError::InvalidState>()) << purged.error().text();
      // A purged row stays in the table with its body blanked to "{}", so any other body shows
      // that the purge did not reach the capture.
      EXPECT_NE(value<std::string>("SELECT body FROM capture_items WHERE id='screen'"), "{}");
      EXPECT_TRUE(fs::exists(folder("screen")));
      continue;
    }
    ASSERT_TRUE(purged) << purged.error().text();
    // Joining the two columns checks both at once: an emptied snapshot "{}" followed by a deleted
    // flag of 1 reads "{}1". The row itself remains.
    EXPECT_EQ(value<std::string>("SELECT snapshot||deleted FROM recordings WHERE id='voice'"), "{}1");
    for (const char* id : {"voice", "screen"}) {
      SCOPED_TRACE(id);
      EXPECT_EQ(value<std::string>("SELECT body||deleted FROM capture_items WHERE id=?1", {id}), "{}1");
      EXPECT_FALSE(fs::exists(folder(id)));
    }
    // The recording has a folder of its own under "recordings", apart from the item folders
    // checked in the loop.
    EXPECT_FALSE(fs::exists(library() / "recordings" / "voice"));
  }
}

// Both recordings get the same set of rows and files, so a delete that forgot to filter by
// recording would also take those of "keep" and fail the checks.
TEST_F(CaptureJobsTest, PruningARecordingsWorkRemovesItsRunsFragmentsJournalAndFolder) {
  open_engine();
  for (const char* id : {"rec", "keep"}) {
    ASSERT_TRUE(storage::upsert_recording(storage(), meeting_recording(id, records::RecordingState::Ready)));
    // The run id is built from the recording id, giving "rec-run" and "keep-run". Fragments carry
    // only the run id, so they can be matched to a recording only through its run.
    execute(storage(), "INSERT INTO runs(id,recording_id,start,snapshot) VALUES(?1||'-run',?1,0,'{}')", {id});
    execute(storage(),
            "INSERT INTO fragments(run_id,kind,sequence,offset,length,checksum) "
            "VALUES(?1||'-run','mix',0,0,1,0)",
            {id});
    execute(storage(), "INSERT INTO journal(recording_id,start,end,path) VALUES(?1,0,48000,'x')", {id});
    std::ofstream(library() / "recordings" / id / "work" / "pcm-0.bin") << "pcm";
  }
  auto pruned = run(jobs::request::PruneVideoWork{"rec", false});
  ASSERT_TRUE(pruned) << pruned.error().text();
  for (const char* table : {"runs", "journal"}) {
    SCOPED_TRACE(table);
    // group_concat joins the ids of all remaining rows, so the result is exactly "keep" only when
    // one row is left and it belongs to that recording.
    EXPECT_EQ(value<std::string>(std::string("SELECT group_concat(recording_id) FROM ") + table), "keep");
  }
  // The fragment table is checked by run id, as it has no recording id in the rows inserted above.
  EXPECT_EQ(value<std::string>("SELECT group_concat(run_id) FROM fragments"), "keep-run");
  EXPECT_FALSE(fs::exists(library() / "recordings" / "rec" / "work"));
  EXPECT_TRUE(fs::exists(library() / "recordings" / "keep" / "work" / "pcm-0.bin"));
}

// A direct discard and a retention decision not to save must end in the same purge, so both run
// against the same setup and the same checks. The later parts cover a decision to keep, a repeated
// discard and an unknown id.
TEST_F(CaptureJobsTest, DiscardingOrDecidingToDiscardPurgesTheCaptureWithItsRecording) {
  for (const bool through_decision : {false, true}) {
    SCOPED_TRACE(through_decision);
    start_over();
    open_engine();
    ASSERT_TRUE(store::insert_item(storage(), item_of("screen", CaptureKind::screen, ScreenState::capturing)));
    auto audio = item_of("voice", CaptureKind::audio, ScreenState::ready);
    audio.parent_id = "screen";
    ASSERT_TRUE(store::insert_audio_capture(
        storage(), meeting_recording("voice", records::RecordingState::Ready), audio));
    // The recording is put in the engine's cache as well, so the later lookup of "voice" fails
    // only if the purge drops it there and not just in the store.
    engine::cache_snapshot(state(), meeting_recording("voice", records::RecordingState::Ready));
    ASSERT_TRUE(store::update_item(storage(), "screen", [](CaptureItem& it) { it.state = ScreenState::ready; }));
    // Subscribed before the removal, so that the deletion it announces reaches this subscription.
    auto events = engine_->subscribe();

    auto removed = through_decision ? engine_->resolve_retention("screen", false, false)
                                    : engine_->discard_capture("screen");
    ASSERT_TRUE(removed) << removed.error().text();
    for (const char* id : {"screen", "voice"}) {
      SCOPED_TRACE(id);
      EXPECT_EQ(value<std::string>("SELECT body||deleted FROM capture_items WHERE id=?1", {id}), "{}1");
      EXPECT_FALSE(fs::exists(folder(id)));
    }
    EXPECT_EQ(value<std::string>("SELECT snapshot||deleted FROM recordings WHERE id='voice'"), "{}1");
    EXPECT_FALSE(engine_->recording("voice"));
    // The capture service has to know of the removal too, besides the store and the disk.
    EXPECT_TRUE(state().capture().is_removed("screen"));
    // The deletion names the capture, so a listener reads that one capture again, not the library.
    bool deleted_screen = false;
    // A wait of zero takes only what is already queued and ends at the first empty read, so the
    // deletion must have been announced by the time the removal call returned.
    while (auto event = events.next_for(std::chrono::milliseconds(0)).event) {
      if (event->kind == events::EventKind::kDeleted && event->recording_id == "screen") {
        deleted_screen = true;
      }
    }
    EXPECT_TRUE(deleted_screen);
  }
  // A keep leaves the capture in the library.
  ASSERT_TRUE(store::insert_item(storage(), item_of("kept", CaptureKind::snapshot, ScreenState::ready)));
  ASSERT_TRUE(engine_->resolve_retention("kept", true, false));
  EXPECT_EQ(item("kept").media_retention, MediaRetentionState::saved);

  // Discarding what is gone already changes nothing; an id the library never held is not found,
  // as with every other call.
  auto again = engine_->discard_capture("screen");
  EXPECT_TRUE(again) << again.error().text();
  // Shaped like a real id but never inserted, so the refusal comes from the lookup and not from an
  // odd format.
  const std::string unknown = "7b3f0c1e-0000-4000-8000-000000000000";
  for (auto refused : {engine_->discard_capture(unknown),
                       engine_->resolve_retention(unknown, false, false)}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), EngineError(EngineError::NotFound{unknown}));
  }
  // The refused calls must not leave a row behind either, not even one marked as deleted.
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM capture_items WHERE id=?1", {unknown}), 0);
}

// One recovery pass meets four situations. "cut" has stored fragments and is saved from them;
// "given-up" awaits removal and settles as failed; "done" is a finished snapshot whose media
// becomes saved; "child" belongs to another item and is left as it was.
TEST_F(CaptureJobsTest, RecoveringCapturesSavesTheInterruptedAndSettlesTheRest) {
  arrange([](storage::Storage& storage) {
    put_item(storage, item_of("cut", CaptureKind::screen, ScreenState::capturing));
    // These stored fragments are what the video of "cut" is assembled from, as its capture never
    // reached a finish.
    append(storage, "cut", 0, 0);
    append(storage, "cut", 1, kTwoSecondsNs);
    auto given_up = item_of("given-up", CaptureKind::screen, ScreenState::needs_recovery,
                            MediaRetentionState::discard_pending);
    given_up.parent_id = std::nullopt;
    given_up.media_error = "keeps the background task away";
    put_item(storage, given_up);
    put_item(storage, item_of("done", CaptureKind::snapshot, ScreenState::ready));
    auto child = item_of("child", CaptureKind::screen, ScreenState::needs_recovery);
    // With a parent set, the item is not recovered on its own, though its state alone would call
    // for it.
    child.parent_id = "done";
    put_item(storage, child);
  });
  open_engine();
  // The open cleared the error of an item waiting for removal; put it back so the background
  // task leaves the item to this test.
  ASSERT_TRUE(store::update_item(storage(), "given-up", [](CaptureItem& it) { it.media_error = "held"; }));

  ASSERT_TRUE(engine_->recover_captures());
  EXPECT_EQ(item("cut").state, ScreenState::ready);
  // Besides being ready, the item is marked as recovered, which tells it from a capture that
  // finished normally.
  EXPECT_TRUE(item("cut").recovered);
  EXPECT_EQ(item("given-up").state, ScreenState::failed);
  EXPECT_EQ(item("done").media_retention, MediaRetentionState::saved);
  EXPECT_EQ(item("child").state, ScreenState::needs_recovery);
  // Only "cut" may reach the codec; a second assembly would mean that "given-up" or "child" was
  // saved as well.
  EXPECT_EQ(codec_->assemblies().size(), 1u);
}

// The first pass settles both items and the second has to find nothing to do, which is checked
// through the revisions and through the event stream.
TEST_F(CaptureJobsTest, RecoveringAgainLeavesSettledCapturesUnwrittenAndUnannounced) {
  open_engine();
  ASSERT_TRUE(
      store::insert_item(storage(), item_of("shot", CaptureKind::snapshot, ScreenState::ready)));
  ASSERT_TRUE(store::insert_audio_capture(
      storage(), meeting_recording("voice", records::RecordingState::Ready, 48'000),
      item_of("voice", CaptureKind::audio, ScreenState::ready)));
  engine::cache_snapshot(state(), meeting_recording("voice", records::RecordingState::Ready, 48'000));
  ASSERT_TRUE(engine_->recover_captures());
  std::map<std::string, std::uint64_t> revisions;
  for (const char* id : {"shot", "voice"}) {
    EXPECT_EQ(item(id).media_retention, MediaRetentionState::saved) << id;
    // A write changes an item's revision, so an equal number after the second pass shows that the
    // item was not written, even with identical content.
    revisions[id] = item(id).revision;
  }

  // Every start visits every item: one already settled must cost no write and no event.
  auto events = engine_->subscribe();
  ASSERT_TRUE(engine_->recover_captures());
  for (const auto& [id, revision] : revisions) EXPECT_EQ(item(id).revision, revision) << id;
  // With a wait of zero, any event queued by the second pass would be returned here.
  EXPECT_NE(events.next_for(std::chrono::milliseconds(0)).status,
            events::EventSubscription::WaitStatus::kEvent);
}

// Each row stores an item and, for audio, the recording it should agree with, then says whether
// recovery has to write the item. Rows differ from "in-step" in what their ids name, so a failure
// points at the rule that broke. Items still recording, being removed, attached to a parent or
// failed as snapshots are left alone.
TEST_F(CaptureJobsTest, RecoverySettlesEveryItemOutOfStepAndLeavesTheRestUnwritten) {
  using records::RecordingState;
  using records::RetentionState;
  struct Case {
    const char* id;
    CaptureKind kind;
    ScreenState state;
    MediaRetentionState media;
    RecordingState recording;  // audio items only
    // Serves as input and expectation: it is set on the recording and must be found on the item
    // after it settles.
    std::optional<std::string> recording_error;
    // A plain function pointer is enough because the edits in the table capture nothing.
    void (*edit)(CaptureItem&);
    bool settles;  // false: left as stored
  };
  // For rows whose mismatch, if any, already lies in the state and media columns.
  const auto same = [](CaptureItem&) {};
  const Case kCases[] = {
      {"in-step", CaptureKind::audio, ScreenState::ready, MediaRetentionState::saved,
       RecordingState::Ready, std::nullopt, same, false},
      {"stale-state", CaptureKind::audio, ScreenState::failed, MediaRetentionState::saved,
       RecordingState::Ready, std::nullopt, same, true},
      {"stale-length", CaptureKind::audio, ScreenState::ready, MediaRetentionState::saved,
       RecordingState::Ready, std::nullopt, [](CaptureItem& it) { it.duration_ns = 7; }, true},
      {"stale-error", CaptureKind::audio, ScreenState::failed, MediaRetentionState::saved,
       RecordingState::Failed, "device lost", same, true},
      {"undecided", CaptureKind::audio, ScreenState::ready, MediaRetentionState::saved,
       RecordingState::Ready, std::nullopt,
       [](CaptureItem& it) { it.retention = RetentionState::temporary; }, true},
      {"temporary", CaptureKind::audio, ScreenState::ready, MediaRetentionState::temporary,
       RecordingState::Ready, std::nullopt, same, true},
      {"still-recording", CaptureKind::audio, ScreenState::capturing,
       MediaRetentionState::temporary, RecordingState::Recording, std::nullopt, same, false},
      {"removing", CaptureKind::audio, ScreenState::failed, MediaRetentionState::removing,
       RecordingState::Ready, std::nullopt, same, false},
      {"shot-saved", CaptureKind::snapshot, ScreenState::ready, MediaRetentionState::saved,
       RecordingState::Ready, std::nullopt, same, false},
      {"part", CaptureKind::audio, ScreenState::failed, MediaRetentionState::saved,
       RecordingState::Ready, std::nullopt, [](CaptureItem& it) { it.parent_id = "shot-saved"; },
       false},
      {"shot-temporary", CaptureKind::snapshot, ScreenState::ready, MediaRetentionState::temporary,
       RecordingState::Ready, std::nullopt, same, true},
      {"shot-failed", CaptureKind::snapshot, ScreenState::failed, MediaRetentionState::temporary,
       RecordingState::Ready, std::nullopt, same, false},
  };
  open_engine();
  for (const Case& c : kCases) {
    auto it = item_of(c.id, c.kind, c.state, c.media);
    // One second, which agrees with the 48'000 given to each recording below. The length is
    // therefore in step by default, and only "stale-length", which sets 7, has to be corrected
    // back to this value.
    it.duration_ns = 1'000'000'000;
    // Applied after the default length, so that a row can override it.
    c.edit(it);
    if (c.kind == CaptureKind::audio) {
      auto recording = meeting_recording(c.id, c.recording, 48'000);
      recording.error = c.recording_error;
      // An attached part is stored as its screen capture stored it.
      auto inserted = it.parent_id ? store::insert_item(storage(), it)
                                   : store::insert_audio_capture(storage(), recording, it);
      ASSERT_TRUE(inserted) << c.id << ": " << inserted.error().text();
      // The recording is cached for the attached part as well. "part" is stored as failed beside a
      // ready recording, so it is out of step, yet it must stay unwritten because it has a parent.
      engine::cache_snapshot(state(), recording);
    } else {
      ASSERT_TRUE(store::insert_item(storage(), it)) << c.id;
    }
  }
  ASSERT_TRUE(engine_->recover_captures());
  for (const Case& c : kCases) {
    const CaptureItem after = item(c.id);
    // A newly inserted item has revision 1, so any other number means recovery wrote it. This also
    // catches a needless write to a row that was in step.
    EXPECT_EQ(after.revision != 1, c.settles) << c.id;
    if (!c.settles) continue;
    EXPECT_EQ(after.retention, RetentionState::saved) << c.id;
    // The exact value is left open; what matters is that no settled item still has undecided
    // media.
    EXPECT_NE(after.media_retention, MediaRetentionState::temporary) << c.id;
    if (c.kind != CaptureKind::audio) continue;
    // The item follows its recording: "stale-state" goes from failed to ready, while "stale-error"
    // stays failed because its recording failed.
    EXPECT_EQ(after.state,
              c.recording == RecordingState::Ready ? ScreenState::ready : ScreenState::failed)
        << c.id;
    EXPECT_EQ(after.duration_ns, 1'000'000'000u) << c.id;
    // "stale-error" starts without an error and must end with "device lost"; the other settled
    // audio rows must end with none.
    EXPECT_EQ(after.error, c.recording_error) << c.id;
  }
}

// The item is already failed, and a finish that got the lock would hand such an item back
// unchanged as a success. The Closed error therefore shows that the job ended while waiting for
// the lock.
TEST_F(CaptureJobsTest, AFinishCancelledWhileTheItemIsLockedChangesNothing) {
  arrange([](storage::Storage& storage) {
    put_item(storage, item_of("held", CaptureKind::screen, ScreenState::failed));
  });
  open_engine();
  const auto before = item("held");
  auto lock = state().capture().item_lock("held");
  // The test holds the lock itself, so the job cannot get past its first step.
  auto guard = lock->try_lock();
  ASSERT_TRUE(guard);
  auto reply = state().jobs()->submit(jobs::request::AssembleVideo{"held", kTwoSecondsNs, {}});
  ASSERT_TRUE(reply) << reply.error().text();
  // It does not matter whether the job is already waiting by now: a cancel seen before the wait
  // and one that interrupts it both end in Closed.
  state().jobs()->cancel_owner("held");
  // Received while the guard is still held; releasing it first would let the job win the lock and
  // hide a wait that ignores the cancel.
  auto result = reply->blocking_recv();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), EngineError(EngineError::Closed{}));
  guard.reset();
  // The whole item is compared, so a write that put back the same state but changed another field
  // would show.
  EXPECT_EQ(item("held"), before);
}

// A finish or a save that a shutdown cuts short (the capture service closes while the codec
// works, or the job is cancelled when the shutdown stops waiting for it) leaves the capture as a
// kill would: needing recovery, with every fragment stored, and the next open saves it.
TEST_F(CaptureJobsTest, AFinishOrSaveCutShortByShutdownLeavesTheCaptureForTheNextOpen) {
  struct Case {
    const char* name;
    bool finishing;  // else saving again
    // Both cases end with two, reached differently: the save has two stored from the start, while
    // the finish has one stored and gains the second from the codec's held answer.
    std::uint64_t fragments_kept;
  };
  const Case kCases[] = {
      {"finish whose codec answers after the shutdown began", true, 2},
      {"save whose assembly outlasts the shutdown's patience", false, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    start_over();
    arrange([&](storage::Storage& storage) {
      put_item(storage, item_of("cap", CaptureKind::screen, ScreenState::capturing));
      append(storage, "cap", 0, 0);
      if (!c.finishing) append(storage, "cap", 1, kTwoSecondsNs);
    });
    open_engine(std::chrono::milliseconds(300));
    if (c.finishing) {
      // A finish needs a capture that looks as if it were running, so the item is made live and
      // entered in the service's table of active captures.
      make_live("cap");
      state().capture().with_tables([](CaptureService::Tables& t) { t.active_captures.insert("cap"); });
      // Keeps the codec's finish waiting until the test releases it, which lets the shutdown begin
      // in between.
      codec_->hold_finish = true;
    } else {
      // This assembly never answers, so the save can end only by being cut off.
      codec_->assembly = testing::FakeVideoCodec::Assembly::hangs;
    }
    // The call blocks until its job ends, so it runs on a thread of its own while the test starts
    // the shutdown.
    auto saving = std::async(std::launch::async, [&] {
      return c.finishing ? engine_->finish_screen("cap", kTwoSecondsNs)
                         : engine_->retry_screen_save("cap");
    });
    const auto poll = [](auto done) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!done() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // Asked once more after the loop, so a condition that came true right at the deadline still
      // counts.
      return done();
    };
    // The shutdown must not start before the codec is at work, or the job would be stopped earlier
    // than the point this test is about.
    ASSERT_TRUE(poll([&] {
      return c.finishing ? codec_->finish_held() : !codec_->assemblies().empty();
    }));
    auto stopping = std::async(std::launch::async, [&] { engine_->shutdown(); });
    if (c.finishing) {
      // The answer is released only once the service is closed, so the job gets a successful
      // finish but must still not settle the item as ready.
      ASSERT_TRUE(poll([&] { return state().capture().is_closed(); }));
      ASSERT_TRUE(codec_->release_finish());
    }
    // In the save case nothing releases the codec, so this returns only if the shutdown stops
    // waiting for the job.
    stopping.get();
    (void)saving.get();

    const auto keep = engine_->state();
    engine_.reset();
    // Reads the library while no engine has it open, so the state seen is the one the shutdown
    // left and not one changed by the next open.
    arrange([&](storage::Storage& storage) {
      auto stored = store::item(storage, "cap");
      ASSERT_TRUE(stored) << stored.error().text();
      EXPECT_EQ(stored->state, ScreenState::needs_recovery) << stored->error.value_or("");
      auto fragments = storage.with_connection([](database::Connection& conn) {
        return storage::store_value<std::int64_t>(
            conn, "SELECT count(*) FROM video_fragments WHERE item_id='cap'", {});
      });
      ASSERT_TRUE(fragments);
      EXPECT_EQ(*fragments, static_cast<std::int64_t>(c.fragments_kept));
    });

    // The old codec is still set to hold or hang, so the next open gets a fresh one that can
    // assemble the video.
    codec_ = std::make_shared<testing::FakeVideoCodec>();
    open_engine();
    ASSERT_TRUE(engine_->recover_captures());
    // Reaching ready with a video on disk shows that the fragments kept through the shutdown were
    // enough to save the capture.
    EXPECT_EQ(item("cap").state, ScreenState::ready) << item("cap").error.value_or("");
    EXPECT_TRUE(fs::exists(folder("cap") / "video.mp4"));
  }
}
}  // namespace
}  // namespace pellix::capture::testing
