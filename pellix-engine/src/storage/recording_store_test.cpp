/*
 * Checks the recordings table and its folders through the store's own calls, and reads or damages
 * rows by plain SQL where those calls would hide the state. The cases cover the revision rule,
 * soft deletion, the write guard, claims and locks, damaged rows in short and long listings,
 * refused ids and texts, and a closed library. Most tests look twice: at the failure text, and at
 * the row or folder that must be unchanged after it. The last test feeds the threaded row reader
 * directly, without a library.
 */
#include "storage/recording_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/encoding_store.h"
#include "storage/pcm_journal_store.h"
#include "storage/recording_recovery.h"
#include "storage/recording_save.h"
#include "storage/row_parts.h"
#include "storage/store_test_support.h"

namespace pellix::storage {
namespace {

namespace fs = std::filesystem;
using records::MediaRetentionState;
using records::RecordingSnapshot;
using records::RecordingState;
using testing::capture_item;
using testing::failure_of;
using testing::recording_snapshot;

// failure_of puts the kind of error before its text, so comparing with these pins both.
constexpr std::string_view kNotWritable = "Invalid state: Recording media is no longer writable";
constexpr std::string_view kNoRows = "Storage failed: Query returned no rows";

class RecordingStoreTest : public testing::LibraryTest {
 protected:
  // Uses EXPECT because ASSERT works only in functions returning void. A failed listing is
  // reported and then counts as empty, so that the result is not read.
  std::vector<std::string> listed_ids() {
    auto listed = list_recordings(storage());
    EXPECT_TRUE(listed) << listed.error().text();
    std::vector<std::string> ids;
    if (listed) {
      for (const auto& snapshot : *listed) ids.push_back(snapshot.id);
    }
    return ids;
  }
};

// The second argument of recording_snapshot is the revision. 5 after 7 reports success but changes
// nothing, while a second 7 replaces the first.
TEST_F(RecordingStoreTest, UpsertNeverReplacesANewerRevision) {
  auto v7 = recording_snapshot("r1", 7);
  ASSERT_TRUE(upsert_recording(storage(), v7));
  EXPECT_TRUE(fs::is_directory(data_dir() / "recordings" / "r1" / "work"));

  auto v5 = recording_snapshot("r1", 5);
  v5.title = "older";
  ASSERT_TRUE(upsert_recording(storage(), v5));
  EXPECT_EQ(*load_recording(storage(), "r1"), v7);
  EXPECT_EQ(value<std::uint64_t>("SELECT revision FROM recordings WHERE id='r1'"), 7u);

  // The guard compares with <=, so an equal revision is written; the new title tells the two
  // snapshots apart.
  auto same = recording_snapshot("r1", 7);
  same.title = "same revision wins";
  ASSERT_TRUE(upsert_recording(storage(), same));
  EXPECT_EQ(load_recording(storage(), "r1")->title, "same revision wins");
}

TEST_F(RecordingStoreTest, SoftDeletedRowIsInvisibleAndNeverWrittenAgain) {
  ASSERT_TRUE(upsert_recording(storage(), recording_snapshot("gone", 1)));
  ASSERT_TRUE(mark_recording_deleted(storage(), "gone"));
  // Removed so that the check below shows whether the refused upsert makes the folder again.
  fs::remove_all(data_dir() / "recordings" / "gone");

  // Revision 9 is newer than the stored 1, so it is the soft deletion that refuses here and not
  // the revision rule.
  EXPECT_EQ(failure_of(upsert_recording(storage(), recording_snapshot("gone", 9))), kNotWritable);
  // The folder is made before the guard runs.
  EXPECT_TRUE(fs::is_directory(data_dir() / "recordings" / "gone" / "work"));
  EXPECT_EQ(failure_of(update_recording(storage(), "gone", finish_input_edit())), kNotWritable);
  // A load runs no write guard and simply finds no live row, hence the other text.
  EXPECT_EQ(failure_of(load_recording(storage(), "gone")), kNoRows);
  // An id without rows passes the guard, and the edit then fails on reading the snapshot.
  EXPECT_EQ(failure_of(update_recording(storage(), "never", finish_input_edit())), kNoRows);
  EXPECT_EQ(value<std::uint64_t>("SELECT revision FROM recordings WHERE id='gone'"), 1u);
  // Deleting an unknown id succeeds but adds no tombstone, so the list below holds only "gone".
  EXPECT_TRUE(mark_recording_deleted(storage(), "never"));
  EXPECT_EQ(*list_deleted_recordings(storage()), std::vector<std::string>{"gone"});
}

// Starting at 4, two edits give 6. The second finds the state already Finalizing and is counted
// all the same.
TEST_F(RecordingStoreTest, EveryEditRaisesTheRevisionByOneInBothPlaces) {
  ASSERT_TRUE(upsert_recording(storage(), recording_snapshot("r", 4)));
  auto first = update_recording(storage(), "r", finish_input_edit());
  auto second = update_recording(storage(), "r", finish_input_edit());
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(first->state, RecordingState::Finalizing);
  EXPECT_EQ(second->state, RecordingState::Finalizing);
  EXPECT_EQ(second->revision, 6u);
  EXPECT_EQ(*load_recording(storage(), "r"), *second);
  EXPECT_EQ(value<std::uint64_t>("SELECT revision FROM recordings WHERE id='r'"), 6u);
}

TEST_F(RecordingStoreTest, FailedEditWritesNothing) {
  auto snapshot = recording_snapshot("r", 2);
  // With one source taken away the list is no longer what the edit needs, so the edit itself
  // fails, after the snapshot was read and before the revision is raised.
  snapshot.sources.pop_back();
  ASSERT_TRUE(upsert_recording(storage(), snapshot));
  records::SourceState system{records::AudioSource::SystemAudio, true, true, 1, "", ""};
  EXPECT_EQ(failure_of(update_recording(storage(), "r", source_change_edit(system, 0))),
            "Storage failed: Recording source list is damaged");
  // The whole snapshot is compared, so an edit applied in part or a raised revision would show.
  EXPECT_EQ(*load_recording(storage(), "r"), snapshot);
}

TEST_F(RecordingStoreTest, WriteGuardFollowsTheCaptureItemAndItsParent) {
  struct Case {
    std::string_view name;
    MediaRetentionState own;
    bool own_deleted;
    MediaRetentionState parent;
    bool parent_deleted;
    bool writable;
  };
  // Each refused case has a single cause, on the item or on its parent. discard_pending stays
  // writable, because this guard refuses only removing, discarded and soft-deleted rows.
  const Case kCases[] = {
      {"kept", MediaRetentionState::saved, false, MediaRetentionState::saved, false, true},
      {"own discard pending", MediaRetentionState::discard_pending, false,
       MediaRetentionState::saved, false, true},
      {"own removing", MediaRetentionState::removing, false, MediaRetentionState::saved, false,
       false},
      {"own discarded", MediaRetentionState::discarded, false, MediaRetentionState::saved, false,
       false},
      {"own deleted", MediaRetentionState::saved, true, MediaRetentionState::saved, false, false},
      {"parent removing", MediaRetentionState::saved, false, MediaRetentionState::removing, false,
       false},
      {"parent discarded", MediaRetentionState::temporary, false, MediaRetentionState::discarded,
       false, false},
      {"parent deleted", MediaRetentionState::saved, false, MediaRetentionState::saved, true,
       false},
  };
  // One recording serves all the cases; only the two capture items are replaced between them.
  ASSERT_TRUE(upsert_recording(storage(), recording_snapshot("rec", 0)));
  for (const Case& c : kCases) {
    put_capture_item(capture_item("rec", c.own, "parent"), c.own_deleted);
    put_capture_item(capture_item("parent", c.parent), c.parent_deleted);
    auto edited = update_recording(storage(), "rec", duration_edit(10));
    EXPECT_EQ(failure_of(edited), c.writable ? "<success>" : kNotWritable) << c.name;
    // Asked through the claim as well, since it runs the same guard. The claim ends with the loop
    // body, so the next case finds the media free.
    auto claim = claim_recording_media(storage(), "rec");
    EXPECT_EQ(claim.has_value(), c.writable) << c.name;
  }
  // A recording without any row is writable: the guard does not invent one.
  EXPECT_TRUE(storage().with_connection(
      [](database::Connection& conn) { return ensure_media_writable(conn, "nothing"); }));
}

// The claim lasts as long as the returned object, so leaving the inner block frees the media with
// no further call.
TEST_F(RecordingStoreTest, ClaimKeepsTheMediaBusyUntilDropped) {
  ASSERT_TRUE(upsert_recording(storage(), recording_snapshot("r", 0)));
  {
    auto claim = claim_recording_media(storage(), "r");
    ASSERT_TRUE(claim) << claim.error().text();
    EXPECT_TRUE(storage().media_registry()->is_claimed("r"));
  }
  EXPECT_FALSE(storage().media_registry()->is_claimed("r"));
  ASSERT_TRUE(mark_recording_deleted(storage(), "r"));
  // The guard runs before the registry is asked, so a refused claim leaves no mark there.
  EXPECT_EQ(failure_of(claim_recording_media(storage(), "r")), kNotWritable);
  EXPECT_FALSE(storage().media_registry()->is_claimed("r"));
}

// An edit of the recording must not wait for the lock of the capture that owns it. If both shared
// one lock, a writer holding the capture's lock would block the edit below.
TEST_F(RecordingStoreTest, WriterOfACaptureCanEditTheRecordingMadeForIt) {
  ASSERT_TRUE(upsert_recording(storage(), recording_snapshot("rec", 0)));
  storage().media_registry()->register_owner("rec", "screen");
  // The capture's writer holds the capture's lock; the recording's lock is another one.
  auto capture_lock = storage().media_registry()->owner_lock("screen");
  capture_lock->lock();
  // Runs on a second thread, so that a wait for the wrong lock shows as a timeout and not as a
  // hang of the test.
  auto edited = std::async(std::launch::async,
                           [&] { return update_recording(storage(), "rec", finish_input_edit()); });
  const bool finished = edited.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Unlocked before anything is checked: an edit that did wait can then finish, and get() below
  // returns.
  capture_lock->unlock();
  EXPECT_TRUE(finished);
  auto snapshot = edited.get();
  ASSERT_TRUE(snapshot) << snapshot.error().text();
  EXPECT_EQ(snapshot->state, RecordingState::Finalizing);
}

TEST_F(RecordingStoreTest, ListIsNewestFirstAndKeepsEachRecordingsPlace) {
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_TRUE(upsert_recording(storage(), recording_snapshot(id, 0)));
  }
  // Updates "a" in place. Its rowid stays the lowest, so it remains last in the list instead of
  // moving to the front.
  ASSERT_TRUE(upsert_recording(storage(), recording_snapshot("a", 1)));
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"c", "b", "a"}));
  ASSERT_TRUE(mark_recording_deleted(storage(), "c"));
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"b", "a"}));
}

