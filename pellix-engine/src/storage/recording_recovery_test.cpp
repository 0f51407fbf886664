/*
 * Exercises recovery, discarding, purging, work clearing and the retry deadline against a real
 * library on disk. The tests store recordings and capture items through the store's own calls,
 * then bend rows with raw SQL into states those calls would not write. They run one operation and
 * compare what it returns with what the rows and folders hold afterwards. Refusals are checked
 * twice over, by the exact error text and by what is still on disk or in the tables. Insertion
 * order matters in the recovery tests, because the listing comes back newest first.
 */
#include "storage/recording_recovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "records/capture_records.h"
#include "storage/capture_store.h"
#include "storage/encoding_store.h"
#include "storage/recording_store.h"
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

// Fixture over a temporary library. The recordings it stores start at a known revision and with a
// known error, so a test can tell a row that was rewritten from one that was left as it was.
class RecordingRecoveryTest : public testing::LibraryTest {
 protected:
  // Stores a recording at revision 3 unless told otherwise, so one change by the code under test
  // shows as 4. The error "earlier" is there to be either replaced or kept. Storing it also leaves
  // a "work" folder under the recording's folder, which later tests look for. A failed assertion
  // here returns from this helper only, not from the calling test.
  void add(const std::string& id, RecordingState state, std::uint64_t revision = 3) {
    auto snapshot = recording_snapshot(id, revision);
    snapshot.state = state;
    snapshot.error = "earlier";
    ASSERT_TRUE(upsert_recording(storage(), snapshot));
  }
  // The argument is pasted after FROM, so it may be a bare table name or a table followed by a
  // WHERE clause.
  std::uint64_t count(std::string_view table_where) {
    return value<std::uint64_t>("SELECT count(*) FROM " + std::string(table_where));
  }
  // Reads the item's stored body and dereferences the parse result unchecked, so the row must
  // exist and hold a readable item.
  records::CaptureItem item(std::string_view id) {
    return *records::read_json<records::CaptureItem>(
        value<std::string>("SELECT body FROM capture_items WHERE id=?1", {id}));
  }
};

TEST_F(RecordingRecoveryTest, UnfinishedRecordingsAreMarkedByWhatHappenedToTheirMedia) {
  // One stored recording and what recovery must make of it. An unset `item` means that no capture
  // item row is stored at all, which is a different case from an item whose media is saved.
  struct Case {
    std::string id;
    RecordingState stored;
    std::optional<MediaRetentionState> item;
    RecordingState recovered;
    std::optional<std::string> error;
    std::uint64_t revision;
  };
  // A revision of 4 marks a row the recovery rewrote, and 3 one it left alone. "already
  // recovering" is unfinished but already in the right state, so it keeps its revision and its
  // error. "ready" has discarded media and still stays as it is, because only unfinished
  // recordings are judged by their media.
  const Case kCases[] = {
      {"recording", RecordingState::Recording, MediaRetentionState::saved,
       RecordingState::NeedsRecovery, std::string(kRecoveringText), 4},
      {"already recovering", RecordingState::NeedsRecovery, std::nullopt,
       RecordingState::NeedsRecovery, "earlier", 3},
      {"finalizing discarded", RecordingState::Finalizing, MediaRetentionState::discarded,
       RecordingState::Failed, std::string(kRecoveryDiscardedText), 4},
      {"recovering pending discard", RecordingState::NeedsRecovery,
       MediaRetentionState::discard_pending, RecordingState::Failed,
       std::string(kRecoveryDiscardedText), 4},
      {"ready", RecordingState::Ready, MediaRetentionState::discarded, RecordingState::Ready,
       "earlier", 3},
      {"failed", RecordingState::Failed, std::nullopt, RecordingState::Failed, "earlier", 3},
  };
  for (const Case& c : kCases) {
    add(c.id, c.stored);
    if (c.item) put_capture_item(capture_item(c.id, *c.item));
  }
  auto recovered = recover_interrupted_recordings(storage());
  ASSERT_TRUE(recovered) << recovered.error().text();
  ASSERT_EQ(recovered->size(), std::size(kCases));
  // The cases were stored in table order and come back newest first, so the table is walked from
  // its end: with six cases, i=0 is checked against kCases[5], "failed", and i=5 against
  // kCases[0], "recording".
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[std::size(kCases) - 1 - i];  // newest first
    const RecordingSnapshot& snapshot = (*recovered)[i];
    EXPECT_EQ(snapshot.id, c.id);
    EXPECT_EQ(snapshot.state, c.recovered) << c.id;
    EXPECT_EQ(snapshot.error, c.error) << c.id;
    EXPECT_EQ(snapshot.revision, c.revision) << c.id;
    // The returned snapshot has to equal the stored one, so a change made only in memory fails
    // here. The revision is kept in a column as well as in the snapshot's JSON, and the next check
    // makes sure that the two moved together.
    EXPECT_EQ(*load_recording(storage(), c.id), snapshot) << c.id;
    EXPECT_EQ(value<std::uint64_t>("SELECT revision FROM recordings WHERE id=?1", {c.id}),
              c.revision);
  }
  // The items follow their recordings: the one with saved media goes to needs_recovery and up to
  // revision 4, the one with discarded media to failed. The item of the ready recording is not
  // written, so its revision stays at 3.
  EXPECT_EQ(item("recording").state, records::ScreenState::needs_recovery);
  EXPECT_EQ(item("recording").revision, 4u);
  EXPECT_EQ(item("finalizing discarded").state, records::ScreenState::failed);
  EXPECT_EQ(item("ready").revision, 3u);
}

