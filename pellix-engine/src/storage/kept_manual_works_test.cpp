/*
 * Checks the kept-record reader of open jobs against the plain open_jobs, over a library that the
 * fixture fills with one live input and a plan of two queued jobs. One test changes the library
 * step by step and compares both readers' answers after each step. Another compares record
 * addresses to tell a record handed out again from one read anew. The last breaks a stored body
 * and expects both readers to fail.
 */
#include "storage/kept_manual_works.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "storage/store_test_support.h"

namespace pellix::manual::store {
namespace {

using storage::testing::failure_of;

constexpr std::string_view kKeptInputId = "33333333-3333-4333-8333-333333333333";

// The jobs differ only by id. The title "Notes" and the stage "queued" are what the SQL
// replacements in the tests look for in the stored text, so a change here must be made there too.
records::ManualWork kept_test_work(std::string id) {
  records::ManualWork w;
  w.job.id = std::move(id);
  w.job.owner_id = std::string(kKeptInputId);
  w.job.kind = records::AIKind::summary;
  w.job.state = records::AnalysisJobState::Queued;
  w.job.title = "Notes";
  w.revision_id = "rev-1";
  w.stage = "queued";
  return w;
}

class KeptManualWorksTest : public storage::testing::LibraryTest {
 public:
  // For the steps of a table, which change the library from outside the test body.
  using LibraryTest::sql;
  using LibraryTest::storage;

 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    records::ManualInput input;
    input.id = std::string(kKeptInputId);
    input.text.id = input.id + ":text:0";
    // The input goes in first: insert_plan refuses a plan whose owner is not a live input.
    ASSERT_TRUE(insert_input(storage(), input));
    records::ExecutionPlan plan;
    plan.id = "plan-1";
    plan.owner_id = input.id;
    plan.source.id = "source-1";
    // The order matters to the tests below, which expect job-a first and job-b second in the list
    // of open jobs.
    ASSERT_TRUE(insert_plan(storage(), plan, records::ManualRevision{"rev-1", input},
                            {kept_test_work("job-a"), kept_test_work("job-b")}));
  }
};

// Whatever changed the rows, the kept records are those the library holds: a record is handed
// out again only while its job's body is the very text it was read from.
TEST_F(KeptManualWorksTest, AnswersAsTheLibraryDoesAfterEveryChange) {
  struct Step {
    std::string_view change;
    std::function<void(KeptManualWorksTest&)> make;
  };
  // Makes a step that stores job-a anew with the given state and stage. The inner lambda captures
  // both by value, since it runs after this call has returned.
  auto saved = [](records::AnalysisJobState state, std::string stage) {
    return [state, stage](KeptManualWorksTest& test) {
      auto w = kept_test_work("job-a");
      w.job.state = state;
      w.stage = stage;
      ASSERT_TRUE(save_manual_progress(test.storage(), w));
    };
  };
  // The steps build on each other in one library: job-a leaves the list once it is Succeeded,
  // job-c joins it, and fencing the input empties it.
  const Step kSteps[] = {
      {"nothing", [](KeptManualWorksTest&) {}},
      {"a stage stored", saved(records::AnalysisJobState::Running, "reading")},
      // The same length as the text it replaces: only the bytes tell it apart.
      {"a title rewritten in place",
       [](KeptManualWorksTest& test) {
         test.sql(
             "UPDATE analysis_jobs SET body=replace(body,'\"Notes\"','\"Notez\"') WHERE "
             "id='job-b'");
       }},
      {"a job settled", saved(records::AnalysisJobState::Succeeded, "done")},
      {"a job admitted",
       [](KeptManualWorksTest& test) {
         records::ExecutionPlan plan;
         // Only the plan and its job need new ids. The source and the revision are inserted with
         // OR IGNORE, so source-1 and rev-1 may come again.
         plan.id = "plan-2";
         plan.owner_id = std::string(kKeptInputId);
         plan.source.id = "source-1";
         auto input = manual_input(test.storage(), kKeptInputId);
         ASSERT_TRUE(input);
         ASSERT_TRUE(insert_plan(test.storage(), plan, records::ManualRevision{"rev-1", *input},
                                 {kept_test_work("job-c")}));
       }},
      {"the input deleted",
       [](KeptManualWorksTest& test) { ASSERT_TRUE(fence_manual(test.storage(), kKeptInputId)); }},
  };
  // One reader lives through all the steps, so each read starts from the records the step before
  // left behind.
  KeptManualWorks kept;
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.change);
    step.make(*this);
    auto read = kept.open_jobs(storage());
    ASSERT_TRUE(read) << failure_of(read);
    auto expected = open_jobs(storage());
    ASSERT_TRUE(expected) << failure_of(expected);
    // Compared as their texts, which a failure shows readably.
    std::vector<std::string> works;
    for (const auto& work : *read) works.push_back(records::write_json(*work));
    std::vector<std::string> stored;
    for (const auto& work : *expected) stored.push_back(records::write_json(work));
    EXPECT_EQ(works, stored);
  }
}

TEST_F(KeptManualWorksTest, AnUnchangedJobIsNotReadAgain) {
  KeptManualWorks kept;
  auto first = kept.open_jobs(storage());
  ASSERT_TRUE(first) << failure_of(first);
  ASSERT_EQ(first->size(), 2u);
  auto w = kept_test_work("job-b");
  w.stage = "reading";
  ASSERT_TRUE(save_manual_progress(storage(), w));
  auto second = kept.open_jobs(storage());
  ASSERT_TRUE(second) << failure_of(second);
  ASSERT_EQ(second->size(), 2u);
  // Comparing the shared pointers compares addresses. The first list still holds the old job-b
  // record, so the new record cannot land on the same address and pass for it.
  EXPECT_EQ((*second)[0], (*first)[0]);
  EXPECT_NE((*second)[1], (*first)[1]);
  EXPECT_EQ((*second)[1]->stage, "reading");
}

TEST_F(KeptManualWorksTest, ADamagedBodyFailsTheReadAsOpenJobsDoes) {
  KeptManualWorks kept;
  ASSERT_TRUE(kept.open_jobs(storage()));
  // The body stays valid JSON, but its stage is now a number where the record holds text. Its
  // bytes also differ from the kept body, so the record kept from the first read is not handed out
  // in its place.
  sql("UPDATE analysis_jobs SET body=replace(body,'\"stage\":\"queued\"','\"stage\":7') WHERE "
      "id='job-a'");
  EXPECT_FALSE(open_jobs(storage()));
  EXPECT_FALSE(kept.open_jobs(storage()));
}

}  // namespace
}  // namespace pellix::manual::store