// A damaged snapshot fails every read of its own row and leaves it unchanged, but costs a
// listing only that row: it is left out and reported, and the others are listed.
TEST_F(RecordingStoreTest, ADamagedSnapshotFailsItsOwnReadsAndIsLeftOutOfTheList) {
  struct Case {
    std::string_view name;
    std::string_view sql;  // damages the row 'bad'
    std::string_view reason;
  };
  // The numbers in the reasons can be counted out. The cut text {"id":"bad" is 11 characters long,
  // so it ends at column 11, and {"later":" is 10 bytes, so the bad byte after it has index 10.
  // CAST(x'fe' AS TEXT) brings in a byte that is not valid in UTF-8, and substr(snapshot,2) drops
  // the old opening brace. The case with another id is sound JSON and is caught only by comparing
  // it with the row's id.
  const Case kCases[] = {
      {"cut short", "UPDATE recordings SET snapshot='{\"id\":\"bad\"' WHERE id='bad'",
       "EOF while parsing an object at line 1 column 11"},
      {"title not UTF-8",
       "UPDATE recordings SET snapshot=CAST(replace(snapshot,'Meeting','Mee' || CAST(x'fe' AS "
       "TEXT)) AS TEXT) WHERE id='bad'",
       "Conversion error from type Text at index: 1, invalid utf-8 sequence of 1 bytes from index "
       "24"},
      {"another id", "UPDATE recordings SET snapshot=replace(snapshot,'\"bad\"','\"ok\"') "
                     "WHERE id='bad'",
       kRowIdMismatchText},
      {"not a blob of text", "UPDATE recordings SET snapshot=x'00ff' WHERE id='bad'",
       "Invalid column type Blob at index: 1, name: snapshot"},
      // The listing leaves a text's UTF-8 to the reader, which must refuse it in a field it
      // would skip as well.
      {"skipped field not UTF-8",
       "UPDATE recordings SET snapshot='{\"later\":\"' || CAST(x'fe' AS TEXT) || '\",' || "
       "substr(snapshot,2) WHERE id='bad'",
       "Conversion error from type Text at index: 1, invalid utf-8 sequence of 1 bytes from index "
       "10"},
  };
  // A long listing is stepped and read in many parts (storage/row_parts.h): the damaged row
  // then lies in the middle of them, far from the first and the last.
  for (const int around : {0, 600}) {
    // Each form of damage runs in both lengths on a library of its own, so the list of reports
    // starts empty.
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(around) + " around");
      fresh_library();
      // "bad" is added between the other two, so the listing has to go on after it to reach "ok".
      for (const char* id : {"ok", "bad", "new"}) {
        ASSERT_TRUE(upsert_recording(storage(), recording_snapshot(id, 0)));
      }
      // Copies of "ok" under other ids, listed after it (lower rowids) and before "new".
      const std::string copies =
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<" +
          std::to_string(around) +
          "-1) INSERT INTO recordings(rowid,id,snapshot,revision) SELECT " +
          "%1, '%2-'||i, replace(snapshot,'\"id\":\"ok\"','\"id\":\"%2-'||i||'\"'), revision " +
          "FROM n, recordings WHERE recordings.id='ok'";
      // Fills in the template: %1 is the rowid expression and occurs once, %2 is the id prefix and
      // occurs twice. A prefix containing %2 would keep the loop running.
      auto copy_ok = [&](std::string_view rowid, std::string_view prefix) {
        std::string text = copies;
        text.replace(text.find("%1"), 2, rowid);
        for (auto at = text.find("%2"); at != std::string::npos; at = text.find("%2")) {
          text.replace(at, 2, prefix);
        }
        sql(text);
      };
      std::vector<std::string> expected;
      // The recursive query yields its first row, 0, whatever the limit says, so for 0 it has to
      // be skipped or it would add one copy.
      if (around > 0) {
        // For 600 copies i runs from 0 to 599. The rowids -100000 to -99401 lie below "ok", and
        // 100000 to 100599 lie above "new".
        copy_ok("i-100000", "older");
        copy_ok("i+100000", "newer");
      }
      // Higher rowids are listed first, so the numbers count down: newer-599 to newer-0, then
      // "new" and "ok", then older-599 to older-0.
      for (int i = around - 1; i >= 0; --i) expected.push_back("newer-" + std::to_string(i));
      expected.insert(expected.end(), {"new", "ok"});
      for (int i = around - 1; i >= 0; --i) expected.push_back("older-" + std::to_string(i));
      // Applied after the copies were made; they come from "ok", so "bad" is the one damaged row.
      sql(c.sql);
      // Taken as hex, because the value may be a blob or hold bytes that cannot be read as text.
      const std::string before =
          value<std::string>("SELECT hex(snapshot) FROM recordings WHERE id='bad'");

      EXPECT_EQ(listed_ids(), expected);
      const std::vector<DamagedRow> damaged = {{"recordings", "bad", std::string(c.reason)}};
      // Looked at before the load and the update below, so the single entry comes from the
      // listing.
      EXPECT_EQ(storage().damaged_rows().list(), damaged);
      EXPECT_FALSE(load_recording(storage(), "bad"));
      EXPECT_FALSE(update_recording(storage(), "bad", duration_edit(1)));
      EXPECT_EQ(value<std::string>("SELECT hex(snapshot) FROM recordings WHERE id='bad'"), before);
      // Matters for the case with another id: the snapshot in "bad" then names "ok", and an
      // accepted edit would have been written to the "ok" row and raised its revision.
      EXPECT_EQ(load_recording(storage(), "ok")->revision, 0u);
    }
  }
}

