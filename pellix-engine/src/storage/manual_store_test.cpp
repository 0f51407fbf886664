/*
 * Runs the manual store's functions against the fixture's storage and checks table rows with SQL
 * where the functions would hide them. Small builders make minimal records, and each test changes
 * only the fields it is about. An input's life runs through the tests: it is inserted, updated
 * against an expected revision, given attachments, pages, plans and results, then fenced and at
 * last erased. Fencing makes the reads answer as if the input were gone while its rows still
 * exist; erasing removes the dependent rows and leaves a scrubbed input row. Many checks therefore
 * depend on what was stored before the fence.
 */
#include "storage/manual_store.h"

#include <gtest/gtest.h>

#include "storage/store_test_support.h"

namespace pellix::manual::store {
namespace {

using engine::EngineError;
using storage::testing::failure_of;

// This id sorts before kOtherId, and the listing test relies on that to tell the order of two
// inputs with the same update time.
constexpr std::string_view kInputId = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view kOtherId = "22222222-2222-4222-8222-222222222222";

// Leaves the revision at its default, which the tests rely on being 0: the first accepted update
// names revision 0. The text id ends in that same number, so two updates turn ":text:0" into
// ":text:2".
records::ManualInput new_input(std::string_view id, std::uint64_t updated_at_ms = 1000) {
  records::ManualInput input;
  input.id = std::string(id);
  input.title = "Notes";
  input.text.id = input.id + ":text:0";
  input.text.blocks = {records::TextBlock{"line-0", "hello", {}, 1.0, std::nullopt, std::nullopt}};
  input.created_at_ms = 500;
  input.updated_at_ms = updated_at_ms;
  return input;
}

// Leaves the page count unset; tests that need one assign it before saving.
records::ManualAttachment attachment(std::string id, std::string_view owner) {
  records::ManualAttachment a;
  a.id = std::move(id);
  a.owner_id = std::string(owner);
  a.name = "doc.pdf";
  a.kind = records::ManualFileKind::pdf;
  return a;
}

// Names revision "rev-1", the default id in revision_of(), so a job and the revision stored with
// it match unless a test passes another id.
records::ManualWork work(std::string id, std::string_view owner) {
  records::ManualWork w;
  w.job.id = std::move(id);
  w.job.owner_id = std::string(owner);
  w.job.kind = records::AIKind::summary;
  w.job.state = records::AnalysisJobState::Queued;
  w.revision_id = "rev-1";
  w.output = records::ArtifactContract::text_document;
  return w;
}

// The source id is built from the plan id, so "plan-1" gets "source-plan-1" and two plans in one
// test never share a source.
records::ExecutionPlan plan(std::string id, std::string_view owner) {
  records::ExecutionPlan p;
  p.id = std::move(id);
  p.owner_id = std::string(owner);
  p.source.id = "source-" + p.id;
  return p;
}

// Copies the input, so a test may go on changing its own input without touching the revision.
records::ManualRevision revision_of(const records::ManualInput& input, std::string id = "rev-1") {
  return records::ManualRevision{std::move(id), input};
}

class ManualStoreTest : public storage::testing::LibraryTest {
 protected:
  // The base class goes first because the insert needs its storage. A failed assertion here keeps
  // the test body from running, so every test may count on one live input under kInputId.
  void SetUp() override {
    LibraryTest::SetUp();
    ASSERT_TRUE(insert_input(storage(), new_input(kInputId)));
  }
  // The revision is the one the caller believes is stored, not the one the update will produce.
  records::ManualInputUpdate update_at(std::uint64_t revision, std::string title = "Edited") {
    records::ManualInputUpdate update;
    update.revision = revision;
    update.title = std::move(title);
    return update;
  }
  // Reads the column itself, because the context is stored beside the input's body and not
  // returned with the input.
  std::string draft_context(std::string_view id) {
    return value<std::string>("SELECT draft_context FROM manual_inputs WHERE id=?1", {id});
  }
};

// The stored revision goes 0, 1, 2 through the two accepted updates; the third call still names 1
// and has to change nothing.
TEST_F(ManualStoreTest, UpdatesRaiseTheRevisionAndAStaleOneIsAConflict) {
  // A new row already holds a context object with empty fields, not a null.
  EXPECT_EQ(draft_context(kInputId), R"({"hint":"","additional_instruction":""})");
  records::TranslationContext context{"a hint", "more"};
  // Names revision 0, which is the stored one, so it is accepted and the row moves to 1; the next
  // call must name 1.
  auto first = update_input(storage(), kInputId, context, update_at(0));
  ASSERT_TRUE(first) << failure_of(first);
  auto second = update_input(storage(), kInputId, std::nullopt, update_at(1, "Again"));
  ASSERT_TRUE(second) << failure_of(second);
  EXPECT_EQ(second->revision, 2u);
  EXPECT_EQ(second->text.id, std::string(kInputId) + ":text:2");
  // The builder wrote 1000, so a larger value shows that the update set its own time.
  EXPECT_GT(second->updated_at_ms, 1000u);
  // Without a context the stored one stays.
  EXPECT_EQ(draft_context(kInputId), R"({"hint":"a hint","additional_instruction":"more"})");

  // Passes an empty context together with the old revision, so that the last check can show that a
  // refused update leaves the context alone as well as the title.
  auto stale =
      update_input(storage(), kInputId, records::TranslationContext{}, update_at(1, "Lost"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), EngineError(EngineError::InvalidState{"manual_draft_conflict"}));
  auto stored = manual_input(storage(), kInputId);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->title, "Again");
  EXPECT_EQ(stored->revision, 2u);
  EXPECT_EQ(draft_context(kInputId), R"({"hint":"a hint","additional_instruction":"more"})");
}

// The list of attachment ids is not made unique, and an append that repeats an id still counts as
// a change: two appends take the revision from 0 to 2.
TEST_F(ManualStoreTest, AppendingTheSameAttachmentTwiceListsItTwice) {
  auto a = attachment("att-1", kInputId);
  ASSERT_TRUE(append_attachment(storage(), kInputId, std::nullopt, a));
  auto input = append_attachment(storage(), kInputId, std::nullopt, a);
  ASSERT_TRUE(input);
  EXPECT_EQ(input->attachments, (std::vector<std::string>{"att-1", "att-1"}));
  EXPECT_EQ(input->revision, 2u);
}

TEST_F(ManualStoreTest, ListsLiveInputsNewestFirstThenById) {
  // Has the same update time as the fixture's input, so only the id can decide between the two.
  ASSERT_TRUE(insert_input(storage(), new_input(kOtherId, 1000)));
  ASSERT_TRUE(insert_input(storage(), new_input("00000000-0000-4000-8000-000000000000", 3000)));
  ASSERT_TRUE(insert_input(storage(), new_input("33333333-3333-4333-8333-333333333333", 5000)));
  // With 5000 this is the newest input and would head the list if fenced inputs were not left out.
  ASSERT_TRUE(fence_manual(storage(), "33333333-3333-4333-8333-333333333333"));
  auto listed = list_inputs(storage());
  ASSERT_TRUE(listed);
  std::vector<std::string> ids;
  for (const auto& input : *listed) ids.push_back(input.id);
  // 3000 comes first; the two inputs at 1000 follow in rising id order.
  EXPECT_EQ(ids, (std::vector<std::string>{"00000000-0000-4000-8000-000000000000",
                                           std::string(kInputId), std::string(kOtherId)}));
}

TEST_F(ManualStoreTest, ADeletedInputIsGoneForEveryReadButItsFlag) {
  // Stored while the input is live, so that the later lookup fails because of its owner and not
  // because the attachment row is absent.
  ASSERT_TRUE(save_manual_attachment(storage(), attachment("att-1", kInputId)));
  EXPECT_TRUE(input_alive(storage(), kInputId));
  ASSERT_TRUE(fence_manual(storage(), kInputId));
  // The error carries the input's id, and the attachment lookup below gives this same error
  // although it was asked for "att-1".
  const EngineError gone = EngineError::NotFound{std::string(kInputId)};
  EXPECT_EQ(manual_input(storage(), kInputId).error(), gone);
  EXPECT_EQ(input_alive(storage(), kInputId).error(), gone);
  EXPECT_EQ(input_alive(storage(), "never").error(), EngineError::NotFound{"never"});
  EXPECT_EQ(snapshot(storage(), kInputId).error(), gone);
  // Fencing is not repeatable: the second call finds no live input and says so.
  EXPECT_EQ(fence_manual(storage(), kInputId).error(), gone);
  EXPECT_EQ(manual_attachment(storage(), "att-1").error(), gone);
  // Revision 0 is still the stored one, so this refusal comes from the deletion and not from a
  // revision conflict.
  EXPECT_EQ(update_input(storage(), kInputId, std::nullopt, update_at(0)).error(), gone);
  // A fenced input is listed here until it is purged; the purge test shows the list empty
  // afterwards.
  EXPECT_EQ(*deleted_input_ids(storage()), std::vector<std::string>{std::string(kInputId)});
  EXPECT_TRUE(*manual_deleted(storage(), kInputId));
  EXPECT_FALSE(manual_deleted(storage(), "never"));  // no row: a storage error
}

TEST_F(ManualStoreTest, APurgeRemovesEveryRowAndLeavesATombstone) {
  // Read before the fence, since the creation time is compared with the scrubbed row at the end.
  auto input = *manual_input(storage(), kInputId);
  auto a = attachment("att-1", kInputId);
  ASSERT_TRUE(save_manual_attachment(storage(), a));
  ASSERT_TRUE(save_manual_page(storage(), a, 1, {}));
  auto w = work("job-1", kInputId);
  // Plan, revision and job go in while the input is live; publishing then adds the result and the
  // job's output link, so that the purge has rows to remove in those tables too.
  ASSERT_TRUE(insert_plan(storage(), plan("plan-1", kInputId), revision_of(input), {w}));
  ASSERT_TRUE(publish_manual(storage(), w, "summary"));
  // These rows name the job and the plan but not the input, so the purge can only reach them by
  // way of the input's own jobs and plans.
  sql("INSERT INTO analysis_dependencies VALUES('job-1','x');"
      "INSERT INTO analysis_cancelled_outputs VALUES('plan-1','\"image\"')");
  ASSERT_TRUE(fence_manual(storage(), kInputId));
  ASSERT_TRUE(erase_manual(storage(), kInputId)) << failure_of(erase_manual(storage(), kInputId));

  for (std::string_view table :
       {"manual_attachments", "manual_revisions", "manual_pages", "manual_results", "analysis_jobs",
        "analysis_sources", "analysis_plans"}) {
    // Counting the whole table is enough because the fixture's input is the only one in this test.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM " + std::string(table)), 0) << table;
  }
  for (std::string_view table : {"analysis_job_outputs", "analysis_dependencies",
                                 "analysis_plan_jobs", "analysis_cancelled_outputs"}) {
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM " + std::string(table)), 0) << table;
  }
  // The row itself survives with the flag at 2, which sets a purged input apart from one that is
  // fenced and still waiting to be purged.
  EXPECT_EQ(value<std::int64_t>("SELECT deleted FROM manual_inputs WHERE id=?1", {kInputId}), 2);
  auto body = value<std::string>("SELECT body FROM manual_inputs WHERE id=?1", {kInputId});
  // The scrubbed body has to stay a readable record: title, text and attachments are emptied, but
  // the creation time is kept.
  auto scrubbed = *storage::read_record<records::ManualInput>(body);
  EXPECT_EQ(scrubbed.title, "");
  EXPECT_EQ(scrubbed.text, records::TextDocument{});
  EXPECT_TRUE(scrubbed.attachments.empty());
  EXPECT_EQ(scrubbed.created_at_ms, input.created_at_ms);
  EXPECT_TRUE(deleted_input_ids(storage())->empty());
  // The remaining row still holds the id, so an input cannot be inserted again under the id of a
  // purged one.
  EXPECT_FALSE(insert_input(storage(), new_input(kInputId)));

  // A purge of an input without a row removes nothing.
  EXPECT_EQ(erase_manual(storage(), "missing").error(),
            EngineError(EngineError::NotFound{"missing"}));
  // Autocommit means that no transaction is left open, so the refused purge ended the one it may
  // have begun.
  EXPECT_TRUE(storage::testing::is_autocommit(storage()));
}

// Page text is written once. A second save of the same page succeeds but gives back the stored
// text, so a caller has to go on with the returned document and not with the one it passed.
TEST_F(ManualStoreTest, TheFirstTextOfAPageStays) {
  auto a = attachment("att-1", kInputId);
  ASSERT_TRUE(save_manual_attachment(storage(), a));
  // The document id is left empty because the store sets it from attachment and page: "att-1" and
  // 3 give "att-1:3".
  records::TextDocument first{"", {records::TextBlock{"line-0", "first", {}, 1.0, {}, {}}}};
  records::TextDocument second{"", {records::TextBlock{"line-0", "second", {}, 1.0, {}, {}}}};
  auto stored = save_manual_page(storage(), a, 3, first);
  ASSERT_TRUE(stored) << failure_of(stored);
  EXPECT_EQ(stored->document.id, "att-1:3");
  auto again = save_manual_page(storage(), a, 3, second);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->document.blocks[0].text, "first");
  // A page read is a result around an optional. A page that was never stored is a success holding
  // nothing, not an error, as the lookup of page 4 shows.
  EXPECT_EQ(manual_page(storage(), "att-1", 3)->value(), *stored);
  EXPECT_EQ(*manual_page(storage(), "att-1", 4), std::nullopt);
}

