/*
 * Checks the JSON form of text blocks, their language evidence and the documents that hold them.
 * Three builders supply a typed block, a recognized block and its evidence; the tests send these
 * through writing and reading, compare them with exact texts, and then try shortened and faulty
 * input. The written form matters down to the byte, because translation plans fingerprint it. Most
 * of the care therefore goes to what is left out, what becomes null and how numbers are printed.
 */
#include "records/text_records.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "records/record_test_support.h"

namespace pellix::records {
namespace {

using testing::expect_failures;
using testing::expect_round_trip;
using testing::read_failure;

// The first list belongs to the block's own text and the second to the whole document. They differ
// in length and content, so swapping the two fields would show up in the written text.
LanguageEvidence sample_evidence() {
  return LanguageEvidence{{LanguageCandidate{"ja", 0.93}, LanguageCandidate{"zh-Hant", 0.05}},
                          {LanguageCandidate{"en", 1.0}}};
}

// Follows the convention for typed text: confidence 1.0 and a rectangle of zeros. Language and
// evidence are both absent, but only the evidence disappears from the written form.
TextBlock typed_block() {
  return TextBlock{"b1", "こんにちは", ScreenRect{}, 1.0, std::nullopt, std::nullopt};
}

// Every optional member is set, making this the counterpart of `typed_block`. The rectangle mixes
// whole and fractional numbers to show that whole ones keep a decimal part when written.
TextBlock recognized_block() {
  return TextBlock{"b2", "Hello", ScreenRect{10, 20.5, 300, 40}, 0.875,
                   RecognitionLanguage::English, sample_evidence()};
}

TEST(TextRecords, RoundTripThroughTextAndParsedValue) {
  expect_round_trip(typed_block());
  expect_round_trip(recognized_block());
  expect_round_trip(LanguageEvidence{});
  expect_round_trip(TextDocument{"doc", {typed_block(), recognized_block()}});
  expect_round_trip(TextDocument{"", {}});
  // The sequence is the largest 64-bit unsigned value. Passing through a signed integer or a
  // double on the way would lose it, so this guards the full range.
  expect_round_trip(ScreenDocument{"sd", "item", 3, 18446744073709551615ULL, 5, {recognized_block()}});
}

// Protects the fingerprints: adding `"language_evidence":null` to blocks without evidence would
// change the text of blocks already stored.
TEST(TextRecords, WritesEvidenceOnlyWhenPresent) {
  struct Case {
    // Owns its text because it is produced while the test runs, whereas `expected` can simply
    // point at a literal.
    std::string written;
    std::string_view expected;
  };
  // The typed block ends at `"language":null` with no evidence key after it, so the two optionals
  // behave differently. Doubles print with a decimal part, 10 as `10.0`, while the integer
  // counters print bare, as in `"sequence":1`. Evidence that is present but empty still writes
  // both lists.
  const Case kCases[] = {
      {write_json(typed_block()),
       R"({"id":"b1","text":"こんにちは","rect":{"x":0.0,"y":0.0,"width":0.0,"height":0.0},)"
       R"("confidence":1.0,"language":null})"},
      {write_json(recognized_block()),
       R"({"id":"b2","text":"Hello","rect":{"x":10.0,"y":20.5,"width":300.0,"height":40.0},)"
       R"("confidence":0.875,"language":"English","language_evidence":{"candidates":[)"
       R"({"language":"ja","confidence":0.93},{"language":"zh-Hant","confidence":0.05}],)"
       R"("document_candidates":[{"language":"en","confidence":1.0}]}})"},
      {write_json(LanguageEvidence{}), R"({"candidates":[],"document_candidates":[]})"},
      {write_json(LanguageCandidate{"ja", 0.5}), R"({"language":"ja","confidence":0.5})"},
      {write_json(ScreenDocument{"sd", "item", 0, 1, 2, {}}),
       R"({"id":"sd","item_id":"item","epoch":0,"sequence":1,"time_ns":2,"blocks":[]})"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.written, c.expected);
}

// JSON has no NaN, so writing succeeds and loses the number; the loss is noticed at the next read.
TEST(TextRecords, NonFiniteConfidenceIsWrittenAsNullAndDoesNotReadBack) {
  const std::string text =
      write_json(LanguageCandidate{"ja", std::numeric_limits<double>::quiet_NaN()});
  EXPECT_EQ(text, R"({"language":"ja","confidence":null})");
  // Column 34 is the last letter of null, so the value itself is refused and the key does not
  // count as missing.
  EXPECT_EQ(read_failure<LanguageCandidate>(text),
            "invalid type: null, expected f64 at line 1 column 34");
}

TEST(TextRecords, ReadsAbsentOptionalsAndShortArrays) {
  // The rectangle comes as an array, the confidence as the integer 1, and an unknown key holds
  // nested data that must be skipped whole. Both optionals are missing and read as nullopt.
  const auto minimal = read_json<TextBlock>(
      R"({"id":"b","text":"t","rect":[0,0,1,1],"confidence":1,"note":{"x":[1,{"y":null}]}})");
  ASSERT_TRUE(minimal) << minimal.error().text();
  EXPECT_EQ(minimal->confidence, 1.0);
  EXPECT_EQ(minimal->language, std::nullopt);
  EXPECT_EQ(minimal->language_evidence, std::nullopt);

  // Five elements suffice because the sixth, the evidence, is declared as omissible. The language
  // has no such mark, so its place must be filled, here with null; four elements are refused in
  // the failure table.
  const auto five = read_json<TextBlock>(R"(["b","t",[0,0,1,1],0.5,null])");
  ASSERT_TRUE(five) << five.error().text();
  EXPECT_EQ(five->language_evidence, std::nullopt);
  // Evidence can be positional as well: the first inner array is the empty list of block
  // candidates, and the second holds one document candidate, `ko` with confidence 1.
  const auto six = read_json<TextBlock>(R"(["b","t",[0,0,1,1],0.5,"Japanese",[[],[["ko",1]]]])");
  ASSERT_TRUE(six) << six.error().text();
  EXPECT_EQ(six->language_evidence,
            (LanguageEvidence{{}, {LanguageCandidate{"ko", 1.0}}}));

  // A candidate's language is a free string, so a tag outside the `RecognitionLanguage` names is
  // kept as it is. A block's own `language` has no such freedom.
  EXPECT_EQ(read_json<LanguageCandidate>(R"({"language":"zh-Hans","confidence":0.25})"),
            (LanguageCandidate{"zh-Hans", 0.25}));
  EXPECT_EQ(read_json<TextDocument>(R"({"id":"d","blocks":[]})"), (TextDocument{"d", {}}));
}

TEST(TextRecords, ReportsFailuresWithTheirTexts) {
  // Shared by several inputs below. Its length feeds into their columns, so any change here means
  // recounting those numbers.
  const std::string rect = R"("rect":[0,0,1,1])";
  // Wrong values fail where they stand, before anyone looks for missing fields;
  // `{"confidence":null}` therefore never gets to complain about `id`. Among missing fields the
  // first declared one is named: with `rect` and `confidence` both absent, it is `rect`. In the
  // two-block document, column 116 is the closing brace of the second block. A misspelt key such
  // as `itemId` is dropped as unknown, and the fault appears as the missing `item_id`.
  expect_failures({
      {read_failure<TextBlock>, R"({"language":"japanese"})",
       "unknown variant `japanese`, expected `Japanese` or `English` at line 1 column 22"},
      {read_failure<TextBlock>, R"({"confidence":null})",
       "invalid type: null, expected f64 at line 1 column 18"},
      {read_failure<TextBlock>, R"({"id":"b","text":"t"})",
       "missing field `rect` at line 1 column 21"},
      {read_failure<TextBlock>, R"(["b","t",[0,0,1,1],0.5])",
       "invalid length 4, expected struct TextBlock with 6 elements at line 1 column 23"},
      {read_failure<TextBlock>, R"({"language":null,"language":"English"})",
       "duplicate field `language` at line 1 column 27"},
      {read_failure<LanguageEvidence>, R"({"candidates":[]})",
       "missing field `document_candidates` at line 1 column 17"},
      {read_failure<LanguageEvidence>, R"({"candidates":null})",
       "invalid type: null, expected a sequence at line 1 column 18"},
      {read_failure<LanguageCandidate>, R"(["ja"])",
       "invalid length 1, expected struct LanguageCandidate with 2 elements at line 1 column 6"},
      {read_failure<TextDocument>, R"({"id":"d","blocks":null})",
       "invalid type: null, expected a sequence at line 1 column 23"},
      {read_failure<TextDocument>,
       R"({"id":"d","blocks":[{"id":"a","text":"x",)" + rect + R"(,"confidence":1},)"
       R"({"id":"b",)" + rect + R"(,"confidence":1}]})",
       "missing field `text` at line 1 column 116"},
      {read_failure<ScreenDocument>, R"({"epoch":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {read_failure<ScreenDocument>, R"({"time_ns":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 14"},
      {read_failure<ScreenDocument>,
       R"({"id":"d","item_id":"i","epoch":0,"sequence":0,"time_ns":0})",
       "missing field `blocks` at line 1 column 59"},
      {read_failure<ScreenDocument>,
       R"({"id":"d","itemId":"i","epoch":0,"sequence":0,"time_ns":0,"blocks":[]})",
       "missing field `item_id` at line 1 column 70"},
  });
}

}  // namespace
}  // namespace pellix::records