TEST_F(RecordingStoreTest, IdsThatAreNotOnePathComponentNeverReachTheDisk) {
  // The last id holds a zero byte and needs its length given; read as a plain C string it would
  // end there and become the valid id "a".
  const std::string_view kIds[] = {"", "..", "../escape", "a/b", std::string_view("a\0b", 3)};
  for (std::string_view id : kIds) {
    EXPECT_EQ(failure_of(upsert_recording(storage(), recording_snapshot(std::string(id), 0))),
              "Invalid input: Invalid library item id")
        << id;
  }
  // This is where "../escape" would land when joined to the recordings folder.
  EXPECT_FALSE(fs::exists(data_dir() / "escape"));
  // Not even the parent folder exists, so the ids were refused before any folder was made.
  EXPECT_FALSE(fs::exists(data_dir() / "recordings"));
  EXPECT_EQ(value<std::uint64_t>("SELECT count(*) FROM recordings"), 0u);
}

TEST_F(RecordingStoreTest, TextThatIsNotUtf8IsRefusedWhereItEnters) {
  ASSERT_TRUE(upsert_recording(storage(), recording_snapshot("ok", 0)));
  struct Case {
    std::string name;
    RecordingSnapshot snapshot;
    std::string failure;
  };
  // Starts from a valid snapshot and changes one thing, so that the changed text is the only cause
  // of a refusal.
  auto with = [](auto change) {
    RecordingSnapshot snapshot = recording_snapshot("bad", 0);
    change(snapshot);
    return snapshot;
  };
  // The byte c3 opens a two-byte character that never ends, and ed a0 80 encodes a surrogate,
  // which UTF-8 forbids. The bad id gets another text, because ids are checked before the snapshot
  // is turned into JSON.
  const Case kCases[] = {
      {"id", recording_snapshot("\xff\xfe", 0), "Invalid input: Invalid library item id"},
      {"title", with([](RecordingSnapshot& s) { s.title = "Meeting \xc3"; }),
       "Invalid input: Text is not valid UTF-8"},
      {"device name",
       with([](RecordingSnapshot& s) { s.sources[0].device_name = "Mic \xed\xa0\x80"; }),
       "Invalid input: Text is not valid UTF-8"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(failure_of(upsert_recording(storage(), c.snapshot)), c.failure) << c.name;
  }
  // The text is checked before the folders are made, so the refused snapshots leave nothing on
  // disk.
  EXPECT_FALSE(fs::exists(data_dir() / "recordings" / "bad"));
  // An edit bringing such a text in is refused too, and the row stays as it was.
  records::SourceState renamed = recording_snapshot("ok", 0).sources[0];
  // 80 is a continuation byte with no character before it.
  renamed.device_name = "\x80";
  EXPECT_EQ(failure_of(update_recording(storage(), "ok", source_change_edit(renamed, 0))),
            "Invalid input: Text is not valid UTF-8");
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"ok"});
  EXPECT_EQ(load_recording(storage(), "ok")->revision, 0u);
}