TEST_F(ManualStoreTest, AnImportStoresItsPagesAndAttachmentTogetherOrNothing) {
  auto a = attachment("att-1", kInputId);
  ASSERT_TRUE(save_manual_attachment(storage(), a));
  // Changed only in memory here; store_import() has to write the attachment along with the pages
  // for the 3 to be read back.
  a.pages = 3;
  records::TextDocument text{"", {records::TextBlock{"line-0", "words", {}, 1.0, {}, {}}}};
  // The position in the list gives the page, counted from 1: the first entry is page 1 and the
  // third is page 3. The empty second entry stores no row, so page 2 reads as absent.
  ASSERT_TRUE(store_import(storage(), a, {text, std::nullopt, text}));
  EXPECT_EQ(manual_attachment(storage(), "att-1")->pages, 3u);
  EXPECT_EQ(manual_page(storage(), "att-1", 3)->value().document.id, "att-1:3");
  EXPECT_EQ(*manual_page(storage(), "att-1", 2), std::nullopt);

  // Refused as a whole: the owner is gone, so neither pages nor the attachment change.
  auto b = attachment("att-2", kInputId);
  ASSERT_TRUE(save_manual_attachment(storage(), b));
  // Marks the owner deleted after the attachment was saved, so that the import is the first call
  // to meet it.
  sql("UPDATE manual_inputs SET deleted=1");
  b.pages = 1;
  EXPECT_FALSE(store_import(storage(), b, {text}));
  // Counted in SQL so that the answer does not depend on how the read functions treat a deleted
  // owner.
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM manual_pages WHERE attachment_id='att-2'"),
            0);
  EXPECT_TRUE(storage::testing::is_autocommit(storage()));
}

