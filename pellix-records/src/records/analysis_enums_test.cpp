/*
 * Checks the written names of the enumerations in analysis_enums.h. One test passes each
 * enumeration through a shared round-trip helper, and the other feeds single JSON strings to the
 * readers and compares the whole error message. Since the messages list the accepted names in
 * table order, renaming, adding or reordering names of the types used there shows up as a failure.
 */
#include "records/analysis_enums.h"

#include <gtest/gtest.h>

#include "records/enum_test_support.h"

namespace pellix::records {
namespace {

using testing::expect_failures;
using testing::expect_names_round_trip;
using testing::read_failure;

// Each call passes the last enumerator of its type. When a value is appended to an enumeration,
// the argument here has to move to the new last one, and a new enumeration needs its own call.
TEST(AnalysisEnums, EveryNameRoundTrips) {
  expect_names_round_trip(AIKind::summary);
  expect_names_round_trip(AnalysisJobState::Succeeded);
  expect_names_round_trip(AvailabilityState::temporarily_unavailable);
  expect_names_round_trip(SummaryScope::cumulative);
  expect_names_round_trip(SummaryInputStyle::screen);
  expect_names_round_trip(SummaryTiming::Automatic);
  expect_names_round_trip(TranscriptionTiming::Live);
  expect_names_round_trip(RecognitionLanguage::English);
  expect_names_round_trip(AnalysisAction::cancel);
  expect_names_round_trip(SourceClass::manual);
  expect_names_round_trip(JobActivityGroup::media_cleanup);
  expect_names_round_trip(JobActivityPhase::settling);
  expect_names_round_trip(JobActivityKind::prune_work);
  expect_names_round_trip(JobActivityWait::queue);
}

// Names match exactly, with no folding of case and no trimming: "queued" and " current" are both
// refused. The wording depends on the table size, "`A` or `B`" for two names and "one of" for
// more.
TEST(AnalysisEnums, RefusesUnknownNamesListingTheTableInOrder) {
  // The column is that of the closing quote, counted from 1, so the eight characters of "queued"
  // with its quotes give column 8. An entry with "<ok>" expects the read to succeed, which shows
  // that the right spelling passes the same reader.
  expect_failures({
      {read_failure<AnalysisJobState>, R"("queued")",
       "unknown variant `queued`, expected one of `Queued`, `Running`, `WaitingForRecording`, "
       "`WaitingForProvider`, `AwaitingSetup`, `CatchingUp`, `Cancelling`, `Cancelled`, "
       "`Interrupted`, `Failed`, `Succeeded` at line 1 column 8"},
      {read_failure<AnalysisJobState>, R"("Done")",
       "unknown variant `Done`, expected one of `Queued`, `Running`, `WaitingForRecording`, "
       "`WaitingForProvider`, `AwaitingSetup`, `CatchingUp`, `Cancelling`, `Cancelled`, "
       "`Interrupted`, `Failed`, `Succeeded` at line 1 column 6"},
      {read_failure<RecognitionLanguage>, R"("japanese")",
       "unknown variant `japanese`, expected `Japanese` or `English` at line 1 column 10"},
      {read_failure<TranscriptionTiming>, R"("after_save")",
       "unknown variant `after_save`, expected one of `Manual`, `AfterSave`, `Live` at line 1 "
       "column 12"},
      {read_failure<AIKind>, R"("ocr")",
       "unknown variant `ocr`, expected one of `transcription`, `recognition`, `translation`, "
       "`summary` at line 1 column 5"},
      {read_failure<SummaryScope>, R"(" current")",
       "unknown variant ` current`, expected `current` or `cumulative` at line 1 column 10"},
      {read_failure<AnalysisJobState>, R"("Queued")", "<ok>"},
      {read_failure<RecognitionLanguage>, R"("Japanese")", "<ok>"},
  });
}

}  // namespace
}  // namespace pellix::records
