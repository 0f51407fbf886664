/*
 * Holds the stored form of transcription runs, transcript versions and analysis settings to exact
 * texts. Key names and state names matter beyond reading back, since queries over the job table
 * look into these bodies by path. The tests send full and default values through both directions,
 * then check which absent settings are filled in and which faults are refused. The last one reads
 * a run from a parsed body, which gives errors without positions.
 */
#include "records/transcription_records.h"

#include <gtest/gtest.h>

#include <string_view>

#include "records/record_test_support.h"

namespace pellix::records {
namespace {

using testing::expect_failures;
using testing::expect_round_trip;
using testing::read_failure;

// The run's state differs from the state of either source, so a mix-up between the levels would be
// noticed. One source carries an error in non-ASCII text and the other carries none. The creation
// time, 1700000000000, needs more than 32 bits.
TranscriptionRun live_run() {
  return {"run-1",
          "rec-1",
          RecognitionLanguage::Japanese,
          TranscriptionTiming::Live,
          AnalysisJobState::WaitingForRecording,
          {{AudioSource::Microphone, AnalysisJobState::Running, "req-1", 4800, false, std::nullopt},
           {AudioSource::SystemAudio, AnalysisJobState::Failed, "req-2", 0, true, "音声なし"}},
          1700000000000,
          96000,
          std::nullopt};
}

TEST(TranscriptionRecords, RoundTripThroughTextAndValue) {
  expect_round_trip(live_run());
  // A default run has value-initialized enums, an empty source list and no error; it can
  // round-trip only if each of those enum values has a written form.
  expect_round_trip(TranscriptionRun{});
  expect_round_trip(TranscriptVersion{"t-1", "run-1", "rec-1", RecognitionLanguage::English, 5, 12,
                                      "apple.speech"});
  // The flag and the selection differ from their defaults on purpose. If reading dropped either
  // key, the default would take its place and the comparison would fail.
  expect_round_trip(AnalysisSettings{false,
                                     TranscriptionTiming::AfterSave,
                                     SummaryTiming::Automatic,
                                     RecognitionLanguage::English,
                                     "meeting",
                                     {"codex", "gpt-5.5", "high", InferenceSpeed::fast}});
}

// An absent error is written as null, both on the run and on its source, so the `error` key that
// the queries look up is present in every body.
TEST(TranscriptionRecords, WritesEveryKeyInOrder) {
  TranscriptionRun run = live_run();
  // Keeps just the microphone source, which has no error, and so shortens the expected text.
  run.sources.resize(1);
  EXPECT_EQ(write_json(run),
            R"({"id":"run-1","recording_id":"rec-1","language":"Japanese","timing":"Live",)"
            R"("state":"WaitingForRecording","sources":[{"source":"Microphone","state":"Running",)"
            R"("request_id":"req-1","processed_frames":4800,"complete":false,"error":null}],)"
            R"("created_at_ms":1700000000000,"expected_frames":96000,"error":null})");
  EXPECT_EQ(write_json(TranscriptVersion{"t", "r", "rec", RecognitionLanguage::English, 1, 2,
                                         "apple.speech"}),
            R"({"id":"t","run_id":"r","recording_id":"rec","language":"English",)"
            R"("created_at_ms":1,"segment_count":2,"provider":"apple.speech"})");
  // The default selection is written out in full, its null effort included. Stored settings thus
  // keep the selection they were saved with, even if the built-in default changes later.
  EXPECT_EQ(write_json(AnalysisSettings{true, TranscriptionTiming::Manual, SummaryTiming::Manual,
                                        RecognitionLanguage::Japanese, "general",
                                        default_inference_selection()}),
            R"({"include_source_text":true,"transcription_timing":"Manual",)"
            R"("summary_timing":"Manual","language":"Japanese","summary_template_id":"general",)"
            R"("summary_inference":{"provider":"apple","model":"apple.foundation.system-default",)"
            R"("effort":null,"speed":"standard"}})");
}

TEST(TranscriptionRecords, SettingsFillAbsentFlagAndSelection) {
  // What both shortened texts below must produce, with the flag and the selection taken from their
  // defaults where they are not given.
  const AnalysisSettings expected{true,
                                  TranscriptionTiming::AfterSave,
                                  SummaryTiming::Manual,
                                  RecognitionLanguage::English,
                                  "general",
                                  default_inference_selection()};
  // The object leaves out both defaulted keys. The array can leave out just the selection at its
  // end: the flag comes first, so without it each later element would land in the wrong place.
  for (const std::string_view text :
       {R"({"transcription_timing":"AfterSave","summary_timing":"Manual","language":"English",)"
        R"("summary_template_id":"general"})",
        R"([true,"AfterSave","Manual","English","general"])"}) {
    const auto settings = read_json<AnalysisSettings>(text);
    ASSERT_TRUE(settings) << settings.error().text();
    EXPECT_EQ(*settings, expected) << text;
  }
  // The flag is false here, the opposite of its default, which shows that a given value is not
  // overwritten when the missing selection is filled in.
  const auto positional =
      read_json<AnalysisSettings>(R"([false,"Live","Automatic","Japanese","meeting"])");
  ASSERT_TRUE(positional) << positional.error().text();
  EXPECT_FALSE(positional->include_source_text);
  EXPECT_EQ(positional->summary_inference, default_inference_selection());
}

// A default covers an absent field and nothing else: an explicit null for the flag or the
// selection is refused.
TEST(TranscriptionRecords, RefusesBadBodiesWithExactTexts) {
  // The empty array reports length 1, not 0: the missing flag is filled from its default, and the
  // count stops at the second element, which has none. In the same way, an object holding just
  // `transcription_timing` passes over the absent flag and names `summary_timing`. A run given as
  // eight elements fails although the ninth, its error, is optional, because that field is not
  // marked as omissible.
  expect_failures({
      {read_failure<AnalysisSettings>, "[]",
       "invalid length 1, expected struct AnalysisSettings with 6 elements at line 1 column 2"},
      {read_failure<AnalysisSettings>, R"([false,"Live","Automatic","Japanese"])",
       "invalid length 4, expected struct AnalysisSettings with 6 elements at line 1 column 37"},
      {read_failure<AnalysisSettings>, R"({"transcription_timing":"Live"})",
       "missing field `summary_timing` at line 1 column 31"},
      {read_failure<AnalysisSettings>, R"({"include_source_text":null})",
       "invalid type: null, expected a boolean at line 1 column 27"},
      {read_failure<AnalysisSettings>, R"({"summary_inference":null})",
       "invalid type: null, expected struct InferenceSelection at line 1 column 25"},
      {read_failure<TranscriptionRun>, R"({"timing":"after_save"})",
       "unknown variant `after_save`, expected one of `Manual`, `AfterSave`, `Live` at line 1 "
       "column 22"},
      {read_failure<TranscriptionRun>, R"(["r","rec","English","Live","Queued",[],1,2])",
       "invalid length 8, expected struct TranscriptionRun with 9 elements at line 1 column 44"},
      {read_failure<TranscriptionRun>, R"({"sources":[{"source":"Mix"}]})",
       "unknown variant `Mix`, expected `Microphone` or `SystemAudio` at line 1 column 27"},
      {read_failure<TranscriptionSource>, R"({"processed_frames":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 22"},
      {read_failure<TranscriptVersion>,
       R"({"id":"t","run_id":"r","recording_id":"a","language":"English","created_at_ms":1,)"
       R"("segment_count":0})",
       "missing field `provider` at line 1 column 99"},
  });
}

// Takes the route of a body that has already been parsed, starting from text the writer itself
// produced.
TEST(TranscriptionRecords, RunReadsFromAParsedJobBody) {
  const auto body = parse_json(write_json(live_run()));
  ASSERT_TRUE(body);
  EXPECT_EQ(read_json_value<TranscriptionRun>(*body).value(), live_run());
  // Works on a copy, so the intact body and the damaged one stay separate.
  Json missing = *body;
  // The key is removed from a source nested in the run, not from the run itself. The message names
  // the field alone, without saying which source lacked it.
  missing["sources"][0].erase("request_id");
  EXPECT_EQ(read_json_value<TranscriptionRun>(missing).error().text(),
            "missing field `request_id`");
}

}  // namespace
}  // namespace pellix::records