// Saving under a known id overwrites the stored body, so there is still one attachment, now with
// the new page count.
TEST_F(ManualStoreTest, SavingAnAttachmentAgainReplacesItsBody) {
  auto a = attachment("att-1", kInputId);
  ASSERT_TRUE(save_manual_attachment(storage(), a));
  a.pages = 7;
  ASSERT_TRUE(save_manual_attachment(storage(), a));
  auto listed = manual_attachments(storage(), kInputId);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].pages, 7u);
  // An attachment needs an existing owner, and the error names the owner, not the attachment.
  EXPECT_EQ(save_manual_attachment(storage(), attachment("att-2", "nobody")).error(),
            EngineError(EngineError::NotFound{"nobody"}));
}

// The path is the data folder, then "manual", the input id and the attachment id. An id that would
// add a level or climb out of the folder is refused and not cleaned up.
TEST_F(ManualStoreTest, AttachmentPathsAreOneComponentEachUnderTheManualFolder) {
  auto path = manual_path(storage(), attachment("att-1", kInputId));
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, data_dir() / "manual" / kInputId / "att-1");
  EXPECT_FALSE(manual_path(storage(), attachment("../escape", kInputId)));
  EXPECT_FALSE(manual_directory(storage(), ".."));
}

TEST_F(ManualStoreTest, PlansStoreAllOrNothingAndJobsComeBackInQueueOrder) {
  auto input = *manual_input(storage(), kInputId);
  // The order in which the jobs are listed here is the order in which they must come back below.
  ASSERT_TRUE(insert_plan(storage(), plan("plan-1", kInputId), revision_of(input),
                          {work("job-a", kInputId), work("job-b", kInputId)}));
  // The same revision again is kept; a plan id already stored fails the whole call.
  auto changed = input;
  // Keeps the revision id "rev-1" but has another title, so that a later read tells which of the
  // two bodies the store kept.
  changed.title = "changed";
  // The repeated plan id fails the call and job-c is not left behind, which is why the next call
  // can use the same job id again.
  EXPECT_FALSE(insert_plan(storage(), plan("plan-1", kInputId), revision_of(changed),
                           {work("job-c", kInputId)}));
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM analysis_jobs WHERE id='job-c'"), 0);
  ASSERT_TRUE(insert_plan(storage(), plan("plan-2", kInputId), revision_of(changed),
                          {work("job-c", kInputId)}));
  // The second plan was accepted although its revision id was already taken, yet the first body
  // stands: a stored revision never takes on later edits.
  EXPECT_EQ(manual_revision(storage(), "rev-1")->input.title, "Notes");

  auto jobs = active_jobs(storage());
  ASSERT_TRUE(jobs);
  std::vector<std::string> ids;
  for (const auto& w : *jobs) ids.push_back(w.job.id);
  // The jobs of the earlier plan come first, each plan's jobs in the order they were given.
  EXPECT_EQ(ids, (std::vector<std::string>{"job-a", "job-b", "job-c"}));

  // A deleted input stores no plan, and its jobs and revisions are hidden.
  ASSERT_TRUE(insert_input(storage(), new_input(kOtherId)));
  ASSERT_TRUE(fence_manual(storage(), kOtherId));
  // "rev-9" is a new revision id, so the count of 0 below shows that the refused call did not
  // store the revision ahead of the plan.
  EXPECT_EQ(insert_plan(storage(), plan("plan-3", kOtherId),
                        revision_of(new_input(kOtherId), "rev-9"), {work("job-d", kOtherId)})
                .error(),
            EngineError(EngineError::NotFound{std::string(kOtherId)}));
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM manual_revisions WHERE id='rev-9'"), 0);
  ASSERT_TRUE(fence_manual(storage(), kInputId));
  EXPECT_TRUE(active_jobs(storage())->empty());
  // Both lookups use the job's or revision's own id, but the error names the deleted input.
  EXPECT_EQ(manual_work(storage(), "job-a").error(),
            EngineError(EngineError::NotFound{std::string(kInputId)}));
  EXPECT_EQ(manual_revision(storage(), "rev-1").error(),
            EngineError(EngineError::NotFound{std::string(kInputId)}));
}

