/*
 * Checks the stored form of recordings and encoding runs. One snapshot with every field filled
 * goes through the round trip and, slightly cut down, is compared with its exact JSON text.
 * Further tests read looser forms, with nested arrays and an absent error, and pin the failure
 * text for damaged bodies.
 */
#include "records/recording_records.h"

#include <gtest/gtest.h>

#include "records/record_test_support.h"

namespace pellix::records {
namespace {

using testing::expect_failures;
using testing::expect_round_trip;
using testing::read_failure;

SourceState microphone(std::uint64_t epoch) {
  // Enabled and available differ so that swapping them would show, and the quotes in the device
  // name force escaping.
  return {AudioSource::Microphone, true, false, epoch, "uid-1", "Built-in \"Mic\""};
}

RecordingSnapshot full_snapshot() {
  // The values are picked for their edge cases: a title with non-ASCII letters and a tab, and a
  // duration of 2^64 - 1, which fits neither a signed 64-bit integer nor a double exactly. The
  // change at frame 120 moves the microphone from epoch 3 to 4.
  return {.id = "rec-1",
          .title = "会議\tnotes",
          .started_at_ms = 1700000000000,
          .state = RecordingState::NeedsRecovery,
          .duration_frames = 18446744073709551615u,
          .sources = {microphone(3), {AudioSource::SystemAudio, false, true, 0, "sys", "System"}},
          .changes = {{120, microphone(4)}},
          .used_sources = {AudioSource::Microphone, AudioSource::SystemAudio},
          .tracks = {{TrackKind::Mix, "/data/rec-1/mix.m4a", 48000, 1024}},
          .error = "device lost",
          .recovered = true,
          .revision = 7};
}

TEST(RecordingRecords, RoundTripThroughTextAndValue) {
  expect_round_trip(full_snapshot());
  // A default snapshot covers empty strings and lists, zero numbers, the value-initialized state
  // and no error.
  expect_round_trip(RecordingSnapshot{});
  expect_round_trip(EncodingRun{"run-1",
                                "rec-1",
                                10,
                                20,
                                {{TrackKind::Microphone, "/w/run-1-microphone.mp4", 5, 6, 7},
                                 {TrackKind::Mix, "/w/run-1-mix.mp4", 0, 0, 0}}});
}

TEST(RecordingRecords, WritesEveryKeyInOrderWithNullForNoError) {
  RecordingSnapshot snapshot = full_snapshot();
  snapshot.error.reset();
  // Keeps only the microphone with epoch 3, which shortens the expected text; used_sources is a
  // separate list and still names both sources.
  snapshot.sources.resize(1);
  // Inside the raw string \t is a backslash and a letter, so the tab must be written as an escape
  // while the Japanese letters stay as they are.
  EXPECT_EQ(write_json(snapshot),
            R"({"id":"rec-1","title":"会議\tnotes","started_at_ms":1700000000000,)"
            R"("state":"NeedsRecovery","duration_frames":18446744073709551615,)"
            R"("sources":[{"source":"Microphone","enabled":true,"available":false,"epoch":3,)"
            R"("device_uid":"uid-1","device_name":"Built-in \"Mic\""}],)"
            R"("changes":[{"at_frame":120,"state":{"source":"Microphone","enabled":true,)"
            R"("available":false,"epoch":4,"device_uid":"uid-1",)"
            R"("device_name":"Built-in \"Mic\""}}],"used_sources":["Microphone","SystemAudio"],)"
            R"("tracks":[{"kind":"Mix","path":"/data/rec-1/mix.m4a","frame_count":48000,)"
            R"("byte_count":1024}],"error":null,"recovered":true,"revision":7})");
  EXPECT_EQ(write_json(EncodingRun{"r", "rec", 1, 2, {}}),
            R"({"id":"r","recording_id":"rec","start_frame":1,"input_end_frame":2,"streams":[]})");
}

