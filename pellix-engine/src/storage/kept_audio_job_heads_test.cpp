/*
 * Checks the kept audio job heads against a library read afresh, which serves as the only measure
 * of what is right. Small builders turn ids, owners and states into SQL rows, and a fixture
 * supplies recordings and capture items for the jobs to hang on. One test walks a single library
 * through a chain of writes, comparing both answers after each step and checking that the list
 * handed out before still reads as it did. The other reads while a transaction is open and again
 * after its rollback. The steps share one library, so each starts from the rows the earlier ones
 * left.
 */
#include "storage/kept_audio_job_heads.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "records/codec.h"
#include "storage/planning_store.h"
#include "storage/store_test_support.h"

namespace pellix::planning::store {
namespace {

using storage::testing::failure_of;

// Field for field, as the overview reads them.
bool same_heads_lists(const std::vector<OwnerAudioJobHeads>& a,
                      const std::vector<OwnerAudioJobHeads>& b, std::string& difference) {
  // Settled first, because the loop below indexes b with a's positions: a list of 3 against one of
  // 2 would otherwise read past the end.
  if (a.size() != b.size()) {
    difference = "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    return false;
  }
  // Entries are matched by position, not looked up by owner, so the same owners in another order
  // count as a difference too.
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto& x = a[i];
    const auto& y = b[i];
    bool same = x.owner_id == y.owner_id && x.heads.has_value() == y.heads.has_value();
    // x.heads is enough to test here: `same` already means that both sides have heads or neither
    // has. Two owners without heads are equal on their ids alone.
    if (same && x.heads) {
      same = x.heads->capture_kind == y.heads->capture_kind && x.heads->manual == y.heads->manual &&
             x.heads->jobs.size() == y.heads->jobs.size();
      // Starting from `same` keeps q in range: where the job counts differ the loop never runs. It
      // also stops at the first job that differs.
      for (std::size_t j = 0; same && j < x.heads->jobs.size(); ++j) {
        const auto& p = x.heads->jobs[j];
        const auto& q = y.heads->jobs[j];
        same = p.id == q.id && p.kind == q.kind && p.state == q.state &&
               p.created_at_ms == q.created_at_ms;
      }
    }
    if (!same) {
      // Written only on a mismatch and left alone on success, so one string can serve many
      // comparisons: it is printed only when the call has just set it.
      difference = "owner " + x.owner_id + " / " + y.owner_id;
      return false;
    }
  }
  return true;
}

// A summary's fields sit under "job" in its body, which is why the steps change its state through
// '$.job.state'. For ("a-s1", "a", "Queued", 2) the body is
// {"job":{"id":"a-s1","state":"Queued","created_at_ms":2}}. The arguments go into the SQL
// unescaped, so they must hold no quotes.
std::string kept_summary_row(const std::string& id, const std::string& owner, const char* state,
                             int created) {
  return "('" + id + "','" + owner + "','audio_summary','{\"job\":{\"id\":\"" + id +
         "\",\"state\":\"" + state + "\",\"created_at_ms\":" + std::to_string(created) + "}}')";
}
// Unlike a summary's, a run's id, state and creation time sit at the top of the body, with no
// "job" around them.
std::string kept_run_row(const std::string& id, const std::string& owner, const char* state,
                         int created) {
  return "('" + id + "','" + owner + "','transcription','{\"id\":\"" + id + "\",\"state\":\"" +
         state + "\",\"created_at_ms\":" + std::to_string(created) + "}')";
}
// Needs at least one row, as VALUES with nothing after it is not valid SQL. The sequence column is
// left out, so the steps look a job's sequence up by its id. All rows go in as one statement: if
// one is refused, SQLite undoes the others with it.
std::string kept_insert_jobs(const std::vector<std::string>& rows) {
  std::string sql = "INSERT INTO analysis_jobs(id,owner_id,work_type,body) VALUES";
  for (std::size_t i = 0; i < rows.size(); ++i) sql += (i == 0 ? "" : ",") + rows[i];
  return sql;
}

class KeptAudioJobHeadsTest : public storage::testing::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // Owner "x" is left out on purpose: it gets a job first, and only later a recording renamed
    // onto it and a capture item.
    for (const char* owner : {"a", "b", "c", "d", "e"}) {
      put_recording_row(storage::testing::recording_snapshot(owner));
      put_capture_item(storage::testing::capture_item(owner, records::MediaRetentionState::saved));
    }
  }

  // What the library holds now, read afresh.
  std::vector<OwnerAudioJobHeads> fresh() {
    auto read = latest_audio_job_heads_in_order(storage());
    EXPECT_TRUE(read) << failure_of(read);
    // A failed read is reported by the expectation above and then stands in as an empty list, so
    // that the caller can go on without dereferencing an error.
    return read ? *read : std::vector<OwnerAudioJobHeads>{};
  }

  // A commit of another connection to the same library.
  void commit_elsewhere(const std::string& sql) {
    sqlite3* db = nullptr;
    const auto path = data_dir() / std::string(storage::kDatabaseFileName);
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // Waits up to five seconds for a lock the library's own connection may hold, instead of
    // failing at once as busy.
    sqlite3_busy_timeout(db, 5000);
    char* error = nullptr;
    const int done = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    // Copied before sqlite3_free releases the message, and the handle is closed before the
    // assertion, which returns from this function when it fails.
    const std::string text = error != nullptr ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(done, SQLITE_OK) << text;
  }

  // A statement that must fail (and leave nothing behind it).
  void failing_sql(const std::string& sql) {
    auto done = storage::testing::with_db(
        storage(), [&](database::Connection& conn) { return conn.execute_batch(sql); });
    ASSERT_FALSE(done) << sql;
  }
};