// A job starts from the revision it froze: the input's current body is not read for it, so an
// input body that no longer parses leaves its revisions readable while the input lives.
TEST_F(ManualStoreTest, ARevisionIsReadWithoutItsInputsBody) {
  // Has to be read before the body is broken, because manual_input() fails from then on.
  auto input = *manual_input(storage(), kInputId);
  ASSERT_TRUE(insert_plan(storage(), plan("plan-1", kInputId), revision_of(input),
                          {work("job-a", kInputId)}));
  // Cuts the JSON off in the middle of an object, so that any attempt to parse the body fails.
  sql("UPDATE manual_inputs SET body='{\"id\":' WHERE id='" + std::string(kInputId) + "'");
  ASSERT_FALSE(manual_input(storage(), kInputId));
  auto revision = manual_revision(storage(), "rev-1");
  ASSERT_TRUE(revision) << failure_of(revision);
  EXPECT_EQ(revision->input.title, "Notes");
  // Fencing works with the unreadable body, and the revision is hidden afterwards, so both go by
  // the deleted flag and not by the body.
  ASSERT_TRUE(fence_manual(storage(), kInputId));
  EXPECT_EQ(manual_revision(storage(), "rev-1").error(),
            EngineError(EngineError::NotFound{std::string(kInputId)}));
}

