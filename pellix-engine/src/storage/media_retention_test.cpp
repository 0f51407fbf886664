/*
 * Drives the keep-or-discard path of capture media against a test library: taking the answer,
 * starting the removal, listing what is pending or undecided, scrubbing at the end, and attaching
 * audio to a screen capture. Media moves from awaiting_decision through discard_pending and
 * removing to discarded, and a test enters that chain at whichever state it needs by seeding the
 * item there. Items go in through the store's own insert. Broken bodies and derived rows go in as
 * raw SQL. The checks then read back items, table rows and folders, often beside an untouched
 * neighbour that must keep its data.
 */
#include "storage/media_retention.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "records/codec.h"
#include "records/screen_result_records.h"
#include "storage/capture_store.h"
#include "storage/store_test_support.h"

namespace pellix::capture::store {
namespace {

namespace fs = std::filesystem;
using records::CaptureItem;
using records::CaptureKind;
using records::MediaRetentionState;
using records::ScreenState;
using storage::testing::failure_of;

// Seeds and reads items for the tests below. add and get return a value, so they can only use the
// non-fatal EXPECT checks, and a test carries on after a failed seed.
class MediaRetentionTest : public storage::testing::LibraryTest {
 protected:
  // Tests rely on the insert also leaving a captures/<id> folder behind: one writes a video into
  // it, another checks that it survives a refused removal.
  CaptureItem add(const std::string& id, ScreenState state,
                  MediaRetentionState media = MediaRetentionState::awaiting_decision,
                  CaptureKind kind = CaptureKind::screen) {
    CaptureItem it;
    it.id = id;
    it.kind = kind;
    it.state = state;
    it.media_retention = media;
    // A known starting revision lets a test count writes: one later edit makes it 2.
    it.revision = 1;
    auto done = insert_item(storage(), it);
    EXPECT_TRUE(done) << failure_of(done);
    return it;
  }
  // A failed ASSERT leaves only this helper, not the test that called it.
  void set(std::string_view id, const ItemEdit& edit) { ASSERT_TRUE(update_item(storage(), id, edit)); }
  CaptureItem get(std::string_view id) {
    auto it = item(storage(), id);
    EXPECT_TRUE(it) << failure_of(it);
    // A failed read yields a default item, so the caller's comparisons fail instead of
    // dereferencing an error.
    return it ? *it : CaptureItem{};
  }
};

// Each row gets an item of its own, c0 to c7, so no answer builds on the state an earlier row
// left.
TEST_F(MediaRetentionTest, DecisionMovesTheMediaStateAndRefusesKeepingDiscardedMedia) {
  using enum MediaRetentionState;
  struct Case {
    ScreenState state;
    MediaRetentionState media;
    bool save;
    std::string failure;  // empty: accepted
    MediaRetentionState media_after;
    ScreenState state_after;
  };
  const std::string kDiscarded = "Invalid state: Capture media was discarded";
  // A keep can still be turned into a discard (saved to discard_pending), but a discard cannot be
  // taken back, even before the removal has started. Discarding a needs_recovery item also makes
  // it failed, because a removal starts only for ready or failed captures and would otherwise wait
  // forever.
  const Case cases[] = {
      {ScreenState::capturing, temporary, true, "Invalid state: Capture has not finished",
       temporary, ScreenState::capturing},
      {ScreenState::ready, awaiting_decision, true, "", saved, ScreenState::ready},
      {ScreenState::ready, saved, false, "", discard_pending, ScreenState::ready},
      {ScreenState::needs_recovery, temporary, false, "", discard_pending, ScreenState::failed},
      {ScreenState::finalizing, discard_pending, true, kDiscarded, discard_pending,
       ScreenState::finalizing},
      {ScreenState::ready, removing, true, kDiscarded, removing, ScreenState::ready},
      {ScreenState::ready, removing, false, "", removing, ScreenState::ready},
      {ScreenState::ready, discarded, false, "", discarded, ScreenState::ready},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "c" + std::to_string(n++);
    add(id, c.state, c.media);
    set(id, [](CaptureItem& it) { it.media_error = "old"; });
    // The answer is remembered in every row, so after an accepted one the stored save behaviour
    // must match that row's choice.
    auto decided = decide_media_retention(storage(), id, c.save, true);
    // failure_of gives "<success>" for a result without an error, so one comparison covers
    // accepted and refused rows.
    EXPECT_EQ(failure_of(decided), c.failure.empty() ? "<success>" : c.failure) << id;
    const CaptureItem after = get(id);
    EXPECT_EQ(after.media_retention, c.media_after) << id;
    EXPECT_EQ(after.state, c.state_after) << id;
    if (c.failure.empty()) {
      EXPECT_EQ(after.retention, records::RetentionState::saved) << id;
      EXPECT_FALSE(after.media_error) << id;
      EXPECT_EQ(*save_behavior(storage()),
                c.save ? records::SaveBehavior::save : records::SaveBehavior::discard);
    } else {
      // The insert wrote revision 1 and setting the old error made it 2. A refused decision that
      // still wrote the item would show 3.
      EXPECT_EQ(after.revision, 2u) << id;
    }
  }
}

// The blockers are tried one at a time, each cleared before the next, so every unchanged result
// has a single cause.
TEST_F(MediaRetentionTest, RemovalStartsOnlyOnceTheMediaIsQuietAndTakesTheAttachedAudio) {
  add("screen", ScreenState::ready, MediaRetentionState::discard_pending);
  add("audio", ScreenState::ready, MediaRetentionState::discard_pending, CaptureKind::audio);
  set("audio", [](CaptureItem& it) { it.parent_id = "screen"; });
  set("screen", [](CaptureItem& it) { it.audio_recording_id = "audio"; });
  // The audio item is discard_pending too, but it has a parent and is therefore not listed by
  // itself.
  EXPECT_EQ(*pending_media_removals(storage()), std::vector<std::string>{"screen"});

  auto& registry = *storage().media_registry();
  {
    // The lease is on the attached recording, not on the screen item, and must still hold back the
    // parent's removal.
    auto lease = registry.acquire_lease("audio", data_dir() / "x");
    EXPECT_EQ(begin_media_removal(storage(), "screen")->media_retention,
              MediaRetentionState::discard_pending);
    registry.release_lease(lease.id);
  }
  {
    // The claim lasts until the block closes. The successful start further down depends on it
    // being gone by then.
    auto writer = registry.claim("screen");
    EXPECT_EQ(begin_media_removal(storage(), "screen")->media_retention,
              MediaRetentionState::discard_pending);
  }
  set("screen", [](CaptureItem& it) { it.media_error = "removal failed"; });
  EXPECT_EQ(begin_media_removal(storage(), "screen")->media_retention,
            MediaRetentionState::discard_pending);
  set("screen", [](CaptureItem& it) { it.media_error.reset(); });

  // Finishing before the start is refused, and the folder check that follows shows the refusal
  // came before any file was removed.
  EXPECT_EQ(failure_of(finish_media_removal(storage(), "screen")),
            "Invalid state: Media removal has not started");
  EXPECT_TRUE(fs::exists(data_dir() / "captures" / "screen"));
  // With lease, claim and media error all gone, the same call now succeeds and moves the attached
  // audio in the same step.
  EXPECT_EQ(begin_media_removal(storage(), "screen")->media_retention, MediaRetentionState::removing);
  EXPECT_EQ(get("audio").media_retention, MediaRetentionState::removing);
  // An item stays listed while it is removing, so a removal that was interrupted can be found and
  // run again.
  EXPECT_EQ(*pending_media_removals(storage()), std::vector<std::string>{"screen"});
}

TEST_F(MediaRetentionTest, AnItemThatCannotBeReadHidesNoOtherPendingRemoval) {
  add("screen", ScreenState::ready, MediaRetentionState::discard_pending);
  add("shot", ScreenState::ready, MediaRetentionState::removing, CaptureKind::snapshot);
  add("kept", ScreenState::ready, MediaRetentionState::saved);
  // The body breaks off inside a string. json_extract raises an error on such text, which would
  // fail the whole query, so the condition tests json_valid first and counts the row as no match.
  sql("INSERT INTO capture_items(id,body) VALUES('torn','{\"media_retention\":\"removing')");
  auto pending = pending_media_removals(storage());
  ASSERT_TRUE(pending) << failure_of(pending);
  // The listing promises no order, so the ids are sorted before comparing.
  std::sort(pending->begin(), pending->end());
  EXPECT_EQ(*pending, (std::vector<std::string>{"screen", "shot"}));
}

TEST_F(MediaRetentionTest, TheUndecidedItemsAreTheLiveTopLevelOnesAwaitingTheirAnswer) {
  add("older", ScreenState::failed);
  add("shot", ScreenState::ready, MediaRetentionState::awaiting_decision, CaptureKind::snapshot);
  add("kept", ScreenState::ready, MediaRetentionState::saved);
  add("fresh", ScreenState::capturing, MediaRetentionState::temporary);
  add("going", ScreenState::ready, MediaRetentionState::discard_pending);
  add("gone", ScreenState::ready);
  // Only the column changes. The body still awaits its decision, so the deleted flag alone must
  // keep this item out.
  sql("UPDATE capture_items SET deleted=1 WHERE id='gone'");
  // Attached to a parent: asked about with it, never on its own.
  CaptureItem child;
  child.id = "child";
  child.kind = CaptureKind::audio;
  child.parent_id = "older";
  child.state = ScreenState::ready;
  child.media_retention = MediaRetentionState::awaiting_decision;
  child.revision = 1;
  ASSERT_TRUE(insert_item(storage(), child));
  sql("INSERT INTO capture_items(id,body) "
      "VALUES('torn','{\"media_retention\":\"awaiting_decision')");
  // A body naming another id awaits an answer by its condition but is no readable item.
  sql("INSERT INTO capture_items(id,body) SELECT 'copy',body FROM capture_items WHERE id='shot'");

  auto undecided = undecided_items(storage());
  ASSERT_TRUE(undecided) << failure_of(undecided);
  std::vector<std::string> ids;
  for (const CaptureItem& it : *undecided) ids.push_back(it.id);
  // shot was inserted after older and so comes first. The copy row carries shot's body, so a
  // reader that ignored the mismatch with the row id would list shot twice.
  EXPECT_EQ(ids, (std::vector<std::string>{"shot", "older"}));  // newest first

  // The index follows every later answer.
  ASSERT_TRUE(decide_media_retention(storage(), "shot", true, false));
  undecided = undecided_items(storage());
  ASSERT_TRUE(undecided) << failure_of(undecided);
  ASSERT_EQ(undecided->size(), 1U);
  EXPECT_EQ(undecided->front().id, "older");
}

// The removal is entered at its last step, with both items already removing.
TEST_F(MediaRetentionTest, FinishingTheRemovalScrubsWhatTheFramesLeftAndKeepsTheTexts) {
  add("screen", ScreenState::ready, MediaRetentionState::removing);
  add("audio", ScreenState::ready, MediaRetentionState::removing, CaptureKind::audio);
  add("other", ScreenState::ready, MediaRetentionState::saved);
  set("screen", [](CaptureItem& it) {
    it.audio_recording_id = "audio";
    it.document_id = "doc";
    it.video_path = "v";
    it.image_path = "i";
  });
  std::ofstream(data_dir() / "captures" / "screen" / "video.mp4") << "v";
  // Both items get the same kinds of rows, so a scrub that forgot to filter by item would damage
  // other and be noticed.
  for (std::string_view owner : {"screen", "other"}) {
    const std::string o(owner);
    // Two results per item make sure the scrub goes past the first row.
    for (int r = 0; r < 2; ++r) {
      records::ScreenResult result;
      result.id = o + std::to_string(r);
      result.item_id = o;
      // The source words were read from the frames and must go. The translation is a text result
      // and must stay.
      result.translations = {records::TranslatedBlock{"b", "source words", "translated"}};
      sql("INSERT INTO screen_results VALUES('" + result.id + "','" + o + "','" +
          records::write_json(result) + "')");
    }
    sql("INSERT INTO screen_documents VALUES('d" + o + "','" + o + "','{}')");
    sql("INSERT INTO visual_jobs(id,item_id,body) VALUES('j" + o + "','" + o +
        "','{\"documents\":[1],\"prompt\":\"p\",\"request\":{\"frame\":{}},\"summary\":\"s\"}')");
    sql("INSERT INTO video_fragments VALUES('" + o + "',0,1,'p',1,0,0)");
  }
  sql("INSERT INTO analysis_plans VALUES('plan','screen','{\"live\":false,\"jobs\":[{\"summary\":\"s\","
      "\"translation\":{\"instructions\":\"i\",\"specification\":{\"context\":{\"hint\":\"h\"}}}}],"
      "\"source\":{\"frame\":{},\"artifact\":\"a\"}}')");
  sql("INSERT INTO analysis_sources VALUES('src','screen','{\"frame\":{},\"artifact\":\"a\"}')");
  auto done = finish_media_removal(storage(), "screen");
  ASSERT_TRUE(done) << failure_of(done);
  EXPECT_FALSE(fs::exists(data_dir() / "captures" / "screen"));

  const CaptureItem screen = get("screen");
  EXPECT_EQ(screen.media_retention, MediaRetentionState::discarded);
  EXPECT_FALSE(screen.video_path || screen.image_path || screen.document_id);
  EXPECT_FALSE(screen.source_available);
  // The audio item follows its parent here without a finishing call of its own.
  EXPECT_EQ(get("audio").media_retention, MediaRetentionState::discarded);
  for (const char* id : {"screen0", "screen1", "other0"}) {
    auto body = value<std::string>("SELECT body FROM screen_results WHERE id=?1", {id});
    auto result = records::read_json<records::ScreenResult>(body);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->translations[0].text, "translated");
    // One comparison checks both directions: the source text is missing for screen0 and screen1
    // and present for other0.
    EXPECT_EQ(result->translations[0].source_text.has_value(), std::string_view(id) == "other0") << id;
  }
  EXPECT_EQ(value<std::string>("SELECT json_extract(body,'$.documents') FROM visual_jobs WHERE "
                               "item_id='screen'"),
            "[]");
  // json_type returns the text 'null' for a key that holds null but SQL NULL for a missing key, so
  // this passes only if the frame was blanked and its key kept.
  EXPECT_EQ(value<std::uint64_t>("SELECT json_type(body,'$.request.frame')='null' FROM visual_jobs "
                                 "WHERE item_id='screen'"),
            1u);
  EXPECT_EQ(value<std::string>("SELECT json_extract(body,'$.prompt') FROM visual_jobs WHERE "
                               "item_id='other'"),
            "p");
  // The seeded plan had no additional_instruction, yet the result has an empty one: the scrub sets
  // that key whether or not it was there. Fields unrelated to the frames, such as live, stay as
  // they were.
  EXPECT_EQ(value<std::string>("SELECT body FROM analysis_plans"),
            "{\"live\":false,\"jobs\":[{\"summary\":null,\"translation\":{\"instructions\":\"\","
            "\"specification\":{\"context\":{\"hint\":\"\",\"additional_instruction\":\"\"}}}}],"
            "\"source\":{\"frame\":null,\"artifact\":null}}");
  EXPECT_EQ(value<std::string>("SELECT body FROM analysis_sources"), "{\"frame\":null,\"artifact\":null}");
  // With both rows left this would be the two ids joined by a comma, so a lone "other" shows that
  // screen's row is gone.
  EXPECT_EQ(value<std::string>("SELECT group_concat(item_id) FROM screen_documents"), "other");
  EXPECT_EQ(value<std::string>("SELECT group_concat(item_id) FROM video_fragments"), "other");
  EXPECT_TRUE(pending_media_removals(storage())->empty());

