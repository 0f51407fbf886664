/*
 * Checks the storage of visual jobs, documents and results, mostly around one capture item, "cap".
 * Jobs enter the database through the save functions, which check the item and feed the work
 * signal, or through add_jobs, which writes the rows directly with SQL. The tests compare what the
 * store functions return with what the rows, the outputs and the item hold afterwards. The order
 * of steps matters, since completing a job, deleting the item or removing its media closes the way
 * for later writes.
 */
#include "storage/visual_store.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "records/codec.h"
#include "storage/store_test_support.h"

namespace pellix::capture::store {
namespace {

using records::AnalysisJobState;
using records::CaptureItem;
using records::MediaRetentionState;
using records::ScreenDocument;
using records::ScreenResult;
using records::VisualWork;
using storage::testing::failure_of;

// The owner is left unset. save and add_jobs name the item themselves, but save_visual_jobs reads
// the owner from the record, so its test has to fill it in.
VisualWork work(std::string id, AnalysisJobState state, bool manual = false) {
  VisualWork job;
  job.job.id = std::move(id);
  job.job.state = state;
  job.manual = manual;
  return job;
}

class VisualStoreTest : public storage::testing::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    CaptureItem item;
    item.id = "cap";
    item.kind = records::CaptureKind::screen;
    // An epoch above 1 leaves room for a document of an older epoch, which the store must refuse.
    item.epoch = 2;
    ASSERT_TRUE(insert_item(storage(), item));
  }
  // Many jobs in one transaction, oldest first.
  void add_jobs(const std::vector<VisualWork>& jobs) {
    // Ids and bodies are spliced into the SQL as they are, so they must not contain a single
    // quote.
    std::string batch = "BEGIN;";
    for (const auto& job : jobs) {
      batch += "INSERT INTO analysis_jobs(id,owner_id,work_type,body) VALUES('" + job.job.id +
               "','cap','visual','" + records::write_json(job) + "');";
    }
    sql(batch + "COMMIT;");
  }
  void save(const VisualWork& job) { ASSERT_TRUE(save_visual_job(storage(), job.job.id, "cap", job)); }
  std::string job_state(std::string_view id) {
    return value<std::string>("SELECT json_extract(body,'$.job.state') FROM visual_jobs WHERE id=?1",
                              {id});
  }
  CaptureItem cap() { return *item(storage(), "cap"); }
};

TEST_F(VisualStoreTest, RecentJobsPutActiveFirstAndNeverExceedOneHundred) {
  struct Case {
    int active, settled;
    std::size_t expected_active, expected_settled;
  };
  // 120 active jobs fill the whole limit and leave no settled ones; 30 active jobs leave 100 - 30
  // = 70 of the 200 settled.
  for (const Case c : {Case{120, 5, 100, 0}, Case{30, 200, 30, 70}}) {
    fresh_library();
    // Active and settled jobs interleaved while both last, then the rest.
    std::vector<VisualWork> jobs;
    // Each new id goes to the front, so both lists end up newest first, as the store returns them.
    std::vector<std::string> active_ids, settled_ids;
    int active_left = c.active, settled_left = c.settled;
    // Even numbers are active and odd ones settled while both kinds last. In the second case j0 to
    // j58 hold the 30 active jobs at even numbers, and from j59 on each job is settled.
    for (int i = 0; active_left + settled_left > 0; ++i) {
      const bool active = active_left > 0 && (i % 2 == 0 || settled_left == 0);
      const std::string id = "j" + std::to_string(i);
      jobs.push_back(work(id, active ? AnalysisJobState::Queued : AnalysisJobState::Succeeded));
      (active ? active_ids : settled_ids).insert((active ? active_ids : settled_ids).begin(), id);
      (active ? active_left : settled_left) -= 1;
    }
    // Added last, this job would head the list if it counted as active. Without a state it must
    // show up in neither part.
    jobs.push_back(work("stateless", AnalysisJobState::Queued));
    add_jobs(jobs);
    sql("UPDATE analysis_jobs SET body=json_remove(body,'$.job.state') WHERE id='stateless'");

    auto recent = recent_visual_jobs(storage());
    ASSERT_TRUE(recent) << failure_of(recent);
    std::vector<std::string> expected(active_ids.begin(), active_ids.begin() + c.expected_active);
    expected.insert(expected.end(), settled_ids.begin(), settled_ids.begin() + c.expected_settled);
    std::vector<std::string> ids;
    for (const auto& job : *recent) ids.push_back(job.id);
    EXPECT_EQ(ids, expected) << c.active << "/" << c.settled;
  }
}