TEST_F(ManualStoreTest, OpenJobsLeaveOutTheOnesThatAreOverAndThoseOfDeletedInputs) {
  using State = records::AnalysisJobState;
  struct Case {
    State state;
    bool open;
  };
  // Interrupted counts as open here, while the test of unsettled jobs below expects the opposite
  // for it.
  const Case kCases[] = {{State::Queued, true},        {State::Running, true},
                         {State::Cancelling, true},    {State::WaitingForProvider, true},
                         {State::AwaitingSetup, true}, {State::WaitingForRecording, true},
                         {State::Interrupted, true},   {State::Succeeded, false},
                         {State::Failed, false},       {State::Cancelled, false}};
  auto input = *manual_input(storage(), kInputId);
  std::vector<records::ManualWork> works;
  std::vector<std::string> expected;
  for (const auto& c : kCases) {
    // The id comes from the number of jobs so far, giving job-0 to job-9. Expected ids are
    // gathered in that same order, so the comparison below checks the order as well as the choice.
    auto w = work("job-" + std::to_string(works.size()), kInputId);
    w.job.state = c.state;
    if (c.open) expected.push_back(w.job.id);
    works.push_back(std::move(w));
  }
  // Jobs are stored in the state they bring along; inserting a plan does not set them back to
  // Queued.
  ASSERT_TRUE(insert_plan(storage(), plan("plan-1", kInputId), revision_of(input), works));
  auto open = open_jobs(storage());
  ASSERT_TRUE(open) << failure_of(open);
  std::vector<std::string> ids;
  for (const auto& w : *open) ids.push_back(w.job.id);
  EXPECT_EQ(ids, expected);
  // Settling a job takes it out.
  works[0].job.state = State::Succeeded;
  // job-0 was Queued and therefore open, so saving it as Succeeded takes the count from seven to
  // six.
  ASSERT_TRUE(save_manual_work(storage(), works[0]));
  EXPECT_EQ(open_jobs(storage())->size(), expected.size() - 1);
  ASSERT_TRUE(fence_manual(storage(), kInputId));
  EXPECT_TRUE(open_jobs(storage())->empty());
}