// One damaged row never stops the recovery at start: a recording whose snapshot cannot be read
// is left out, one whose capture item cannot be read is left as it is (whether its media is kept
// is unknown), both rows are reported, and every other recording is settled.
TEST_F(RecordingRecoveryTest, RecoveryPassesDamagedRowsAndSettlesTheRest) {
  // Stored oldest first, with the two damaged cases between sound ones, so the recovery has to get
  // past them to reach "older".
  add("older", RecordingState::Recording);
  add("newer", RecordingState::Recording);
  add("bad title", RecordingState::Recording);
  add("newest", RecordingState::Recording);
  put_capture_item(capture_item("newer", MediaRetentionState::saved));
  // Valid JSON whose value has the wrong type. The reason expected below points at the 1, which is
  // the 20th character of the body.
  sql("UPDATE capture_items SET body='{\"media_retention\":1}' WHERE id='newer'");
  // Puts a lone 0xFF byte inside the title. SQLite's cast from blob to text does not check the
  // encoding, so the column holds text that is not valid UTF-8 and the read fails before any JSON
  // is parsed.
  sql("UPDATE recordings SET snapshot=CAST(replace(snapshot,'\"Meeting\"','\"Meet' || "
      "CAST(x'ff' AS TEXT) || '\"') AS TEXT) WHERE id='bad title'");
  auto recovered = recover_interrupted_recordings(storage());
  ASSERT_TRUE(recovered) << recovered.error().text();
  std::vector<std::string> ids;
  for (const auto& snapshot : *recovered) ids.push_back(snapshot.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"newest", "newer", "older"}));
  EXPECT_EQ(load_recording(storage(), "newest")->state, RecordingState::NeedsRecovery);
  // Listed but not settled: with its item unreadable the recovery can't know whether the media is
  // kept, so the stored state stays Recording.
  EXPECT_EQ(load_recording(storage(), "newer")->state, RecordingState::Recording);
  EXPECT_EQ(load_recording(storage(), "older")->state, RecordingState::NeedsRecovery);
  const std::vector<DamagedRow> damaged = {
      {"capture_items", "newer", "expected value at line 1 column 20"},
      {"recordings", "bad title",
       "Conversion error from type Text at index: 1, invalid utf-8 sequence of 1 bytes from "
       "index 31"},
  };
  EXPECT_EQ(storage().damaged_rows().list(), damaged);
}

