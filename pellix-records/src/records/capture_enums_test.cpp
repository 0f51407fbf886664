/*
 * Checks the written names of the recording, audio and capture enumerations. Besides a round trip
 * for each type, it makes sure that similar enumerations don't accept each other's names, since
 * several share words and differ only in case or in a few extra values.
 */
#include "records/capture_enums.h"

#include <gtest/gtest.h>

#include "records/enum_test_support.h"

namespace pellix::records {
namespace {

using testing::expect_failures;
using testing::expect_names_round_trip;
using testing::read_failure;

// As each argument is the last enumerator of its type, appending a value to an enumeration means
// updating its line here.
TEST(CaptureEnums, EveryNameRoundTrips) {
  expect_names_round_trip(AudioSource::SystemAudio);
  expect_names_round_trip(TrackKind::Mix);
  expect_names_round_trip(RecordingState::Failed);
  expect_names_round_trip(CaptureKind::screen);
  expect_names_round_trip(ScreenState::failed);
  expect_names_round_trip(SaveBehavior::ask);
  expect_names_round_trip(RetentionState::discarded);
  expect_names_round_trip(MediaRetentionState::discarded);
  expect_names_round_trip(ScreenTargetKind::region);
  expect_names_round_trip(ScreenAudio::both);
}

// Most refused inputs are valid names of a neighbouring type: "Mix" belongs to TrackKind, "Failed"
// to RecordingState and "discard_pending" to MediaRetentionState.
TEST(CaptureEnums, RefusesNamesOfOtherCaseOrOtherType) {
  expect_failures({
      {read_failure<AudioSource>, R"("Mix")",
       "unknown variant `Mix`, expected `Microphone` or `SystemAudio` at line 1 column 5"},
      {read_failure<RecordingState>, R"("needs_recovery")",
       "unknown variant `needs_recovery`, expected one of `Recording`, `Finalizing`, `Ready`, "
       "`NeedsRecovery`, `Failed` at line 1 column 16"},
      {read_failure<ScreenState>, R"("Failed")",
       "unknown variant `Failed`, expected one of `capturing`, `finalizing`, `ready`, "
       "`needs_recovery`, `failed` at line 1 column 8"},
      {read_failure<RetentionState>, R"("discard_pending")",
       "unknown variant `discard_pending`, expected one of `temporary`, `awaiting_decision`, "
       "`saved`, `discarded` at line 1 column 17"},
      {read_failure<SaveBehavior>, R"("Save")",
       "unknown variant `Save`, expected one of `save`, `discard`, `ask` at line 1 column 6"},
      {read_failure<ScreenAudio>, R"("mic")",
       "unknown variant `mic`, expected one of `none`, `microphone`, `system`, `both` at line 1 "
       "column 5"},
      {read_failure<RecordingState>, R"("NeedsRecovery")", "<ok>"},
      {read_failure<MediaRetentionState>, R"("removing")", "<ok>"},
      {read_failure<SaveBehavior>, R"({ "\u0061sk" : null })", "<ok>"},
      {read_failure<SaveBehavior>, R"({"ask":null,"save":null})",
       "expected value at line 1 column 12"},
  });
}

}  // namespace
}  // namespace pellix::records
