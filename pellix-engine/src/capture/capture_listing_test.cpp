#include "capture/capture_listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture_test_support.h"
#include "recording/recordings.h"
#include "records/capture_page_records.h"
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

class CaptureListingTest : public testing::CaptureEngineTest {
 protected:
  // The list written in parts of several sizes, after the whole `text` was listed: every part a
  // list of at least one item, and the parts' items, one after the other, the whole text's
  // items byte for byte, with the same rows reported damaged. Every part tells the live rows as
  // the most items the list can hold, which no list outnumbers.
  void expect_listed_in_parts(const std::string& text) {
    const auto damaged = library().damaged_rows().list();
    const auto listed = records::read_json<std::vector<CaptureItem>>(text);
    ASSERT_TRUE(listed);
    const auto live = library().with_connection([](database::Connection& conn) {
      return storage::store_value<std::uint64_t>(
          conn, "SELECT count(*) FROM capture_items WHERE deleted=0", {});
    });
    ASSERT_TRUE(live);
    EXPECT_GE(*live, listed->size());
    for (const std::size_t part_bytes :
         {std::size_t{1}, std::size_t{120}, std::size_t{700}, std::size_t{1} << 30}) {
      SCOPED_TRACE(part_bytes);
      std::vector<std::string> parts;
      std::vector<std::uint64_t> told;
      base::GrownText out;
      auto written = write_listed_items_in_parts(
          state(), out, part_bytes, [&](base::GrownText&& part, std::uint64_t items_at_most) {
            parts.emplace_back(part.view());
            told.push_back(items_at_most);
          });
      ASSERT_TRUE(written) << written.error().text();
      EXPECT_EQ(told, std::vector<std::uint64_t>(parts.size(), *live));
      EXPECT_EQ(out.size(), 0u);
      ASSERT_FALSE(parts.empty());
      std::string joined;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        ASSERT_TRUE(part.starts_with('[') && part.ends_with(']')) << part;
        EXPECT_TRUE(records::read_json<std::vector<CaptureItem>>(part)) << part;
        if (parts.size() > 1) {
          EXPECT_NE(part, "[]");
        }
        // Each part but the last is handed as soon as it holds the bytes asked for.
        if (i + 1 < parts.size()) {
          EXPECT_GE(part.size() - 1, part_bytes);
        }
        joined += i == 0 ? part.substr(0, part.size() - 1) : "," + part.substr(1, part.size() - 2);
      }
      joined += "]";
      EXPECT_EQ(joined, text);
      EXPECT_EQ(library().damaged_rows().list(), damaged);
    }
  }
};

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
  expect_listed_in_parts(*text);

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

