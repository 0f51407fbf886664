/*
 * Checks the capture operations against a real engine state: changing a screen target, storing
 * screen settings, creating recordings linked to a capture and replacing the video codec. The
 * tests start a capture, call the operation, then compare the returned value with the item read
 * back from the store and with the events published since subscribing. Refused calls are checked
 * for their error, and several also for leaving the stored item as it was.
 */
#include "capture/capture_ops.h"

#include <gtest/gtest.h>

#include "capture/capture_service.h"
#include "capture/capture_test_support.h"
#include "core/inference/inference_selection.h"
#include "recording/recording_capture.h"
#include "storage/media_retention.h"
#include "storage/store_test_support.h"

namespace pellix::capture {
namespace {

using engine::EngineError;
using testing::CaptureEngineTest;
using testing::screen_start;

class CaptureOpsTest : public CaptureEngineTest {
 protected:
  // Drains what is already queued, in order, without waiting: the first wait that yields no event
  // ends the loop. Job activity is dropped, so expectations need not account for jobs running
  // alongside. A second call reports only what came after the first.
  std::vector<events::EventKind> kinds(events::EventSubscription& events) {
    std::vector<events::EventKind> seen;
    for (;;) {
      auto waited = events.next_for(std::chrono::milliseconds(0));
      if (waited.status != events::EventSubscription::WaitStatus::kEvent) return seen;
      if (waited.event->kind != events::EventKind::kJobActivity) seen.push_back(waited.event->kind);
    }
  }
};

TEST_F(CaptureOpsTest, ANewTargetStartsANewEpochEvenWhenItIsTheSame) {
  auto stream = engine_->start_screen(screen_start(false));
  ASSERT_TRUE(stream.has_value());
  // A document id is planted first; without it the later check that the id is gone would pass on
  // an item that never had one.
  ASSERT_TRUE(store::update_item(library(), stream->id, [](records::CaptureItem& it) {
                it.document_id = "doc-1";
              }).has_value());
  // Read after the edit above, so the expected revision step of one counts the target change
  // alone.
  const auto before = item(stream->id);
  auto events = engine_->subscribe();

  // The target passed is the item's own, unchanged, and the epoch must still go up by one.
  auto changed = engine_->change_screen_target(stream->id, *before.target);
  ASSERT_TRUE(changed.has_value()) << changed.error().text();
  EXPECT_EQ(changed->epoch, before.epoch + 1);
  EXPECT_EQ(changed->revision, before.revision + 1);
  EXPECT_FALSE(changed->document_id.has_value());
  EXPECT_EQ(item(stream->id), *changed);
  EXPECT_EQ(kinds(events), std::vector<events::EventKind>{events::EventKind::kRecording});

  auto bad = *before.target;
  // A negative height alone makes the rectangle invalid. The refusal must come before any write,
  // so the item still equals the result of the first change and no event follows.
  bad.rect.height = -1;
  EXPECT_EQ(engine_->change_screen_target(stream->id, bad).error(),
            EngineError(EngineError::InvalidInput{std::string(kInvalidTargetText)}));
  EXPECT_EQ(item(stream->id), *changed);
  EXPECT_TRUE(kinds(events).empty());
  // The target is a valid one here, which leaves the unknown id as the only reason to refuse.
  EXPECT_TRUE(
      engine_->change_screen_target("missing", *before.target).error().is<EngineError::NotFound>());
}

TEST_F(CaptureOpsTest, SettingsAreStoredNormalizedAndAnInvalidSelectionChangesNothing) {
  auto shot = engine_->start_screen(screen_start(true));
  ASSERT_TRUE(shot.has_value());
  auto settings = default_screen_settings();
  settings.summarize = false;
  // Names a provider but no model, so the stored selection can only match if the update fills in
  // what is absent.
  settings.summary_inference = records::InferenceSelection{"apple", std::nullopt, std::nullopt,
                                                           records::InferenceSpeed::standard};
  auto events = engine_->subscribe();
  ASSERT_TRUE(engine_->update_screen_settings(shot->id, settings).has_value());
  const auto stored = item(shot->id);
  EXPECT_FALSE(stored.settings.summarize);
  EXPECT_EQ(stored.settings.summary_inference,
            inference::for_operation(settings.summary_inference, records::AIKind::summary));
  // Pins the model by name as well: the comparison above would also hold if both sides were left
  // without one.
  EXPECT_EQ(stored.settings.summary_inference.model, std::string(inference::kAppleSummaryModel));
  EXPECT_EQ(kinds(events), std::vector<events::EventKind>{events::EventKind::kAnalysis});

  auto fast = settings;
  // Differs from the settings just accepted in the translation speed only, so that speed is what
  // gets refused.
  fast.translation_inference.speed = records::InferenceSpeed::fast;
  auto refused = engine_->update_screen_settings(shot->id, fast);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<EngineError::Analysis>()) << refused.error().text();
  // The summary part of the refused settings was valid, yet nothing of them may be written: the
  // update is all or nothing.
  EXPECT_EQ(item(shot->id), stored);
  EXPECT_TRUE(kinds(events).empty());
  EXPECT_TRUE(
      engine_->update_screen_settings("missing", settings).error().is<EngineError::NotFound>());
}

TEST_F(CaptureOpsTest, ARecordingMadeForTheLibraryTakesItsParentsOrTheRememberedBehaviour) {
  // What the engine's recording creation stores for a linked recording.
  const CreateLinkedRecording create =
      [](engine::EngineState& engine, std::string title,
         CaptureLink link) -> OpResult<records::RecordingSnapshot> {
    // Counts across calls so that each recording gets its own id; one digit completes the last
    // group, which keeps the id well formed for values 0 to 9.
    static int next = 0;
    auto snapshot = storage::testing::recording_snapshot(
        "3c2b1a09-0000-4000-8000-00000000000" + std::to_string(next++), 1);
    snapshot.title = std::move(title);
    if (auto stored = store_linked_recording(*engine.storage(), snapshot, link); !stored) {
      return std::unexpected(stored.error());
    }
    return snapshot;
  };
  auto without_parent = [&] {
    auto made = create_capture_recording(state(), "Call", std::nullopt, create);
    EXPECT_TRUE(made.has_value()) << made.error().text();
    return item(made->id);
  };
  // Nothing has been remembered yet at this point, so this is the default.
  EXPECT_EQ(without_parent().save_behavior, records::SaveBehavior::ask);
  ASSERT_TRUE(engine_->set_save_behavior(records::SaveBehavior::save).has_value());
  EXPECT_EQ(engine_->save_behavior(), records::SaveBehavior::save);
  const auto audio = without_parent();
  EXPECT_EQ(audio.save_behavior, records::SaveBehavior::save);
  EXPECT_EQ(audio.kind, records::CaptureKind::audio);
  EXPECT_EQ(audio.title, "Call");
  EXPECT_FALSE(audio.parent_id.has_value());

  // The parent starts under discard and the remembered behaviour then moves to save. The two
  // differ when the child is made, so a child with discard can only have taken it from its parent.
  ASSERT_TRUE(engine_->set_save_behavior(records::SaveBehavior::discard).has_value());
  auto parent = engine_->start_screen(screen_start(false));
  ASSERT_TRUE(parent.has_value());
  ASSERT_TRUE(engine_->set_save_behavior(records::SaveBehavior::save).has_value());
  auto linked = create_capture_recording(state(), "Narration", parent->id, create);
  ASSERT_TRUE(linked.has_value()) << linked.error().text();
  const auto child = item(linked->id);
  EXPECT_EQ(child.save_behavior, records::SaveBehavior::discard);
  EXPECT_EQ(child.parent_id, parent->id);
  // The link is stored on both sides: the child names its parent, and the parent names the
  // recording.
  EXPECT_EQ(item(parent->id).audio_recording_id, linked->id);

  EXPECT_EQ(create_capture_recording(state(), "Orphan", "no-such-parent", create).error(),
            EngineError(EngineError::NotFound{"no-such-parent"}));
}

TEST_F(CaptureOpsTest, TheVideoCodecIsReplacedOnlyWhileNoCaptureRuns) {
  auto other = std::make_shared<testing::ScriptedVideoCodec>();
  auto stream = engine_->start_screen(screen_start(false));
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(engine_->install_visual_providers(other).error(),
            EngineError(EngineError::InvalidState{std::string(kCaptureActiveText)}));
  EXPECT_EQ(state().capture().video_codec(), codec_);
  // Empties the capture tables by hand and leaves one live input, to show that a live input alone
  // is enough to block the replacement.
  state().capture().with_tables([](CaptureService::Tables& tables) {
    tables.active_captures.clear();
    tables.running_captures.clear();
    tables.live_inputs.insert("analysed-item");
  });
  // Removing the codec with null falls under the same rule as replacing it.
  EXPECT_EQ(engine_->install_visual_providers(nullptr).error(),
            EngineError(EngineError::InvalidState{std::string(kCaptureActiveText)}));
  state().capture().with_tables([](CaptureService::Tables& tables) { tables.live_inputs.clear(); });
  ASSERT_TRUE(engine_->install_visual_providers(nullptr).has_value());
  EXPECT_EQ(state().capture().video_codec(), nullptr);
  ASSERT_TRUE(engine_->install_visual_providers(other).has_value());
  EXPECT_EQ(state().capture().video_codec(), other);
}

}  // namespace
}  // namespace pellix::capture
