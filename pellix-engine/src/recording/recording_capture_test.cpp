#include "recording/recording_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "storage/capture_store.h"
#include "database/scratch_directory.h"
#include "engine/engine_test_support.h"
#include "recording/recording_ops.h"
#include "recording/recordings.h"
#include "runtime/runtime_test_support.h"
#include "storage/recording_store.h"

namespace pellix::capture {
namespace {

using engine::EngineError;
using records::CaptureItem;
using records::MediaRetentionState;
using records::RecordingState;
using records::RetentionState;
using records::SaveBehavior;
using records::ScreenState;

// Retention fields stay at their defaults, so any decision a test later reads was made after
// seeding.
CaptureItem item_of(std::string id, records::CaptureKind kind, ScreenState state,
                    SaveBehavior behavior) {
  CaptureItem item;
  item.id = std::move(id);
  item.kind = kind;
  item.title = "Capture";
  item.state = state;
  item.save_behavior = behavior;
  item.revision = 1;
  return item;
}

// The 96,000 frames make two seconds at 48,000 frames per second, which the parent-job test
// expects back as 2,000,000,000 ns on the audio item.
records::RecordingSnapshot recording_of(std::string id, RecordingState state) {
  records::RecordingSnapshot snapshot;
  snapshot.id = std::move(id);
  snapshot.title = "Screen audio";
  snapshot.state = state;
  snapshot.duration_frames = 96'000;
  snapshot.revision = 1;
  return snapshot;
}

// What the inline recovery saw of its child job; written on a worker, read after the save.
struct SeenChild {
  std::mutex mutex;
  std::vector<jobs::JobSnapshot> jobs;  // guarded by mutex
  bool fail = false;                    // set before the save starts
};
// Global because fake_recovery is passed by address and has no captures to carry a test's state.
SeenChild g_child;

// Takes the place of the audio recovery inside save_recording. It needs a live engine and a job
// handle, since it dereferences both, and it settles the recording before it returns so that the
// capture item has an outcome to follow.
asio::awaitable<std::expected<void, EngineError>> fake_recovery(
    std::string id, std::weak_ptr<engine::EngineState> weak,
    std::shared_ptr<recording::RecordingInput> input, std::optional<jobs::JobHandle> handle,
    encoding::EncodingMode mode) {
  auto state = weak.lock();
  EXPECT_EQ(mode, encoding::EncodingMode::kFinalize);
  {
    std::lock_guard lock(g_child.mutex);
    // Taken while the child is still running, so its parent and media reservation can be examined
    // after the save is over.
    g_child.jobs = handle->registry()->snapshot();
  }
  std::expected<void, EngineError> outcome;
  // A failure is reported twice: settled on the recording, where the item's state comes from, and
  // returned, which is what makes the video job fail.
  if (g_child.fail) {
    (void)engine::settle_recording(*state, id, engine::settle::Fail{EngineError::Storage{"bad"}});
    outcome = std::unexpected(EngineError::Storage{"bad"});
  } else {
    (void)engine::settle_recording(*state, id, engine::settle::Complete{});
  }
  // The parent-job test asserts that no active input is left once the save is over.
  engine::remove_active_input_if(*state, id, input.get());
  co_return outcome;
}

class RecordingCaptureTest : public ::testing::Test {
 protected:
  // Seeding uses a storage handle of its own, which is closed before the engine opens the same
  // library. It returns void because the ASSERT macros need that.
  void open(const std::vector<CaptureItem>& items,
            const std::vector<records::RecordingSnapshot>& recordings = {}) {
    const auto library = dir_.path() / "library";
    {
      auto opened = storage::open(library, records::AppEnvironment::local);
      ASSERT_TRUE(opened.has_value()) << opened.error().text();
      for (const auto& item : items) ASSERT_TRUE(store::insert_item(**opened, item).has_value());
      for (const auto& r : recordings)
        ASSERT_TRUE(storage::upsert_recording(**opened, r).has_value());
      storage::close(**opened);
    }
    // The lambda is no coroutine itself. It passes the fixture to a static coroutine as a
    // parameter, so the coroutine's frame holds the pointer and does not depend on the lambda
    // object staying alive.
    auto runner = [this](jobs::JobRequest request, jobs::JobContext context) {
      return body(this, std::move(request), std::move(context));
    };
    auto opened = engine::Engine::open(engine::testing::config_for(library),
                                       std::make_shared<engine::testing::UnusedAudioCodec>(),
                                       nullptr, nullptr, engine::EngineHooks{runner});
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    engine_.emplace(std::move(*opened));
  }
  // The engine is absent when open() stopped at a failed assertion.
  void TearDown() override {
    if (engine_) engine_->shutdown();
  }
  std::shared_ptr<engine::EngineState> state() { return engine_->state(); }
  CaptureItem stored(std::string_view id) { return store::item(*state()->storage(), id).value(); }

