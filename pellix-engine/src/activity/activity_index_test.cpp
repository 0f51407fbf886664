/*
 * Checks both listings against a library filled with raw SQL, so that rows can be damaged, deleted
 * or out of order in ways the tests choose. The fixture's helpers write capture items and jobs,
 * and the other rows are inserted in place. The first tests fix which owners and jobs the full
 * listing returns and how it fails. The later ones take the full listing as the reference and
 * require the narrower one to give the same jobs, the same named owners and the same finished
 * view, while ignoring damage in owners it does not read.
 */
#include "activity/activity_index.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "activity/job_activity.h"
#include "records/codec.h"
#include "storage/store_test_support.h"

namespace pellix::activity {
namespace {

using records::JobActivityKind;
using records::SourceClass;
using storage::testing::failure_of;

class ActivityIndexTest : public storage::testing::LibraryTest {
 protected:
  // The arguments are pasted into the SQL and JSON unescaped, so they must not contain quotes. An
  // empty parent is written as a JSON null, which the listing reads as no parent.
  void item(std::string_view id, std::string_view kind, std::string_view parent = {},
            int deleted = 0) {
    const std::string parent_json = parent.empty() ? "null" : "\"" + std::string(parent) + "\"";
    sql("INSERT INTO capture_items(id,body,deleted) VALUES('" + std::string(id) +
        "','{\"title\":\"item " + std::string(id) + "\",\"kind\":\"" + std::string(kind) +
        "\",\"parent_id\":" + parent_json + "}'," + std::to_string(deleted) + ")");
  }
  // Leaves the sequence to the database, and the expected orders below count on later calls being
  // listed after earlier ones. A quote inside an argument must be doubled by the caller, as with
  // the id it''s "odd" further down.
  void job(std::string_view id, std::string_view owner, std::string_view work_type,
           std::string_view body) {
    sql("INSERT INTO analysis_jobs(id,owner_id,work_type,body) VALUES('" + std::string(id) + "','" +
        std::string(owner) + "','" + std::string(work_type) + "','" + std::string(body) + "')");
  }
  std::vector<std::string> job_ids(const ActivityIndex& index) {
    std::vector<std::string> ids;
    for (const auto& j : index.jobs) ids.push_back(j.id);
    return ids;
  }
};

TEST_F(ActivityIndexTest, EmptyLibraryListsNothing) {
  auto index = list_activity(storage());
  ASSERT_TRUE(index) << index.error().text();
  // Comparing with a default index covers both members at once: no owners and no jobs.
  EXPECT_EQ(*index, ActivityIndex{});
}

TEST_F(ActivityIndexTest, OwnersComeFromEveryLiveSourceWithTheirClass) {
  item("shot", "snapshot");
  item("screen", "screen");
  item("screen-audio", "audio", "screen");
  // The deleted item shares its id with a live recording inserted below, which must stay unlisted
  // because the item's row still exists.
  item("gone", "screen", "", 1);
  // Two ids clash on purpose. The manual input "shot" replaces the capture item of that id, while
  // the recording "screen-audio" is left out in favour of its capture item. The rows
  // "deleted-notes" and "trash" are flagged deleted, so neither may appear.
  sql("INSERT INTO manual_inputs(id,body) VALUES('notes','{\"title\":\"Notes\"}'),"
      "('deleted-notes','{\"title\":\"x\"}'),('shot','{\"title\":\"manual wins\"}');"
      "UPDATE manual_inputs SET deleted=1 WHERE id='deleted-notes';"
      "INSERT INTO recordings(id,snapshot,revision) VALUES"
      "('voice','{\"title\":\"Voice memo\"}',0),"
      "('screen-audio','{\"title\":\"listed through its item\"}',0),"
      "('gone','{\"title\":\"item deleted, still not a bare recording\"}',0);"
      "INSERT INTO recordings(id,snapshot,revision,deleted) "
      "VALUES('trash','{\"title\":\"t\"}',0,1)");
  auto index = list_activity(storage());
  ASSERT_TRUE(index) << index.error().text();
  // Just "voice" is not targetable, being the one bare recording, and just "screen-audio" carries
  // a parent.
  const std::map<std::string, ActivityOwner> expected = {
      {"notes", {"Notes", std::nullopt, true, SourceClass::manual}},
      {"screen", {"item screen", std::nullopt, true, SourceClass::video}},
      {"screen-audio", {"item screen-audio", "screen", true, SourceClass::audio}},
      {"shot", {"manual wins", std::nullopt, true, SourceClass::manual}},
      {"voice", {"Voice memo", std::nullopt, false, SourceClass::audio}},
  };
  EXPECT_EQ(index->owners, expected);
}

TEST_F(ActivityIndexTest, ActiveJobsOfLiveOwnersInSequenceOrder) {
  item("screen", "screen");
  sql("INSERT INTO recordings(id,snapshot,revision) VALUES('voice','{\"title\":\"v\"}',0)");
  // Inserted with sequence 20 before 10, so that insertion order cannot pass for sequence order.
  // The second row's header says translation, yet its audio_summary work type must win.
  sql("INSERT INTO analysis_jobs(sequence,id,owner_id,work_type,body) VALUES"
      "(20,'late','voice','transcription','{\"state\":\"Running\",\"extra\":1}'),"
      "(10,'early','voice','audio_summary','{\"state\":\"Queued\",\"kind\":\"translation\"}')");
  // The state in the nested "job" object counts: the outer Succeeded would have closed this job,
  // but the inner Queued keeps it open.
  job("visual", "screen", "visual",
      "{\"job\":{\"state\":\"Queued\",\"kind\":\"recognition\",\"waiting_reason\":\"capacity\"},"
      "\"state\":\"Succeeded\"}");
  job("done", "screen", "visual", "{\"job\":{\"state\":\"Succeeded\",\"kind\":\"summary\"}}");
  job("cancelled", "screen", "visual", "{\"state\":\"Cancelled\",\"kind\":\"summary\"}");
  // The numeric kind would fail decoding, so this row passes only if the missing owner is noticed
  // before the header is read.
  job("orphan", "nobody", "visual", "{\"state\":\"Queued\",\"kind\":12}");
  // This work type is not one of the two with a fixed kind, so the kind comes from the header.
  job("manual", "screen", "manual", "{\"state\":\"WaitingForProvider\",\"kind\":\"summary\"}");

  auto index = list_activity(storage());
  ASSERT_TRUE(index) << index.error().text();
  // Sequences 10 and 20 lead, then the jobs added through the helper; "done" and "cancelled" are
  // closed and "orphan" has no owner.
  EXPECT_EQ(job_ids(*index), (std::vector<std::string>{"early", "late", "visual", "manual"}));
  EXPECT_EQ(index->jobs[0].kind, JobActivityKind::summary);
  EXPECT_EQ(index->jobs[1].kind, JobActivityKind::transcription);
  EXPECT_EQ(index->jobs[2].kind, JobActivityKind::recognition);
  EXPECT_EQ(index->jobs[2].header.waiting_reason, "capacity");
  EXPECT_EQ(index->jobs[2].header.state, records::AnalysisJobState::Queued);
  EXPECT_EQ(index->jobs[3].owner_id, "screen");
}

TEST_F(ActivityIndexTest, OneDamagedRowFailsTheWholeListing) {
  struct Case {
    std::string_view arrange;
    std::string_view expected;
  };
  // The four cases break a title, a capture kind, a missing job kind and an unknown job kind, one
  // at a time. The column in the last message points into the stored header: in
  // {"state":"Queued","kind":"talking"} the closing quote of "talking" is character 34.
  const Case kCases[] = {
      {"INSERT INTO capture_items(id,body) VALUES('a','{\"kind\":\"audio\"}')",
       "Storage failed: Invalid column type Null at index: 1, name: json_extract(body,'$.title')"},
      {"INSERT INTO capture_items(id,body) VALUES('a','{\"title\":\"t\",\"kind\":\"video\"}')",
       "Storage failed: unknown variant `video`, expected one of `audio`, `snapshot`, `screen`"},
      {"INSERT INTO recordings(id,snapshot,revision) VALUES('r','{\"title\":\"t\"}',0);"
       "INSERT INTO analysis_jobs(id,owner_id,work_type,body) VALUES"
       "('j','r','visual','{\"state\":\"Queued\"}')",
       "Storage failed: Missing activity operation"},
      {"INSERT INTO recordings(id,snapshot,revision) VALUES('r','{\"title\":\"t\"}',0);"
       "INSERT INTO analysis_jobs(id,owner_id,work_type,body) VALUES"
       "('j','r','visual','{\"state\":\"Queued\",\"kind\":\"talking\"}')",
       "Storage failed: unknown variant `talking`, expected one of `transcription`, "
       "`recognition`, `translation`, `summary` at line 1 column 34"},
  };
  for (const Case& c : kCases) {
    // Each case starts from an empty library; otherwise the first damaged row would decide every
    // later result.
    fresh_library();
    sql(c.arrange);
    EXPECT_EQ(failure_of(list_activity(storage())), c.expected) << c.arrange;
  }
}

// The view asks only for the owners it names (its jobs' and the registry's): over every kind of
// owner, live or not, with and without active jobs, the view it builds is the one the whole
// listing gives, and the owners it reads are the named ones the whole listing holds.
TEST_F(ActivityIndexTest, TheShownListingNamesWhatTheWholeListingNamesForTheViewsOwners) {
  item("shot", "snapshot");
  item("screen", "screen");
  item("screen-audio", "audio", "screen");
  item("gone", "screen", "", 1);
  // Like "quiet" below, a live owner without any job, so the narrow listing should read it only
  // when a registry row names it.
  item("idle", "snapshot");
  sql("INSERT INTO manual_inputs(id,body) VALUES('notes','{\"title\":\"Notes\"}'),"
      "('shot','{\"title\":\"manual wins\"}'),('quiet','{\"title\":\"q\"}');"
      "INSERT INTO recordings(id,snapshot,revision) VALUES"
      "('voice','{\"title\":\"Voice memo\"}',0),('still','{\"title\":\"s\"}',0),"
      "('screen-audio','{\"title\":\"listed through its item\"}',0),"
      "('it''s \"odd\"','{\"title\":\"quoted id\"}',0)");
  job("summary", "voice", "audio_summary", "{\"state\":\"Queued\"}");
  job("read", "screen", "visual", "{\"job\":{\"state\":\"Running\",\"kind\":\"recognition\"}}");
  job("translate", "shot", "manual", "{\"state\":\"WaitingForProvider\",\"kind\":\"translation\"}");
  // The owner is a deleted item and the kind is unreadable, so both listings have to drop this job
  // before decoding it.
  job("orphan", "gone", "visual", "{\"state\":\"Queued\",\"kind\":12}");
  // A finished job does not bring its owner in; "still" is expected only with the third registry,
  // which names it directly.
  job("over", "still", "transcription", "{\"state\":\"Succeeded\"}");
  // The owner id holds a single and a double quote, which checks the escaping of the JSON array
  // that carries the ids into the query.
  job("odd", "it''s \"odd\"", "transcription", "{\"state\":\"Running\"}");

  auto whole = list_activity(storage());
  ASSERT_TRUE(whole) << whole.error().text();
  // Only the id, owner and external id vary; the other values are the same for every row, since
  // the comparison is between the two listings and not between kinds of job.
  auto registry_row = [](std::uint64_t id, std::string owner, std::optional<std::string> external) {
    jobs::JobSnapshot row;
    row.id = id;
    row.owner = std::move(owner);
    row.external_id = std::move(external);
    row.kind = jobs::JobKind::kSaveImage;
    row.group = jobs::group_of(row.kind);
    row.phase = jobs::JobPhase::kRunning;
    row.admitted = true;
    return row;
  };
  // No rows at all, then owners without analysis jobs, then a mix. In the mix, row 4 carries the
  // stored job "summary" under its external id, and "gone" and "nobody" have no live owner to
  // find.
  const std::vector<std::vector<jobs::JobSnapshot>> kRegistries = {
      {},
      {registry_row(1, "idle", std::nullopt), registry_row(2, "quiet", std::nullopt)},
      {registry_row(3, "screen-audio", std::nullopt), registry_row(4, "voice", "summary"),
       registry_row(5, "gone", std::nullopt), registry_row(6, "nobody", std::nullopt),
       registry_row(7, "still", std::nullopt)},
  };
  for (const auto& rows : kRegistries) {
    std::set<std::string> shown;
    for (const auto& row : rows) shown.insert(row.owner);
    auto listed = list_shown_activity(storage(), shown);
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(listed->jobs, whole->jobs);
    std::set<std::string> named = shown;
    for (const auto& job : whole->jobs) named.insert(job.owner_id);
    std::map<std::string, ActivityOwner> expected;
    // Filtering the full listing, rather than writing the owners out, leaves names without a live
    // owner out of the expectation too.
    for (const auto& [id, owner] : whole->owners) {
      if (named.contains(id)) expected.emplace(id, owner);
    }
    EXPECT_EQ(listed->owners, expected) << shown.size();
    // Owners outside the named set must make no difference to the finished view, so both indexes
    // have to serialize to identical text.
    EXPECT_EQ(records::write_json(build_job_activity(*listed, rows, nullptr, {})),
              records::write_json(build_job_activity(*whole, rows, nullptr, {})))
        << shown.size();
  }
  // Guards the comparisons above against passing on empty lists; "orphan" and "over" are the two
  // jobs that must be missing.
  EXPECT_EQ(job_ids(*whole), (std::vector<std::string>{"summary", "read", "translate", "odd"}));
}

// Only the owners the shown listing reads can fail it: a damaged title elsewhere in the library
// no longer takes the whole view away.
TEST_F(ActivityIndexTest, TheShownListingFailsOnlyForADamagedOwnerItNames) {
  sql("INSERT INTO capture_items(id,body) VALUES('damaged','{\"kind\":\"audio\"}')");
  sql("INSERT INTO recordings(id,snapshot,revision) VALUES('voice','{\"title\":\"v\"}',0)");
  job("summary", "voice", "audio_summary", "{\"state\":\"Queued\"}");
  // The full listing reads every capture item and so meets the one without a title.
  EXPECT_FALSE(list_activity(storage()));
  // With nothing shown, "voice" is read because it owns the open job, and the damaged item is not
  // touched.
  auto listed = list_shown_activity(storage(), {});
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(job_ids(*listed), std::vector<std::string>{"summary"});
  EXPECT_EQ(failure_of(list_shown_activity(storage(), {"damaged"})),
            "Storage failed: Invalid column type Null at index: 1, name: "
            "json_extract(body,'$.title')");
  // Once an open job belongs to the damaged item, its owner is read even though `shown` is empty,
  // and the listing fails.
  job("read", "damaged", "visual", "{\"state\":\"Queued\",\"kind\":\"recognition\"}");
  EXPECT_FALSE(list_shown_activity(storage(), {}));
}

}  // namespace
}  // namespace pellix::activity
