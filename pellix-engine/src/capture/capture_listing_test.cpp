#include "capture/capture_listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/capture_test_support.h"
#include "recording/recordings.h"
#include "records/codec.h"
#include "storage/media_retention.h"

namespace pellix::capture {
namespace {

using records::CaptureItem;
using records::CaptureKind;
using records::ScreenState;

CaptureItem listing_item_of(std::string id, CaptureKind kind) {
  CaptureItem item = new_capture_item(std::move(id), kind, "Capture", records::SaveBehavior::save);
  item.state = ScreenState::ready;
  return item;
}

records::RecordingSnapshot listing_recording_of(std::string id, records::RecordingState state,
                                                std::uint64_t frames) {
  records::RecordingSnapshot snapshot;
  snapshot.id = std::move(id);
  snapshot.title = "Meeting";
  snapshot.state = state;
  snapshot.duration_frames = frames;
  snapshot.revision = 1;
  return snapshot;
}

class CaptureListingTest : public testing::CaptureEngineTest {};

TEST_F(CaptureListingTest, TheListIsTheListedItemsNewestFirstWithoutChildrenOrDamagedRows) {
  ASSERT_TRUE(store::insert_item(library(), listing_item_of("shot", CaptureKind::snapshot)));
  auto child = listing_item_of("frame", CaptureKind::snapshot);
  child.parent_id = "shot";
  ASSERT_TRUE(store::insert_item(library(), child));
  // A live recording: its row still says what it said at its start.
  const auto live = listing_recording_of("voice", records::RecordingState::Recording, 120'000);
  auto voice = listing_item_of("voice", CaptureKind::audio);
  voice.audio_recording_id = "voice";
  ASSERT_TRUE(store::insert_audio_capture(library(), live, voice));
  auto failed = live;
  failed.error = "The microphone went away";
  failed.recovered = true;
  engine::cache_snapshot(state(), failed);
  // An audio item whose recording the engine does not know keeps its row.
  ASSERT_TRUE(store::insert_item(library(), listing_item_of("orphan", CaptureKind::audio)));
  auto damaged = listing_item_of("elsewhere", CaptureKind::screen);
  ASSERT_TRUE(library().with_connection([&](database::Connection& conn) {
    return storage::store_execute(conn, "INSERT INTO capture_items(id,body) VALUES(?1,?2)",
                                  {"damaged", records::write_json(damaged)});
  }));

  auto text = listed_items_json(state());
  ASSERT_TRUE(text) << text.error().text();
  auto listed = records::read_json<std::vector<CaptureItem>>(*text);
  ASSERT_TRUE(listed) << *text;
  std::vector<std::string> ids;
  for (const auto& item : *listed) ids.push_back(item.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"orphan", "voice", "shot"}));
  // Byte for byte the text of the listed items as one list: the engine client reads it as such.
  const std::vector<CaptureItem> expected = {listed_item(state(), item("orphan")),
                                             listed_item(state(), item("voice")),
                                             listed_item(state(), item("shot"))};
  EXPECT_EQ(*text, records::write_json(expected));

  const CaptureItem& shown = (*listed)[1];
  EXPECT_EQ(shown.state, ScreenState::capturing);
  EXPECT_EQ(shown.duration_ns, 2'500'000'000u);
  EXPECT_EQ(shown.error, "The microphone went away");
  EXPECT_TRUE(shown.recovered);
  EXPECT_EQ((*listed)[0], item("orphan"));
  EXPECT_EQ((*listed)[2], item("shot"));
  ASSERT_EQ(library().damaged_rows().list().size(), 1u);
  EXPECT_EQ(library().damaged_rows().list()[0].id, "damaged");
}

TEST_F(CaptureListingTest, AnEmptyLibraryListsAnEmptyList) {
  auto text = listed_items_json(state());
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, "[]");
}

}  // namespace
}  // namespace pellix::capture