// The recovery that reads its recordings straight into a map by id settles, stores and reports
// exactly what the listing one does, over a library of odd rows: a damaged snapshot, one naming
// another id, a damaged capture item, and a blob id beside the same text (both rows are
// recovered; the map keeps the one read first, as the list puts it first).
TEST_F(RecordingRecoveryTest, RecoveryByIdMatchesTheListedRecovery) {
  // Runs once for each of the two recoveries, so it must build the same rows both times. The
  // comparison of stored text below depends on that.
  auto arrange = [&] {
    add("ready", RecordingState::Ready);
    add("failed", RecordingState::Failed);
    add("recording", RecordingState::Recording);
    add("discarded", RecordingState::Finalizing);
    put_capture_item(capture_item("discarded", MediaRetentionState::discarded));
    add("damaged item", RecordingState::Recording);
    put_capture_item(capture_item("damaged item", MediaRetentionState::saved));
    sql("UPDATE capture_items SET body='{' WHERE id='damaged item'");
    add("damaged", RecordingState::Recording);
    sql("UPDATE recordings SET snapshot='{\"id\":' WHERE id='damaged'");
    add("other", RecordingState::Recording);
    // The row keeps the id "other" while its snapshot claims to be "ready", an id that another row
    // really has. If it were accepted, it would compete with the true "ready" in the map.
    sql("UPDATE recordings SET snapshot=replace(snapshot,'\"other\"','\"ready\"') WHERE "
        "id='other'");
    add("twin", RecordingState::Recording, 5);
    // SQLite never treats a blob as equal to a text, even with the same bytes, so the id's
    // uniqueness admits this second row. It is stored later than the text one and is therefore
    // listed first. The changed title tells the two apart.
    sql("INSERT INTO recordings(id,snapshot,revision) SELECT CAST(id AS BLOB),replace(snapshot,"
        "'\"Meeting\"','\"Blob\"'),revision FROM recordings WHERE id='twin'");
  };
  auto rows = [&] {
    // quote() writes a blob id as X'...' and a text id in plain quotes, so the twins stay
    // distinguishable in the dump. The ordered subquery fixes the order in which the rows are
    // joined.
    return value<std::string>(
        "SELECT group_concat(quote(id)||snapshot||revision,'|') FROM (SELECT * FROM recordings "
        "ORDER BY rowid)");
  };
  auto items = [&] {
    return value<std::string>(
        "SELECT group_concat(id||body,'|') FROM (SELECT * FROM capture_items ORDER BY id)");
  };
  // The listed recovery goes first and its rows, items and reports are copied out, because the
  // library is replaced before the second recovery runs.
  arrange();
  auto listed = recover_interrupted_recordings(storage());
  ASSERT_TRUE(listed) << listed.error().text();
  const std::string listed_rows = rows();
  const std::string listed_items = items();
  const auto listed_damage = storage().damaged_rows().list();

  fresh_library();
  arrange();
  std::vector<std::string> finished;
  auto by_id = recover_interrupted_recordings_by_id(
      storage(), [&](const RecordingSnapshot& snapshot) { finished.push_back(snapshot.id); });
  ASSERT_TRUE(by_id) << by_id.error().text();
  // Handed on as read (newest first): the finished recordings kept, none of the recovered.
  EXPECT_EQ(finished, (std::vector<std::string>{"failed", "ready"}));
  // try_emplace keeps the first entry for an id and ignores later ones. The list holds "twin"
  // twice, so this leaves the one listed first, which is the rule the map has to follow.
  std::map<std::string, RecordingSnapshot> expected;
  for (const auto& snapshot : *listed) expected.try_emplace(snapshot.id, snapshot);
  EXPECT_EQ(*by_id, expected);
  EXPECT_EQ(by_id->at("twin").title, "Blob");
  EXPECT_EQ(by_id->at("twin").state, RecordingState::NeedsRecovery);
  EXPECT_EQ(rows(), listed_rows);
  EXPECT_EQ(items(), listed_items);
  EXPECT_EQ(storage().damaged_rows().list(), listed_damage);
  // Guards against both recoveries agreeing on too little: the unreadable item, the cut-off
  // snapshot and the snapshot naming another id must each have been reported.
  EXPECT_EQ(listed_damage.size(), 3u);
}