TEST_F(VisualStoreTest, SavingTouchesTheWorkSignalOnlyOnARealChange) {
  jobs::WorkSignal signal = storage().work_signal();
  // Empties the signal of what the setup left in it, so that the next call reports the save alone.
  signal.take_changed();
  const VisualWork job = work("v1", AnalysisJobState::Queued);
  save(job);
  EXPECT_TRUE(signal.take_changed().contains("cap"));
  save(job);
  EXPECT_FALSE(signal.take_changed().contains("cap"));
  EXPECT_EQ(*visual_job(storage(), "v1"), job);
  EXPECT_EQ(failure_of(visual_job(storage(), "nope")), "Storage failed: Query returned no rows");

  ASSERT_TRUE(delete_item(storage(), "cap"));
  EXPECT_EQ(failure_of(save_visual_job(storage(), "v2", "cap", job)), "Not found: cap");
  // The one row is v1, which outlives its item; the refused v2 left nothing.
  EXPECT_EQ(value<std::uint64_t>("SELECT count(*) FROM analysis_jobs"), 1u);
}

TEST_F(VisualStoreTest, SavingManyJobsSkipsItemsNoLongerLiveAndTouchesOnlyRealChanges) {
  CaptureItem gone;
  gone.id = "gone";
  gone.kind = records::CaptureKind::screen;
  ASSERT_TRUE(insert_item(storage(), gone));
  ASSERT_TRUE(delete_item(storage(), "gone"));
  // Two jobs go to a live item and one to a deleted item, so two rows and a single touched owner
  // are expected.
  std::vector<VisualWork> jobs = {work("a", AnalysisJobState::Interrupted),
                                  work("b", AnalysisJobState::WaitingForProvider),
                                  work("c", AnalysisJobState::Interrupted)};
  jobs[0].job.owner_id = jobs[1].job.owner_id = "cap";
  jobs[2].job.owner_id = "gone";
  jobs::WorkSignal signal = storage().work_signal();
  signal.take_changed();

  ASSERT_TRUE(save_visual_jobs(storage(), jobs));
  EXPECT_EQ(signal.take_changed(), (jobs::WorkSignal::Owners{"cap"}));
  EXPECT_EQ(*visual_job(storage(), "a"), jobs[0]);
  EXPECT_EQ(*visual_job(storage(), "b"), jobs[1]);
  EXPECT_EQ(value<std::uint64_t>("SELECT count(*) FROM analysis_jobs"), 2u);
  // The bodies are the same as before, so the second save succeeds without touching anyone.
  ASSERT_TRUE(save_visual_jobs(storage(), jobs));
  EXPECT_TRUE(signal.take_changed().empty());
  ASSERT_TRUE(save_visual_jobs(storage(), {}));
}

TEST_F(VisualStoreTest, QueriesSelectJobsByStatePlanAndManualFlag) {
  std::vector<VisualWork> jobs;
  for (auto state : {AnalysisJobState::Queued, AnalysisJobState::WaitingForRecording,
                     AnalysisJobState::AwaitingSetup, AnalysisJobState::Interrupted,
                     AnalysisJobState::Cancelled, AnalysisJobState::Succeeded}) {
    jobs.push_back(work("s" + std::string(records::to_name(state)), state));
  }
  jobs.push_back(work("manual-free", AnalysisJobState::Queued, true));
  // Differs from manual-free only in its plan, so any difference in the answers below comes from
  // the plan.
  jobs.push_back(work("manual-dead-plan", AnalysisJobState::Queued, true));
  jobs.back().plan_id = "dead";
  add_jobs(jobs);
  sql("INSERT INTO analysis_plans VALUES('dead','cap','{\"live\":false}');"
      "INSERT INTO analysis_plan_jobs(plan_id,job_id) VALUES('dead','manual-dead-plan');");

  auto job_ids = [](const StoreResult<std::vector<VisualWork>>& listed) {
    std::vector<std::string> ids;
    for (const auto& job : listed.value()) ids.push_back(job.job.id);
    return ids;
  };
  auto active = active_visual_jobs(storage(), std::nullopt);
  auto ids = job_ids(active);
  // WaitingForRecording and Interrupted do not count as active, yet such jobs are unfinished and
  // appear in the unplanned list below.
  EXPECT_EQ(ids, (std::vector<std::string>{"sQueued", "sAwaitingSetup", "manual-free",
                                           "manual-dead-plan"}));
  EXPECT_TRUE(active_visual_jobs(storage(), "other")->empty());
  auto unplanned = unplanned_visual_jobs(storage());
  // manual-dead-plan is missing because it names a plan; that the plan is not live makes no
  // difference here.
  EXPECT_EQ(job_ids(unplanned), (std::vector<std::string>{"sQueued", "sWaitingForRecording", "sAwaitingSetup",
                                           "sInterrupted", "manual-free"}));
  EXPECT_EQ(*queued_manual_visual_jobs(storage()), 1u);
}