  // An audio item loses its folder and fragments, nothing of anyone's documents.
  add("lone", ScreenState::ready, MediaRetentionState::removing, CaptureKind::audio);
  sql("INSERT INTO screen_documents VALUES('dl','lone','{}')");
  ASSERT_TRUE(finish_media_removal(storage(), "lone"));
  // The same kind of row was deleted for the screen item above, so it is the audio kind that
  // spares this one.
  EXPECT_EQ(value<std::uint64_t>("SELECT count(*) FROM screen_documents WHERE item_id='lone'"), 1u);
}

TEST_F(MediaRetentionTest, AudioAttachesOnceToACapturingScreen) {
  add("screen", ScreenState::capturing);
  add("shot", ScreenState::capturing, MediaRetentionState::temporary, CaptureKind::snapshot);
  // The item takes the recording's id and names its parent. The screen's link back to the
  // recording is left to the insert.
  auto audio_for = [](const std::string& id, const std::string& parent) {
    CaptureItem it;
    it.id = id;
    it.kind = CaptureKind::audio;
    it.parent_id = parent;
    return it;
  };
  auto recording = storage::testing::recording_snapshot("rec1");
  ASSERT_TRUE(insert_audio_capture(storage(), recording, audio_for("rec1", "screen")));
  EXPECT_EQ(get("screen").audio_recording_id, "rec1");
  EXPECT_EQ(get("rec1").parent_id, "screen");
  EXPECT_TRUE(fs::is_directory(data_dir() / "recordings" / "rec1" / "work"));
  // Sharing the owner means that locking by the recording's id also excludes work on the screen
  // item.
  EXPECT_EQ(storage().media_registry()->owner_of("rec1"), "screen");

  const std::string kRefused =
      "Invalid state: Screen audio is already attached or capture has stopped";
  EXPECT_EQ(failure_of(insert_audio_capture(storage(), storage::testing::recording_snapshot("rec2"),
                                            audio_for("rec2", "screen"))),
            kRefused);
  // This parent is capturing and has no audio yet. It is refused because it is a snapshot, with
  // the same text as a second attachment.
  EXPECT_EQ(failure_of(insert_audio_capture(storage(), storage::testing::recording_snapshot("rec3"),
                                            audio_for("rec3", "shot"))),
            kRefused);
  // Only rec1 has a row, so neither refused call left its recording behind.
  EXPECT_EQ(value<std::uint64_t>("SELECT count(*) FROM recordings"), 1u);
  EXPECT_FALSE(insert_audio_capture(storage(), storage::testing::recording_snapshot("../x"),
                                    audio_for("../x", "screen")));
}

}  // namespace
}  // namespace pellix::capture::store