TEST_F(RecordingStoreTest, ClosedLibraryRefusesEveryUseFilesIncluded) {
  ASSERT_TRUE(upsert_recording(storage(), recording_snapshot("rec", 0)));
  ASSERT_TRUE(upsert_recording(storage(), recording_snapshot("gone", 0)));
  ASSERT_TRUE(mark_recording_deleted(storage(), "gone"));
  // Closed while the Storage object lives on, so the calls below still reach it and have to be
  // refused by it.
  close(storage());
  const std::string kClosed = "Engine is closed";
  // The calls run while this array is built, one after another on the closed library, and the loop
  // below only compares texts. "rec" and "gone" have rows and folders, so a missing one cannot be
  // the reason for a failure.
  const struct {
    std::string name;
    std::string failure;
  } kCases[] = {
      {"upsert", failure_of(upsert_recording(storage(), recording_snapshot("new", 0)))},
      {"load", failure_of(load_recording(storage(), "rec"))},
      {"list", failure_of(list_recordings(storage()))},
      {"update", failure_of(update_recording(storage(), "rec", duration_edit(5)))},
      {"delete", failure_of(mark_recording_deleted(storage(), "rec"))},
      {"deleted list", failure_of(list_deleted_recordings(storage()))},
      {"claim", failure_of(claim_recording_media(storage(), "rec"))},
      {"save", failure_of(begin_save(storage(), "rec", false))},
      {"run", failure_of(create_run(storage(), "rec", 0))},
      {"recovery", failure_of(recover_interrupted_recordings(storage()))},
      {"clear work", failure_of(clear_recording_work(storage(), "rec"))},
      {"discard", failure_of(discard_recording_media(storage(), "rec"))},
      {"purge", failure_of(purge_deleted_recording(storage(), "gone"))},
      {"journal", failure_of(journal_end(storage(), "rec"))},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.failure, kClosed) << c.name;
  // The upsert was refused while its path was worked out, before any folder was made.
  EXPECT_FALSE(fs::exists(data_dir() / "recordings" / "new"));
  // The calls that clear, discard or purge files must have left both folders alone.
  EXPECT_TRUE(fs::exists(data_dir() / "recordings" / "rec" / "work"));
  EXPECT_TRUE(fs::exists(data_dir() / "recordings" / "gone" / "work"));

  // The next engine is the library's only writer, and finds it as the first one left it.
  auto next = open(data_dir(), records::AppEnvironment::local);
  ASSERT_TRUE(next) << next.error().text();
  auto listed = list_recordings(**next);
  ASSERT_TRUE(listed);
  // One live row: "gone" is soft-deleted and "new" was never stored.
  ASSERT_EQ(listed->size(), 1u);
  // Still 0, so the edit to 5 tried on the closed library did not reach the row.
  EXPECT_EQ(listed->front().duration_frames, 0u);
}