// Whether every recording has its capture item is found beside the listing, on the thread that
// steps it, with the answer the map's own check gives: over a short listing and over one stepped
// in many parts, whatever the order of the ids and the rows.
TEST_F(RecordingRecoveryTest, WhetherEveryRecordingHasItsItemIsFoundBesideTheListing) {
  struct Case {
    std::string_view name;
    int copies;                // of "b", under ids "copy-N", listed after it
    std::string_view lacking;  // the recording left without its item
    bool named;
  };
  // With 600 copies the ids run from "copy-0" to "copy-599". They compare as text, so "copy-99"
  // comes after "copy-599" and is the last id, while "copy-299" falls in the middle.
  const Case kCases[] = {
      {"every one", 0, "", true},
      {"the newest without", 0, "b", false},
      {"the oldest without", 0, "a", false},
      {"every one of many", 600, "", true},
      {"one of many without", 600, "copy-299", false},
      {"the last id of many without", 600, "copy-99", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fresh_library();
    add("b", RecordingState::Ready);
    add("a", RecordingState::Ready);
    // The recursive query yields its first row, 0, before its limit is tested, so running it for
    // no copies would still add one. For 600 the limit is i<599, which gives 0 to 599. The replace
    // also rewrites the id inside the snapshot, since a snapshot naming another id counts as
    // damaged.
    if (c.copies > 0) {
      sql("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<" +
          std::to_string(c.copies - 1) +
          ") INSERT INTO recordings(id,snapshot,revision) SELECT 'copy-'||i, "
          "replace(snapshot,'\"id\":\"b\"','\"id\":\"copy-'||i||'\"'), revision FROM n, "
          "recordings WHERE recordings.id='b'");
    }
    // Gives a row to every recording except the lacking one. The body is only "{}": the question
    // is whether a row bears the id, and the recovery doesn't read the items of Ready recordings.
    sql("INSERT INTO capture_items(id,body,deleted) SELECT id,'{}',0 FROM recordings WHERE id!='" +
        std::string(c.lacking) + "'");
    std::optional<StoreResult<bool>> named;
    auto by_id = recover_interrupted_recordings_by_id(storage(), {}, &named);
    ASSERT_TRUE(by_id) << by_id.error().text();
    EXPECT_EQ(by_id->size(), static_cast<std::size_t>(2 + c.copies));
    // Two layers to check: the optional is unset when the listing failed, and the result inside it
    // can carry a failure of its own.
    ASSERT_TRUE(named && *named);
    EXPECT_EQ(**named, c.named);
    EXPECT_EQ(**named, *capture::store::items_name_every_recording(storage(), *by_id));
  }
}

// Both finished recordings get an item body that can't be read as an item, and they must still be
// listed with their states unchanged. The unfinished recording is stored last, so it comes first
// in the result.
TEST_F(RecordingRecoveryTest, FinishedRecordingsItemIsNotReadAtAll) {
  for (auto [id, state] :
       {std::pair{"ready", RecordingState::Ready}, std::pair{"failed", RecordingState::Failed}}) {
    add(id, state);
    put_capture_item(capture_item(id, MediaRetentionState::saved));
    sql("UPDATE capture_items SET body='{\"media_retention\":1}' WHERE id='" + std::string(id) +
        "'");
  }
  add("recording", RecordingState::Recording);
  auto recovered = recover_interrupted_recordings(storage());
  ASSERT_TRUE(recovered) << recovered.error().text();
  ASSERT_EQ(recovered->size(), 3u);
  EXPECT_EQ((*recovered)[0].state, RecordingState::NeedsRecovery);
  EXPECT_EQ((*recovered)[1].state, RecordingState::Failed);
  EXPECT_EQ((*recovered)[2].state, RecordingState::Ready);
}

TEST_F(RecordingRecoveryTest, DiscardingMediaEmptiesTracksAndFailsUnfinishedRecordings) {
  auto ready = recording_snapshot("ready", 2);
  ready.state = RecordingState::Ready;
  ready.tracks = {{records::TrackKind::Mix, "/x/mix.m4a", 10, 10}};
  ASSERT_TRUE(upsert_recording(storage(), ready));
  // One row goes into each of the three encoding tables, so the sum of their counts checked below
  // is zero only if all of them were emptied.
  auto run = create_run(storage(), "ready", 0);
  ASSERT_TRUE(run);
  ASSERT_TRUE(append_fragments(storage(), *run, records::TrackKind::Mix, {0, true, 5, "x"}));
  sql("INSERT INTO journal VALUES('ready',0,10,'/j')");

  auto discarded = discard_recording_media(storage(), "ready");
  ASSERT_TRUE(discarded) << discarded.error().text();
  EXPECT_EQ(discarded->state, RecordingState::Ready);
  EXPECT_TRUE(discarded->tracks.empty());
  EXPECT_EQ(discarded->revision, 3u);
  EXPECT_EQ(*load_recording(storage(), "ready"), *discarded);
  EXPECT_FALSE(fs::exists(data_dir() / "recordings" / "ready"));
  EXPECT_EQ(count("runs") + count("fragments") + count("journal"), 0u);

  // Media discarded from an unfinished recording leaves nothing to recover, so it becomes Failed.
  // The error it already had is kept.
  add("recovering", RecordingState::NeedsRecovery);
  EXPECT_EQ(discard_recording_media(storage(), "recovering")->state, RecordingState::Failed);
  EXPECT_EQ(load_recording(storage(), "recovering")->error, "earlier");

  // Refused before anything leaves the disk: no live row, or one that cannot be read.
  fs::create_directories(data_dir() / "recordings" / "stray");
  EXPECT_EQ(failure_of(discard_recording_media(storage(), "stray")),
            "Storage failed: Query returned no rows");
  EXPECT_TRUE(fs::exists(data_dir() / "recordings" / "stray"));
  add("damaged", RecordingState::Ready);
  sql("UPDATE recordings SET snapshot='[' WHERE id='damaged'");
  EXPECT_EQ(failure_of(discard_recording_media(storage(), "damaged")),
            "Storage failed: EOF while parsing a list at line 1 column 1");
  EXPECT_TRUE(fs::exists(data_dir() / "recordings" / "damaged" / "work"));
}

TEST_F(RecordingRecoveryTest, PurgeLeavesATombstoneAndTakesEveryDependentRow) {
  for (const char* id : {"gone", "kept"}) {
    add(id, RecordingState::Ready);
    const std::string i = id;
    // Several of these tables hold no recording id: transcript_segments is tied by the run id
    // ("t-gone"), analysis_plan_jobs and analysis_cancelled_outputs by the plan id ("p-gone"),
    // analysis_job_outputs by the job id ("s-gone"). Their rows can be found only through their
    // parents, so a purge that drops the parents first would lose track of them.
    sql("INSERT INTO transcription_runs(id,recording_id,body) VALUES('t-" + i + "','" + i +
        "','{}');"
        "INSERT INTO transcript_segments VALUES('t-" +
        i +
        "',0,'s',0,1,'hi');"
        "INSERT INTO transcripts VALUES('v-" +
        i + "','" + i +
        "','{}');"
        "INSERT INTO summary_jobs(id,recording_id,body) VALUES('s-" +
        i + "','" + i +
        "','{}');"
        "INSERT INTO summaries VALUES('r-" +
        i + "','" + i +
        "','{}');"
        "INSERT INTO ai_settings VALUES('" +
        i +
        "','{}');"
        "INSERT INTO analysis_plans VALUES('p-" +
        i + "','" + i +
        "','{}');"
        "INSERT INTO analysis_plan_jobs VALUES('p-" +
        i + "','s-" + i +
        "');"
        "INSERT INTO analysis_cancelled_outputs VALUES('p-" +
        i +
        "','transcript');"
        "INSERT INTO analysis_sources VALUES('src-" +
        i + "','" + i +
        "','{}');"
        "INSERT INTO analysis_job_outputs VALUES('s-" +
        i +
        "','a','summary');"
        "INSERT INTO journal VALUES('" +
        i + "',0,1,'/j');");
  }
  ASSERT_TRUE(mark_recording_deleted(storage(), "gone"));
  // The second pass purges what is already a tombstone and must succeed too, since a soft-deleted
  // recording is purged again at the next start.
  for (int pass = 0; pass < 2; ++pass) {
    auto purged = purge_deleted_recording(storage(), "gone");
    ASSERT_TRUE(purged) << purged.error().text();
  }
  EXPECT_EQ(value<std::string>("SELECT snapshot FROM recordings WHERE id='gone'"), "{}");
  EXPECT_EQ(value<std::uint64_t>("SELECT deleted FROM recordings WHERE id='gone'"), 1u);
  EXPECT_EQ(*list_deleted_recordings(storage()), std::vector<std::string>{"gone"});
  EXPECT_FALSE(fs::exists(data_dir() / "recordings" / "gone"));
  // Only "kept"'s rows are left: its transcription run and summary job, one of everything else.
  EXPECT_EQ(count("analysis_jobs WHERE owner_id='kept'"), 2u);
  for (std::string_view table :
       {"analysis_jobs", "transcript_segments", "transcripts", "summaries", "ai_settings",
        "analysis_plans", "analysis_plan_jobs", "analysis_cancelled_outputs", "analysis_sources",
        "analysis_job_outputs", "journal"}) {
    // Runs and summary jobs are both counted in analysis_jobs, hence two rows there and one
    // elsewhere. A count of 1 proves both halves: the row of "gone" went and the row of "kept" did
    // not.
    EXPECT_EQ(count(table), table == "analysis_jobs" ? 2u : 1u) << table;
  }
  // A live recording is refused before anything of it goes: row, folder and every row it owns.
  EXPECT_EQ(failure_of(purge_deleted_recording(storage(), "kept")),
            "Invalid state: Recording is not deleted");
  EXPECT_EQ(load_recording(storage(), "kept")->id, "kept");
  EXPECT_TRUE(fs::exists(data_dir() / "recordings" / "kept" / "work"));
  EXPECT_EQ(count("analysis_jobs WHERE owner_id='kept'"), 2u);
  for (std::string_view table : {"transcript_segments", "transcripts", "summaries", "ai_settings",
                                 "analysis_plans", "analysis_sources", "journal"}) {
    EXPECT_EQ(count(table), 1u) << table;
  }
}

TEST_F(RecordingRecoveryTest, PurgeRefusesWhatItMustNotRemoveBeforeRemovingAnything) {
  // An id without any row: a folder under that name may be a recording being created.
  fs::create_directories(data_dir() / "recordings" / "unknown");
  EXPECT_EQ(failure_of(purge_deleted_recording(storage(), "unknown")), "Not found: unknown");
  EXPECT_TRUE(fs::exists(data_dir() / "recordings" / "unknown"));

  // Here the row exists but is not deleted, so the refusal is InvalidState instead of NotFound.
  // The folder and the stored state are checked because the refusal has to come before the first
  // removal.
  add("live", RecordingState::Recording);
  EXPECT_EQ(failure_of(purge_deleted_recording(storage(), "live")),
            "Invalid state: Recording is not deleted");
  EXPECT_TRUE(fs::exists(data_dir() / "recordings" / "live" / "work"));
  EXPECT_EQ(load_recording(storage(), "live")->state, RecordingState::Recording);
}

TEST_F(RecordingRecoveryTest, MediaGoesOnlyOnceNoOneWritesOrReadsIt) {
  using std::chrono::milliseconds;
  auto& registry = *storage().media_registry();
  // "rec" belongs to the capture "capture", so a claim on the owner has to hold back the removal
  // of the recording's folder as well.
  registry.register_owner("rec", "capture");
  const std::string kInUse = "Invalid state: Recording media is in use";
  const auto folder = data_dir() / "recordings" / "rec";
  add("rec", RecordingState::Ready);
  {
    // The claim lasts as long as this variable, so the block's end gives the media back. The wait
    // of zero makes the refusal immediate; the default would hold the test for 30 seconds.
    auto writer = registry.claim("capture");  // the owner is written to
    EXPECT_EQ(failure_of(discard_recording_media(storage(), "rec", milliseconds(0))), kInUse);
  }
  {
    // A reader holds a lease on the recording id, not on the owner. It is given back by its id at
    // the end of the block.
    const auto reader = registry.acquire_lease("rec", folder / "mix.m4a");
    EXPECT_EQ(failure_of(discard_recording_media(storage(), "rec", milliseconds(0))), kInUse);
    // Marking as deleted succeeds while the lease is held, because it touches only the row. The
    // purge then has to wait for the reader, and neither the folder nor the snapshot may have
    // changed when it gives up.
    ASSERT_TRUE(mark_recording_deleted(storage(), "rec"));
    EXPECT_EQ(failure_of(purge_deleted_recording(storage(), "rec", milliseconds(0))), kInUse);
    EXPECT_TRUE(fs::exists(folder / "work"));
    EXPECT_NE(value<std::string>("SELECT snapshot FROM recordings WHERE id='rec'"), "{}");
    registry.release_lease(reader.id);
  }
  ASSERT_TRUE(purge_deleted_recording(storage(), "rec", milliseconds(0)));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(registry.is_claimed("capture"));  // the removal's own claim went with it
}

TEST_F(RecordingRecoveryTest, ClearingWorkNeedsWritableMediaAndToleratesNoFolder) {
  add("rec", RecordingState::Ready);
  auto run = create_run(storage(), "rec", 0);
  ASSERT_TRUE(run);
  ASSERT_TRUE(clear_recording_work(storage(), "rec"));
  EXPECT_FALSE(fs::exists(data_dir() / "recordings" / "rec" / "work"));
  EXPECT_TRUE(fs::exists(data_dir() / "recordings" / "rec"));
  EXPECT_EQ(count("runs"), 0u);
  // The work folder and the encoding rows are already gone, and clearing again is still a success.
  EXPECT_TRUE(clear_recording_work(storage(), "rec"));

  // Puts the folder back so that there is something to lose: once the recording is deleted,
  // clearing is refused and the folder must stay for the purge to remove.
  fs::create_directories(data_dir() / "recordings" / "rec" / "work");
  ASSERT_TRUE(mark_recording_deleted(storage(), "rec"));
  EXPECT_EQ(failure_of(clear_recording_work(storage(), "rec")),
            "Invalid state: Recording media is no longer writable");
  EXPECT_TRUE(fs::exists(data_dir() / "recordings" / "rec" / "work"));
}

TEST_F(RecordingRecoveryTest, IdsOutsideTheirFolderRemoveNothing) {
  fs::create_directories(data_dir() / "recordings" / "victim");
  // Joined to the recordings folder, ".." would name the library folder itself, while
  // "../recordings" and "victim/.." would both name the folder holding every recording. The ids
  // must be turned down before any path is built from them, so the checks at the end look for
  // another recording's folder and the database file.
  for (std::string_view id : {"..", "../recordings", "", "victim/.."}) {
    EXPECT_EQ(failure_of(discard_recording_media(storage(), id)),
              "Invalid input: Invalid library item id");
    EXPECT_EQ(failure_of(purge_deleted_recording(storage(), id)),
              "Invalid input: Invalid library item id");
    EXPECT_EQ(failure_of(clear_recording_work(storage(), id)),
              "Invalid input: Invalid library item id");
  }
  EXPECT_TRUE(fs::exists(data_dir() / "recordings" / "victim"));
  EXPECT_TRUE(fs::exists(data_dir() / "recordings.sqlite3"));
}

TEST_F(RecordingRecoveryTest, RetryDeadlineIsTheEarliestFutureRetry) {
  using namespace std::chrono;
  auto deadline = next_retry_deadline(storage());
  ASSERT_TRUE(deadline);
  EXPECT_EQ(*deadline, std::nullopt);

  // Jobs store their retry time as wall-clock milliseconds, while the deadline comes back on the
  // steady clock, so the test writes with one and measures with the other.
  const auto now_ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const auto in_5s = std::to_string(now_ms + 5000);
  const auto in_9s = std::to_string(now_ms + 9000);
  const auto past = std::to_string(now_ms - 5000);
  // Three rows that differ in why they count. "past" waits for a provider, but its time is over.
  // "queued" has a future time but isn't waiting. "wrapped" carries its real job under "job", so
  // the inner state and the inner time of 9 seconds apply, not the outer Queued and 5 seconds.
  sql("INSERT INTO analysis_jobs(id,owner_id,work_type,body) VALUES"
      "('past','o','visual','{\"job\":{\"state\":\"WaitingForProvider\",\"retry_at_ms\":" +
      past +
      "}}'),"
      "('queued','o','transcription','{\"state\":\"Queued\",\"retry_at_ms\":" +
      in_5s +
      "}'),"
      "('wrapped','o','visual','{\"state\":\"Queued\",\"retry_at_ms\":" +
      in_5s + ",\"job\":{\"state\":\"WaitingForProvider\",\"retry_at_ms\":" + in_9s + "}}')");
  // Taken after the wall-clock reading, so the difference comes out slightly off 9 seconds. The
  // bounds of 8 and 10 leave a second on either side for the inserts and the conversion.
  const auto before = steady_clock::now();
  deadline = next_retry_deadline(storage());
  ASSERT_TRUE(deadline && *deadline);
  EXPECT_GE(**deadline - before, seconds(8));
  EXPECT_LE(**deadline - before, seconds(10));

  // An unwrapped job due in 5 seconds now beats the wrapped one due in 9, so the earliest retry
  // wins whatever the shape of the body.
  sql("INSERT INTO analysis_jobs(id,owner_id,work_type,body) VALUES"
      "('soon','o','audio_summary','{\"state\":\"WaitingForProvider\",\"retry_at_ms\":" +
      in_5s + "}')");
  deadline = next_retry_deadline(storage());
  EXPECT_GE(**deadline - before, seconds(4));
  EXPECT_LE(**deadline - before, seconds(6));

  // Leaves "past" and "queued", neither of which gives a deadline, so the answer is none even
  // though jobs remain.
  sql("DELETE FROM analysis_jobs WHERE id IN ('soon','wrapped')");
  EXPECT_EQ(*next_retry_deadline(storage()), std::nullopt);
}

}  // namespace
}  // namespace pellix::storage
