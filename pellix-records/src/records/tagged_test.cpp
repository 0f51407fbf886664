/*
 * Pins down how an `InputBinding`, a variant of three alternatives told apart by a `kind` tag, is
 * written to JSON and read back. Small builders supply the values, and the tests compare them with
 * exact JSON texts, with tables of accepted spellings and with tables of exact error messages.
 * Reading is exercised along two paths, straight from text and from an already parsed value;
 * errors on the first carry a line and column, and those on the second do not. Further tests cover
 * the nesting limit for members that are not understood yet, and the one place where a contract
 * may be given as a number.
 */
#include "records/tagged.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "records/provenance_records.h"
#include "records/record_test_support.h"

namespace pellix::records {

// A record that holds a binding the way summary jobs and planned jobs do.
struct TestBindingHolder {
  // Absent is a state of its own here: nullopt is written as null, while a source with an empty id
  // is still a binding and must come back as one.
  std::optional<InputBinding> input;
  std::string after;
  // Member-wise equality is what lets EXPECT_EQ compare a holder that was read with an expected
  // one.
  bool operator==(const TestBindingHolder&) const = default;
};
// The order of the fields is the order of the written keys, so swapping them would change the text
// expected for an empty holder. No default is declared for `input`; being optional is enough for a
// missing key to read as nullopt.
PELLIX_LOCAL_RECORD_NAMED(TestBindingHolder, "Holder", field("input", &TestBindingHolder::input),
                          field("after", &TestBindingHolder::after))

namespace {

using testing::expect_failures;
using testing::expect_round_trip;
using testing::read_failure;

// The outer braces choose the variant's alternative by the type they hold, so the tag follows from
// that type and is never set by hand.
InputBinding source(std::string id) { return InputBinding{InputBinding::Source{std::move(id)}}; }

// The member order, job and then contract, is also the order of elements after the tag in the
// array form, as in `["job_output","j1","summary"]`.
InputBinding job_output(std::string job, ArtifactContract contract) {
  return InputBinding{InputBinding::JobOutput{std::move(job), contract}};
}

// The reference is filled by position: id, owner id, contract, source id. The accepted spellings
// below must all lead back to these four values.
InputBinding artifact() {
  return InputBinding{
      InputBinding::Artifact{ArtifactRef{"t1", "rec-1", ArtifactContract::transcript, "src-1"}}};
}

// Compares whole strings, so key order and spacing count as part of the format. A change that
// merely reorders keys fails here even though it would still read back.
TEST(TaggedRecord, WritesTheTagFirst) {
  EXPECT_EQ(write_json(source("s1")), R"({"kind":"source","source_id":"s1"})");
  EXPECT_EQ(write_json(job_output("j1", ArtifactContract::transcript)),
            R"({"kind":"job_output","job_id":"j1","contract":"transcript"})");
  // The reference stays nested under its own `artifact` key instead of being spread beside the
  // tag, so its `source_id` cannot be mistaken for the one that belongs to a source binding.
  EXPECT_EQ(write_json(artifact()),
            R"({"kind":"artifact","artifact":{"id":"t1","owner_id":"rec-1",)"
            R"("contract":"transcript","source_id":"src-1"}})");
  EXPECT_EQ(write_json(TestBindingHolder{}), R"({"input":null,"after":""})");
  expect_round_trip(source("s1"));
  expect_round_trip(job_output("j1", ArtifactContract::summary));
  expect_round_trip(artifact());
  // An empty source id inside a holder is the edge case: it must not collapse into an absent
  // binding.
  expect_round_trip(TestBindingHolder{source(""), "x"});
}

// The tag decides which members are wanted, yet it may arrive last. Members met before it have to
// be kept until the alternative is known, and these cases hold that path to the same result as a
// leading tag.
TEST(TaggedRecord, ReadsTheTagAnywhereAndTheArrayForm) {
  struct Case {
    std::string_view text;
    InputBinding expected;
  };
  const Case kCases[] = {
      {R"({"kind":"job_output","job_id":"j1","contract":"summary"})",
       job_output("j1", ArtifactContract::summary)},
      {R"({"job_id":"j1","contract":"summary","kind":"job_output"})",
       job_output("j1", ArtifactContract::summary)},
      {R"(["job_output","j1","summary"])", job_output("j1", ArtifactContract::summary)},
      {R"( { "contract" : {"summary":null}, "kind" : "job_output", "job_id":"j1" } )",
       job_output("j1", ArtifactContract::summary)},
      {R"({"source_id":"s1","kind":"source"})", source("s1")},
      // Keys of other variants and unknown keys are dropped, repeats of them included.
      {R"({"kind":"source","source_id":"s1","job_id":"j9","x":[{}],"x":1})", source("s1")},
      {R"({"k\u0069nd":"source","source_id":"s1"})", source("s1")},
      {R"(["source","s1"])", source("s1")},
      {R"({"artifact":{"source_id":"src-1","id":"t1","owner_id":"rec-1","contract":"transcript"},)"
       R"("kind":"artifact"})",
       artifact()},
      {R"(["artifact",["t1","rec-1","transcript","src-1"]])", artifact()},
      // A contract may be given by its position among the contract names.
      {R"({"kind":"job_output","job_id":"j1","contract":0})",
       job_output("j1", ArtifactContract::image)},
      {R"({"contract":5,"kind":"job_output","job_id":"j1"})",
       job_output("j1", ArtifactContract::transcript)},
      {R"({"kind":"job_output","job_id":"j1","contract":10})",
       job_output("j1", ArtifactContract::cumulative_summary)},
      {R"(["job_output","j1",9])", job_output("j1", ArtifactContract::summary)},
      // So may an artifact's, inside the binding, in either form of the binding and the ref.
      {R"({"kind":"artifact","artifact":{"id":"t1","owner_id":"rec-1","contract":5,)"
       R"("source_id":"src-1"}})",
       artifact()},
      {R"({"artifact":{"contract":5,"source_id":"src-1","id":"t1","owner_id":"rec-1"},)"
       R"("kind":"artifact"})",
       artifact()},
      {R"(["artifact",["t1","rec-1",5,"src-1"]])", artifact()},
      {R"({"kind":"artifact","artifact":["t1","rec-1",{"transcript":null},"src-1"]})",
       artifact()},
  };
  // Each text goes through both readers, since agreement on one path says nothing about the other.
  // The ASSERT lines leave the whole test at the first refused text, before the result is
  // dereferenced.
  for (const auto& c : kCases) {
    const auto from_text = read_json<InputBinding>(c.text);
    ASSERT_TRUE(from_text) << c.text << ": " << from_text.error().text();
    EXPECT_EQ(*from_text, c.expected) << c.text;
    // Parsing first turns the text into a tree, so this reader walks values and has no columns to
    // report. The parse result is dereferenced directly because the same text has just been read
    // successfully.
    const auto from_value = read_json_value<InputBinding>(*parse_json(c.text));
    ASSERT_TRUE(from_value) << c.text << ": " << from_value.error().text();
    EXPECT_EQ(*from_value, c.expected) << c.text;
  }
  // An explicit null and a missing key must give the same empty binding, and the order of the
  // holder's keys must not matter.
  EXPECT_EQ(read_json<TestBindingHolder>(R"({"after":"a","input":null})").value(),
            (TestBindingHolder{std::nullopt, "a"}));
  EXPECT_EQ(read_json<TestBindingHolder>(R"({"after":"a"})").value(),
            (TestBindingHolder{std::nullopt, "a"}));
}

// The column shows when a fault is noticed. A bad tag is reported where it stands, whereas faults
// in the other members surface once the closing brace has been reached and the alternative is
// known.
TEST(TaggedRecord, ReportsTextFailuresWithPositions) {
  // Take the two duplicates: a second `kind` fails at column 24, right after the key, but a second
  // `source_id` fails at column 49, the closing brace. In array form the length leaves out the
  // tag, so `["job_output","j1"]` has length 1 where 2 are expected. A dropped member must still
  // be valid JSON: the stray brace inside `x` fails at column 25. In the holder cases the column
  // is the end of the inner binding, 26 or 38, and not the end of the holder.
  expect_failures({
      {read_failure<InputBinding>, R"({"job_id":"j1","contract":"summary"})",
       "missing field `kind` at line 1 column 36"},
      {read_failure<InputBinding>, R"({"kind":"job_output","job_id":"j1"})",
       "missing field `contract` at line 1 column 35"},
      {read_failure<InputBinding>, R"({"kind":"source"})",
       "missing field `source_id` at line 1 column 17"},
      {read_failure<InputBinding>, R"({"kind":"Source","source_id":"s1"})",
       "unknown variant `Source`, expected one of `source`, `artifact`, `job_output` at line 1 "
       "column 16"},
      {read_failure<InputBinding>, R"({"kind":"source","kind" :"source"})",
       "duplicate field `kind` at line 1 column 24"},
      {read_failure<InputBinding>, R"({"kind":5,"source_id":"s1"})",
       "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {read_failure<InputBinding>, R"({"kind":{"source":null},"source_id":"s1"})",
       "invalid type: map, expected variant identifier at line 1 column 8"},
      {read_failure<InputBinding>, R"({"kind":"source","source_id":"a","source_id":"b"})",
       "duplicate field `source_id` at line 1 column 49"},
      {read_failure<InputBinding>, R"({"kind":"job_output","job_id":"j","contract":11})",
       "invalid value: integer `11`, expected variant index 0 <= i < 11 at line 1 column 48"},
      {read_failure<InputBinding>, R"({"kind":"job_output","job_id":"j","contract":-1})",
       "invalid type: integer `-1`, expected string or map at line 1 column 48"},
      {read_failure<InputBinding>, R"({"kind":"job_output","job_id":"j","contract":1.0})",
       "invalid type: floating point `1.0`, expected string or map at line 1 column 49"},
      {read_failure<InputBinding>,
       R"({"kind":"job_output","job_id":"j","contract":{"summary":null,"audio":null}})",
       "invalid value: map, expected map with a single key at line 1 column 75"},
      {read_failure<InputBinding>, R"({"kind":"artifact","artifact":["t1","rec-1","transcript"]})",
       "invalid length 3, expected struct ArtifactRef with 4 elements at line 1 column 58"},
      {read_failure<InputBinding>, R"(["job_output","j1"])",
       "invalid length 1, expected struct variant InputBinding::JobOutput with 2 elements at "
       "line 1 column 19"},
      {read_failure<InputBinding>, R"(["source","s1","x"])",
       "invalid length 2, expected struct variant InputBinding::Source with 1 element at line 1 "
       "column 19"},
      {read_failure<InputBinding>, R"(["source"])",
       "invalid length 0, expected struct variant InputBinding::Source with 1 element at line 1 "
       "column 10"},
      {read_failure<InputBinding>, "[]", "missing field `kind` at line 1 column 2"},
      {read_failure<InputBinding>, R"("source")",
       "invalid type: string \"source\", expected internally tagged enum InputBinding at line 1 "
       "column 8"},
      {read_failure<InputBinding>, "null",
       "invalid type: null, expected internally tagged enum InputBinding at line 1 column 4"},
      {read_failure<InputBinding>, R"({"kind":"source","source_id":"s1",})",
       "trailing comma at line 1 column 35"},
      {read_failure<InputBinding>, R"({"kind":"source","x":[1,}])",
       "expected value at line 1 column 25"},
      // A failure among the held-back members is placed at the end of the binding.
      {read_failure<TestBindingHolder>, R"({"input":{"kind":"source"} , "after":"a"})",
       "missing field `source_id` at line 1 column 26"},
      {read_failure<TestBindingHolder>, R"({"after":"a","input":{"kind":"source"}})",
       "missing field `source_id` at line 1 column 38"},
  });
}

// A member that will be dropped still has to be walked, so it counts towards the nesting limit
// like any other. Without that, deep input under an unknown key could recurse without bound.
TEST(TaggedRecord, HeldBackValuesShareTheNestingBudget) {
  // Puts `depth` nested empty arrays under the unknown key `x`; a depth of 2 ends in `"x":[[]]}`.
  // The enclosing object adds one more level.
  auto nested = [](int depth) {
    return R"({"kind":"source","source_id":"s","x":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
  };
  // The object and 126 arrays make 127 levels, the deepest input accepted.
  EXPECT_TRUE(read_json<InputBinding>(nested(126)));
  const std::string prefix = R"({"kind":"source","source_id":"s","x":)";
  // One more array makes 128 levels. The failure falls on the bracket that goes too deep: the
  // prefix is 37 characters long, so the 127th bracket stands at column 37 + 127 = 164.
  EXPECT_EQ(read_failure<InputBinding>(nested(127)),
            "recursion limit exceeded at line 1 column " + std::to_string(prefix.size() + 127));
}

// The same wording as for text, minus the position. The tag is judged before the members:
// `{"kind":"Source"}` is reported as an unknown variant although `source_id` is missing too.
TEST(TaggedRecord, ReportsValueFailuresWithoutPositions) {
  struct Case {
    std::string_view json;
    std::string_view expected;
  };
  // The index 4294967296 is 2 to the power 32. Cut down to 32 bits it would become 0 and pass as
  // `image`, so the range check has to see the full number. A negative or fractional number is
  // refused as a wrong type, while a whole number past the end, such as 11, is refused as a wrong
  // value.
  const Case kCases[] = {
      {"[]", "missing field `kind`"},
      {R"({"source_id":"s1"})", "missing field `kind`"},
      {"5", "invalid type: integer `5`, expected internally tagged enum InputBinding"},
      {R"({"kind":null})", "invalid type: null, expected variant identifier"},
      {R"({"kind":"Source"})",
       "unknown variant `Source`, expected one of `source`, `artifact`, `job_output`"},
      {R"(["source","s1","x"])",
       "invalid length 2, expected struct variant InputBinding::Source with 1 element"},
      {R"({"kind":"artifact","artifact":null})", "invalid type: null, expected struct ArtifactRef"},
      {R"({"kind":"job_output","job_id":"j","contract":["summary"]})",
       "invalid type: sequence, expected string or map"},
      {R"({"kind":"job_output","job_id":"j","contract":11})",
       "invalid value: integer `11`, expected variant index 0 <= i < 11"},
      {R"(["job_output","j",4294967296])",
       "invalid value: integer `4294967296`, expected variant index 0 <= i < 11"},
      {R"({"kind":"artifact","artifact":{"id":"t","owner_id":"o","contract":11,"source_id":"s"}})",
       "invalid value: integer `11`, expected variant index 0 <= i < 11"},
      {R"(["artifact",["t","o",-1,"s"]])", "invalid type: integer `-1`, expected string or map"},
      {R"(["artifact",["t","o",2.0,"s"]])",
       "invalid type: floating point `2.0`, expected string or map"},
      {R"(["artifact",["t","o","Transcript","s"]])",
       "unknown variant `Transcript`, expected one of `image`, `text_document`, `input_bundle`, "
       "`audio`, `ocr_document`, `transcript`, `ocr_history`, `plain_translation`, "
       "`aligned_translation`, `summary`, `cumulative_summary`"},
  };
  for (const auto& c : kCases) {
    const auto result = read_json_value<InputBinding>(Json::parse(c.json));
    // Stops the test if a bad value is accepted, because `error()` below is meaningful only for a
    // failed read.
    ASSERT_FALSE(result) << c.json;
    EXPECT_EQ(result.error().text(), c.expected) << c.json;
  }
}

// Only a binding takes a contract's position: the same reference in a provenance keeps its
// contract a name.
TEST(TaggedRecord, LeavesAnArtifactsContractANameOutsideABinding) {
  // Inside a binding the 5 would read as `transcript`. The reference here has the same members but
  // sits in a provenance's `artifacts` list, so the leniency must belong to the binding and not to
  // the reference or the contract itself.
  const auto read = read_json_value<InputProvenance>(Json::parse(
      R"({"source_id":"s","artifacts":[{"id":"t","owner_id":"o","contract":5,"source_id":"s"}],)"
      R"("flow":null})"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "invalid type: integer `5`, expected string or map");
}

}  // namespace
}  // namespace pellix::records
