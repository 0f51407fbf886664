/*
 * Tests the coroutine entries by blocking on the engine's runtime until they answer. Most tests
 * share a fixture with a scripted fake codec: a helper records a short stream, moves it to
 * finalizing and keeps the write claim, and a second helper runs the assembly under that claim.
 * What the codec was asked, what the capture service had registered and what reached the library
 * are then compared. The removal test stands apart and opens its own engine, because it has to
 * supply the body of the history job.
 */
#include "capture/screen_save_async.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "capture/capture_service.h"
#include "capture/capture_test_support.h"
#include "jobs/run_blocking.h"
#include "recording/recordings.h"
#include "storage/capture_item_edits.h"
#include "storage/screen_media.h"
#include "storage/store_test_support.h"

namespace pellix::capture {
namespace {

using engine::EngineError;
using testing::CaptureEngineTest;
using testing::fragment;
using testing::screen_start;

using testing::kSecond;

class ScreenSaveAsyncTest : public CaptureEngineTest {
 protected:
  // A stream with two committed fragments, one second long, moved to finalizing under `claim_`.
  std::string finalizing_capture() {
    // The codec is set up before the stream starts, and the fragments are scripted before the
    // checkpoint, the step that commits them. Without it the assembly would have no prefix to
    // rebuild.
    codec_->default_length = kSecond;
    auto stream = engine_->start_screen(screen_start(false));
    EXPECT_TRUE(stream.has_value());
    codec_->script({fragment(0, 0), fragment(1, kSecond)});
    EXPECT_TRUE(engine_->checkpoint_screen(stream->id, kSecond).has_value());
    auto start = store::begin_finalizing(library(), stream->id, /*retry=*/false);
    EXPECT_TRUE(start.has_value());
    claim_.emplace(std::get<media::MediaClaim>(std::move(*start)));
    return stream->id;
  }
  // Joins two layers of result: a failure of block_on itself is reported by the expectation and
  // comes back as Closed, so tests read one SaveResult. Recovery is always on, which is why a
  // saved item is expected to be marked recovered.
  SaveResult<records::CaptureItem> assemble(const std::string& id,
                                            runtime::CancellationToken cancel = {}) {
    auto done = engine_->runtime()->block_on(
        assemble_video(engine_->state(), id, /*recovery=*/true, *claim_, std::move(cancel)));
    EXPECT_TRUE(done.has_value());
    return done.value_or(std::unexpected(EngineError::Closed{}));
  }

