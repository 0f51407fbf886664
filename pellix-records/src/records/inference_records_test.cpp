/*
 * Pins down how the selection, token usage, provider state and login records look as JSON, which
 * inputs they accept and how reading them fails. Written text is compared as a string, so key
 * order, nulls for absent values and number formatting are part of the contract. Reading starts
 * mostly from text and, in one check, from an already parsed value. The failure table fixes the
 * wording together with line and column.
 */
#include "records/inference_records.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "records/record_test_support.h"
#include "records/tag_only.h"

namespace pellix::records {
namespace {

using testing::expect_failures;
using testing::expect_round_trip;
using testing::read_failure;

TEST(InferenceRecords, RoundTripThroughTextAndParsedValue) {
  expect_round_trip(default_inference_selection());
  // Sets every field, with a speed other than the default: a codec that dropped "speed" would read
  // back standard and fail here.
  expect_round_trip(InferenceSelection{"codex", "gpt-5.5", "high", InferenceSpeed::fast});
  // An empty effort and an absent model must stay distinct: "" is a value, null is none.
  expect_round_trip(InferenceSelection{"", std::nullopt, "", InferenceSpeed::standard});
  expect_round_trip(GenerationUsage{});
  // The largest 64-bit value has 20 digits, one more than the reader's inline path takes, so this
  // also exercises the general path.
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
  // Three ways to leave things out: missing keys, an array of three elements whose missing fourth
  // takes the default speed, and an object in another order with explicit nulls and an unknown
  // key, whose nested value is skipped.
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
  // Failures about the record as a whole are placed on its closing bracket: the text without a
  // provider is 13 bytes long and reports column 13. Those about one key or scalar point at its
  // last byte, as with the second "provider", whose quote closes at byte 26. A null speed stops at
  // the value's first byte, column 29; it fails because the default stands in for a missing key,
  // not for null.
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

TEST(ProviderRecords, UsageScopesWriteTheTagFirst) {
  struct Case {
    UsageScope scope;
    std::string_view written;
  };
  const Case kCases[] = {
      {UsageScope{UsageScope::Account{}}, R"({"kind":"account"})"},
      {UsageScope{UsageScope::Unknown{}}, R"({"kind":"unknown"})"},
      {UsageScope{UsageScope::Models{}}, R"({"kind":"models","models":[]})"},
      {UsageScope{UsageScope::Models{{"gpt-5.5", "o\"3"}}},
       R"({"kind":"models","models":["gpt-5.5","o\"3"]})"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(write_json(c.scope), c.written);
    // The UI side reads them back, a scope without fields from its tag alone.
    EXPECT_EQ(read_json<UsageScope>(c.written).value(), c.scope) << c.written;
  }
  // The tag may come after the other members, and members that the chosen variant does not have
  // are ignored in the object form.
  EXPECT_EQ(read_json<UsageScope>(R"({"models":["m"],"kind":"account"})").value(),
            UsageScope{UsageScope::Account{}});
  EXPECT_EQ(read_json<UsageScope>(R"(["account"])").value(), UsageScope{UsageScope::Account{}});
  // The array form is stricter than the object form: a variant without fields takes the tag and
  // nothing after it.
  EXPECT_FALSE(read_json<UsageScope>(R"(["account","x"])"));
  // An unrecognised tag is a failure; it does not fall back to the Unknown variant, which has its
  // own tag.
  EXPECT_FALSE(read_json<UsageScope>(R"({"kind":"team"})"));
}

TEST(ProviderRecords, WritesEveryKeyWithNullForAbsentValues) {
  // Values are given by position, so they must follow the member order of ProviderSnapshot. The
  // cases below start from copies of this one.
  const ProviderSnapshot not_configured{std::nullopt, "codex", "Codex", "not_configured",
                                        std::nullopt, std::nullopt, {},
                                        UsageAvailability::not_fetched, std::nullopt,
                                        std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(write_json(not_configured),
            R"({"authentication":null,"id":"codex","name":"Codex","state":"not_configured",)"
            R"("account":null,"login_url":null,"usage":[],"usage_availability":"not_fetched",)"
            R"("usage_updated_at_ms":null,"error":null,"runtime_version":null})");

  ProviderSnapshot signed_in = not_configured;
  signed_in.authentication = "chatgpt";
  signed_in.state = "ready";
  signed_in.account = "a@example.com";
  signed_in.usage_availability = UsageAvailability::available;
  signed_in.usage_updated_at_ms = 1700000000000;
  // 37.5 is exact in binary, so its text is certain. The infinite percentage comes out as null and
  // would read back as absent, so this snapshot is compared as text and not round-tripped.
  signed_in.usage = {
      ProviderUsageWindow{"5h", "5 hours", UsageScope{UsageScope::Account{}}, 300, 37.5,
                          1700000300000, 1700000000000, UsageStatus::allowed},
      ProviderUsageWindow{"week", "Weekly", UsageScope{UsageScope::Models{{"m1", "m2"}}},
                          std::nullopt, std::numeric_limits<double>::infinity(), std::nullopt, 9,
                          UsageStatus::unknown}};
  EXPECT_EQ(write_json(signed_in),
            R"({"authentication":"chatgpt","id":"codex","name":"Codex","state":"ready",)"
            R"("account":"a@example.com","login_url":null,"usage":[{"id":"5h","name":"5 hours",)"
            R"("scope":{"kind":"account"},"duration_minutes":300,"used_percent":37.5,)"
            R"("resets_at_ms":1700000300000,"observed_at_ms":1700000000000,"status":"allowed"},)"
            R"({"id":"week","name":"Weekly","scope":{"kind":"models","models":["m1","m2"]},)"
            R"("duration_minutes":null,"used_percent":null,"resets_at_ms":null,)"
            R"("observed_at_ms":9,"status":"unknown"}],"usage_availability":"available",)"
            R"("usage_updated_at_ms":1700000000000,"error":null,"runtime_version":null})");

  // What an agent said travels only with its failure; without it the key is left out, so that
  // the record reads as before.
  ProviderSnapshot failed = not_configured;
  failed.error = "AI failed: provider_process_failed";
  failed.error_output = "Error: not\ninstalled";
  const std::string written = write_json(failed);
  // The tail is enough, since the keys before it are covered above. In the raw string \n is a
  // backslash and an n: the line break must be written escaped.
  EXPECT_TRUE(written.ends_with(
      R"("error":"AI failed: provider_process_failed","runtime_version":null,)"
      R"("error_output":"Error: not\ninstalled"})"))
      << written;
  EXPECT_EQ(read_json<ProviderSnapshot>(written).value(), failed);
  EXPECT_EQ(read_json<ProviderSnapshot>(write_json(not_configured)).value(), not_configured);

  EXPECT_EQ(write_json(ProviderLogin{"login-1", std::nullopt}), R"({"id":"login-1","url":null})");
  EXPECT_EQ(write_json(ProviderLogin{"l", "https://example.com/a?b=c&d"}),
            R"({"id":"l","url":"https://example.com/a?b=c&d"})");
}

TEST(ProviderRecords, InferenceTargetsNestTheWholeModelEntry) {
  ModelRuntimeInfo model;
  model.id = "gpt-5.5";
  model.group = "codex";
  model.name = "GPT-5.5";
  model.binding = RuntimeBindingId::codex;
  model.capabilities = ModelCapabilities{};
  model.catalog_version = 2;
  const InferenceTarget target{"codex", model, {"low", "high"}, "high", true};
  // The expected text takes the model's part from its own writer, so this test checks the nesting
  // and does not depend on which fields a model entry has.
  const std::string model_text = write_json(model);
  EXPECT_EQ(write_json(target), R"({"provider_id":"codex","model":)" + model_text +
                                    R"(,"efforts":["low","high"],"default_effort":"high",)"
                                    R"("is_default":true})");
  expect_round_trip(target);
}

}  // namespace
}  // namespace pellix::records