  // prune_work fails with `prune_failure` when set; recover_video saves its capture's audio
  // recording inline, as the video recovery does.
  static asio::awaitable<jobs::JobResult> body(RecordingCaptureTest* self, jobs::JobRequest request,
                                               jobs::JobContext context) {
    if (std::holds_alternative<jobs::request::PruneVideoWork>(request)) {
      // Counted before the failure is chosen, so a prune that fails still counts as one.
      ++self->prunes_;
      if (self->prune_failure_) co_return std::unexpected(*self->prune_failure_);
      co_return jobs::JobOutput{};
    }
    // Runs the audio save under the video job's own handle, which makes the recovery its child.
    // The audio id comes from the stored screen item, so that link has to be seeded.
    if (auto* video = std::get_if<jobs::request::RecoverVideo>(&request)) {
      auto audio = store::item(*self->state()->storage(), video->item_id)->audio_recording_id;
      auto saved =
          co_await engine::save_recording(self->state(), *audio, context.handle, &fake_recovery);
      if (!saved) co_return std::unexpected(saved.error());
      co_return jobs::JobOutput{*saved};
    }
    // Any other kind of job fails, so a save that asked for unexpected work would not pass
    // unnoticed.
    co_return std::unexpected(EngineError::InvalidState{"unexpected job"});
  }

  // Declared before the engine and therefore destroyed after it, so the directory outlives
  // whatever still uses the library.
  database::ScratchDirectory dir_;
  std::optional<engine::Engine> engine_;
  std::optional<EngineError> prune_failure_;
  // Atomic because job bodies increment it while the test thread resets and reads it.
  std::atomic<int> prunes_{0};
};

TEST_F(RecordingCaptureTest, FinishingASaveAppliesTheDecisionEvenWhenThePruneFails) {
  struct Case {
    std::string_view name;
    SaveBehavior behavior;
    ScreenState state;
    bool with_video;
    std::optional<EngineError> prune_failure;
    MediaRetentionState media;
    int prunes;
    std::optional<std::string> error;
  };
  // A prune needs both a ready state and a video path: the failed capture has a video but expects
  // 0 prunes, and the ready items without video expect 0 too. In "prune failed" the Storage error
  // "busy" ends up in the item's error text, yet the media is still saved.
  const Case kCases[] = {
      {"saved", SaveBehavior::save, ScreenState::ready, true, std::nullopt,
       MediaRetentionState::saved, 1, std::nullopt},
      {"prune failed", SaveBehavior::save, ScreenState::ready, true, EngineError::Storage{"busy"},
       MediaRetentionState::saved, 1, "Video work cleanup failed: Storage failed: busy"},
      {"failed capture", SaveBehavior::save, ScreenState::failed, true, std::nullopt,
       MediaRetentionState::awaiting_decision, 0, std::nullopt},
      {"no video", SaveBehavior::discard, ScreenState::ready, false, std::nullopt,
       MediaRetentionState::discard_pending, 0, std::nullopt},
      {"ask", SaveBehavior::ask, ScreenState::ready, false, std::nullopt,
       MediaRetentionState::awaiting_decision, 0, std::nullopt},
  };
  std::vector<CaptureItem> items;
  for (const auto& c : kCases) {
    // The id is built from the current size, giving item-0 to item-4, so items[i] always belongs
    // to kCases[i].
    auto item = item_of("item-" + std::to_string(items.size()), records::CaptureKind::screen,
                        c.state, c.behavior);
    if (c.with_video) item.video_path = "video.mp4";
    items.push_back(item);
  }
  open(items);
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    prune_failure_ = c.prune_failure;
    prunes_ = 0;
    // Subscribed before the save starts; otherwise its event could be published before anyone
    // listens.
    auto events = engine_->subscribe();
    auto finished = runtime::testing::run_for(
        *engine_->runtime(), finish_capture_save(state(), items[i].id, std::nullopt));
    ASSERT_TRUE(finished.has_value()) << c.name;
    ASSERT_TRUE(finished->has_value()) << c.name << ": " << finished->error().text();
    auto item = stored(items[i].id);
    // The item's retention is saved in every case, even where the media still awaits a decision or
    // is to be discarded. The two fields answer different questions.
    EXPECT_EQ(item.retention, RetentionState::saved) << c.name;
    if (c.media == MediaRetentionState::discard_pending) {
      // The capture task may already have taken the discard on to its removal.
      EXPECT_TRUE(item.media_retention == MediaRetentionState::discard_pending ||
                  item.media_retention == MediaRetentionState::removing)
          << c.name;
    } else {
      EXPECT_EQ(item.media_retention, c.media) << c.name;
    }
    EXPECT_EQ(item.error, c.error) << c.name;
    EXPECT_EQ(prunes_, c.prunes) << c.name;
    // The finish names its item; an earlier item's removal may still announce itself meanwhile.
    auto event = events.next_for(std::chrono::seconds(20));
    // Events of other kinds or for other items are skipped. If nothing arrives within 20 seconds
    // the event is empty, the loop ends and the assertion below fails.
    while (event.event && (event.event->kind != events::EventKind::kRecording ||
                           event.event->recording_id != items[i].id)) {
      event = events.next_for(std::chrono::seconds(20));
    }
    ASSERT_TRUE(event.event.has_value()) << c.name;
  }
  // An unknown id fails at the first load, so NotFound comes back before any prune, decision or
  // event.
  auto missing = runtime::testing::run_for(*engine_->runtime(),
                                           finish_capture_save(state(), "absent", std::nullopt));
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->error().is<EngineError::NotFound>());
}