TEST_F(VisualStoreTest, DocumentsCompleteOnlyRunningJobsOfTheCurrentTarget) {
  auto document = [](std::string id, std::uint64_t epoch, std::uint64_t sequence) {
    ScreenDocument doc;
    doc.id = std::move(id);
    doc.item_id = "cap";
    doc.epoch = epoch;
    doc.sequence = sequence;
    return doc;
  };
  save(work("cancelled", AnalysisJobState::Cancelled));
  save(work("old-epoch", AnalysisJobState::Running));
  save(work("first", AnalysisJobState::Running));
  save(work("earlier-frame", AnalysisJobState::Running));

  EXPECT_FALSE(*store_screen_document(storage(), "cancelled", document("d0", 2, 5)));
  EXPECT_FALSE(*store_screen_document(storage(), "old-epoch", document("d1", 1, 5)));
  EXPECT_TRUE(screen_documents(storage(), std::nullopt)->empty());
  EXPECT_EQ(cap().revision, 0u);
  // A refused document leaves its job as it was, still Running.
  EXPECT_EQ(job_state("old-epoch"), "Running");

  EXPECT_TRUE(*store_screen_document(storage(), "first", document("d2", 2, 5)));
  EXPECT_EQ(cap().document_id, "d2");
  // Sequence 4 arrives after 5 in the same epoch: the document is stored and its job completed, d2
  // stays current, and the revision still goes from 1 to 2.
  EXPECT_TRUE(*store_screen_document(storage(), "earlier-frame", document("d3", 2, 4)));
  EXPECT_EQ(cap().document_id, "d2");
  EXPECT_EQ(cap().revision, 2u);
  EXPECT_EQ(job_state("earlier-frame"), "Succeeded");
  // The column holds JSON text, so the quotes are part of the value. Two stored documents give two
  // outputs.
  EXPECT_EQ(value<std::string>("SELECT group_concat(contract) FROM analysis_job_outputs"),
            "\"ocr_document\",\"ocr_document\"");
  auto docs = screen_documents(storage(), "cap");
  ASSERT_TRUE(docs);
  std::vector<std::string> ids;
  for (const auto& doc : *docs) ids.push_back(doc.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"d2", "d3"}));
  EXPECT_EQ(screen_document(storage(), "d3")->sequence, 4u);

  // Once the media is going, nothing more is stored.
  save(work("late", AnalysisJobState::Running));
  ASSERT_TRUE(update_item(storage(), "cap", [](CaptureItem& it) {
    it.media_retention = MediaRetentionState::removing;
  }));
  EXPECT_FALSE(*store_screen_document(storage(), "late", document("d4", 2, 9)));
  // The item is looked up before the job, so an unknown item is an error, whereas a known item
  // whose media is going gives false.
  EXPECT_EQ(failure_of(store_screen_document(storage(), "late", [&] {
              auto doc = document("d5", 2, 9);
              doc.item_id = "ghost";
              return doc;
            }())),
            "Not found: ghost");
}

TEST_F(VisualStoreTest, ResultsRecordTheirContractAndTheNewestFourOfEachKindAreListed) {
  std::vector<VisualWork> jobs;
  for (int i = 0; i < 8; ++i) jobs.push_back(work("t" + std::to_string(i), AnalysisJobState::Running));
  add_jobs(jobs);
  auto result = [](std::string job, std::uint64_t created, std::optional<std::string> summary) {
    ScreenResult r;
    r.id = "r-" + job;
    r.job_id = std::move(job);
    r.item_id = "cap";
    r.summary = std::move(summary);
    // Set even where there is no summary, so the contract of t0 shows that the scope is ignored
    // for a translation.
    r.scope = records::SummaryScope::cumulative;
    r.created_at_ms = created;
    return r;
  };
  for (int i = 0; i < 6; ++i) {
    // Creation times fall as the jobs get newer, from 100 for t0 to 95 for t5, so choosing by job
    // and sorting by time give visibly different orders.
    EXPECT_TRUE(*store_screen_result(storage(), result("t" + std::to_string(i), 100 - i, std::nullopt)));
  }
  EXPECT_TRUE(*store_screen_result(storage(), result("t6", 50, "all of it")));
  // The first result has already moved t6 to Succeeded, so this one is dropped.
  EXPECT_FALSE(*store_screen_result(storage(), result("t6", 51, "again")));
  EXPECT_EQ(value<std::string>("SELECT contract FROM analysis_job_outputs WHERE job_id='t0'"),
            "\"aligned_translation\"");
  EXPECT_EQ(value<std::string>("SELECT contract FROM analysis_job_outputs WHERE job_id='t6'"),
            "\"cumulative_summary\"");

  auto recent = recent_screen_results(storage(), "cap");
  ASSERT_TRUE(recent);
  std::vector<std::string> ids;
  for (const auto& r : *recent) ids.push_back(r.job_id);
  // The four newest translations by job are t5 to t2; t0 and t1 drop out although their creation
  // times are the latest. Sorted by time, t6 comes first at 50, then t5 to t2 at 95 to 98.
  EXPECT_EQ(ids, (std::vector<std::string>{"t6", "t5", "t4", "t3", "t2"}));
}

}  // namespace
}  // namespace pellix::capture::store