TEST_F(ManualStoreTest, AnInputHoldsAnUnsettledJobWhileOneOfItsJobsIsNotOver) {
  using State = records::AnalysisJobState;
  struct Case {
    State state;
    bool unsettled;
  };
  // Interrupted is not waited for, although open_jobs() does list such a job.
  const Case kCases[] = {
      {State::Queued, true},        {State::Running, true},    {State::WaitingForProvider, true},
      {State::AwaitingSetup, true}, {State::Cancelling, true}, {State::Succeeded, false},
      {State::Failed, false},       {State::Cancelled, false}, {State::Interrupted, false},
  };
  auto input = *manual_input(storage(), kInputId);
  ASSERT_TRUE(insert_input(storage(), new_input(kOtherId)));
  // A job of another input never counts for this one.
  ASSERT_TRUE(insert_plan(storage(), plan("plan-other", kOtherId), revision_of(input, "rev-o"),
                          {work("job-other", kOtherId)}));
  // One job row is saved again in each state of the table, so the input never has a second job
  // that could hide a wrong answer.
  auto w = work("job-1", kInputId);
  ASSERT_TRUE(insert_plan(storage(), plan("plan-1", kInputId), revision_of(input), {w}));
  for (const auto& c : kCases) {
    w.job.state = c.state;
    ASSERT_TRUE(save_manual_work(storage(), w));
    auto held = holds_unsettled_job(storage(), kInputId);
    ASSERT_TRUE(held) << failure_of(held);
    // Adds the state's JSON text to the message, which tells the failing case of the loop.
    EXPECT_EQ(*held, c.unsettled) << records::write_json(c.state);
  }
  // The jobs of a deleted input are no longer its own to wait for.
  EXPECT_TRUE(*holds_unsettled_job(storage(), kOtherId));
  ASSERT_TRUE(fence_manual(storage(), kOtherId));
  // A deleted input gives a plain false and not a NotFound error, unlike most lookups in these
  // tests.
  EXPECT_FALSE(*holds_unsettled_job(storage(), kOtherId));
}

