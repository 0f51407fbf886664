/*
 * Runs the capture item store against a library on disk, from the checks on a start request to the
 * purge of an item's media. An item goes through a fixed course: insert_item writes its row and
 * makes its directory under captures, update_item applies one edit and raises the revision,
 * delete_item only marks the row, and purge_item then removes the media and the rows the item
 * owns. Purging therefore needs the delete first, and needs media that nobody has claimed. Tests
 * of damaged or odd rows write them with raw SQL, and then compare what the listing, the walk and
 * the strict read make of them.
 */
#include "storage/capture_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "storage/capture_item_edits.h"
#include "storage/capture_item_walk.h"
#include "storage/store_test_support.h"

namespace pellix::capture::store {
namespace {

namespace fs = std::filesystem;
using records::CaptureItem;
using records::CaptureKind;
using records::MediaRetentionState;
using records::ScreenState;
using storage::testing::failure_of;

constexpr std::string_view kId = "0b7c6a1e-3f52-4d8e-9a41-2c5e8f1d7b90";

// Starts at revision 1, from which the tests count edits, and with the title "Screen", which later
// checks compare and one test searches for in the written JSON. The default state, ready, is a
// finished capture; tests about unfinished or failed ones pass another state.
CaptureItem screen_item(std::string id, ScreenState state = ScreenState::ready) {
  CaptureItem item;
  item.id = std::move(id);
  item.kind = CaptureKind::screen;
  item.title = "Screen";
  item.state = state;
  item.revision = 1;
  return item;
}

// Gives the store tests a library and short ways to fill it. The ASSERT in a helper returns from
// that helper alone, so a test goes on after a failed insert, though it is marked as failed.
class CaptureStoreTest : public storage::testing::LibraryTest {
 protected:
  // The text is pasted into the statement after FROM, so it may be a table name alone or one
  // followed by a WHERE clause.
  std::uint64_t count(std::string_view where) {
    return value<std::uint64_t>("SELECT count(*) FROM " + std::string(where));
  }
  // Writes the row without insert_item, so the body may be text that the store would not write
  // itself, and no media directory is made for the id. Binding the body, rather than pasting it
  // into the SQL, lets quotes and ill-formed UTF-8 through unchanged.
  void put_raw_capture_body(const std::string& id, const std::string& body) {
    auto done = storage().with_connection([&](database::Connection& conn) {
      return storage::store_execute(conn, "INSERT INTO capture_items(id,body) VALUES(?1,?2)",
                                    {id, body});
    });
    ASSERT_TRUE(done) << done.error().text();
  }
  void insert(const CaptureItem& item) {
    auto done = insert_item(storage(), item);
    ASSERT_TRUE(done) << done.error().text();
  }
};

// Each side may be at most 3840, and a title at most 1024 bytes: 1024 passes and 1025 fails. The
// lower bound depends on the kind of capture, 1 for a snapshot and 2 for a video. A zero side gets
// the general dimensions text even for a video, so the general check has to come before the video
// one.
TEST(CaptureStartLimits, DimensionsAndTitleAreBoundedEachWithItsOwnText) {
  struct Case {
    bool snapshot;
    std::uint32_t width, height;
    std::size_t title_bytes;
    std::string failure;  // empty: accepted
  };
  const std::string kDimensions = "Invalid input: Invalid capture dimensions";
  const Case cases[] = {
      {true, 1, 1, 0, ""},
      {false, 2, 2, 0, ""},
      {false, 3840, 3840, 1024, ""},
      {true, 0, 10, 0, kDimensions},
      {false, 10, 0, 0, kDimensions},
      {true, 3841, 10, 0, kDimensions},
      {false, 10, 3841, 0, kDimensions},
      {false, 1, 10, 0, "Invalid input: Invalid video dimensions"},
      {false, 10, 1, 0, "Invalid input: Invalid video dimensions"},
      {true, 100, 100, 1025, "Invalid input: Capture title is too long"},
  };
  for (const Case& c : cases) {
    records::ScreenStart start;
    start.snapshot = c.snapshot;
    start.width = c.width;
    start.height = c.height;
    start.target.title = std::string(c.title_bytes, 'x');
    auto checked = check_screen_start(start);
    SCOPED_TRACE(::testing::Message() << c.snapshot << " " << c.width << "x" << c.height << " "
                                      << c.title_bytes);
    // failure_of is asked only about a refused start; an accepted one becomes an empty string,
    // which is how the table writes acceptance.
    EXPECT_EQ(checked ? std::string() : failure_of(checked), c.failure);
  }
}

// The walk that tells whether the item rows name every recording answers yes only when each
// is named by a row of any kind, and no whenever it cannot be sure: a recording before, between
// or after the ids, or ids that do not come sorted (a blob id sorts after every text).
TEST_F(CaptureStoreTest, ItemsNameEveryRecordingOnlyWhenEachHasARow) {
  struct Case {
    std::string name;
    std::vector<std::string> recordings;
    std::string items;  // the rows' SQL values
    bool named;
  };
  const Case cases[] = {
      {"none at all", {}, "", true},
      {"no recordings", {}, "('a','{}',0)", true},
      {"every one, rows of any kind",
       {"b", "d"},
       "('a','{}',0),('b','{not json',1),('c','{}',0),('d','{}',1),('e','{}',0)",
       true},
      {"no rows", {"a"}, "", false},
      {"first missing", {"a", "b"}, "('b','{}',0)", false},
      {"between missing", {"a", "b", "c"}, "('a','{}',0),('c','{}',0)", false},
      {"last missing", {"a", "z"}, "('a','{}',0),('b','{}',0)", false},
      {"named by a blob", {"a"}, "(CAST('a' AS BLOB),'{}',1)", true},
      {"a blob out of order", {"a", "b"}, "('b','{}',0),(CAST('a' AS BLOB),'{}',0)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case needs an empty table, because ids such as a and b come back from case to case.
    fresh_library();
    if (!c.items.empty()) sql("INSERT INTO capture_items(id,body,deleted) VALUES" + c.items);
    std::map<std::string, records::RecordingSnapshot> recordings;
    for (const auto& id : c.recordings) recordings[id].id = id;
    auto named = items_name_every_recording(storage(), recordings);
    ASSERT_TRUE(named) << named.error().text();
    EXPECT_EQ(*named, c.named);
  }
}

// The id becomes a directory name under captures, so "../victim" would lead to the victim
// directory made here beside it. Each entry point has to refuse by itself, purge_item above all,
// since it removes directories. Both separators are tried, and so are the empty id and the two dot
// names, which would stand for captures itself or its parent.
TEST_F(CaptureStoreTest, IdsFromOutsideAreCheckedBeforeAnyPathOrRow) {
  fs::create_directories(data_dir() / "victim");
  for (std::string_view bad : {"", ".", "..", "../victim", "a/b", "..\\x"}) {
    const std::string id(bad);
    EXPECT_FALSE(media_dir(storage(), id)) << id;
    EXPECT_FALSE(insert_item(storage(), screen_item(id))) << id;
    EXPECT_FALSE(item(storage(), id)) << id;
    EXPECT_FALSE(purge_item(storage(), id)) << id;
    EXPECT_FALSE(begin_media_write(storage(), id)) << id;
    EXPECT_FALSE(update_item(storage(), id, edits::mark_failed())) << id;
  }
  // Refusal alone is not enough: nothing outside captures may have been removed, and no row may
  // have been left behind by the refused inserts.
  EXPECT_TRUE(fs::exists(data_dir() / "victim"));
  EXPECT_EQ(count("capture_items"), 0u);
}

// Follows one item through refusal of a duplicate, soft delete, damage and purge, with a second
// item beside it that has to stay listed throughout.
TEST_F(CaptureStoreTest, InsertReadListAndSoftDelete) {
  EXPECT_TRUE(items(storage())->empty());
  insert(screen_item("older"));
  insert(screen_item(std::string(kId)));
  EXPECT_TRUE(fs::is_directory(data_dir() / "captures" / kId));
  EXPECT_EQ(item(storage(), kId)->id, kId);
  std::vector<std::string> ids;
  auto listed = items(storage());
  ASSERT_TRUE(listed) << failure_of(listed);
  for (const auto& it : *listed) ids.push_back(it.id);
  EXPECT_EQ(ids, (std::vector<std::string>{std::string(kId), "older"}));

  // A second insert of the id is refused and leaves the first body alone.
  auto other = screen_item("older");
  other.title = "Other";
  EXPECT_FALSE(insert_item(storage(), other));
  EXPECT_EQ(item(storage(), "older")->title, "Screen");

  ASSERT_TRUE(delete_item(storage(), "older"));
  // Deleting an id that has no row succeeds, so a caller may repeat a delete or race another one
  // without handling an error.
  ASSERT_TRUE(delete_item(storage(), "never-there"));
  EXPECT_EQ(failure_of(item(storage(), "older")), "Not found: older");
  EXPECT_EQ(items(storage())->size(), 1u);
  // The soft delete keeps the body: item() and items() hide the row, while stored_item() still
  // reads it in full.
  auto soft_deleted = stored_item(storage(), "older");
  ASSERT_TRUE(soft_deleted && *soft_deleted) << failure_of(soft_deleted);
  EXPECT_EQ((*soft_deleted)->title, "Screen");
  auto deleted_ids = deleted_item_ids(storage());
  ASSERT_TRUE(deleted_ids) << failure_of(deleted_ids);
  EXPECT_EQ(*deleted_ids, std::vector<std::string>{"older"});

  // One damaged body is left out of the list and reported; the others are listed, and the ids
  // that recovery and purging work from are all there.
  sql("UPDATE capture_items SET body='{bad' WHERE id='older'");
  sql("UPDATE capture_items SET deleted=0 WHERE id='older'");
  auto surviving = items(storage());
  ASSERT_TRUE(surviving) << failure_of(surviving);
  ASSERT_EQ(surviving->size(), 1u);
  EXPECT_EQ((*surviving)[0].id, kId);
  ASSERT_EQ(storage().damaged_rows().count(), 1u);
  EXPECT_EQ(storage().damaged_rows().list()[0].id, "older");
  sql("UPDATE capture_items SET deleted=1 WHERE id='older'");
  // The damaged row is marked deleted again, and its id must still come back and still be purged.
  // Neither step may depend on parsing the body, or a damaged item could not be removed.
  EXPECT_EQ(items(storage())->size(), 1u);
  EXPECT_EQ(*deleted_item_ids(storage()), std::vector<std::string>{"older"});
  EXPECT_TRUE(purge_item(storage(), "older"));
}

// The listing's walk reads each text once, leaving its UTF-8 to the reader: over odd rows it
// hands on the same items and reports the same rows, each with the same reason, as the strict
// read of every row.
TEST_F(CaptureStoreTest, TheListingWalkTakesAndReportsRowsAsTheStrictReadDoes) {
  insert(screen_item("fine"));
  // Swaps the title after the JSON has been written, so ill-formed bytes reach the body without
  // passing through the writer. The 8 is the length of "Screen" with its two quotes; the capital
  // letter keeps the search from stopping at a lower-case "screen".
  const auto with_title = [](const std::string& id, const std::string& title) {
    std::string text = records::write_json(screen_item(id));
    return text.replace(text.find("\"Screen\""), 8, "\"" + title + "\"");
  };
  std::string hex;
  // Spells the valid JSON as the digits of an SQL blob literal, two for each byte: an opening
  // brace, 0x7B, becomes 7B. The row then differs from a good one only in its storage type, and is
  // still refused.
  for (const unsigned char c : records::write_json(screen_item("as-blob"))) {
    constexpr std::string_view kDigits = "0123456789ABCDEF";
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  // Besides the row "fine", only "well-formed" can be read. The others fail in different ways: a
  // stray byte, a three-byte sequence cut after two, an encoded surrogate, broken JSON, a body
  // with another row's id, a blob and a number.
  const struct {
    std::string id, sql_body;
    std::string body;  // bound as text when sql_body is empty
  } kRows[] = {
      {"bad-byte", "",
       with_title("bad-byte",
                  "Scr\xff"
                  "een")},
      {"cut-sequence", "", with_title("cut-sequence", "Screen\xe3\x81")},
      {"surrogate", "", with_title("surrogate", "\xed\xa0\x80")},
      {"well-formed", "", with_title("well-formed", "スクリーン")},
      {"not-json", "", "{\"id\":"},
      {"someone-else", "", records::write_json(screen_item("another"))},
      {"as-blob", "X'" + hex + "'", ""},
      {"as-number", "7", ""},
  };
  for (const auto& row : kRows) {
    if (row.sql_body.empty()) {
      put_raw_capture_body(row.id, row.body);
    } else {
      sql("INSERT INTO capture_items(id,body) VALUES('" + row.id + "'," + row.sql_body + ")");
    }
  }
  auto strict = items(storage());
  ASSERT_TRUE(strict) << strict.error().text();
  // Copied before the second walk, which reports to the same list. The comparison below then also
  // shows that reporting the same rows again adds no entries: nine rows give two items and seven
  // reports, both times.
  const auto strictly_reported = storage().damaged_rows().list();
  std::vector<CaptureItem> walked;
  ASSERT_TRUE(
      visit_items(storage(), [&](CaptureItem& item, std::string_view) { walked.push_back(item); }));
  EXPECT_EQ(walked, *strict);
  EXPECT_EQ(walked.size(), 2u);
  EXPECT_EQ(storage().damaged_rows().list(), strictly_reported);
  EXPECT_EQ(strictly_reported.size(), 7u);
}

// A walk reads every row into the one item it keeps: whatever the row before held (every field
// set, a positional form, a damaged row), a row reads into it as it reads afresh, and a damaged
// row is refused with the same reason.
TEST(CaptureListedRead, ARowReadIntoTheItemBeforeItReadsAsAfresh) {
  CaptureItem full = screen_item(std::string(kId));
  full.kind = CaptureKind::audio;
  full.media_retention = MediaRetentionState::saved;
  full.source_available = false;
  full.media_error = "disk full";
  full.target = records::ScreenTarget{.kind = records::ScreenTargetKind::window,
                                      .display_id = 2,
                                      .window_id = 7,
                                      .rect = {1, 2, 3, 4},
                                      .title = "Editor"};
  full.settings.template_id = "bullets";
  full.settings.summary_inference.model = "a-model";
  full.settings.summary_inference.effort = "high";
  full.settings.translation_options.style_id = "plain";
  full.latest_source_id = "source-1";
  full.duration_ns = 42;
  full.image_path = "image.png";
  full.video_path = "video.mp4";
  full.audio_recording_id = std::string(kId);
  full.parent_id = "a-parent";
  full.document_id = "a-document";
  full.error = "stopped";
  full.recovered = true;
  full.history_complete = false;
  // The same item with nothing but what a body must name: every key that may be left out is.
  auto bare = nlohmann::ordered_json::parse(records::write_json(screen_item(std::string(kId))));
  for (const char* key : {"media_retention", "source_available", "media_error", "latest_source_id",
                          "history_complete"}) {
    bare.erase(key);
  }
  for (const char* key : {"translation_options", "include_source_text", "translation_inference",
                          "summary_inference"}) {
    bare["settings"].erase(key);
  }
  // Turns the object into an array of its values, in the order the keys were written. That order
  // carries the meaning, so ordered_json is needed here; the plain type would sort the keys. Only
  // the outermost object changes, and nested ones keep their keys.
  const auto positional = [](const std::string& body) {
    const auto object = nlohmann::ordered_json::parse(body);
    auto array = nlohmann::ordered_json::array();
    for (const auto& [key, value] : object.items()) array.push_back(value);
    return array.dump();
  };
  const std::string full_body = records::write_json(full);
  // Arranged so that full, bare, positional and refused bodies follow one another. The half body
  // breaks off inside the JSON, and the one written for "another" does not match the id it is read
  // under.
  const std::string bodies[] = {
      full_body,
      bare.dump(),
      positional(full_body),
      full_body.substr(0, full_body.size() / 2),
      records::write_json(screen_item("another")),
      positional(records::write_json(screen_item(std::string(kId)))),
      full_body,
      "{\"id\":\"" + std::string(kId) + "\",\"kind\":\"audio\"}",
      bare.dump(),
  };
  // The second pass runs the list backwards, so each body is also read after a different
  // neighbour. The item is made once per pass and carried across rows, as a walk does it.
  for (const bool reversed : {false, true}) {
    CaptureItem reused;
    for (std::size_t n = 0; n < std::size(bodies); ++n) {
      const std::string& body = bodies[reversed ? std::size(bodies) - 1 - n : n];
      SCOPED_TRACE(body);
      const auto afresh = read_listed_item(kId, body);
      const auto refused = read_listed_item_into(kId, body, reused);
      // After a refusal only the reason is compared. What the reused item then holds is left open,
      // and the next good row has to overwrite it.
      if (afresh) {
        EXPECT_EQ(refused, std::nullopt);
        EXPECT_EQ(reused, *afresh);
      } else {
        EXPECT_EQ(refused, afresh.error());
      }
    }
  }
  // Without these three the loop could pass with every body refused, since two equal errors
  // satisfy it too.
  EXPECT_TRUE(read_listed_item(kId, bodies[0]));
  EXPECT_TRUE(read_listed_item(kId, bodies[1]));
  EXPECT_TRUE(read_listed_item(kId, bodies[2]));
}

// With no row stored the answer is ask. The setting is kept as JSON, so the stored text includes
// the quotation marks.
TEST_F(CaptureStoreTest, SaveBehaviorDefaultsToAskAndIsRemembered) {
  EXPECT_EQ(*save_behavior(storage()), records::SaveBehavior::ask);
  ASSERT_TRUE(set_save_behavior(storage(), records::SaveBehavior::discard));
  EXPECT_EQ(*save_behavior(storage()), records::SaveBehavior::discard);
  EXPECT_EQ(value<std::string>("SELECT body FROM capture_settings WHERE id='save'"), "\"discard\"");
}

// The cases run in order on one row, each starting from what the last one left: the second
// interrupt_open meets an item that the first has already moved on. An edit that repeats a value
// still raises the revision. The touches column says whether the edit must announce the item on
// the work signal.
TEST_F(CaptureStoreTest, EveryEditRewritesTheBodyAndRaisesTheRevision) {
  insert(screen_item("a", ScreenState::capturing));
  jobs::WorkSignal signal = storage().work_signal();
  // Empties the signal first, so that a change announced by the insert is not taken for one made
  // by the first edit.
  signal.take_changed();
  struct Case {
    const char* name;
    ItemEdit edit;
    bool touches;
  };
  const Case cases[] = {
      {"interrupt_open capturing", edits::interrupt_open(), true},
      {"interrupt_open needs_recovery", edits::interrupt_open(), false},
      {"set_latest_source", edits::set_latest_source("s1"), false},
      {"set_latest_source again", edits::set_latest_source("s1"), false},
      {"settle_recovery ok", edits::settle_recovery(std::nullopt), true},
      {"note_cleanup_failure", edits::note_cleanup_failure(engine::EngineError::Storage{"disk"}), false},
      {"note_cleanup_failure kept", edits::note_cleanup_failure(engine::EngineError::Storage{"x"}), false},
      {"change_target", edits::change_target(records::ScreenTarget{}), false},
      {"change_target twice", edits::change_target(records::ScreenTarget{}), false},
      {"sync_from_recording", edits::sync_from_recording(records::RecordingState::Failed, 1, std::nullopt), true},
  };
  std::uint64_t revision = 1;
  for (const Case& c : cases) {
    auto edited = update_item(storage(), "a", c.edit);
    ASSERT_TRUE(edited) << c.name << ": " << edited.error().text();
    // The insert left revision 1, so the ten cases must give 2 to 11 without a gap.
    EXPECT_EQ(edited->revision, ++revision) << c.name;
    EXPECT_EQ(*item(storage(), "a"), *edited) << c.name;
    EXPECT_EQ(signal.take_changed().contains("a"), c.touches) << c.name;
  }
  const CaptureItem last = *item(storage(), "a");
  EXPECT_EQ(last.epoch, 2u);
  EXPECT_FALSE(last.document_id);
  // The first cleanup failure stays: "disk" is kept although a later edit brought "x", and the
  // sync without an error does not clear it.
  EXPECT_EQ(last.error, "Video work cleanup failed: Storage failed: disk");
  EXPECT_EQ(last.state, ScreenState::failed);
  // One frame at 48,000 a second: 1,000,000,000 / 48,000 is 20,833.3, rounded down.
  EXPECT_EQ(last.duration_ns, 20'833u);
  EXPECT_TRUE(last.recovered);
  EXPECT_EQ(edits::frames_to_ns(48'000), 1'000'000'000u);
  // The product needs 128 bits, and here even the quotient is wider than 64, so the expected value
  // is its low 64 bits.
  EXPECT_EQ(edits::frames_to_ns(UINT64_MAX), static_cast<std::uint64_t>(
                                                 static_cast<unsigned __int128>(UINT64_MAX) *
                                                 1'000'000'000 / 48'000));

  ASSERT_TRUE(delete_item(storage(), "a"));
  EXPECT_EQ(failure_of(update_item(storage(), "a", edits::mark_failed())), "Not found: a");
}

// The choice comes from the item's own save_behavior, as the library's setting is not touched
// here. Save takes effect only on a ready capture; a finalizing one waits for a decision. Media
// already saved stays saved, even where the item says discard.
TEST_F(CaptureStoreTest, SettleRetentionFollowsTheSaveBehavior) {
  struct Case {
    records::SaveBehavior behavior;
    ScreenState state;
    MediaRetentionState before, after;
  };
  using enum MediaRetentionState;
  const Case cases[] = {
      {records::SaveBehavior::save, ScreenState::ready, temporary, saved},
      {records::SaveBehavior::save, ScreenState::finalizing, temporary, awaiting_decision},
      {records::SaveBehavior::discard, ScreenState::ready, temporary, discard_pending},
      {records::SaveBehavior::ask, ScreenState::ready, temporary, awaiting_decision},
      {records::SaveBehavior::discard, ScreenState::ready, saved, saved},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto it = screen_item("s" + std::to_string(n++), c.state);
    it.save_behavior = c.behavior;
    it.media_retention = c.before;
    insert(it);
    auto edited = update_item(storage(), it.id, edits::settle_retention());
    ASSERT_TRUE(edited);
    EXPECT_EQ(edited->media_retention, c.after) << it.id;
    EXPECT_EQ(edited->retention, records::RetentionState::saved);
  }
}

// The two flags are whether to keep the media and whether to remember that choice. A refused
// decision must change nothing, so neither the setting nor the revision may move, although
// remembering was asked for.
TEST_F(CaptureStoreTest, RetentionDecisionNeedsAFinishedCapture) {
  insert(screen_item("busy", ScreenState::finalizing));
  EXPECT_EQ(failure_of(resolve_retention(storage(), "busy", false, true)),
            "Invalid state: Capture has not finished");
  EXPECT_EQ(count("capture_settings"), 0u);
  EXPECT_EQ(item(storage(), "busy")->revision, 1u);

  insert(screen_item("failed", ScreenState::failed));
  auto kept = resolve_retention(storage(), "failed", true, false);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->state, ScreenState::failed);
  EXPECT_EQ(kept->media_retention, MediaRetentionState::saved);
  EXPECT_EQ(*save_behavior(storage()), records::SaveBehavior::ask);

  auto dropped = resolve_retention(storage(), "failed", false, true);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->retention, records::RetentionState::discarded);
  // Revision 1 from the insert, 2 from keeping, 3 from discarding. A discard also deletes the
  // item, which is why the next decision no longer finds it.
  EXPECT_EQ(dropped->revision, 3u);
  EXPECT_EQ(*save_behavior(storage()), records::SaveBehavior::discard);
  EXPECT_EQ(failure_of(resolve_retention(storage(), "failed", false, false)), "Not found: failed");
  EXPECT_EQ(*deleted_item_ids(storage()), std::vector<std::string>{"failed"});
}

TEST_F(CaptureStoreTest, PurgeLeavesATombstoneOnlyForDeletedItemsWhoseMediaIsQuiet) {
  using std::chrono::milliseconds;
  insert(screen_item("live"));
  insert(screen_item("gone"));
  // Gives both items the same set of owned rows, so a purge that removes too much shows as clearly
  // as one that removes too little. Rows put in through visual_jobs are counted in analysis_jobs
  // below.
  for (std::string_view owner : {"live", "gone"}) {
    const std::string o(owner);
    sql("INSERT INTO screen_documents VALUES('d" + o + "','" + o + "','{}')");
    sql("INSERT INTO screen_results VALUES('r" + o + "','" + o + "','{}')");
    sql("INSERT INTO visual_jobs(id,item_id,body) VALUES('j" + o + "','" + o + "','{}')");
    sql("INSERT INTO video_fragments VALUES('" + o + "',0,1,'p',1,0,0)");
    sql("INSERT INTO analysis_plans(id,owner_id,body) VALUES('p" + o + "','" + o + "','{}')");
  }
  fs::create_directories(data_dir() / "captures" / "unknown");
  EXPECT_EQ(failure_of(purge_item(storage(), "unknown")), "Not found: unknown");
  EXPECT_TRUE(fs::exists(data_dir() / "captures" / "unknown"));
  EXPECT_EQ(failure_of(purge_item(storage(), "live")), "Invalid state: Capture item is not deleted");
  EXPECT_TRUE(fs::exists(data_dir() / "captures" / "live"));

  ASSERT_TRUE(delete_item(storage(), "gone"));
  {
    // Holds the media as a writer would. With a wait of zero the purge has to give up at once and
    // leave the directory; the end of this scope releases the claim.
    auto writer = storage().media_registry()->claim("gone");
    EXPECT_EQ(failure_of(purge_item(storage(), "gone", milliseconds(0))),
              "Invalid state: Capture media is in use");
    EXPECT_TRUE(fs::exists(data_dir() / "captures" / "gone"));
  }
  // The second run meets the tombstone of the first and must succeed as well, so an interrupted or
  // repeated purge can simply be run again.
  for (int run = 0; run < 2; ++run) {
    auto purged = purge_item(storage(), "gone", milliseconds(0));
    ASSERT_TRUE(purged) << purged.error().text();
  }
  EXPECT_FALSE(fs::exists(data_dir() / "captures" / "gone"));
  EXPECT_EQ(value<std::string>("SELECT body FROM capture_items WHERE id='gone'"), "{}");
  EXPECT_EQ(value<std::uint64_t>("SELECT deleted FROM capture_items WHERE id='gone'"), 1u);
  // The tombstone's body is "{}", which stored_item gives back as no item rather than as an error.
  EXPECT_FALSE(*stored_item(storage(), "gone"));
  for (std::string_view table :
       {"screen_documents", "screen_results", "analysis_jobs", "video_fragments", "analysis_plans"}) {
    EXPECT_EQ(count(std::string(table)), 1u) << table;
  }
  EXPECT_EQ(item(storage(), "live")->title, "Screen");
}

TEST_F(CaptureStoreTest, MediaWritesAndPublishingStopOnceMediaIsDiscarded) {
  insert(screen_item(std::string(kId)));
  const auto dir = data_dir() / "captures" / kId;
  {
    // The claim lasts as long as the returned object: it is registered inside this scope and gone
    // right after it.
    auto claim = begin_media_write(storage(), kId);
    ASSERT_TRUE(claim);
    EXPECT_TRUE(storage().media_registry()->is_claimed(kId));
  }
  EXPECT_FALSE(storage().media_registry()->is_claimed(kId));

  std::ofstream(dir / "assembled.partial.mp4") << "movie";
  insert(screen_item("other"));
  // Refused are another item's staging file, the final name itself, and a path that comes back
  // into the directory through "..". The "." in the accepted path further down does no harm.
  for (const fs::path& wrong : {data_dir() / "captures" / "other" / "assembled.partial.mp4",
                                dir / "video.mp4", dir / "sub" / ".." / "x.mp4"}) {
    EXPECT_EQ(failure_of(publish_video(storage(), kId, wrong)),
              "Invalid input: Unexpected video staging path")
        << wrong;
  }
  auto published = publish_video(storage(), kId, dir / "." / "assembled.partial.mp4");
  ASSERT_TRUE(published) << published.error().text();
  EXPECT_EQ(*published, (dir / "video.mp4").string());
  EXPECT_FALSE(fs::exists(dir / "assembled.partial.mp4"));

  std::ofstream(dir / "assembled.partial.mp4") << "again";
  // Sets the state directly, as a removal under way would. From then on neither a new write nor a
  // publish may start, and the staged file stays where it is.
  ASSERT_TRUE(update_item(storage(), kId, [](CaptureItem& it) {
    it.media_retention = MediaRetentionState::removing;
  }));
  EXPECT_EQ(failure_of(begin_media_write(storage(), kId)),
            "Invalid state: Capture media was discarded");
  EXPECT_EQ(failure_of(publish_video(storage(), kId, dir / "assembled.partial.mp4")),
            "Invalid state: Capture media was discarded");
  EXPECT_TRUE(fs::exists(dir / "assembled.partial.mp4"));
}

}  // namespace
}  // namespace pellix::capture::store
