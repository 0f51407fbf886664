#include "records/inference_records.h"

#include <string>

#include <gtest/gtest.h>

#include "records/record_test_support.h"

namespace pellix::records {
namespace {

using testing::expect_failures;
using testing::expect_round_trip;
using testing::read_failure;

TEST(InferenceRecords, RoundTripThroughTextAndParsedValue) {
  expect_round_trip(default_inference_selection());
  expect_round_trip(InferenceSelection{"codex", "gpt-5.5", "high", InferenceSpeed::fast});
  expect_round_trip(InferenceSelection{"", std::nullopt, "", InferenceSpeed::standard});
  expect_round_trip(GenerationUsage{});
  expect_round_trip(GenerationUsage{12, 18446744073709551615ULL});
}

TEST(InferenceRecords, WritesEveryKeyWithNullForAbsentValues) {
  EXPECT_EQ(write_json(default_inference_selection()),
            R"({"provider":"apple","model":"apple.foundation.system-default","effort":null,)"
            R"("speed":"standard"})");
  EXPECT_EQ(write_json(GenerationUsage{}), R"({"input_tokens":null,"output_tokens":null})");
  EXPECT_EQ(write_json(GenerationUsage{3, 4}), R"({"input_tokens":3,"output_tokens":4})");
}

TEST(InferenceRecords, AbsentKeysTakeTheirDefaults) {
  const InferenceSelection provider_only{"apple", std::nullopt, std::nullopt,
                                         InferenceSpeed::standard};
  for (const std::string_view text :
       {R"({"provider":"apple"})", R"(["apple",null,null])",
        R"({"speed":"standard","effort":null,"provider":"apple","model":null,"x":[{}]})"}) {
    EXPECT_EQ(read_json<InferenceSelection>(text).value(), provider_only) << text;
  }
  EXPECT_EQ(write_json(read_json<InferenceSelection>(R"({"provider":"apple"})").value()),
            R"({"provider":"apple","model":null,"effort":null,"speed":"standard"})");
  EXPECT_EQ(read_json<GenerationUsage>("{}").value(), GenerationUsage{});
  EXPECT_EQ(read_json_value<InferenceSelection>(Json::parse(R"({"provider":"p"})")).value(),
            (InferenceSelection{"p", std::nullopt, std::nullopt, InferenceSpeed::standard}));
}

TEST(InferenceRecords, ReportsReadFailures) {
  expect_failures({
      {read_failure<InferenceSelection>, R"({"model":"m"})",
       "missing field `provider` at line 1 column 13"},
      {read_failure<InferenceSelection>, R"(["apple",null])",
       "invalid length 2, expected struct InferenceSelection with 4 elements at line 1 column 14"},
      {read_failure<InferenceSelection>, R"({"provider":"apple","speed":null})",
       "expected value at line 1 column 29"},
      {read_failure<InferenceSelection>, R"({"provider":"apple","speed":"Fast"})",
       "unknown variant `Fast`, expected `standard` or `fast` at line 1 column 34"},
      {read_failure<InferenceSelection>, R"({"provider":"a","provider":"b"})",
       "duplicate field `provider` at line 1 column 26"},
      {read_failure<InferenceSelection>, "null",
       "invalid type: null, expected struct InferenceSelection at line 1 column 4"},
      {read_failure<GenerationUsage>, "[1]",
       "invalid length 1, expected struct GenerationUsage with 2 elements at line 1 column 3"},
      {read_failure<GenerationUsage>, R"({"input_tokens":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 18"},
  });
}

}  // namespace
}  // namespace pellix::records