// Publishing does three things together: it adds a result, points the job's output at it and marks
// the job Succeeded, both in the caller's record and in the stored one.
TEST_F(ManualStoreTest, PublishingStoresTheResultLinksItAndSucceedsTheJob) {
  auto input = *manual_input(storage(), kInputId);
  auto w = work("job-1", kInputId);
  ASSERT_TRUE(insert_plan(storage(), plan("plan-1", kInputId), revision_of(input), {w}));
  ASSERT_TRUE(publish_manual(storage(), w, "first"));
  EXPECT_EQ(w.job.state, records::AnalysisJobState::Succeeded);
  EXPECT_EQ(manual_work(storage(), "job-1")->job.state, records::AnalysisJobState::Succeeded);
  // A job that has already succeeded can be published again. Both results stay, oldest first,
  // while the output link moves to the newer one.
  ASSERT_TRUE(publish_manual(storage(), w, "second"));
  auto snap = snapshot(storage(), kInputId);
  ASSERT_TRUE(snap) << failure_of(snap);
  ASSERT_EQ(snap->results.size(), 2u);
  EXPECT_EQ(snap->results[1].text, "second");
  EXPECT_EQ(snap->results[1].revision_id, "rev-1");
  // 36 characters is the length of a hyphenated id such as kInputId.
  EXPECT_EQ(snap->results[1].id.size(), 36u);
  EXPECT_EQ(value<std::string>("SELECT artifact_id FROM analysis_job_outputs WHERE job_id='job-1'"),
            snap->results[1].id);
  // The contract is stored as JSON text, so the quotes are part of the column's value.
  EXPECT_EQ(value<std::string>("SELECT contract FROM analysis_job_outputs WHERE job_id='job-1'"),
            "\"text_document\"");
  ASSERT_EQ(snap->jobs.size(), 1u);
  EXPECT_EQ(snap->jobs[0].job.state, records::AnalysisJobState::Succeeded);
  EXPECT_TRUE(snap->executions.empty());

  // Saving a job without a row stores nothing and is no error.
  EXPECT_TRUE(save_manual_work(storage(), work("job-none", kInputId)));
  // Still only job-1: saving updates an existing row and never creates one.
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM analysis_jobs"), 1);
}

// "att-1" is never saved as an attachment here, so its id can only come from the three revisions,
// which all list it; the result is a set and holds it once.
TEST_F(ManualStoreTest, RevisionAttachmentIdsAreCountedOnce) {
  auto input = *manual_input(storage(), kInputId);
  input.attachments = {"att-1"};
  for (std::string id : {"rev-1", "rev-2", "rev-3"}) {
    ASSERT_TRUE(insert_plan(storage(), plan("plan-" + id, kInputId), revision_of(input, id), {}));
  }
  EXPECT_EQ(*revision_attachment_ids(storage(), kInputId), std::set<std::string>{"att-1"});
}

}  // namespace
}  // namespace pellix::manual::store