// The video recovery of a screen capture saves its audio inline: the recovery runs as a child of
// the video job under the capture's id, and the audio item follows the recording and gets its
// save decision.
TEST_F(RecordingCaptureTest, ASaveUnderAParentJobSettlesTheAudioItem) {
  struct Case {
    bool fail;
    RecordingState recording;
    ScreenState item;
    MediaRetentionState media;
  };
  // Both captures ask for save, but only the completed recording leads to saved media. The failed
  // one awaits a decision, so its remains are not settled without the user.
  const Case kCases[] = {
      {false, RecordingState::Ready, ScreenState::ready, MediaRetentionState::saved},
      {true, RecordingState::Failed, ScreenState::failed, MediaRetentionState::awaiting_decision},
  };
  std::vector<CaptureItem> items;
  std::vector<records::RecordingSnapshot> recordings;
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const std::string screen_id = "screen-" + std::to_string(i);
    const std::string audio_id = "audio-" + std::to_string(i);
    // Both items start as needs_recovery, so a ready or failed state read later must come from the
    // save.
    auto screen = item_of(screen_id, records::CaptureKind::screen, ScreenState::needs_recovery,
                          SaveBehavior::save);
    screen.audio_recording_id = audio_id;
    auto audio = item_of(audio_id, records::CaptureKind::audio, ScreenState::needs_recovery,
                         SaveBehavior::save);
    audio.parent_id = screen_id;
    items.push_back(screen);
    items.push_back(audio);
    recordings.push_back(recording_of(audio_id, RecordingState::NeedsRecovery));
  }
  open(items, recordings);
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    const std::string screen_id = "screen-" + std::to_string(i);
    const std::string audio_id = "audio-" + std::to_string(i);
    // The audio is registered under the screen's id before the job starts, and the child job below
    // must report the screen as its owner.
    state()->media()->register_owner(audio_id, screen_id);
    g_child.fail = c.fail;
    // Blocks until the video job is over, so the rows and the child snapshot below are final for
    // this round.
    auto result = state()->jobs()->submit_blocking(jobs::request::RecoverVideo{screen_id});
    EXPECT_EQ(result.has_value(), !c.fail) << i;
    {
      std::lock_guard lock(g_child.mutex);
      // Without this flag the loop would pass even if no audio recovery had been listed.
      bool child_seen = false;
      for (const auto& job : g_child.jobs) {
        if (job.kind == jobs::JobKind::kRecoverAudio) {
          child_seen = true;
          EXPECT_EQ(job.owner, screen_id);
          EXPECT_TRUE(job.parent.has_value());
          EXPECT_TRUE(job.media_io_borrowed);
        }
      }
      EXPECT_TRUE(child_seen) << i;
    }
    EXPECT_EQ(engine_->recording(audio_id).value().state, c.recording) << i;
    auto audio = stored(audio_id);
    EXPECT_EQ(audio.state, c.item) << i;
    // Holds for the failed recording too, because the duration is mirrored together with the state
    // whatever the outcome.
    EXPECT_EQ(audio.duration_ns, 2'000'000'000u) << i;
    EXPECT_EQ(audio.retention, RetentionState::saved) << i;
    EXPECT_EQ(audio.media_retention, c.media) << i;
    EXPECT_TRUE(
        state()->with_table([](const engine::EngineTable& t) { return t.active_inputs.empty(); }));
  }
}