// Ids alike in their first bytes, shorter than others or the start of another: each audio item
// shows its own recording, and one the engine does not know keeps its row.
TEST_F(CaptureListingTest, EachAudioItemShowsItsOwnRecordingAmongIdsAlikeInTheirFirstBytes) {
  const std::vector<std::string> kKnown = {"meeting-a",  "meeting-b", "meeting-",  "meeting",
                                           "meetings-x", "m",         "meeting-b2"};
  for (std::size_t i = 0; i < kKnown.size(); ++i) {
    engine::cache_snapshot(
        state(),
        listing_recording_of(kKnown[i], records::RecordingState::Recording, (i + 1) * 48'000));
  }
  std::vector<std::string> all = kKnown;
  all.push_back("meeting-c");
  for (const auto& id : all) {
    ASSERT_TRUE(store::insert_item(library(), listing_item_of(id, CaptureKind::audio)));
  }

  auto text = listed_items_json(state());
  ASSERT_TRUE(text) << text.error().text();
  auto listed = records::read_json<std::vector<CaptureItem>>(*text);
  ASSERT_TRUE(listed) << *text;
  ASSERT_EQ(listed->size(), all.size());
  for (const auto& shown : *listed) {
    const auto known = std::find(kKnown.begin(), kKnown.end(), shown.id);
    if (known == kKnown.end()) {
      EXPECT_EQ(shown, item(shown.id)) << shown.id;
      continue;
    }
    const auto seconds = static_cast<std::uint64_t>(known - kKnown.begin()) + 1;
    EXPECT_EQ(shown.state, ScreenState::capturing) << shown.id;
    EXPECT_EQ(shown.duration_ns, seconds * 1'000'000'000u) << shown.id;
  }
}

// A kept recording whose files went from the library is listed with where each was looked for,
// by the whole list (in parts too), a page and the item alone; the record's own reader passes
// over that, and a file put back makes the row whole again. A library moved elsewhere looks in
// its own folder, and media on their way out are not looked for.
TEST_F(CaptureListingTest, ARecordingsFilesGoneFromTheLibraryAreListedUntilTheyAreBack) {
  namespace fs = std::filesystem;
  struct Case {
    std::string id;
    std::string stored_folder;  // where its tracks were written, as stored
    records::MediaRetentionState media = records::MediaRetentionState::saved;
    bool removed = false;  // its microphone track is gone from this library
    bool looked_for = true;
  };
  const std::string here = library_dir().string();
  const std::vector<Case> kCases = {
      {"whole", here},
      {"gone", here, records::MediaRetentionState::saved, true},
      {"waiting", here, records::MediaRetentionState::awaiting_decision, true},
      {"moved-whole", "/elsewhere/Pellix"},
      {"moved-gone", "/elsewhere/Pellix", records::MediaRetentionState::saved, true},
      {"removing", here, records::MediaRetentionState::removing, true, false},
  };
  std::map<std::string, std::string> expected;  // id -> the missing file's place
  for (const Case& c : kCases) {
    const fs::path folder = library_dir() / "recordings" / c.id;
    ASSERT_TRUE(fs::create_directories(folder));
    auto recording = listing_recording_of(c.id, records::RecordingState::Ready, 48'000);
    for (const auto& [kind, name] : {std::pair{records::TrackKind::Microphone, "microphone.m4a"},
                                     std::pair{records::TrackKind::Mix, "mix.m4a"}}) {
      std::FILE* file = std::fopen((folder / name).c_str(), "wb");
      ASSERT_TRUE(file);
      std::fputs("m4a", file);
      std::fclose(file);
      recording.tracks.push_back(
          {kind, (fs::path(c.stored_folder) / "recordings" / c.id / name).string(), 48'000, 3});
    }
    auto voice = listing_item_of(c.id, CaptureKind::audio);
    voice.retention = records::RetentionState::saved;
    voice.media_retention = c.media;
    ASSERT_TRUE(store::insert_audio_capture(library(), recording, voice));
    engine::cache_snapshot(state(), recording);
    if (c.removed) {
      ASSERT_TRUE(fs::remove(folder / "microphone.m4a"));
      if (c.looked_for) expected[c.id] = (folder / "microphone.m4a").string();
    }
  }
  // What each way of listing says is missing, by id.
  const auto listed_missing = [&] {
    std::map<std::string, std::map<std::string, std::vector<std::string>>> by_way;
    auto text = listed_items_json(state());
    EXPECT_TRUE(text) << text.error().text();
    const auto whole = nlohmann::json::parse(text.value_or("[]"));
    for (const auto& item : whole) {
      if (item.contains(records::kListedMissingFilesKey)) {
        by_way["list"][item["id"]] = item[records::kListedMissingFilesKey];
      }
    }
    // Every reader of the record reads the list as ever.
    const auto records_read = records::read_json<std::vector<CaptureItem>>(text.value_or(""));
    EXPECT_TRUE(records_read) << *text;
    EXPECT_EQ(records_read ? records_read->size() : 0, kCases.size());
    expect_listed_in_parts(*text);
    auto page = item_page(state(), {{CaptureKind::audio}, 50, std::nullopt});
    EXPECT_TRUE(page) << page.error().text();
    for (const auto& row : page->items) {
      if (row.missing_files) by_way["page"][row.id] = *row.missing_files;
    }
    for (const Case& c : kCases) {
      const auto alone = nlohmann::json::parse(listed_item_json(state(), item(c.id)));
      if (alone.contains(records::kListedMissingFilesKey)) {
        by_way["item"][c.id] = alone[records::kListedMissingFilesKey];
      }
    }
    return by_way;
  };
  std::map<std::string, std::vector<std::string>> wanted;
  for (const auto& [id, file] : expected) wanted[id] = {file};
  const auto gone = listed_missing();
  for (const std::string way : {"list", "page", "item"}) {
    EXPECT_EQ(gone.contains(way) ? gone.at(way) : decltype(wanted){}, wanted) << way;
  }
  // Put back, every file is found again.
  for (const auto& [id, file] : expected) {
    std::FILE* back = std::fopen(file.c_str(), "wb");
    ASSERT_TRUE(back);
    std::fclose(back);
  }
  EXPECT_TRUE(listed_missing().empty());
}

TEST_F(CaptureListingTest, AnEmptyLibraryListsAnEmptyList) {
  auto text = listed_items_json(state());
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, "[]");
  expect_listed_in_parts(*text);
}

// A library far larger than one batch of the walk, with odd rows spread all through it: the list,
// in parts of every size, is the strict reader's items as stored (an audio item whose recording
// moved on written again, children left out), and it reports the rows the strict reader reports,
// with the same reasons.
TEST_F(CaptureListingTest, ALargeLibraryListsAndReportsAsTheStrictReadOverOddRowsAllThrough) {
  constexpr int kRows = 1500;
  // Titles long enough that the walk's batches fill by their bytes, not their rows.
  const std::string padding(900, 'p');
  const auto body_of = [&](int i, const std::string& id) -> std::string {
    const CaptureKind kind = i % 3 == 0   ? CaptureKind::audio
                             : i % 3 == 1 ? CaptureKind::screen
                                          : CaptureKind::snapshot;
    CaptureItem item = listing_item_of(id, kind);
    item.title = std::to_string(i) + padding.substr(static_cast<std::size_t>(i % 200));
    if (i % 97 == 5) item.parent_id = "item-0000";
    std::string body = records::write_json(item);
    switch (i % 89) {
      case 11:  // a byte that is no UTF-8
        return body.replace(body.find(padding.substr(0, 20)), 1, "\xff");
      case 23:  // a text cut short
        return body.substr(0, body.size() / 2);
      case 37:  // another item's text
        return records::write_json(listing_item_of("item-" + std::to_string(i + 1), kind));
      default:
        return body;
    }
  };
  ASSERT_TRUE(
      library().with_connection([&](database::Connection& conn) -> storage::StoreResult<void> {
        auto tx = storage::stored(database::Transaction::begin(conn));
        if (!tx) return std::unexpected(std::move(tx.error()));
        for (int i = 0; i < kRows; ++i) {
          char id[16];
          std::snprintf(id, sizeof id, "item-%04d", i);
          std::string body = body_of(i, id);
          if (i % 131 == 50) {
            // Bodies of no text at all, and a row whose id can name no folder.
            const std::string sql = i % 2 == 0
                                        ? "INSERT INTO capture_items(id,body) VALUES(?1, 7)"
                                        : "INSERT INTO capture_items(id,body) VALUES(?1, 2.5)";
            if (auto done = storage::store_execute(conn, sql, {id}); !done) return done;
            continue;
          }
          const std::string row_id = i % 211 == 100 ? "../" + std::string(id) : std::string(id);
          if (i % 211 == 100)
            body = records::write_json(listing_item_of(row_id, CaptureKind::screen));
          if (auto done = storage::store_execute(
                  conn, "INSERT INTO capture_items(id,body) VALUES(?1,?2)", {row_id, body});
              !done) {
            return done;
          }
        }
        return storage::stored(tx->commit());
      }));
  // Recordings for two audio items in three: one as its row says, one further along.
  for (int i = 0; i < kRows; i += 3) {
    char id[16];
    std::snprintf(id, sizeof id, "item-%04d", i);
    if (i % 9 == 0) {
      engine::cache_snapshot(state(), listing_recording_of(id, records::RecordingState::Recording,
                                                           static_cast<std::uint64_t>(i) * 480));
    } else if (i % 9 == 3) {
      engine::cache_snapshot(state(), listing_recording_of(id, records::RecordingState::Ready, 0));
    }
  }

  // The walk reports first, on a library no read has reported anything of yet.
  auto text = listed_items_json(state());
  ASSERT_TRUE(text) << text.error().text();
  const auto reported = library().damaged_rows().list();
  auto strict = store::items(library());
  ASSERT_TRUE(strict) << strict.error().text();
  EXPECT_EQ(library().damaged_rows().list(), reported);
  EXPECT_GT(reported.size(), 30u);

  std::string expected = "[";
  std::size_t retold = 0;
  for (const CaptureItem& stored : *strict) {
    if (stored.parent_id) continue;
    if (expected.size() > 1) expected += ',';
    const CaptureItem listed = listed_item(state(), stored);
    if (listed == stored) {
      auto body = library().with_connection([&](database::Connection& conn) {
        return storage::store_value<std::string>(conn, "SELECT body FROM capture_items WHERE id=?1",
                                                 {stored.id});
      });
      ASSERT_TRUE(body) << stored.id;
      expected += *body;
    } else {
      ++retold;
      expected += records::write_json(listed);
    }
  }
  expected += "]";
  EXPECT_GT(retold, 100u);
  EXPECT_GT(text->size(), std::size_t{1} << 20);
  EXPECT_EQ(*text, expected);
  expect_listed_in_parts(*text);
}

// A walk the library fails midway fails as the strict read does, after handing each item before
// the failing row once, in the list's order.
TEST_F(CaptureListingTest, AWalkTheLibraryFailsMidwayHandsEachItemBeforeItOnce) {
  constexpr int kRows = 900;
  constexpr int kHuge = 300;  // counted from the oldest: the walk meets it after 599 rows
  for (int i = 0; i < kRows; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "item-%04d", i);
    auto item = listing_item_of(id, CaptureKind::screen);
    item.title = std::string(i == kHuge ? 200'000 : 500, 't');
    ASSERT_TRUE(store::insert_item(library(), item));
  }
  // A text longer than the connection now allows fails the step that reads it.
  ASSERT_TRUE(
      library().with_connection([&](database::Connection& conn) -> storage::StoreResult<void> {
        sqlite3_limit(conn.handle(), SQLITE_LIMIT_LENGTH, 100'000);
        return {};
      }));
  auto strict = store::items(library());
  ASSERT_FALSE(strict);
  std::vector<std::string> handed;
  base::GrownText out;
  auto written =
      write_listed_items_in_parts(state(), out, 1, [&](base::GrownText&& part, std::uint64_t) {
        auto items = records::read_json<std::vector<CaptureItem>>(part.view());
        ASSERT_TRUE(items && items->size() == 1) << part.view().substr(0, 200);
        handed.push_back(items->front().id);
      });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), strict.error().text());
  std::vector<std::string> newer;
  for (int i = kRows - 1; i > kHuge; --i) {
    char id[16];
    std::snprintf(id, sizeof id, "item-%04d", i);
    newer.emplace_back(id);
  }
  // Every item before the failing row but the one still being written when it failed.
  newer.pop_back();
  EXPECT_EQ(handed, newer);
  EXPECT_TRUE(library().damaged_rows().list().empty());
}

// Page by page the listing hands out every item of the kinds asked for, each once, in the
// listing's order, reduced to a row's fields (a live recording's row as the engine knows it); an
// item deleted between two pages neither breaks the next page nor comes back.
TEST_F(CaptureListingTest, PagesHandOutEachItemOfTheKindsOnceInTheListingsOrder) {
  std::vector<std::string> audio;
  std::vector<std::string> visual;
  for (int i = 0; i < 7; ++i) {
    const bool is_audio = i % 3 != 0;
    const std::string id = (is_audio ? "a" : "v") + std::to_string(i);
    auto item = listing_item_of(
        id, is_audio ? CaptureKind::audio : (i % 2 ? CaptureKind::screen : CaptureKind::snapshot));
    ASSERT_TRUE(store::insert_item(library(), item));
    (is_audio ? audio : visual).insert((is_audio ? audio : visual).begin(), id);
  }
  auto child = listing_item_of("child", CaptureKind::audio);
  child.parent_id = "a1";
  ASSERT_TRUE(store::insert_item(library(), child));
  auto gone = listing_item_of("gone", CaptureKind::audio);
  gone.retention = records::RetentionState::discarded;
  ASSERT_TRUE(store::insert_item(library(), gone));
  const auto live = listing_recording_of("a2", records::RecordingState::Recording, 48'000);
  engine::cache_snapshot(state(), live);

  struct Case {
    std::vector<CaptureKind> kinds;
    std::uint64_t limit;
    std::vector<std::string> expected;
  };
  const Case kCases[] = {
      {{CaptureKind::audio}, 2, audio},
      {{CaptureKind::snapshot, CaptureKind::screen}, 1, visual},
      {{CaptureKind::snapshot, CaptureKind::screen}, 1000, visual},
      {{CaptureKind::audio}, 4, audio},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> ids;
    std::optional<std::string> cursor;
    for (int pages = 0; pages < 20; ++pages) {
      auto page = item_page(state(), {c.kinds, c.limit, cursor});
      ASSERT_TRUE(page) << page.error().text();
      EXPECT_LE(page->items.size(), c.limit);
      for (const auto& row : page->items) {
        ids.push_back(row.id);
        EXPECT_NE(std::find(c.kinds.begin(), c.kinds.end(), row.kind), c.kinds.end());
        if (row.id == "a2") {
          EXPECT_EQ(row.state, ScreenState::capturing);
          EXPECT_EQ(row.duration_ns, 1'000'000'000u);
        }
      }
      cursor = page->next;
      if (!cursor) break;
    }
    EXPECT_EQ(ids, c.expected) << c.limit;
  }

  // The first page read, its last item and the next one deleted: the next page goes on after.
  auto first = item_page(state(), {{CaptureKind::audio}, 2, std::nullopt});
  ASSERT_TRUE(first && first->next);
  ASSERT_TRUE(store::delete_item(library(), audio[1]));
  ASSERT_TRUE(store::delete_item(library(), audio[2]));
  auto second = item_page(state(), {{CaptureKind::audio}, 10, first->next});
  ASSERT_TRUE(second) << second.error().text();
  std::vector<std::string> rest;
  for (const auto& row : second->items) rest.push_back(row.id);
  EXPECT_EQ(rest, std::vector<std::string>(audio.begin() + 3, audio.end()));
  EXPECT_FALSE(second->next);
}

// A page passes over the rows of kinds not asked for by a look at their bodies alone: over bodies
// the writer would never write (keys in another order, the positional form, a kind named twice,
// an unknown kind, a body cut short, a nested "kind" of its own) the pages of each kind hand out
// exactly the items the whole listing lists of that kind.
TEST_F(CaptureListingTest, PagesListWhatTheWholeListingListsOverOddBodies) {
  const auto object_of = [](const CaptureItem& item) {
    return nlohmann::ordered_json::parse(records::write_json(item));
  };
  auto reordered = object_of(listing_item_of("reordered", CaptureKind::audio));
  const auto kind = reordered["kind"];
  reordered.erase("kind");
  reordered["kind"] = kind;
  auto targeted = listing_item_of("targeted", CaptureKind::screen);
  targeted.target = records::ScreenTarget{.kind = records::ScreenTargetKind::window,
                                          .window_id = 7,
                                          .rect = {},
                                          .title = "\"kind\":\"audio\""};
  nlohmann::ordered_json positional = nlohmann::ordered_json::array();
  const auto in_order = object_of(listing_item_of("positional", CaptureKind::snapshot));
  for (const auto& [key, value] : in_order.items()) positional.push_back(value);
  const std::string twice = object_of(listing_item_of("twice", CaptureKind::audio)).dump();
  const struct {
    const char* id;
    std::string body;
  } kRows[] = {
      {"plain", records::write_json(listing_item_of("plain", CaptureKind::audio))},
      {"reordered", reordered.dump()},
      {"positional", positional.dump()},
      {"targeted", records::write_json(targeted)},
      {"twice", "{\"kind\":\"screen\"," + twice.substr(1)},
      {"unknown",
       [&] {
         auto odd = object_of(listing_item_of("unknown", CaptureKind::screen));
         odd["kind"] = "hologram";
         return odd.dump();
       }()},
      {"cut", records::write_json(listing_item_of("cut", CaptureKind::audio)).substr(0, 60)},
      {"shot", records::write_json(listing_item_of("shot", CaptureKind::snapshot))},
  };
  for (const auto& row : kRows) {
    ASSERT_TRUE(library().with_connection([&](database::Connection& conn) {
      return storage::store_execute(conn, "INSERT INTO capture_items(id,body) VALUES(?1,?2)",
                                    {row.id, row.body});
    }));
  }
  ASSERT_TRUE(records::read_json<CaptureItem>(kRows[2].body)) << "the positional form reads";
  // A recording the engine knows further along than its row, behind an odd body: the listing
  // tells it as the engine knows it.
  engine::cache_snapshot(state(),
                         listing_recording_of("reordered", records::RecordingState::Recording, 0));

  auto text = listed_items_json(state());
  ASSERT_TRUE(text) << text.error().text();
  auto whole = records::read_json<std::vector<CaptureItem>>(*text);
  ASSERT_TRUE(whole) << *text;
  expect_listed_in_parts(*text);
  const std::vector<std::vector<CaptureKind>> kKindSets = {
      {CaptureKind::audio},
      {CaptureKind::screen},
      {CaptureKind::snapshot, CaptureKind::screen},
      {CaptureKind::audio, CaptureKind::snapshot, CaptureKind::screen}};
  for (const auto& kinds : kKindSets) {
    std::vector<std::string> expected;
    for (const auto& item : *whole) {
      if (std::find(kinds.begin(), kinds.end(), item.kind) != kinds.end()) {
        expected.push_back(item.id);
      }
    }
    std::vector<std::string> paged;
    std::optional<std::string> cursor;
    for (int pages = 0; pages < 20; ++pages) {
      auto page = item_page(state(), {kinds, 1, cursor});
      ASSERT_TRUE(page) << page.error().text();
      for (const auto& row : page->items) paged.push_back(row.id);
      cursor = page->next;
      if (!cursor) break;
    }
    EXPECT_EQ(paged, expected) << kinds.size() << " kinds";
  }
  EXPECT_EQ(whole->size(), 5u) << *text;
  // Each listed item, however its body was stored, reads as the item the listing means.
  for (const auto& listed : *whole) {
    EXPECT_EQ(listed, listed_item(state(), item(listed.id))) << listed.id;
  }
  const auto told = std::find_if(whole->begin(), whole->end(), [](const CaptureItem& listed) {
    return listed.id == "reordered";
  });
  ASSERT_NE(told, whole->end());
  EXPECT_EQ(told->state, ScreenState::capturing);
}

// The page that takes the last item ends the listing: no page is ever handed out empty after a
// full one.
TEST_F(CaptureListingTest, OnlyAPageWithItemsAfterItNamesANextPage) {
  struct Case {
    int count;
    std::vector<std::size_t> page_sizes;
  };
  const Case kCases[] = {
      {0, {0}}, {4, {4}}, {5, {5}}, {6, {5, 1}}, {10, {5, 5}},
  };
  const std::vector<CaptureKind> audio = {CaptureKind::audio};
  int inserted = 0;
  for (const Case& c : kCases) {
    for (; inserted < c.count; ++inserted) {
      ASSERT_TRUE(store::insert_item(
          library(), listing_item_of("i" + std::to_string(inserted), CaptureKind::audio)));
    }
    std::vector<std::size_t> sizes;
    std::optional<std::string> cursor;
    for (int pages = 0; pages < 5; ++pages) {
      auto page = item_page(state(), {audio, 5, cursor});
      ASSERT_TRUE(page) << page.error().text();
      sizes.push_back(page->items.size());
      cursor = page->next;
      if (!cursor) break;
    }
    EXPECT_EQ(sizes, c.page_sizes) << c.count << " items";
  }
}

// A table of odd rows beside the ones the item writer spells, as a page walk meets them: for
// each set of kinds asked for, page by page one row at a time and all at once, the same items in
// the same order, and the same damaged rows reported (a row of a kind not asked for is never
// reported), as when every row was walked and each body's kind looked at.
struct OddRowsCase {
  std::string name;
  std::vector<CaptureKind> kinds;
  std::vector<std::string> listed;
  std::vector<std::string> reported;
};

void PrintTo(const OddRowsCase& c, std::ostream* out) { *out << c.name; }

class PageOverOddRowsTest : public testing::CaptureEngineTest,
                            public ::testing::WithParamInterface<OddRowsCase> {};

TEST_P(PageOverOddRowsTest, APageListsAndReportsWhatTheWalkOfEveryRowDid) {
  const auto written = [](std::string id, CaptureKind kind) {
    return records::write_json(listing_item_of(std::move(id), kind));
  };
  const auto replaced = [](std::string body, std::string_view from, std::string_view to) {
    const auto at = body.find(from);
    EXPECT_NE(at, std::string::npos) << body;
    return at == std::string::npos ? body : body.replace(at, from.size(), to);
  };
  auto child = listing_item_of("child", CaptureKind::screen);
  child.parent_id = "plain_screen";
  auto discarded = listing_item_of("discarded", CaptureKind::screen);
  discarded.retention = records::RetentionState::discarded;
  const std::string kind_last = [&] {
    auto object = nlohmann::ordered_json::parse(written("kind_last", CaptureKind::screen));
    const auto kind = object["kind"];
    object.erase("kind");
    object["kind"] = kind;
    return object.dump();
  }();
  const std::string audio_body = written("twice_leading", CaptureKind::audio);
  const std::string kInsert = "INSERT INTO capture_items(id,body) VALUES(?1,?2)";
  const struct {
    std::string id;
    std::string body;
    std::string sql;
  } kRows[] = {
      {"shot", written("shot", CaptureKind::snapshot), kInsert},
      {"plain_audio", written("plain_audio", CaptureKind::audio), kInsert},
      {"plain_screen", written("plain_screen", CaptureKind::screen), kInsert},
      {"kind_last", kind_last, kInsert},
      {"escaped_kind",
       replaced(written("escaped_kind", CaptureKind::screen), "\"screen\"", "\"scr\\u0065en\""),
       kInsert},
      {"escaped_id",
       replaced(written("escaped_id", CaptureKind::audio), "escaped_id", "escaped\\u005fid"),
       kInsert},
      {"unknown_kind",
       replaced(written("unknown_kind", CaptureKind::screen), "\"screen\"", "\"hologram\""),
       kInsert},
      {"capital_kind",
       replaced(written("capital_kind", CaptureKind::screen), "\"screen\"", "\"Screen\""), kInsert},
      {"kindless", replaced(written("kindless", CaptureKind::audio), "\"kind\":\"audio\",", ""),
       kInsert},
      {"cut_screen", written("cut_screen", CaptureKind::screen).substr(0, 60), kInsert},
      {"cut_audio", written("cut_audio", CaptureKind::audio).substr(0, 60), kInsert},
      {"not_json", "not json", kInsert},
      {"nul_in_id",
       replaced(written("nul_in_id", CaptureKind::screen), "nul_in_id",
                std::string("nul\0in_id", 9)),
       kInsert},
      {"stray_bytes",
       replaced(written("stray_bytes", CaptureKind::screen), "stray_bytes", "st\x80\x80ray_bytes"),
       kInsert},
      {"nul_quote",
       replaced(written("nul_quote", CaptureKind::screen), "nul_quote",
                std::string("nul\0\"quote", 10)),
       kInsert},
      {std::string(120, 'l'), written(std::string(120, 'l'), CaptureKind::audio), kInsert},
      {"blob_audio", written("blob_audio", CaptureKind::audio),
       "INSERT INTO capture_items(id,body) VALUES(?1,CAST(?2 AS BLOB))"},
      {"blob_screen", written("blob_screen", CaptureKind::screen),
       "INSERT INTO capture_items(id,body) VALUES(?1,CAST(?2 AS BLOB))"},
      {"twice_first",
       "{\"kind\":\"screen\"," + written("twice_first", CaptureKind::audio).substr(1), kInsert},
      {"twice_leading", audio_body.substr(0, audio_body.size() - 1) + ",\"kind\":\"screen\"}",
       kInsert},
      {"wide_id", written("\xe7\x94\xbb\xe9\x9d\xa2", CaptureKind::screen), kInsert},
      {"bad_utf8", replaced(written("bad_utf8", CaptureKind::screen), "Capture", "Cap\xfft"),
       kInsert},
      {"child", records::write_json(child), kInsert},
      {"discarded", records::write_json(discarded), kInsert},
      {"deleted", written("deleted", CaptureKind::screen),
       "INSERT INTO capture_items(id,body,deleted) VALUES(?1,?2,1)"},
      {"newest_audio", written("newest_audio", CaptureKind::audio), kInsert},
  };
  for (const auto& row : kRows) {
    ASSERT_TRUE(library().with_connection([&](database::Connection& conn) {
      return storage::store_execute(conn, row.sql, {row.id, row.body});
    })) << row.id;
  }

  const OddRowsCase& c = GetParam();
  for (const std::uint64_t limit : {std::uint64_t{1}, std::uint64_t{100}}) {
    std::vector<std::string> listed;
    std::optional<std::string> cursor;
    for (int pages = 0; pages < 40; ++pages) {
      auto page = item_page(state(), {c.kinds, limit, cursor});
      ASSERT_TRUE(page) << page.error().text();
      for (const auto& row : page->items) listed.push_back(row.id);
      cursor = page->next;
      if (!cursor) break;
    }
    EXPECT_EQ(listed, c.listed) << "pages of " << limit;
  }
  std::vector<std::string> reported;
  for (const auto& row : library().damaged_rows().list()) reported.push_back(row.id);
  EXPECT_EQ(reported, c.reported);
}

// The answers of the walk of every row, newest first.
INSTANTIATE_TEST_SUITE_P(
    KindSets, PageOverOddRowsTest,
    ::testing::Values(
        OddRowsCase{
            "audio",
            {CaptureKind::audio},
            {"newest_audio", "blob_audio", std::string(120, 'l'), "escaped_id", "plain_audio"},
            {"capital_kind", "cut_audio", "kindless", "not_json", "nul_quote", "twice_first",
             "twice_leading", "unknown_kind"}},
        OddRowsCase{"screen",
                    {CaptureKind::screen},
                    {"blob_screen", "escaped_kind", "kind_last", "plain_screen"},
                    {"bad_utf8", "capital_kind", "cut_screen", "kindless", "not_json", "nul_in_id",
                     "nul_quote", "stray_bytes", "unknown_kind", "wide_id"}},
        OddRowsCase{"snapshot_screen",
                    {CaptureKind::snapshot, CaptureKind::screen},
                    {"blob_screen", "escaped_kind", "kind_last", "plain_screen", "shot"},
                    {"bad_utf8", "capital_kind", "cut_screen", "kindless", "not_json", "nul_in_id",
                     "nul_quote", "stray_bytes", "unknown_kind", "wide_id"}},
        OddRowsCase{"screen_snapshot_screen",
                    {CaptureKind::screen, CaptureKind::snapshot, CaptureKind::screen},
                    {"blob_screen", "escaped_kind", "kind_last", "plain_screen", "shot"},
                    {"bad_utf8", "capital_kind", "cut_screen", "kindless", "not_json", "nul_in_id",
                     "nul_quote", "stray_bytes", "unknown_kind", "wide_id"}},
        OddRowsCase{
            "every_kind",
            {CaptureKind::audio, CaptureKind::snapshot, CaptureKind::screen},
            {"newest_audio", "blob_screen", "blob_audio", std::string(120, 'l'), "escaped_id",
             "escaped_kind", "kind_last", "plain_screen", "plain_audio", "shot"},
            {"bad_utf8", "capital_kind", "cut_audio", "cut_screen", "kindless", "not_json",
             "nul_in_id", "nul_quote", "stray_bytes", "twice_first", "twice_leading",
             "unknown_kind", "wide_id"}}),
    [](const ::testing::TestParamInfo<OddRowsCase>& info) { return info.param.name; });

TEST_F(CaptureListingTest, APageOfABadSizeNoKindsOrAnUnknownCursorIsRefused) {
  ASSERT_TRUE(store::insert_item(library(), listing_item_of("a", CaptureKind::audio)));
  struct Case {
    records::CaptureItemPageRequest request;
    const char* text;
  };
  const std::vector<CaptureKind> audio = {CaptureKind::audio};
  const Case kCases[] = {
      {{audio, 0, std::nullopt}, "Invalid input: page size must be from 1 to 1000"},
      {{audio, 1001, std::nullopt}, "Invalid input: page size must be from 1 to 1000"},
      {{audio, UINT64_MAX, std::nullopt}, "Invalid input: page size must be from 1 to 1000"},
      {{{}, 10, std::nullopt}, "Invalid input: no capture kinds asked for"},
      {{audio, 10, ""}, "Invalid input: unknown page cursor"},
      {{audio, 10, "abc"}, "Invalid input: unknown page cursor"},
      {{audio, 10, "-1"}, "Invalid input: unknown page cursor"},
      {{audio, 10, "0"}, "Invalid input: unknown page cursor"},
      {{audio, 10, "012"}, "Invalid input: unknown page cursor"},
      {{audio, 10, "12 "}, "Invalid input: unknown page cursor"},
      {{audio, 10, "99999999999999999999999"}, "Invalid input: unknown page cursor"},
  };
  for (const Case& c : kCases) {
    auto page = item_page(state(), c.request);
    ASSERT_FALSE(page) << c.text;
    EXPECT_TRUE(page.error().is<engine::EngineError::InvalidInput>());
    EXPECT_EQ(page.error().text(), c.text);
  }
  // A cursor past every row is a page after the end: nothing more.
  auto after = item_page(state(), {audio, 10, "1"});
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_TRUE(after->items.empty());
  EXPECT_FALSE(after->next);
}

}  // namespace
}  // namespace pellix::capture
