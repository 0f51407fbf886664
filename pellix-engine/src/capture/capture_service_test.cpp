/*
 * Exercises the capture service and the operations built on it: work registration and item locks,
 * purging, media leases and retrying a save. The plain cases build a value or a bare service and
 * need no engine. The fixture cases drive a running engine, then check the result from several
 * sides: what the call answers, the stored rows, the engine's in-memory tables and the published
 * events. Live recordings are assembled by hand in the store and the table, so a purge has an open
 * input to close.
 */
#include "capture/capture_service.h"

#include <gtest/gtest.h>

#include <fstream>

#include "capture/capture_ops.h"
#include "capture/capture_test_support.h"
#include "recording/recording_capture.h"
#include "recording/recordings.h"
#include "storage/capture_item_edits.h"
#include "storage/queries.h"
#include "storage/screen_media.h"
#include "storage/store_test_support.h"

namespace pellix::capture {
namespace {

using engine::EngineError;
using testing::CaptureEngineTest;
using testing::png_bytes;
using testing::screen_start;

class CaptureServiceTest : public CaptureEngineTest {
 protected:
  // Reads the flag with SQL because the store's own lookup answers NotFound once an item is
  // deleted, while the row itself stays. The result is 1 for a deleted recording.
  std::int64_t recording_deleted(const std::string& id) {
    auto flag = library().with_connection([&](database::Connection& conn) {
      return storage::store_value_if_any<std::int64_t>(
          conn, "SELECT deleted FROM recordings WHERE id=?1", {id});
    });
    EXPECT_TRUE(flag.has_value() && flag->has_value());
    // A failed query and a missing row both give -1, which matches neither flag value, so the
    // caller's comparison fails as well as the check above.
    return flag && *flag ? **flag : -1;
  }
  // A recording made for the capture library, with its live input open as a running one has.
  std::shared_ptr<recording::RecordingInput> live_recording(const std::string& id,
                                                            std::optional<std::string> parent) {
    auto snapshot = storage::testing::recording_snapshot(id, 1);
    // With a parent, the link attaches the recording to that capture item; without one, the
    // recording gets an audio item under its own id.
    auto link = capture_link(state(), parent);
    EXPECT_TRUE(link.has_value());
    EXPECT_TRUE(store_linked_recording(library(), snapshot, *link).has_value());
    auto started = recording::RecordingInput::start(false);
    // The stored row alone would not make the recording count as running; the purge has to find
    // the input in this table to close it.
    state().with_table([&](engine::EngineTable& table) {
      table.snapshots.insert_or_assign(id, snapshot);
      table.active_inputs.insert_or_assign(id, started.input);
      if (parent) table.parent_linked.insert(id);
    });
    return started.input;
  }
  // Drains the subscription and counts its deletions, so a second call counts only what was
  // published after the first.
  std::size_t deleted_events(events::EventSubscription& events, const std::string& owner) {
    std::size_t count = 0;
    for (;;) {
      // A zero wait takes only events already queued. The purge must therefore have published
      // before it returned, or the count comes out short.
      auto waited = events.next_for(std::chrono::milliseconds(0));
      if (waited.status != events::EventSubscription::WaitStatus::kEvent) return count;
      if (waited.event->kind == events::EventKind::kDeleted) {
        EXPECT_EQ(waited.event->recording_id, owner);
        ++count;
      }
    }
  }
};

TEST(NewCaptureItem, StartsCapturingWithTemporaryMediaAndDefaultSettings) {
  const auto item =
      new_capture_item("id-1", records::CaptureKind::screen, "Window", records::SaveBehavior::ask);
  EXPECT_EQ(item.id, "id-1");
  EXPECT_EQ(item.kind, records::CaptureKind::screen);
  EXPECT_EQ(item.title, "Window");
  EXPECT_EQ(item.save_behavior, records::SaveBehavior::ask);
  // Pins the unit to milliseconds: a present-day clock read in seconds is near 1.7 billion, far
  // below this bound.
  EXPECT_GT(item.created_at_ms, 1'600'000'000'000u);
  EXPECT_EQ(item.retention, records::RetentionState::saved);
  EXPECT_EQ(item.media_retention, records::MediaRetentionState::temporary);
  EXPECT_EQ(item.state, records::ScreenState::capturing);
  EXPECT_EQ(item.settings, default_screen_settings());
  EXPECT_EQ(item.epoch, 1u);
  EXPECT_EQ(item.revision, 1u);
  EXPECT_TRUE(item.source_available);
  EXPECT_TRUE(item.history_complete);
  // One check covers all five optional fields; a single one that is set makes the whole expression
  // true.
  EXPECT_FALSE(item.target || item.image_path || item.video_path || item.parent_id || item.error);
}

TEST(CaptureServiceWork, KeysComeAndGoPerOwnerUntilTheServiceCloses) {
  CaptureService service;
  // Compares the pointers: two callers exclude each other only when they are handed the same lock
  // object.
  EXPECT_EQ(service.item_lock("a"), service.item_lock("a"));
  EXPECT_NE(service.item_lock("a"), service.item_lock("b"));

  ASSERT_TRUE(service.begin_work("a", "k1").has_value());
  ASSERT_TRUE(service.begin_work("a", "k2").has_value());
  EXPECT_EQ(service.work_of("a"), (std::set<std::string>{"k1", "k2"}));
  service.end_work("a", "k1");
  service.end_work("a", "k1");  // a key no longer registered changes nothing
  service.end_work("unknown", "k");
  EXPECT_EQ(service.work_of("a"), std::set<std::string>{"k2"});
  service.end_work("a", "k2");
  EXPECT_TRUE(service.work_of("a").empty());

  // The service is still open here, so this refusal can only come from the removal mark. The later
  // one for "a", which was never marked, can only come from the close.
  service.mark_removed("b");
  EXPECT_EQ(service.begin_work("b", "k").error(), EngineError(EngineError::Closed{}));
  service.close();
  EXPECT_TRUE(service.shutdown.is_cancelled());
  EXPECT_EQ(service.begin_work("a", "k").error(), EngineError(EngineError::Closed{}));
}

TEST_F(CaptureServiceTest, PurgingAScreenCaptureDeletesItsRecordingAndClosesItsLiveInput) {
  auto stream = engine_->start_screen(screen_start(false));
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  const std::string recording_id = "5f1c9a52-3c1e-4b7e-9b0a-1d2e3f405162";
  auto input = live_recording(recording_id, stream->id);
  // The purge finds the attached recording through this field, so the link has to be in place
  // before the purge is tested.
  ASSERT_EQ(item(stream->id).audio_recording_id, recording_id);
  auto& capture = state().capture();
  // Registered before the purge, to show below that running work can still be ended after the item
  // is marked as removed.
  ASSERT_TRUE(capture.begin_work(stream->id, "assemble-1").has_value());
  // Subscribed before the purge, so that its event reaches this queue.
  auto events = engine_->subscribe();

  ASSERT_TRUE(purge_capture(state(), stream->id).has_value());

  EXPECT_TRUE(store::item(library(), stream->id).error().is<EngineError::NotFound>());
  EXPECT_EQ(recording_deleted(recording_id), 1);
  EXPECT_TRUE(input->closed.load());
  EXPECT_TRUE(input->cancel.is_cancelled());
  state().with_table([&](const engine::EngineTable& table) {
    EXPECT_TRUE(table.deleted_ids.contains(recording_id));
    EXPECT_FALSE(table.active_inputs.contains(recording_id));
    EXPECT_FALSE(table.snapshots.contains(recording_id));
  });
  EXPECT_EQ(deleted_events(events, stream->id), 1u);
  // Work already registered may end; no new work starts for the purged capture.
  capture.end_work(stream->id, "assemble-1");
  EXPECT_EQ(capture.begin_work(stream->id, "assemble-2").error(),
            EngineError(EngineError::Closed{}));
  // The removal mark is kept per item: other owners can still register work.
  EXPECT_TRUE(capture.begin_work("another-item", "k").has_value());

  // Purging again, the row already deleted, still answers and announces.
  ASSERT_TRUE(purge_capture(state(), stream->id).has_value());
  // The earlier count emptied the queue, so this one event belongs to the second purge.
  EXPECT_EQ(deleted_events(events, stream->id), 1u);

  // The deleted stream no longer holds the stream slot, nor its job the registry.
  EXPECT_FALSE(state().jobs()->has_job(stream->id, jobs::JobKind::kScreenCapture));
  // At most one screen stream may be open at a time, so this start succeeds only if the purge gave
  // up the slot.
  EXPECT_TRUE(engine_->start_screen(screen_start(false)).has_value());
}

TEST_F(CaptureServiceTest, PurgingAnAudioCaptureDeletesTheRecordingOfTheSameId) {
  const std::string id = "0a6d1c55-6a43-4c53-8d7e-3b0c5f9e2a11";
  auto input = live_recording(id, std::nullopt);
  ASSERT_EQ(item(id).kind, records::CaptureKind::audio);
  ASSERT_TRUE(purge_capture(state(), id).has_value());
  EXPECT_EQ(recording_deleted(id), 1);
  EXPECT_TRUE(input->closed.load());
  EXPECT_FALSE(engine::has_active_recording(state(), id));
  // A malformed id is refused as InvalidInput, not looked up and reported as NotFound.
  EXPECT_TRUE(purge_capture(state(), "../elsewhere").error().is<EngineError::InvalidInput>());
}

TEST_F(CaptureServiceTest, MediaLeasesFollowTheItemsFilesAndItsRetention) {
  auto shot = engine_->start_screen(screen_start(true));
  ASSERT_TRUE(shot.has_value());
  ASSERT_TRUE(engine_->store_screen_image(shot->id, png_bytes()).has_value());
  const auto image_path = item(shot->id).image_path;

  auto lease = engine_->acquire_capture_media(shot->id, false);
  ASSERT_TRUE(lease.has_value()) << lease.error().text();
  EXPECT_EQ(lease->path, image_path);
  EXPECT_FALSE(lease->id.empty());
  engine_->release_media(lease->id);

  const EngineError no_media = EngineError::NotFound{std::string(kCaptureMediaText)};
  // A screenshot has an image but no video. The error then carries the general media text, whereas
  // an unknown item is reported by its id.
  EXPECT_EQ(engine_->acquire_capture_media(shot->id, true).error(), no_media);
  EXPECT_EQ(engine_->acquire_capture_media("no-such-item", false).error(),
            EngineError(EngineError::NotFound{"no-such-item"}));
  EXPECT_TRUE(
      engine_->acquire_capture_media("../x", false).error().is<EngineError::InvalidInput>());

  // Puts the item straight into the removing state, without going through a discard, to show that
  // the retention state decides the refusal.
  ASSERT_TRUE(store::update_item(library(), shot->id, [](records::CaptureItem& it) {
                it.media_retention = records::MediaRetentionState::removing;
              }).has_value());
  EXPECT_EQ(engine_->acquire_capture_media(shot->id, false).error(),
            EngineError(EngineError::InvalidState{std::string(store::kMediaDiscardedText)}));
}

TEST_F(CaptureServiceTest, SavingACaptureThatIsAlreadyReadyAnswersItUnchanged) {
  auto ready =
      new_capture_item("9d8c7b6a-5f4e-4d3c-8b2a-190817263544", records::CaptureKind::screen,
                       "Display", records::SaveBehavior::save);
  ASSERT_TRUE(store::insert_item(library(), ready).has_value());
  const auto video = *store::media_dir(library(), ready.id) / store::kPublishedVideoName;
  // The temporary stream is destroyed at the end of this statement, so the file is written and
  // closed before the item points to it.
  std::ofstream(video, std::ios::binary) << "video";
  ASSERT_TRUE(store::update_item(library(), ready.id, [&](records::CaptureItem& it) {
                it.state = records::ScreenState::ready;
                it.video_path = video.string();
              }).has_value());
  // Read after the edits above, so that any change made by the retry shows up as a difference.
  const auto before = item(ready.id);

  auto saved = engine_->retry_screen_save(ready.id);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ(*saved, before);
  EXPECT_EQ(item(ready.id), before);
  // Checked before the stream below starts, since a running stream has a job of its own in the
  // registry.
  EXPECT_EQ(state().jobs()->job_count(), 0u);

  auto stream = engine_->start_screen(screen_start(false));
  ASSERT_TRUE(stream.has_value());
  auto open = engine_->retry_screen_save(stream->id);
  // Stops the test here on an unexpected success, because reading the error of a result that holds
  // a value is undefined.
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error(),
            EngineError(EngineError::InvalidState{std::string(store::kInputStillOpenText)}));
}

}  // namespace
}  // namespace pellix::capture
