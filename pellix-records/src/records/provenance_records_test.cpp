/*
 * Checks how artifact references, input provenance and source snapshots are written and read back.
 * Written text is compared whole, so key order and explicit nulls count; reading is tried with
 * objects in any key order, with arrays in field order and with already parsed values. Failures
 * are compared by full text including the column, which shows where the reader stopped.
 */
#include "records/provenance_records.h"

#include <string>

#include <gtest/gtest.h>

#include "records/record_test_support.h"

namespace pellix::records {
namespace {

using testing::expect_failures;
using testing::expect_round_trip;
using testing::read_failure;

// Several tests compare this value with literal JSON, so a changed field has to be changed in
// those texts as well.
ArtifactRef transcript_ref() {
  return ArtifactRef{"t1", "rec-1", ArtifactContract::transcript, "src-1"};
}

TEST(ProvenanceRecords, RoundTripThroughTextAndParsedValue) {
  expect_round_trip(transcript_ref());
  expect_round_trip(empty_input_provenance());
  // The second artifact has an empty source_id, which must come back as an empty string.
  expect_round_trip(InputProvenance{
      "src-1",
      {transcript_ref(), ArtifactRef{"s", "rec-1", ArtifactContract::cumulative_summary, ""}},
      "audio_summary"});
}

TEST(ProvenanceRecords, WritesEveryKeyWithNullForAbsentValues) {
  EXPECT_EQ(write_json(transcript_ref()),
            R"({"id":"t1","owner_id":"rec-1","contract":"transcript","source_id":"src-1"})");
  // Only the optional flow becomes null; an empty string and an empty list keep their own forms.
  EXPECT_EQ(write_json(empty_input_provenance()),
            R"({"source_id":"","artifacts":[],"flow":null})");
}

TEST(ProvenanceRecords, ReadsBothFormsWithOptionalFlow) {
  const InputProvenance no_flow{"s", {}, std::nullopt};
  // A missing flow, a null flow and the array form must all give the same value. The array still
  // has to spell out the null, as a two-element one is refused below.
  for (const std::string_view text :
       {R"({"source_id":"s","artifacts":[]})", R"({"artifacts":[],"flow":null,"source_id":"s"})",
        R"(["s",[],null])"}) {
    EXPECT_EQ(read_json<InputProvenance>(text).value(), no_flow) << text;
  }
  // Three liberties in one text: keys out of order, an unknown key whose nested value is skipped,
  // and a contract given as an object with the name as its key and null as its value.
  EXPECT_EQ(read_json<ArtifactRef>(
                R"({"source_id":"src-1","note":{"a":[1]},"contract":{"transcript":null},)"
                R"("owner_id":"rec-1","id":"t1"})")
                .value(),
            transcript_ref());
  EXPECT_EQ(read_json<ArtifactRef>(R"(["t1","rec-1","transcript","src-1"])").value(),
            transcript_ref());
  // A parsed value keeps only the last of repeated keys, so the repeat cannot be seen there.
  const auto repeated = parse_json(
      R"({"id":"t1","owner_id":"x","owner_id":"rec-1","contract":"transcript","source_id":"src-1"})");
  // The last owner_id, "rec-1", wins here, while the same repeat read as text is a duplicate field
  // error.
  EXPECT_EQ(read_json_value<ArtifactRef>(*repeated).value(), transcript_ref());
}

TEST(ProvenanceRecords, ReportsReadFailures) {
  // A missing field is noticed at the closing brace, and the first one in field order is named:
  // with owner_id and contract both absent, owner_id is reported at column 26. A duplicate is
  // reported at the end of the second key, before its value is read: column 35 is the closing
  // quote of the repeated owner_id.
  expect_failures({
      {read_failure<ArtifactRef>, R"({"id":"a","source_id":"s"})",
       "missing field `owner_id` at line 1 column 26"},
      {read_failure<ArtifactRef>, R"({"id":"a","owner_id":"o","source_id":"s"})",
       "missing field `contract` at line 1 column 41"},
      {read_failure<ArtifactRef>, R"({"id":"a","owner_id":"o","owner_id":"o"})",
       "duplicate field `owner_id` at line 1 column 35"},
      {read_failure<ArtifactRef>, R"({"id":"a","owner_id":"o","contract":"Transcript"})",
       "unknown variant `Transcript`, expected one of `image`, `text_document`, "
       "`input_bundle`, `audio`, `ocr_document`, `transcript`, `ocr_history`, "
       "`plain_translation`, `aligned_translation`, `summary`, `cumulative_summary` at line 1 "
       "column 48"},
      {read_failure<ArtifactRef>, R"(["t1","rec-1","transcript"])",
       "invalid length 3, expected struct ArtifactRef with 4 elements at line 1 column 27"},
      {read_failure<InputProvenance>, R"(["s",[]])",
       "invalid length 2, expected struct InputProvenance with 3 elements at line 1 column 8"},
      {read_failure<InputProvenance>, R"({"source_id":"s"})",
       "missing field `artifacts` at line 1 column 17"},
      {read_failure<InputProvenance>, R"({"source_id":"s","artifacts":null})",
       "invalid type: null, expected a sequence at line 1 column 33"},
  });
}

SourceSnapshot frame_source() {
  // The frame repeats the owner id, epoch, sequence and time of the source around it.
  return SourceSnapshot{"src-1", "cap-1", ArtifactContract::image, 2, 7, 1500000000,
                        ScreenFrame{"cap-1", 2, 7, 1500000000, "h-7"}, std::nullopt};
}

TEST(SourceSnapshotRecord, WritesEveryKeyAndReadsLeftOffOptionals) {
  EXPECT_EQ(write_json(frame_source()),
            R"({"id":"src-1","owner_id":"cap-1","contract":"image","epoch":2,"sequence":7,)"
            R"("time_ns":1500000000,"frame":{"item_id":"cap-1","epoch":2,"sequence":7,)"
            R"("time_ns":1500000000,"handle":"h-7"},"artifact":null})");
  expect_round_trip(frame_source());
  expect_round_trip(SourceSnapshot{"s", "o", ArtifactContract::transcript, 0, 0, 0, std::nullopt,
                                   transcript_ref()});
  const SourceSnapshot bare{"s", "o", ArtifactContract::audio, 1, 2, 3, std::nullopt,
                            std::nullopt};
  // Both trailing optionals may be left off, so arrays of six, seven and eight elements all read
  // as the same snapshot.
  for (const std::string_view text :
       {R"({"id":"s","owner_id":"o","contract":"audio","epoch":1,"sequence":2,"time_ns":3})",
        R"(["s","o","audio",1,2,3])", R"(["s","o","audio",1,2,3,null])",
        R"(["s","o","audio",1,2,3,null,null])",
        R"({"id":"s","owner_id":"o","contract":"audio","epoch":1,"sequence":2,"time_ns":3,)"
        R"("frame":null,"artifact":null})"}) {
    EXPECT_EQ(read_json<SourceSnapshot>(text).value(), bare) << text;
  }
  // Five elements are too few, yet the message names all 8 fields and not the 6 required ones. For
  // an epoch, 1.5 is a wrong type but -1 a wrong value. A null contract fails at the first
  // character of null, column 13, whereas the null artifacts above fail at its last.
  expect_failures({
      {read_failure<SourceSnapshot>, R"(["s","o","audio",1,2])",
       "invalid length 5, expected struct SourceSnapshot with 8 elements at line 1 column 21"},
      {read_failure<SourceSnapshot>, R"({"id":"s","contract":"audio"})",
       "missing field `owner_id` at line 1 column 29"},
      {read_failure<SourceSnapshot>, R"({"id":"s","epoch":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 21"},
      {read_failure<SourceSnapshot>, R"({"id":"s","epoch":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 20"},
      {read_failure<SourceSnapshot>, R"({"id":"s","id":"t"})",
       "duplicate field `id` at line 1 column 14"},
      {read_failure<SourceSnapshot>, R"({"contract":null})", "expected value at line 1 column 13"},
  });
}

}  // namespace
}  // namespace pellix::records