// The kept heads answer what a fresh read of the library answers after every kind of write that
// touches them: jobs created, changed, superseded, removed and moved, states written beside the
// bodies, recordings deleted, restored and renamed, capture items rewritten and removed, manual
// inputs, damaged rows, writes that fail or roll back, commits of another connection, many
// owners at once and schema changes. A list handed out earlier stays as it was handed.
TEST_F(KeptAudioJobHeadsTest, AnswerWhatAFreshReadAnswersAfterEveryKindOfWrite) {
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  // The returned step owns its copy of the text, so it can run long after the argument is gone.
  // The copy hides the fixture's sql(), hence the `this->`.
  const auto batch = [this](std::string sql) { return [this, sql] { this->sql(sql); }; };
  // The order matters: a-s2 must exist before it can be settled or removed, for example. The step
  // with 300 owners goes past the 128 the kept heads will name between two reads, so it leads to a
  // whole read, while the single updates around it can be answered owner by owner.
  const Step kSteps[] = {
      {"a run and a summary of a recording",
       batch(kept_insert_jobs(
           {kept_run_row("a-t1", "a", "Queued", 1), kept_summary_row("a-s1", "a", "Queued", 2)}))},
      {"summaries of other owners",
       batch(kept_insert_jobs({kept_summary_row("b-s1", "b", "Queued", 3),
                               kept_summary_row("c-s1", "c", "Failed", 4),
                               kept_summary_row("x-s1", "x", "Queued", 5)}))},
      {"the summary runs",
       batch(
           "UPDATE analysis_jobs SET body=json_set(body,'$.job.state','Running') WHERE id='a-s1'")},
      {"a newer summary supersedes it",
       batch(kept_insert_jobs({kept_summary_row("a-s2", "a", "Queued", 6)}))},
      {"the older one cancelled beside its body",
       batch("UPDATE analysis_job_states SET state='Cancelled',body_behind=1 WHERE "
             "sequence=(SELECT sequence FROM analysis_jobs WHERE id='a-s1')")},
      {"the newer one settled beside its body",
       batch("UPDATE analysis_job_states SET state='Succeeded',body_behind=1 WHERE "
             "sequence=(SELECT sequence FROM analysis_jobs WHERE id='a-s2')")},
      {"its creation time lost",
       batch("UPDATE analysis_job_states SET created_at_ms=NULL WHERE "
             "sequence=(SELECT sequence FROM analysis_jobs WHERE id='b-s1')")},
      {"the newer summary removed", batch("DELETE FROM analysis_jobs WHERE id='a-s2'")},
      {"the run's body damaged", batch("UPDATE analysis_jobs SET body='{\"id\":' WHERE id='a-t1'")},
      {"and written again",
       batch("UPDATE analysis_jobs SET body='{\"id\":\"a-t1\",\"state\":\"Succeeded\","
             "\"created_at_ms\":1}' WHERE id='a-t1'")},
      {"the recording deleted", batch("UPDATE recordings SET deleted=1 WHERE id='b'")},
      {"and restored", batch("UPDATE recordings SET deleted=0 WHERE id='b'")},
      {"a recording renamed onto an owner with jobs",
       batch("UPDATE recordings SET id='x' WHERE id='e'; UPDATE recordings SET deleted=1 WHERE "
             "id='x'")},
      {"the capture item turns to a screen",
       batch("UPDATE capture_items SET body=json_set(body,'$.kind','screen') WHERE id='c'")},
      {"its title damaged",
       batch("UPDATE capture_items SET body=json_set(body,'$.title',1) WHERE id='c'")},
      {"another item deleted", batch("UPDATE capture_items SET deleted=1 WHERE id='b'")},
      {"an item removed", batch("DELETE FROM capture_items WHERE id='a'")},
      {"an item put back in place of the removed one",
       [this] {
         // Also needed further on: the step for many owners copies the body of item 'a' and would
         // insert no items without it.
         put_capture_item(storage::testing::capture_item("a", records::MediaRetentionState::saved));
       }},
      {"an item with the id of a jobs' owner",
       [this] {
         put_capture_item(storage::testing::capture_item("x", records::MediaRetentionState::saved));
       }},
      {"a manual input carries an owner's id",
       batch("INSERT INTO manual_inputs(id,body,deleted) VALUES('b','{}',0)")},
      {"every manual input removed", batch("DELETE FROM manual_inputs")},
      {"a job moved to another owner",
       batch("UPDATE analysis_jobs SET owner_id='d' WHERE id='c-s1'")},
      {"the moved job's state written beside its body",
       batch("UPDATE analysis_job_states SET state='Queued',body_behind=1 WHERE "
             "sequence=(SELECT sequence FROM analysis_jobs WHERE id='c-s1')")},
      {"a job replaced by one of another owner under its sequence",
       batch("INSERT OR REPLACE INTO analysis_jobs(sequence,id,owner_id,work_type,body) SELECT "
             "sequence,'e-s1','e','audio_summary','{\"job\":{\"id\":\"e-s1\",\"state\":\"Queued\","
             "\"created_at_ms\":9}}' FROM analysis_jobs WHERE id='b-s1'")},
      {"a screen job of an owner",
       batch("INSERT INTO analysis_jobs(id,owner_id,work_type,body) VALUES"
             "('a-v1','a','visual','{\"job\":{\"state\":\"Queued\"}}')")},
      {"a write that fails half way",
       [this] {
         // The first row is new, but the second takes the id of the existing run a-t1. Owner b may
         // thus be named for a row that is then undone; reading b again finds it as it was.
         failing_sql(kept_insert_jobs({kept_summary_row("b-s9", "b", "Queued", 10),
                                       kept_summary_row("a-t1", "a", "Queued", 11)}));
       }},
      {"a transaction rolled back",
       batch("BEGIN; " + kept_insert_jobs({kept_summary_row("d-s9", "d", "Running", 12)}) +
             "; UPDATE recordings SET deleted=1 WHERE id='a'; ROLLBACK")},
      {"a commit of another connection",
       [this] {
         // The library connection's watch does not see this write. Only the moved data version
         // tells the kept heads to read everything again.
         commit_elsewhere(
             "UPDATE analysis_jobs SET body=json_set(body,'$.job.state',"
             "'Failed') WHERE id='e-s1'");
       }},
      {"a summary for each of many owners at once",
       batch("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<300) "
             "INSERT INTO capture_items(id,body,deleted) SELECT 'm'||i,body,0 FROM capture_items,n "
             "WHERE id='a'; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE "
             "i<300) INSERT INTO analysis_jobs(id,owner_id,work_type,body) SELECT "
             "'m'||i||'-s','m'||i,"
             "'audio_summary',json_object('job',json_object('id','m'||i||'-s','state','Queued',"
             "'created_at_ms',100+i)) FROM n")},
      {"one of them settles", batch("UPDATE analysis_jobs SET body=json_set(body,'$.job.state',"
                                    "'Succeeded') WHERE id='m7-s'")},
      {"the schema changes", batch("CREATE INDEX kept_heads_probe ON manual_inputs(body)")},
      {"after it a summary fails",
       batch("UPDATE analysis_jobs SET body=json_set(body,'$.job.state',"
             "'Failed') WHERE id='m8-s'")},
      {"a job whose owner is not text",
       batch("INSERT INTO analysis_jobs(id,owner_id,work_type,body) VALUES('blob-s',x'6162',"
             "'audio_summary','{}')")},
      {"and it goes again", batch("DELETE FROM analysis_jobs WHERE id='blob-s'")},
  };

  // Read before any job exists, so the changes of the first step already reach a list that is kept
  // and watched.
  auto first = kept_audio_job_heads_in_order(storage());
  ASSERT_TRUE(first) << failure_of(first);
  std::string difference;
  EXPECT_TRUE(same_heads_lists(**first, fresh(), difference)) << difference;
  std::shared_ptr<const std::vector<OwnerAudioJobHeads>> held = *first;
  // A deep copy to compare with, since `held` shares its list with the kept heads. As `held` is
  // the list last handed out, a later read of named owners has to work on a copy of it, not in
  // place.
  std::vector<OwnerAudioJobHeads> held_as_handed = *held;
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.name);
    step.change();
    // A failed ASSERT in a helper returns from that helper alone, so the walk has to stop itself
    // here.
    if (HasFatalFailure()) return;
    auto kept = kept_audio_job_heads_in_order(storage());
    const auto now = latest_audio_job_heads_in_order(storage());
    // Refused only where the fresh read refuses too.
    ASSERT_EQ(failure_of(kept), failure_of(now));
    // With both reads refused there are no lists to compare. `held` stays with the last good list,
    // which is checked again after the next step that can be read.
    if (!kept) continue;
    EXPECT_TRUE(same_heads_lists(**kept, *now, difference)) << difference;
    EXPECT_TRUE(same_heads_lists(*held, held_as_handed, difference)) << "held: " << difference;
    held = *kept;
    held_as_handed = *held;
  }
  // What the walk must tell apart: owners with heads, without, and in doubt.
  const auto final_list = fresh();
  // Owners m1 to m300 account for 300 entries, so passing 300 takes at least one of the earlier
  // owners as well.
  EXPECT_GT(final_list.size(), 300u);
}