// A recording of its own gets its save decision when its save ends, as one that belongs to a
// screen capture does: under "ask" it awaits the decision at once, not after the next start.
TEST_F(RecordingCaptureTest, ARecordingOfItsOwnGetsItsDecisionWhenItsSaveEnds) {
  struct Case {
    SaveBehavior behavior;
    MediaRetentionState media;
  };
  const Case kCases[] = {
      {SaveBehavior::ask, MediaRetentionState::awaiting_decision},
      {SaveBehavior::save, MediaRetentionState::saved},
  };
  std::vector<CaptureItem> items;
  std::vector<records::RecordingSnapshot> recordings;
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const std::string id = "own-" + std::to_string(i);
    // The item starts as capturing while its recording is already Ready, so the ready state
    // checked at the end shows that the mirroring took place. With no video path, no prune is due.
    items.push_back(
        item_of(id, records::CaptureKind::audio, ScreenState::capturing, kCases[i].behavior));
    recordings.push_back(recording_of(id, RecordingState::Ready));
  }
  open(items, recordings);
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    // The coroutine lambda captures nothing and takes its state as parameters, which are kept in
    // its frame. Captures would live in the temporary lambda object instead.
    auto settled = runtime::testing::run_for(
        *engine_->runtime(),
        [](std::shared_ptr<engine::EngineState> state, std::string id) -> asio::awaitable<bool> {
          auto settled = co_await settle_recording_capture(state, std::move(id), std::nullopt);
          co_return settled.has_value();
        }(state(), items[i].id));
    ASSERT_TRUE(settled.has_value()) << i;
    EXPECT_TRUE(*settled) << i;
    const auto item = stored(items[i].id);
    EXPECT_EQ(item.state, ScreenState::ready) << i;
    EXPECT_EQ(item.retention, RetentionState::saved) << i;
    EXPECT_EQ(item.media_retention, kCases[i].media) << i;
  }
}

// Settling a recording the engine does not know changes nothing.
TEST_F(RecordingCaptureTest, ARecordingWithoutAnItemIsLeftAlone) {
  // "solo" is a stored recording without a capture item. The call below uses another id that the
  // engine does not hold, so it returns success at the first lookup, before storage is touched.
  open({}, {recording_of("solo", RecordingState::Ready)});
  // Read after the engine has started, so changes made during its start do not count as a
  // difference.
  const auto before = store::items(*state()->storage()).value();
  auto settled = runtime::testing::run_for(
      *engine_->runtime(), [](std::shared_ptr<engine::EngineState> state) -> asio::awaitable<bool> {
        auto settled = co_await settle_recording_capture(state, "unknown", std::nullopt);
        co_return settled.has_value();
      }(state()));
  ASSERT_TRUE(settled.has_value());
  EXPECT_TRUE(*settled);
  EXPECT_EQ(store::items(*state()->storage()).value(), before);
  EXPECT_EQ(engine_->recording("solo").value().revision, 1u);
}

}  // namespace
}  // namespace pellix::capture