TEST(RecordingRecords, ReadsNestedFormsAndAnAbsentError) {
  // Object and array forms may be mixed at any depth shown here: the change is an array holding
  // its source state as another array, inside a snapshot given as an object. The state uses the
  // name-with-null form, the unknown note is skipped, and error is left out altogether.
  const auto snapshot = read_json<RecordingSnapshot>(
      R"({"id":"a","title":"t","started_at_ms":1,"state":{"Ready":null},"duration_frames":2,)"
      R"("sources":[],"changes":[[120,["Microphone",true,false,3,"uid","name"]]],)"
      R"("used_sources":[],"tracks":[],"recovered":false,"revision":0,"note":[1,{"x":2}]})");
  ASSERT_TRUE(snapshot) << snapshot.error().text();
  EXPECT_EQ(snapshot->state, RecordingState::Ready);
  EXPECT_FALSE(snapshot->error.has_value());
  ASSERT_EQ(snapshot->changes.size(), 1u);
  EXPECT_EQ(snapshot->changes[0],
            (SourceChange{120, {AudioSource::Microphone, true, false, 3, "uid", "name"}}));
}

TEST(RecordingRecords, RefusesDamagedBodiesWithExactTexts) {
  // Both error and recovered are absent, but only recovered is reported, because error is the one
  // key that may be missing.
  constexpr std::string_view kNoRecovered =
      R"({"id":"a","title":"t","started_at_ms":1,"state":"Ready","duration_frames":2,)"
      R"("sources":[],"changes":[],"used_sources":[],"tracks":[],"revision":0})";
  // An array must have exactly 12 elements. With 11 the closing bracket at column 44 gives a
  // length error; with 13 the extra 0 at column 47 counts as trailing characters. An enumeration
  // name in object form takes only null, so {"Microphone":1} is refused at the 1. "Mix" is a track
  // kind but not an audio source. The missing next_sequence is reported at column 125, the brace
  // closing the stream and not the whole run.
  expect_failures({
      {read_failure<RecordingSnapshot>, "{}", "missing field `id` at line 1 column 2"},
      {read_failure<RecordingSnapshot>, kNoRecovered,
       "missing field `recovered` at line 1 column 145"},
      {read_failure<RecordingSnapshot>, R"({"state":"needs_recovery"})",
       "unknown variant `needs_recovery`, expected one of `Recording`, `Finalizing`, `Ready`, "
       "`NeedsRecovery`, `Failed` at line 1 column 25"},
      {read_failure<RecordingSnapshot>, R"({"tracks":null})",
       "invalid type: null, expected a sequence at line 1 column 14"},
      {read_failure<RecordingSnapshot>, R"({"error":5})",
       "invalid type: integer `5`, expected a string at line 1 column 10"},
      {read_failure<RecordingSnapshot>, R"(["a","t",1,"Ready",2,[],[],[],[],null,false])",
       "invalid length 11, expected struct RecordingSnapshot with 12 elements at line 1 "
       "column 44"},
      {read_failure<RecordingSnapshot>, R"(["a","t",1,"Ready",2,[],[],[],[],null,false,0,0])",
       "trailing characters at line 1 column 47"},
      {read_failure<RecordingSnapshot>, R"({"used_sources":["Mix"]})",
       "unknown variant `Mix`, expected `Microphone` or `SystemAudio` at line 1 column 22"},
      {read_failure<SourceChange>, R"({"at_frame":1,"state":"Ready"})",
       "invalid type: string \"Ready\", expected struct SourceState at line 1 column 29"},
      {read_failure<SourceState>, R"({"source":{"Microphone":1}})",
       "invalid type: integer `1`, expected unit at line 1 column 25"},
      {read_failure<SavedTrack>, R"({"kind":"Mix","path":"a","path":"b"})",
       "duplicate field `path` at line 1 column 31"},
      {read_failure<EncodingRun>,
       R"({"id":"r","recording_id":"a","start_frame":0,"input_end_frame":0,)"
       R"("streams":[{"kind":"Mix","path":"p","bytes":0,"end_frame":0}]})",
       "missing field `next_sequence` at line 1 column 125"},
  });
}

}  // namespace
}  // namespace pellix::records