// Inside an open transaction the heads are read from the library as it stands there, and what
// the transaction did is not kept once it rolls back.
TEST_F(KeptAudioJobHeadsTest, AReadInsideATransactionIsNotKeptPastItsRollback) {
  sql(kept_insert_jobs({kept_summary_row("a-s1", "a", "Queued", 1)}));
  // Has a list kept before the transaction begins; the read after the rollback must come back to
  // its content.
  ASSERT_TRUE(kept_audio_job_heads_in_order(storage()));
  // Leaves the transaction open, so the connection is out of autocommit and the next read goes to
  // the library and hands out a list of its own.
  sql("BEGIN; " + kept_insert_jobs({kept_summary_row("b-s1", "b", "Running", 2)}));
  auto inside = kept_audio_job_heads_in_order(storage());
  ASSERT_TRUE(inside) << failure_of(inside);
  std::string difference;
  EXPECT_TRUE(same_heads_lists(**inside, fresh(), difference)) << difference;
  // Owner a's committed summary and owner b's uncommitted one.
  EXPECT_EQ((*inside)->size(), 2u);
  sql("ROLLBACK");
  // The insert had named b, and the read inside the transaction did not clear that. So b is read
  // again here, nothing is found for it, and only a's entry remains.
  auto after = kept_audio_job_heads_in_order(storage());
  ASSERT_TRUE(after) << failure_of(after);
  EXPECT_TRUE(same_heads_lists(**after, fresh(), difference)) << difference;
  EXPECT_EQ((*after)->size(), 1u);
}

}  // namespace
}  // namespace pellix::planning::store
