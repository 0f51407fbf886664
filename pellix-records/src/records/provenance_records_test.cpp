#include "records/provenance_records.h"

#include <string>

#include <gtest/gtest.h>

#include "records/record_test_support.h"

namespace pellix::records {
namespace {

using testing::expect_failures;
using testing::expect_round_trip;
using testing::read_failure;

ArtifactRef transcript_ref() {
  return ArtifactRef{"t1", "rec-1", ArtifactContract::transcript, "src-1"};
}

TEST(ProvenanceRecords, RoundTripThroughTextAndParsedValue) {
  expect_round_trip(transcript_ref());
  expect_round_trip(empty_input_provenance());
  expect_round_trip(InputProvenance{
      "src-1",
      {transcript_ref(), ArtifactRef{"s", "rec-1", ArtifactContract::cumulative_summary, ""}},
      "audio_summary"});
}

TEST(ProvenanceRecords, WritesEveryKeyWithNullForAbsentValues) {
  EXPECT_EQ(write_json(transcript_ref()),
            R"({"id":"t1","owner_id":"rec-1","contract":"transcript","source_id":"src-1"})");
  EXPECT_EQ(write_json(empty_input_provenance()),
            R"({"source_id":"","artifacts":[],"flow":null})");
}

TEST(ProvenanceRecords, ReadsBothFormsWithOptionalFlow) {
  const InputProvenance no_flow{"s", {}, std::nullopt};
  for (const std::string_view text :
       {R"({"source_id":"s","artifacts":[]})", R"({"artifacts":[],"flow":null,"source_id":"s"})",
        R"(["s",[],null])"}) {
    EXPECT_EQ(read_json<InputProvenance>(text).value(), no_flow) << text;
  }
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
  EXPECT_EQ(read_json_value<ArtifactRef>(*repeated).value(), transcript_ref());
}

TEST(ProvenanceRecords, ReportsReadFailures) {
  expect_failures({
      {read_failure<ArtifactRef>, R"({"id":"a","source_id":"s"})",
       "missing field `owner_id` at line 1 column 26"},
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

}  // namespace
}  // namespace pellix::records