// A walk stepped on its own thread that fails midway: every row it added before the failure is
// read, in order, and the failure reaches the caller rather than ending the process.
TEST(CopiedRowsBeside, AWalkThatThrowsHandsItsRowsOverAndThrowsToTheCaller) {
  constexpr int kRows = 3000;  // many parts of copied rows
  std::vector<std::string> read;
  // Each row carries 100 bytes of text, about 300,000 in all, and the walk throws only after
  // adding the last one. Rows still waiting to be handed over at that moment must not be lost.
  const auto walk = [](CopiedRows& rows) {
    const std::string text(100, 'x');
    for (int i = 0; i < kRows; ++i) rows.add(std::to_string(i), text, i % 7 != 0);
    throw std::runtime_error("no memory for the next row");
  };
  EXPECT_THROW(read_copied_rows_beside(walk,
                                       [&](const CopiedRowPart& part) {
                                         // The id is copied into a string of its own, since `read`
                                         // is used after the parts are gone.
                                         part.each([&](std::string_view id, std::string_view,
                                                       bool) { read.emplace_back(id); });
                                       }),
               std::runtime_error);
  // The size is asserted first, as the loop below would otherwise index past the end of a shorter
  // result.
  ASSERT_EQ(read.size(), static_cast<std::size_t>(kRows));
  for (int i = 0; i < kRows; ++i) EXPECT_EQ(read[i], std::to_string(i));
}

}  // namespace
}  // namespace pellix::storage
