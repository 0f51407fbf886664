/*
 * Checks the paged reading of the summary queue against the read of the whole queue, and its early
 * stop. Jobs are inserted as JSON rows, some then damaged or given dependencies by SQL, and the
 * listing is compared by job id. A page size of 2 forces several pages out of a few jobs.
 */
#include "storage/pending_summaries.h"

#include <gtest/gtest.h>

#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "records/codec.h"
#include "storage/analysis_store.h"
#include "storage/store_test_support.h"

namespace pellix::analysis::store {
namespace {

using State = records::AnalysisJobState;

// Sets up two recordings, the second stored with the flag that keeps its jobs out of the queue.
class PendingSummaries : public storage::testing::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    put_recording_row(storage::testing::recording_snapshot("rec"));
    put_recording_row(storage::testing::recording_snapshot("gone"), true);
  }
  // Writes the row by SQL, so a test can start a job in any state without passing through the
  // earlier ones.
  void insert(std::string id, std::string recording, State state) {
    records::StoredSummary stored;
    stored.job.id = std::move(id);
    stored.job.recording_id = std::move(recording);
    stored.job.state = state;
    stored.job.template_id = "general";
    stored.job.inference.provider = "codex";
    stored.prompt = "Summarize.";
    auto done = storage::testing::with_db(storage(), [&](database::Connection& conn) {
      return conn.execute("INSERT INTO summary_jobs(id,recording_id,body) VALUES(?1,?2,?3)",
                          {stored.job.id, stored.job.recording_id, records::write_json(stored)});
    });
    ASSERT_TRUE(done) << done.error().text();
  }
};

std::vector<std::string> ids_of(const std::vector<PendingSummary>& listed) {
  std::vector<std::string> ids;
  for (const auto& pending : listed) ids.push_back(pending.stored.job.id);
  return ids;
}

// Read a page at a time, the queue is the one the whole-queue read lists, in its order, with what
// each job waits for; and the library is free between pages.
TEST_F(PendingSummaries, PagesListTheWholeQueueInOrderWithTheirDependencies) {
  // Insertion order is queue order. "done" and "running" have states that do not wait, and the
  // others are open when the sequences are read.
  const std::pair<const char*, State> kJobs[] = {{"a", State::Queued},
                                                 {"done", State::Succeeded},
                                                 {"b", State::AwaitingSetup},
                                                 {"running", State::Running},
                                                 {"c", State::Interrupted},
                                                 {"torn", State::Queued},
                                                 {"d", State::WaitingForProvider},
                                                 {"skipped", State::Queued},
                                                 {"e", State::Queued}};
  for (const auto& [id, state] : kJobs) insert(id, "rec", state);
  insert("of-deleted", "gone", State::Queued);
  // The cut-off JSON makes "torn" unreadable. "c" waits for a running job, "e" for one that
  // succeeded, and "d" for an id without a row.
  sql("UPDATE analysis_jobs SET body='{\"job\":' WHERE id='torn';"
      "INSERT INTO analysis_dependencies(job_id,dependency_id) VALUES('c','running'),"
      "('e','done'),('d','missing');");
  const std::set<std::string, std::less<>> skip{"skipped"};

  auto whole = pending_summary_jobs(storage(), skip);
  ASSERT_TRUE(whole) << whole.error().text();
  std::vector<std::string> expected;
  for (const auto& stored : *whole) expected.push_back(stored.job.id);
  // Guards the comparison below: two reads that were wrong in the same way would otherwise agree.
  ASSERT_EQ(expected, (std::vector<std::string>{"a", "b", "c", "d", "e"}));

  int pages = 0;
  auto paged = pending_summaries(
      storage(), skip,
      [&](std::span<const PendingSummary> read) {
        ++pages;
        // Fewer than two is normal, since torn, skipped and deleted jobs take a place in a page
        // without being listed.
        EXPECT_LE(read.size(), 2u);
        // A store call between pages: it would wait for ever if a page held the connection.
        return storage::testing::with_db(
                   storage(),
                   [](database::Connection& conn) {
                     return conn.query_value<std::int64_t>("SELECT count(*) FROM analysis_jobs");
                   })
            .has_value();
      },
      2);
  ASSERT_TRUE(paged) << paged.error().text();
  EXPECT_EQ(ids_of(*paged), expected);
  // The open jobs are a, b, c, torn, d, skipped, e and of-deleted: eight sequences in pages of two
  // make four calls.
  EXPECT_GE(pages, 4);
  for (const auto& [stored, blocked] : *paged) {
    ASSERT_TRUE(blocked) << stored.job.id;
    const auto& id = stored.job.id;
    // A running dependency shows as Queued and a missing one as AwaitingSetup. The succeeded one
    // of "e" holds nothing up, so it reads like having none.
    const std::optional<State> want = id == "c"   ? std::optional(State::Queued)
                                      : id == "d" ? std::optional(State::AwaitingSetup)
                                                  : std::nullopt;
    EXPECT_EQ(*blocked, want) << id;
  }
  // The report comes from "torn", which was left out without failing the read.
  EXPECT_FALSE(storage().damaged_rows().list().empty());
}

// A page the caller refuses ends the read there.
TEST_F(PendingSummaries, AStopEndsTheReadBetweenPages) {
  for (const char* id : {"a", "b", "c", "d", "e"}) insert(id, "rec", State::Queued);
  int asked = 0;
  // The first call raises `asked` to 1, and 1 < 1 is false, so the read ends after one page and
  // still returns its two jobs.
  auto paged = pending_summaries(
      storage(), {}, [&](std::span<const PendingSummary>) { return ++asked < 1; }, 2);
  ASSERT_TRUE(paged) << paged.error().text();
  EXPECT_EQ(ids_of(*paged), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace pellix::analysis::store
