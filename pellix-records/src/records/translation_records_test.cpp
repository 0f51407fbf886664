/*
 * Pins the JSON form of the translation records in both directions. Two builders supply filled-in
 * records, which the round-trip test and the exact-text test share, so a changed value in a
 * builder must also change in the expected text. The remaining tests feed handwritten JSON to the
 * reader: first the looser shapes it accepts besides the written one, then inputs it must refuse,
 * with the whole message and column compared.
 */
#include "records/translation_records.h"

#include <string>

#include <gtest/gtest.h>

#include "records/record_test_support.h"

namespace pellix::records {
namespace {

using testing::expect_failures;
using testing::expect_round_trip;
using testing::read_failure;

// The values are given by position, so they must follow the member order of TranslationSnapshot;
// two neighbouring members of the same type could be swapped without a compile error. The hint is
// non-ASCII so that the written text also shows such characters kept as they are, not escaped.
TranslationSnapshot sample_snapshot() {
  return TranslationSnapshot{
      1,
      RecognitionLanguage::English,
      TranslationSpecification{
          TranslationOptions{"formal", TranslationWording::source, EnglishVariant::united_kingdom},
          TranslationContext{"会議の議事録", "Keep names"}},
      "Formal",
      4,
      "Translate faithfully.",
      true,
      true,
      ArtifactContract::aligned_translation,
      false,
      false,
      24000,
      "source-1"};
}

// Holds edge values that the records must carry unjudged: span s2 runs from 10 to 2, depth 255 is
// the largest a std::uint8_t can hold, and block b2 has no resolved language.
TranslationInputPlan sample_plan() {
  return TranslationInputPlan{
      "doc-1",
      "fp",
      {TranslationChunk{"c1",
                        {TranslationSpan{"s1", "b1", 0, 12}, TranslationSpan{"s2", "b2", 10, 2}},
                        255,
                        40,
                        0}},
      {TranslationLanguage{"b1", RecognitionLanguage::Japanese, false},
       TranslationLanguage{"b2", std::nullopt, true}}};
}

TEST(TranslationRecords, RoundTripThroughTextAndParsedValue) {
  expect_round_trip(default_translation_context());
  // Quotes and a line break must be escaped in JSON strings, so this case fails if either is
  // written raw or not restored.
  expect_round_trip(TranslationContext{"ヒント \"quoted\"", "line\nbreak"});
  expect_round_trip(default_translation_options());
  expect_round_trip(default_translation_specification());
  // The two styles differ in the optional body: present here, none in the next, which also has an
  // empty language list and an empty description.
  expect_round_trip(TranslationStyle{"s", "Style", "d", true, 7,
                                     {RecognitionLanguage::English}, "Be brief."});
  expect_round_trip(TranslationStyle{"s", "Style", "", false, 0, {}, std::nullopt});
  expect_round_trip(sample_snapshot());
  expect_round_trip(sample_plan());
  // A default plan has empty strings and empty lists throughout, which must come back as empty and
  // not as missing fields.
  expect_round_trip(TranslationInputPlan{});
}

// Compares whole texts, so field order, spacing and names all count. Fields appear in the order of
// their PELLIX_RECORD entries, without spaces, and an optional that is none is written as null
// instead of being left out.
TEST(TranslationRecords, WritesTheCompactForm) {
  struct Case {
    // Owns the produced text, while `expected` only views a string literal, which lives as long as
    // the program.
    std::string written;
    std::string_view expected;
  };
  const Case kCases[] = {
      {write_json(default_translation_context()), R"({"hint":"","additional_instruction":""})"},
      {write_json(default_translation_options()),
       R"({"style_id":"standard","wording":"natural","english_variant":"unspecified"})"},
      {write_json(default_translation_specification()),
       R"({"options":{"style_id":"standard","wording":"natural","english_variant":"unspecified"},)"
       R"("context":{"hint":"","additional_instruction":""}})"},
      {write_json(TranslationStyle{"s", "Style", "d", false, 3,
                                   {RecognitionLanguage::Japanese, RecognitionLanguage::English},
                                   std::nullopt}),
       R"({"id":"s","name":"Style","description":"d","is_builtin":false,"version":3,)"
       R"("languages":["Japanese","English"],"body":null})"},
      {write_json(sample_snapshot()),
       R"({"version":1,"language":"English","specification":{"options":{"style_id":"formal",)"
       R"("wording":"source","english_variant":"united_kingdom"},"context":{"hint":"会議の議事録",)"
       R"("additional_instruction":"Keep names"}},"style_name":"Formal","style_version":4,)"
       R"("instructions":"Translate faithfully.","has_hint":true,"has_additional_instruction":true,)"
       R"("output":"aligned_translation","direct_image":false,"native":false,)"
       R"("input_characters":24000,"source_id":"source-1"})"},
      {write_json(sample_plan()),
       R"({"document_id":"doc-1","source_fingerprint":"fp","chunks":[{"id":"c1","spans":[)"
       R"({"id":"s1","block_id":"b1","start":0,"end":12},{"id":"s2","block_id":"b2","start":10,)"
       R"("end":2}],"depth":255,"before_characters":40,"after_characters":0}],"languages":[)"
       R"({"block_id":"b1","language":"Japanese","passthrough":false},)"
       R"({"block_id":"b2","language":null,"passthrough":true}]})"},
  };
  // EXPECT_EQ does not stop the test, so one run reports each case that differs.
  for (const auto& c : kCases) EXPECT_EQ(c.written, c.expected);
}

// The reader takes more than the writer produces: an object with its keys in another order, or an
// array with the fields in registration order.
TEST(TranslationRecords, ReadsStoredAndPositionalForms) {
  // The column default of a manual input's draft context.
  EXPECT_EQ(read_json<TranslationContext>(R"({"hint":"","additional_instruction":""})"),
            default_translation_context());
  // Three liberties at once: the keys are out of order, the unknown key `x` is skipped together
  // with its nested value, and the enum is given as an object whose single key is the name and
  // whose value is null.
  EXPECT_EQ(read_json<TranslationOptions>(
                R"({"english_variant":"unspecified","x":[{"y":1}],"wording":{"natural":null},)"
                R"("style_id":"standard"})"),
            default_translation_options());
  // The two forms mix freely by level: the outer record and its options are arrays, while the
  // context inside is an object.
  EXPECT_EQ(read_json<TranslationSpecification>(
                R"([["standard","natural","unspecified"],{"hint":"","additional_instruction":""}])"),
            default_translation_specification());
  // An optional field missing from an object reads as none, whereas a missing required field is an
  // error.
  EXPECT_EQ(read_json<TranslationStyle>(
                R"({"id":"s","name":"n","description":"","is_builtin":true,"version":0,)"
                R"("languages":[]})")
                ->body,
            std::nullopt);
  // An empty body is a value of its own and must not collapse into none.
  EXPECT_EQ(read_json<TranslationStyle>(
                R"({"id":"s","name":"n","description":"","is_builtin":true,"version":0,)"
                R"("languages":[],"body":""})")
                ->body,
            std::string());
  EXPECT_EQ(read_json<TranslationInputPlan>(R"(["d","f",[],[]])"),
            (TranslationInputPlan{"d", "f", {}, {}}));
  // An array has no keys to tell which field was left out, so the unresolved language must be
  // spelled as null; the object form below may omit it.
  EXPECT_EQ(read_json<TranslationLanguage>(R"(["b1",null,false])"),
            (TranslationLanguage{"b1", std::nullopt, false}));
  EXPECT_EQ(read_json<TranslationLanguage>(R"({"block_id":"b1","passthrough":true})"),
            (TranslationLanguage{"b1", std::nullopt, true}));
}

// Reading stops at the first failure in input order, so a bad value is reported before fields that
// are missing later. A missing field is known only at the closing brace, and a short array only at
// its closing bracket.
TEST(TranslationRecords, ReportsFailuresWithTheirTexts) {
  // `instructions` is absent here as well as `style_version`. The message names only
  // `style_version`, which comes first in the registration order, at column 263, the closing
  // brace.
  const std::string snapshot_without_style_version =
      R"({"version":1,"language":"Japanese","specification":[["s","source","unspecified"],)"
      R"(["",""]],"style_name":"n","has_hint":false,"has_additional_instruction":false,)"
      R"("output":"plain_translation","direct_image":false,"native":true,)"
      R"("input_characters":1200,"source_id":"x"})";
  // Several inputs sit right at a limit: 4294967296 is one more than a u32 holds, and 256 one more
  // than a u8. An out-of-range integer is an invalid value, while 1.5 for a count is an invalid
  // type. A repeated key fails at its second appearance even when the first value was null, so
  // `body` is refused at column 19. A style array of six elements fails although only the optional
  // body is lacking, because arrays need their full length.
  expect_failures({
      {read_failure<TranslationContext>, "{}", "missing field `hint` at line 1 column 2"},
      {read_failure<TranslationContext>, R"({"hint":""})",
       "missing field `additional_instruction` at line 1 column 11"},
      {read_failure<TranslationOptions>,
       R"({"style_id":"s","wording":"Natural","english_variant":"unspecified"})",
       "unknown variant `Natural`, expected `source` or `natural` at line 1 column 35"},
      {read_failure<TranslationOptions>,
       R"({"style_id":"s","wording":"natural","english_variant":"united-states"})",
       "unknown variant `united-states`, expected one of `unspecified`, `united_states`, "
       "`united_kingdom` at line 1 column 69"},
      {read_failure<TranslationOptions>, R"({"style_id":"s","wording":"natural"})",
       "missing field `english_variant` at line 1 column 36"},
      {read_failure<TranslationOptions>, R"(["s","natural"])",
       "invalid length 2, expected struct TranslationOptions with 3 elements at line 1 column 15"},
      {read_failure<TranslationSpecification>,
       R"({"options":["s","natural","unspecified"]})",
       "missing field `context` at line 1 column 41"},
      {read_failure<TranslationSpecification>, "null",
       "invalid type: null, expected struct TranslationSpecification at line 1 column 4"},
      {read_failure<TranslationStyle>, R"(["s","n","d",true,1,[]])",
       "invalid length 6, expected struct TranslationStyle with 7 elements at line 1 column 23"},
      {read_failure<TranslationStyle>,
       R"({"id":"s","name":"n","description":"","is_builtin":"true","version":0,"languages":[]})",
       "invalid type: string \"true\", expected a boolean at line 1 column 57"},
      {read_failure<TranslationStyle>,
       R"({"id":"s","name":"n","description":"","is_builtin":true,"version":0,"languages":null})",
       "invalid type: null, expected a sequence at line 1 column 84"},
      {read_failure<TranslationStyle>, R"({"body":null,"body":"x"})",
       "duplicate field `body` at line 1 column 19"},
      {read_failure<TranslationSnapshot>, "{}", "missing field `version` at line 1 column 2"},
      {read_failure<TranslationSnapshot>, snapshot_without_style_version,
       "missing field `style_version` at line 1 column 263"},
      {read_failure<TranslationSnapshot>, R"({"version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {read_failure<TranslationSnapshot>, R"({"language":"japanese"})",
       "unknown variant `japanese`, expected `Japanese` or `English` at line 1 column 22"},
      {read_failure<TranslationSnapshot>, R"({"input_characters":-1})",
       "invalid value: integer `-1`, expected usize at line 1 column 22"},
      {read_failure<TranslationSnapshot>, R"([1,"English",[[],[]],"n",1,"",true,true,"x"])",
       "invalid length 0, expected struct TranslationOptions with 3 elements at line 1 column 16"},
      {read_failure<TranslationSnapshot>,
       R"([1,"English",[["s","natural","unspecified"],["",""]],"n",1,"",false,false,)"
       R"("plain_translation",false,false,1200])",
       "invalid length 12, expected struct TranslationSnapshot with 13 elements at line 1 column "
       "111"},
      {read_failure<TranslationInputPlan>, R"(["d","f",[]])",
       "invalid length 3, expected struct TranslationInputPlan with 4 elements at line 1 column "
       "12"},
      {read_failure<TranslationInputPlan>,
       R"({"document_id":"d","source_fingerprint":"f","chunks":[]})",
       "missing field `languages` at line 1 column 56"},
      {read_failure<TranslationInputPlan>,
       R"({"document_id":"d","source_fingerprint":"f","languages":[],)"
       R"("chunks":[{"id":"c","spans":[],"depth":0,"before_characters":0}]})",
       "missing field `after_characters` at line 1 column 122"},
      {read_failure<TranslationChunk>, R"({"depth":256})",
       "invalid value: integer `256`, expected u8 at line 1 column 12"},
      {read_failure<TranslationChunk>, R"({"depth":-1})",
       "invalid value: integer `-1`, expected u8 at line 1 column 11"},
      {read_failure<TranslationSpan>, R"({"start":-1})",
       "invalid value: integer `-1`, expected usize at line 1 column 11"},
      {read_failure<TranslationSpan>, R"({"end":1.5})",
       "invalid type: floating point `1.5`, expected usize at line 1 column 10"},
      {read_failure<TranslationLanguage>, R"(["b1",false])", "expected value at line 1 column 7"},
  });
}

}  // namespace
}  // namespace pellix::records
