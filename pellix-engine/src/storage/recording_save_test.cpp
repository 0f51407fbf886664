/*
 * Runs the start of a save, the media availability check and the retention lookup against a
 * library holding hand-made rows. A recording is tied to its capture in two places, the parent id
 * in its own item and the owner in the media registry, and the tests set one or both. The parent
 * id leads the write guard to the capture, while the registry leads the discard checks there, so
 * the two can refuse with different texts.
 */
#include "storage/recording_save.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "records/capture_records.h"
#include "storage/recording_store.h"
#include "storage/store_test_support.h"

namespace pellix::storage {
namespace {

using records::CaptureItem;
using records::MediaRetentionState;
using records::RecordingState;
using testing::capture_item;
using testing::failure_of;
using testing::is_autocommit;
using testing::recording_snapshot;

class RecordingSaveTest : public testing::LibraryTest {
 protected:
  // A recording made for the screen capture "screen": its own item names the capture as its
  // parent, and the registry knows the capture as its media owner.
  void screen_recording(MediaRetentionState capture_retention) {
    ASSERT_TRUE(upsert_recording(storage(), recording_snapshot("rec", 2)));
    put_capture_item(capture_item("rec", MediaRetentionState::temporary, "screen"));
    put_capture_item(capture_item("screen", capture_retention));
    storage().media_registry()->register_owner("rec", "screen");
  }

