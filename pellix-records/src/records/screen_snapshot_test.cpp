/*
 * Pins down the JSON form of ScreenSnapshot: the order of its keys, what is written for absent
 * values, and where a missing nested field is reported. Both tests start from empty_snapshot,
 * which holds an item parsed from kItem and leaves the document and the three results absent. The
 * second test then fills some of them in and expects the same record back.
 */
#include "records/screen_snapshot.h"

#include <string>

#include <gtest/gtest.h>

#include "records/record_test_support.h"

namespace pellix::records {
namespace {

using testing::expect_round_trip;
using testing::read_failure;

constexpr std::string_view kItem =
    R"({"id":"i","kind":"snapshot","title":"t","created_at_ms":1,"save_behavior":"save",)"
    R"("retention":"saved","state":"ready","settings":{"target_language":"English",)"
    R"("translate":true,"summarize":true,"summary_scope":"current","template_id":"general"},)"
    R"("epoch":0,"duration_ns":0,"recovered":false,"revision":1})";

ScreenSnapshot empty_snapshot() {
  return ScreenSnapshot{{}, AIProgressSnapshot{4, {}}, *read_json<CaptureItem>(kItem),
                        std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

TEST(ScreenSnapshotRecord, WritesNullForMissingDocumentAndResults) {
  const std::string text = write_json(empty_snapshot());
  EXPECT_TRUE(text.starts_with(R"({"executions":[],"progress":{"revision":4,"previews":[]},)"
                               R"("item":{"id":"i","kind":"snapshot",)"))
      << text;
  // kItem has no history_complete key, so the true that ends the written item is that field's
  // default, not a value copied from the input.
  EXPECT_TRUE(text.ends_with(R"("history_complete":true},"document":null,"translation":null,)"
                             R"("current_summary":null,"cumulative_summary":null})"))
      << text;
  expect_round_trip(empty_snapshot());
}

TEST(ScreenSnapshotRecord, RoundTripsDocumentsAndResults) {
  ScreenSnapshot snapshot = empty_snapshot();
  AnalysisExecutionSnapshot execution;
  execution.reference = AnalysisActionReference{"i", "plan", ArtifactContract::summary, "job", "t"};
  execution.order = 1;
  execution.kind = AIKind::summary;
  execution.state = AnalysisJobState::Succeeded;
  snapshot.executions.push_back(execution);
  snapshot.document = ScreenDocument{
      "d", "i", 0, 1, 2,
      {TextBlock{"b", "text", ScreenRect{0, 0, 5, 5}, 0.5, std::nullopt, std::nullopt}}};
  ScreenResult summary;
  summary.id = "r";
  summary.job_id = "job";
  summary.item_id = "i";
  summary.document_ids = {"d"};
  summary.inference = default_inference_selection();
  summary.summary = "要約";
  summary.template_id = "general";
  snapshot.current_summary = summary;
  // The translation and the cumulative summary are still absent, so this body mixes null and
  // filled results.
  expect_round_trip(snapshot);
  // The error is placed at the brace that closes progress, character 42, not at the outer brace,
  // character 43.
  EXPECT_EQ(read_failure<ScreenSnapshot>(R"({"executions":[],"progress":{"revision":0}})"),
            "missing field `previews` at line 1 column 42");
}

}  // namespace
}  // namespace pellix::records