  // Kept in the fixture because assemble_video borrows the claim by reference for its whole run,
  // which is after finalizing_capture has returned.
  std::optional<media::MediaClaim> claim_;
};

TEST_F(ScreenSaveAsyncTest, TheVideoIsAssembledFromTheFragmentsAndPublished) {
  const auto id = finalizing_capture();
  bool registered_while_running = false;
  // The registration is sampled inside the codec call, since it has already ended by the time
  // assemble returns.
  codec_->on_assemble = [&](const media::VideoAssembly& request) {
    registered_while_running = state().capture().work_of(id).contains(request.request_id);
  };
  auto assembled = assemble(id);
  ASSERT_TRUE(assembled.has_value()) << assembled.error().text();
  ASSERT_TRUE(assembled->video_path.has_value());
  EXPECT_EQ(std::filesystem::path(*assembled->video_path).filename(), store::kPublishedVideoName);
  std::ifstream in(*assembled->video_path, std::ios::binary);
  // Equal bytes show that what the codec wrote to the staging file is what got published.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), codec_->assembled_bytes);
  EXPECT_EQ(assembled->duration_ns, kSecond);
  EXPECT_TRUE(assembled->recovered);
  ASSERT_EQ(codec_->assemblies().size(), 1u);
  EXPECT_FALSE(codec_->assemblies()[0].audio_path.has_value());
  // The codec request was registered as the item's work for the call, and only for it.
  EXPECT_TRUE(registered_while_running);
  EXPECT_TRUE(state().capture().work_of(id).empty());
}

TEST_F(ScreenSaveAsyncTest, ACancelledJobCancelsTheAssemblyAtTheCodec) {
  const auto id = finalizing_capture();
  codec_->assembly = testing::FakeVideoCodec::Assembly::hangs;
  // Cancelled before the job starts, so the test also covers a cancellation that the stop bridge
  // finds already made.
  runtime::CancellationToken cancel;
  cancel.cancel();
  auto cancelled = assemble(id, cancel);
  ASSERT_FALSE(cancelled.has_value());
  // The codec never answers here, so the error tells the two endings apart: a watchdog expiry
  // would carry the timeout text instead of the cancelled error.
  EXPECT_EQ(cancelled.error(),
            EngineError(EngineError::Analysis{core::AnalysisError::cancelled()}));
  ASSERT_EQ(codec_->assemblies().size(), 1u);
  // Held in a local so that both iterators below come from the same container.
  const auto asked = codec_->cancelled();
  // The cancel must name the id the assembly ran under, not the item id.
  EXPECT_NE(std::find(asked.begin(), asked.end(), codec_->assemblies()[0].request_id), asked.end());
  EXPECT_FALSE(
      std::filesystem::exists(*store::media_dir(library(), id) / store::kAssemblyStagingName));
  EXPECT_FALSE(item(id).video_path.has_value());
}

TEST_F(ScreenSaveAsyncTest, AnAttachedRecordingMustBeReadyAndIsUnknownWhenNotCached) {
  const auto id = finalizing_capture();
  const std::string recording_id = "6e5d4c3b-2a19-4807-9f6e-5d4c3b2a1908";
  // Attaches an id that the engine has not cached, so the first assembly fails at the recording
  // lookup. Caching a Finalizing snapshot then lets the lookup pass and moves the failure on to
  // the readiness check.
  ASSERT_TRUE(store::update_item(library(), id, [&](records::CaptureItem& it) {
                it.audio_recording_id = recording_id;
              }).has_value());
  EXPECT_EQ(assemble(id).error(), EngineError(EngineError::NotFound{recording_id}));
  auto snapshot = storage::testing::recording_snapshot(recording_id, 1);
  snapshot.state = records::RecordingState::Finalizing;
  engine::cache_snapshot(state(), snapshot);
  EXPECT_EQ(assemble(id).error(),
            EngineError(EngineError::InvalidState{std::string(kAudioNotReadyText)}));
  // Both refusals come before the codec is called.
  EXPECT_TRUE(codec_->assemblies().empty());
}

TEST_F(ScreenSaveAsyncTest, CodecEntriesNeedAnInstalledCodec) {
  auto* runtime = engine_->runtime();
  // No item with this id is stored, and none is needed: finishing uses just the codec and the work
  // registry. The asked duration of 7 ns comes back as the end of the single fragment.
  auto finished = runtime->block_on(finish_video_stream(engine_->state(), "item", 7, {}));
  ASSERT_TRUE(finished.has_value() && finished->has_value());
  ASSERT_EQ((*finished)->size(), 1u);
  EXPECT_EQ((**finished)[0].end_ns, 7u);
  EXPECT_TRUE(state().capture().work_of("item").empty());
  // The stream of a capture being deleted is not finished any more.
  state().capture().mark_removed("item");
  auto refused = runtime->block_on(finish_video_stream(engine_->state(), "item", 7, {}));
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(refused->has_value());
  EXPECT_EQ(refused->error(), EngineError(EngineError::Closed{}));

  // A null provider empties the codec slot.
  ASSERT_TRUE(engine_->install_visual_providers(nullptr).has_value());
  const EngineError unavailable = EngineError::Analysis{
      core::AnalysisError::unavailable(std::string(edits::kVideoEncoderUnavailableText))};
  // The id is still marked removed, yet the answer is now unavailable and not Closed, because the
  // codec is looked up before the work is registered.
  auto without = runtime->block_on(finish_video_stream(engine_->state(), "item", 7, {}));
  EXPECT_EQ(without->error(), unavailable);
  auto assembled = runtime->block_on(assemble_with_codec(engine_->state(), {}, {}));
  EXPECT_EQ(assembled->error(), unavailable);
}

// The history removal as its job will run it: the blocking purge of the item's rows and folder.
asio::awaitable<jobs::JobResult> remove_history_body(std::shared_ptr<engine::EngineState> engine,
                                                     std::string item_id) {
  // Passing the storage selects the blocking overload. The coroutine of the same name would start
  // this very job again.
  auto removing = jobs::run_blocking(
      *engine, [engine, item_id] { return remove_capture_media(*engine->storage(), item_id); });
  auto removed = co_await std::move(removing);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return jobs::JobOutput{};
}

TEST(RemoveCaptureMedia, DeletesTheCaptureThenRunsItsHistoryRemoval) {
  database::ScratchDirectory dir;
  // The hook is needed to open the engine, before any state exists, so it shares a slot that is
  // filled after opening. The pointer is weak so that a hook kept by the engine does not keep the
  // engine's own state alive.
  auto slot = std::make_shared<std::weak_ptr<engine::EngineState>>();
  engine::EngineHooks hooks;
  hooks.job_runner = [slot](jobs::JobRequest request, jobs::JobContext context) {
    if (auto* history = std::get_if<jobs::request::RemoveCaptureHistory>(&request)) {
      return remove_history_body(slot->lock(), history->item_id);
    }
    // Other jobs go to the engine's regular runner.
    return engine::job_runner(std::move(request), *slot, std::move(context));
  };
  auto engine = engine::Engine::open(engine::testing::config_for(dir.path() / "library"),
                                     std::make_shared<engine::testing::UnusedAudioCodec>(), nullptr,
                                     nullptr, std::move(hooks));
  ASSERT_TRUE(engine.has_value()) << engine.error().text();
  *slot = engine->state();
  auto& storage = *engine->state()->storage();

  auto shot = engine->start_screen(screen_start(true));
  ASSERT_TRUE(shot.has_value()) << shot.error().text();
  ASSERT_TRUE(engine->store_screen_image(shot->id, testing::png_bytes()).has_value());
  const auto folder = *store::media_dir(storage, shot->id);
  ASSERT_TRUE(std::filesystem::exists(folder / store::kImageName));
  // Subscribed before the removal, so that its event cannot be missed.
  auto events = engine->subscribe();

  auto removed = engine->runtime()->block_on(remove_capture_media(engine->state(), shot->id));
  ASSERT_TRUE(removed.has_value());
  ASSERT_TRUE(removed->has_value()) << removed->error().text();
  EXPECT_FALSE(std::filesystem::exists(folder));
  // A failed read falls back to a default item, which differs from nullopt, so an error cannot
  // pass for a missing row.
  EXPECT_EQ(store::stored_item(storage, shot->id).value_or(records::CaptureItem{}), std::nullopt);
  bool announced = false;
  // A zero wait drains what is already queued and stops at the first answer that is not an event.
  // Other events may be among them, so one match is enough. The event carries the capture's id in
  // its recording_id field.
  for (auto waited = events.next_for(std::chrono::milliseconds(0));
       waited.status == events::EventSubscription::WaitStatus::kEvent;
       waited = events.next_for(std::chrono::milliseconds(0))) {
    announced |=
        waited.event->kind == events::EventKind::kDeleted && waited.event->recording_id == shot->id;
  }
  EXPECT_TRUE(announced);
  engine->shutdown();
}

}  // namespace
}  // namespace pellix::capture