  // Reads the body straight from the table, so that a test sees what was stored and not what a
  // call returned. The row has to exist and hold a readable body.
  CaptureItem stored_item(std::string_view id) {
    return *records::read_json<CaptureItem>(
        value<std::string>("SELECT body FROM capture_items WHERE id=?1", {id}));
  }
};

// The recording starts as Failed, with an error and at revision 4, so that the new state, the
// cleared error and the step to 5 each show.
TEST_F(RecordingSaveTest, BeginSaveMarksBothRowsAndClaimsTheMedia) {
  auto failed = recording_snapshot("rec", 4);
  failed.state = RecordingState::Failed;
  failed.error = "encoder failed";
  ASSERT_TRUE(upsert_recording(storage(), failed));
  auto item = capture_item("rec", MediaRetentionState::saved);
  item.error = "old";
  put_capture_item(item);

  // Kept in an optional so that reset() can end the claim in the middle of the test; the claim
  // lives inside the result.
  std::optional<StoreResult<BegunSave>> held(begin_save(storage(), "rec", false));
  auto& begun = *held;
  ASSERT_TRUE(begun) << begun.error().text();
  EXPECT_EQ(begun->snapshot.state, RecordingState::Finalizing);
  EXPECT_EQ(begun->snapshot.error, std::nullopt);
  EXPECT_EQ(begun->snapshot.revision, 5u);
  EXPECT_EQ(*load_recording(storage(), "rec"), begun->snapshot);
  // The revision is stored twice, in the JSON compared above and in this column, and both must say
  // 5.
  EXPECT_EQ(value<std::uint64_t>("SELECT revision FROM recordings WHERE id='rec'"), 5u);
  const auto after = stored_item("rec");
  EXPECT_EQ(after.state, records::ScreenState::finalizing);
  EXPECT_EQ(after.error, std::nullopt);
  EXPECT_EQ(after.revision, item.revision + 1);

  // `held` still owns the claim, so a second save is refused as busy.
  EXPECT_EQ(failure_of(begin_save(storage(), "rec", false)),
            "Invalid state: Recording is already being saved");
  // A child of the saving job works under the parent's claim.
  EXPECT_TRUE(begin_save(storage(), "rec", true));
  // Ends the claim. The row still says Finalizing, yet the next save begins: the claim, not the
  // stored state, makes a recording busy.
  held.reset();
  EXPECT_TRUE(begin_save(storage(), "rec", false));
}

TEST_F(RecordingSaveTest, DiscardedMediaRefusesTheSaveUnlessUnderAParentJob) {
  struct Case {
    std::string_view name;
    MediaRetentionState own;
    std::optional<MediaRetentionState> screen;  // set: a recording made for a screen capture
    std::string_view alone;
    std::string_view under_parent;
  };
  // discard_pending is refused by the discard check alone, which a parent job skips, so the same
  // rows then succeed. removing is refused by the write guard, which runs in both modes.
  const Case kCases[] = {
      {"own discard pending", MediaRetentionState::discard_pending, std::nullopt,
       "Invalid state: Recording media was discarded", "<success>"},
      {"capture removing", MediaRetentionState::temporary, MediaRetentionState::removing,
       "Invalid state: Recording media is no longer writable",
       "Invalid state: Recording media is no longer writable"},
      {"capture discard pending", MediaRetentionState::temporary,
       MediaRetentionState::discard_pending, "Invalid state: Capture media was discarded",
       "<success>"},
  };
  for (const Case& c : kCases) {
    // Each case begins on a library of its own, as the revision check below counts from 1.
    fresh_library();
    ASSERT_TRUE(upsert_recording(storage(), recording_snapshot("rec", 1)));
    if (c.screen) {
      put_capture_item(capture_item("rec", c.own, "screen"));
      put_capture_item(capture_item("screen", *c.screen));
      storage().media_registry()->register_owner("rec", "screen");
    } else {
      put_capture_item(capture_item("rec", c.own));
    }
    EXPECT_EQ(failure_of(begin_save(storage(), "rec", false)), c.alone) << c.name;
    // A refusal leaves the revision at 1 and the media unclaimed, so the call under a parent job
    // below starts from the same rows.
    EXPECT_EQ(load_recording(storage(), "rec")->revision, 1u) << c.name;
    EXPECT_FALSE(storage().media_registry()->is_claimed("rec")) << c.name;
    EXPECT_EQ(failure_of(begin_save(storage(), "rec", true)), c.under_parent) << c.name;
  }
}

// Neither "rec" nor its registered owner has a capture item, and a save outside a parent job fails
// on the missing row.
TEST_F(RecordingSaveTest, MissingOwnerItemRollsEverythingBack) {
  ASSERT_TRUE(upsert_recording(storage(), recording_snapshot("rec", 1)));
  storage().media_registry()->register_owner("rec", "screen");
  EXPECT_EQ(failure_of(begin_save(storage(), "rec", false)),
            "Storage failed: Query returned no rows");
  // No recordings row has this id. The write guard lets such an id pass, so the failure comes from
  // a read that finds no row.
  EXPECT_EQ(failure_of(begin_save(storage(), "none", true)),
            "Storage failed: Query returned no rows");
  EXPECT_EQ(load_recording(storage(), "rec")->revision, 1u);
  // SQLite is in autocommit mode only while no transaction is open, so the failed saves have not
  // left one behind.
  EXPECT_TRUE(is_autocommit(storage()));
}

TEST_F(RecordingSaveTest, MediaAvailabilityLooksAtTheItemAndItsOwner) {
  screen_recording(MediaRetentionState::saved);
  EXPECT_TRUE(check_media_available(storage(), "rec"));
  // The write guard ignores discard_pending, so the refusal comes from the discard check that
  // follows the owner.
  put_capture_item(capture_item("screen", MediaRetentionState::discard_pending));
  EXPECT_EQ(failure_of(check_media_available(storage(), "rec")),
            "Invalid state: Recording media was discarded");
  put_capture_item(capture_item("screen", MediaRetentionState::saved));
  // `true` soft-deletes the item. Its retention is still saved, so the write guard refuses by the
  // deleted flag.
  put_capture_item(capture_item("rec", MediaRetentionState::saved, "screen"), true);
  EXPECT_EQ(failure_of(check_media_available(storage(), "rec")),
            "Invalid state: Recording media is no longer writable");
  EXPECT_TRUE(check_media_available(storage(), "no rows at all"));
}

TEST_F(RecordingSaveTest, EffectiveRetentionLetsADiscardedOwnerWin) {
  struct Case {
    std::optional<MediaRetentionState> own;
    std::optional<MediaRetentionState> owner;
    MediaRetentionState expected;
  };
  // No own item counts as saved. A saved recording with a removing owner gives removing, while a
  // discarded one with a temporary owner stays discarded.
  const Case kCases[] = {
      {std::nullopt, std::nullopt, MediaRetentionState::saved},
      {MediaRetentionState::saved, MediaRetentionState::removing, MediaRetentionState::removing},
      {MediaRetentionState::discarded, MediaRetentionState::temporary,
       MediaRetentionState::discarded},
      {MediaRetentionState::awaiting_decision, MediaRetentionState::saved,
       MediaRetentionState::awaiting_decision},
      {std::nullopt, MediaRetentionState::discard_pending, MediaRetentionState::discard_pending},
  };
  storage().media_registry()->register_owner("rec", "screen");
  for (const Case& c : kCases) {
    // Clears both items, as a case without a value needs the row gone. The owner stays registered,
    // so the first case also shows that an owner without an item is no failure here.
    sql("DELETE FROM capture_items");
    // The item is stored as soft-deleted, and its retention still counts.
    if (c.own) put_capture_item(capture_item("rec", *c.own, "screen"), true);
    if (c.owner) put_capture_item(capture_item("screen", *c.owner));
    auto retention = effective_media_retention(storage(), "rec");
    ASSERT_TRUE(retention) << retention.error().text();
    EXPECT_EQ(*retention, c.expected);
  }
  // A purged item ("{}") is as good as none.
  sql("UPDATE capture_items SET body='{}'");
  // The last case left an owner at discard_pending; with its body emptied the result falls back to
  // saved.
  EXPECT_EQ(*effective_media_retention(storage(), "rec"), MediaRetentionState::saved);
}

}  // namespace
}  // namespace pellix::storage
