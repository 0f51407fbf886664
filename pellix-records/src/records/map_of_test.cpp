/*
 * Checks the dictionary codec over u32 values, pinning both its results and its exact error texts.
 * Refused texts go through a helper that turns a failed read into its message, so the tables
 * compare whole strings, position included. Input arrives as JSON text and as an already parsed
 * Json value; the latter has no text behind it, so its errors carry no line or column.
 */
#include "records/map_of.h"

#include <cstdint>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "records/record_test_support.h"

namespace pellix::records {
namespace {

using Counts = MapOf<U32>;
using CountMap = std::map<std::string, std::uint32_t>;

// The failure text of reading `text` through the codec C, or "<ok>".
template <class C>
std::string failure(std::string_view text) {
  const auto result = read_json<typename C::value_type, C>(text);
  return result ? "<ok>" : result.error().text();
}

std::string counts_failure(std::string_view text) { return failure<Counts>(text); }

TEST(MapOf, ReadsAnyKeysAndTheLastRepeatWins) {
  EXPECT_EQ((read_json<CountMap, Counts>(R"( { "b" : 2 , "a":1, "b":3, "\u0063":4 } )").value()),
            (CountMap{{"a", 1}, {"b", 3}, {"c", 4}}));
  EXPECT_EQ((read_json<CountMap, Counts>("{}").value()), CountMap{});
  const auto parsed = parse_json(R"({"b":2,"a":1,"b":3})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ((read_json_value<CountMap, Counts>(*parsed).value()), (CountMap{{"a", 1}, {"b", 3}}));
}

TEST(MapOf, RefusesWhatIsNotAMapOfValidValues) {
  // Columns tell how far reading got: `[` is only peeked at, giving 0, while null is consumed
  // whole, giving 4.
  testing::expect_failures({
      {&counts_failure, "[]", "invalid type: sequence, expected a map at line 1 column 0"},
      {&counts_failure, "null", "invalid type: null, expected a map at line 1 column 4"},
      {&counts_failure, "", "EOF while parsing a value at line 1 column 0"},
      {&counts_failure, R"({"a":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
      {&counts_failure, R"({"a":1,})", "trailing comma at line 1 column 8"},
      {&counts_failure, R"({"a" 1})", "expected `:` at line 1 column 6"},
      {&counts_failure, R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {&counts_failure, R"({1:1})", "key must be a string at line 1 column 2"},
  });
  struct Case {
    Json value;
    std::string_view expected;
  };
  const Case kValueCases[] = {
      {Json::array(), "invalid type: sequence, expected a map"},
      {Json(nullptr), "invalid type: null, expected a map"},
      {Json{{"a", "x"}}, "invalid type: string \"x\", expected u32"},
  };
  for (const auto& c : kValueCases) {
    EXPECT_EQ((read_json_value<CountMap, Counts>(c.value).error().text()), c.expected) << c.value;
  }
}

TEST(MapOf, TakesALevelOfTheNestingBudget) {
  // Reading starts inside `levels` enclosing values.
  auto read_inside = [](std::uint32_t levels) {
    JsonReader reader("{}");
    for (std::uint32_t i = 0; i < levels; ++i) EXPECT_TRUE(reader.enter_nesting());
    CountMap out;
    return Counts::read(reader, out) ? std::string("<ok>") : reader.take_error().text();
  };
  // With two levels left the map takes one and succeeds. With one left it is refused at its
  // opening brace, because the last level of the budget cannot be entered.
  EXPECT_EQ(read_inside(JsonReader::kDepthBudget - 2), "<ok>");
  EXPECT_EQ(read_inside(JsonReader::kDepthBudget - 1),
            "recursion limit exceeded at line 1 column 1");
  EXPECT_EQ(counts_failure(R"({"a":{}})"), "invalid type: map, expected u32 at line 1 column 5");
}

TEST(MapOf, WritesKeysInAscendingOrderEscaped) {
  // Keys compare as unsigned bytes, so "é" (c3 a9) sorts after "b". The quote is escaped, "é" is
  // not.
  EXPECT_EQ((write_json<CountMap, Counts>(CountMap{{"b", 2}, {"a\"", 1}, {"é", 3}})),
            "{\"a\\\"\":1,\"b\":2,\"\xc3\xa9\":3}");
  EXPECT_EQ((write_json<CountMap, Counts>(CountMap{})), "{}");
}

}  // namespace
}  // namespace pellix::records
