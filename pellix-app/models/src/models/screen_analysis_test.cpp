// What the screen analysis tabs show: the engine's snapshot document read as records (its
// document, translation and summaries reach the text tabs), the output of a translation or
// summary among live previews, stored results and newer runs, and the other running analyses.

#include "models/screen_analysis.h"

#include <gtest/gtest.h>

#include "models/screen_controls.h"
#include "records/codec.h"
#include "records/screen_snapshot.h"

namespace pellix::app {
namespace {

// Builds the document from typed records and sends it through the codec, so the tests start from
// what write_json really produces. The result is parsed again into a JSON value so that a test can
// damage one member before reading it back. current_summary stays unset on purpose: it is the case
// of a result that does not exist yet.
nlohmann::json engine_snapshot_document() {
  records::ScreenSnapshot snapshot;
  snapshot.item.id = "item-1";
  snapshot.item.kind = records::CaptureKind::screen;
  records::ScreenDocument document;
  document.id = "doc-1";
  document.item_id = "item-1";
  records::TextBlock first;
  first.id = "b1";
  first.text = "Quarterly budget";
  records::TextBlock second;
  second.id = "b2";
  second.text = "meeting";
  document.blocks = {first, second};
  snapshot.document = document;
  records::ScreenResult translation;
  translation.id = "tr-1";
  translation.job_id = "job-tr";
  translation.translations = {{"b1", std::nullopt, "四半期予算"}, {"b2", std::nullopt, "会議"}};
  snapshot.translation = translation;
  records::ScreenResult summary;
  summary.id = "sum-1";
  summary.job_id = "job-sum";
  summary.summary = "A budget meeting.";
  snapshot.cumulative_summary = summary;
  snapshot.progress.revision = 7;
  return nlohmann::json::parse(records::write_json(snapshot));
}

// The engine's document read as the engine client reads it, then adapted for the section.
bridge::EngineResult<ScreenSnapshot> snapshot_from_document(const nlohmann::json& document) {
  // A codec error is turned into an EngineFailure, so a document that cannot be read and records
  // that cannot be adapted both reach the test through the same result type.
  auto read = records::read_json_value<records::ScreenSnapshot>(document);
  if (!read) return std::unexpected(bridge::EngineFailure::failed(read.error().message));
  return screen_snapshot_from(*read);
}

TEST(ScreenSnapshotRecords, TheEnginesDocumentReachesEachTextTab) {
  auto read = snapshot_from_document(engine_snapshot_document());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->item.id, "item-1");
  EXPECT_EQ(read->progress.revision, 7U);
  // The absent current summary leaves no gap or empty id: three of the four possible artifacts
  // exist, so three ids come back, the document's first.
  EXPECT_EQ(read->artifact_ids(), (std::vector<std::string>{"doc-1", "tr-1", "sum-1"}));
  struct Case {
    ScreenDetailTab tab;
    bridge::SummaryScope scope;
    const char* text;
  };
  // Blocks and translated blocks are joined by a newline in block order, without one at the end.
  // The two summary rows differ only in scope: the current one is empty although a cumulative
  // summary exists, so neither scope may stand in for the other.
  const Case kCases[] = {
      {ScreenDetailTab::preview, bridge::SummaryScope::current, ""},
      {ScreenDetailTab::original, bridge::SummaryScope::current, "Quarterly budget\nmeeting"},
      {ScreenDetailTab::translation, bridge::SummaryScope::current, "四半期予算\n会議"},
      {ScreenDetailTab::summary, bridge::SummaryScope::current, ""},
      {ScreenDetailTab::summary, bridge::SummaryScope::cumulative, "A budget meeting."},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(analysis_text(*read, c.tab, c.scope), c.text) << static_cast<int>(c.tab);
  }
}

TEST(ScreenSnapshotRecords, AMalformedResultIsAFailureNotAnEmptyTab) {
  auto document = engine_snapshot_document();
  // Only this member is damaged and the rest stays valid, so nothing else can cause the failure
  // that is expected.
  document["translation"]["translations"] = "not a list";
  EXPECT_FALSE(snapshot_from_document(document));
}

// Makes a translation run of the current scope; tests that need another kind or scope change it
// afterwards. The order number, not the position in a list, is what the tests vary to make one run
// newer than another.
bridge::AnalysisExecutionSnapshot execution(std::string job, bridge::AnalysisJobState state,
                                            std::uint64_t order) {
  bridge::AnalysisExecutionSnapshot made;
  made.reference.owner_id = "item-1";
  made.reference.job_id = std::move(job);
  made.order = order;
  made.kind = bridge::AIKind::translation;
  made.scope = bridge::SummaryScope::current;
  made.state = state;
  return made;
}

TEST(ScreenAnalysisOutput, AStoredResultGivesWayOnlyToARunThatProducesOrFailed) {
  // The stored result comes from job "old" while the runs below belong to job "new", so each run
  // competes with the result instead of being the one that made it.
  records::ScreenResult stored;
  stored.id = "tr-1";
  stored.job_id = "old";
  stored.translation_text = "old text";
  // This preview belongs to attempt "a1" alone. A run with attempt "a2", or with none, must
  // therefore not show its text, even though the job id matches.
  bridge::AIJobPreview preview;
  preview.job_id = "new";
  preview.attempt_id = "a1";
  preview.text = "streaming";
  struct Case {
    const char* name;
    std::optional<bridge::AnalysisExecutionSnapshot> run;
    bool result;
    bool previews;
    ScreenOutput::Kind kind;
    std::string text;
  };
  auto run = [](bridge::AnalysisJobState state, std::optional<bool> started,
                std::optional<std::string> attempt) {
    auto made = execution("new", state, 2);
    made.content_started = started;
    made.attempt_id = std::move(attempt);
    return made;
  };
  // The rows pair a run's state with what else is at hand. Running attempt "a1" with its preview
  // shows "streaming", but the same attempt once succeeded shows "old text", so leftover previews
  // do not hide a result. With attempt "a3" and no previews, a queued run keeps the old text,
  // while one that has started its content, or failed, replaces it with a status.
  const Case kCases[] = {
      {"nothing", std::nullopt, false, false, ScreenOutput::Kind::status, ""},
      {"result without a run", std::nullopt, true, false, ScreenOutput::Kind::result, "old text"},
      {"previews of the running attempt", run(bridge::AnalysisJobState::running, true, "a1"), true,
       true, ScreenOutput::Kind::previews, "streaming"},
      {"previews of another attempt", run(bridge::AnalysisJobState::running, false, "a2"), true,
       true, ScreenOutput::Kind::result, "old text"},
      {"a run without an attempt", run(bridge::AnalysisJobState::running, false, std::nullopt),
       true, true, ScreenOutput::Kind::result, "old text"},
      {"a finished run", run(bridge::AnalysisJobState::succeeded, std::nullopt, "a1"), true, true,
       ScreenOutput::Kind::result, "old text"},
      {"a new run not yet producing", run(bridge::AnalysisJobState::queued, false, "a3"), true,
       false, ScreenOutput::Kind::result, "old text"},
      {"a new run producing, no previews yet", run(bridge::AnalysisJobState::running, true, "a3"),
       true, false, ScreenOutput::Kind::status, ""},
      {"a new run that failed", run(bridge::AnalysisJobState::failed, std::nullopt, "a3"), true,
       false, ScreenOutput::Kind::status, ""},
  };
  for (const Case& c : kCases) {
    ScreenSnapshot snapshot;
    if (c.run) snapshot.executions.push_back(*c.run);
    if (c.previews) snapshot.progress.previews.push_back(preview);
    const auto result = c.result ? std::optional(stored) : std::nullopt;
    const ScreenOutput output =
        output_of(result, bridge::AIKind::translation, snapshot, bridge::SummaryScope::current);
    EXPECT_EQ(output.kind, c.kind) << c.name;
    EXPECT_EQ(output.text, c.text) << c.name;
  }
  // A failed run hides even a stored result, and the status then names the failure. With neither a
  // result nor a run, the status is the text for having no words.
  ScreenSnapshot failed;
  failed.executions.push_back(run(bridge::AnalysisJobState::failed, std::nullopt, "a3"));
  EXPECT_EQ(
      output_of(stored, bridge::AIKind::translation, failed, bridge::SummaryScope::current).status,
      job_state_title(bridge::AnalysisJobState::failed));
  EXPECT_EQ(output_of(std::nullopt, bridge::AIKind::translation, ScreenSnapshot{},
                      bridge::SummaryScope::current)
                .status,
            screen_text("screenView.noWords"));
}

TEST(ScreenAnalysisOutput, TheLatestRunIsTheTabsAndOnlyUnsettledOthersAreListed) {
  auto older = execution("t1", bridge::AnalysisJobState::failed, 1);
  auto newer = execution("t2", bridge::AnalysisJobState::running, 3);
  auto summary = execution("s1", bridge::AnalysisJobState::queued, 2);
  summary.kind = bridge::AIKind::summary;
  auto cumulative = execution("s2", bridge::AnalysisJobState::running, 4);
  cumulative.kind = bridge::AIKind::summary;
  cumulative.scope = bridge::SummaryScope::cumulative;
  // This run has the highest order of all and is still running, but it only reuses a result, which
  // must keep it out of the list of active runs.
  auto reused = execution("s3", bridge::AnalysisJobState::running, 5);
  reused.kind = bridge::AIKind::summary;
  reused.is_reused_result = true;
  // The vector holds copies, so the change made to newer further down does not reach the runs
  // listed here.
  const std::vector executions{older, newer, summary, cumulative, reused};

  const auto latest =
      latest_execution(executions, bridge::AIKind::translation, bridge::SummaryScope::current);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->reference.job_id, "t2");
  // Kind and scope are matched before order: s3 has order 5 against 4 for s2, but it is of the
  // current scope and so does not count here.
  EXPECT_EQ(latest_execution(executions, bridge::AIKind::summary, bridge::SummaryScope::cumulative)
                ->reference.job_id,
            "s2");
  EXPECT_FALSE(
      latest_execution(executions, bridge::AIKind::recognition, bridge::SummaryScope::current));

  std::vector<std::string> listed;
  // Of the five runs, t2 is left out as the tab's own, t1 because it failed and so is settled, and
  // s3 as a reused result. The queued s1 and the running s2 remain, in that order.
  for (const auto& e : active_executions(executions, latest->reference)) {
    listed.push_back(e.reference.job_id);
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"s1", "s2"}));

  EXPECT_TRUE(can_retry(older));
  EXPECT_FALSE(can_retry(newer));
  EXPECT_TRUE(can_cancel(newer));
  // A running job can be cancelled until a block reason is set; the state alone does not decide
  // it.
  newer.cancel_block_reason = "not_cancellable";
  EXPECT_FALSE(can_cancel(newer));
  // The summary tab serves two contracts, and only the scope tells them apart.
  EXPECT_EQ(contract_of(ScreenDetailTab::summary, bridge::SummaryScope::cumulative),
            bridge::ArtifactContract::cumulative_summary);
  EXPECT_EQ(contract_of(ScreenDetailTab::summary, bridge::SummaryScope::current),
            bridge::ArtifactContract::summary);
}

}  // namespace
}  // namespace pellix::app
