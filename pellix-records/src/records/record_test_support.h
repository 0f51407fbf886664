#pragma once

// Shared checks for the record tests: a record must come back equal through every path that
// stores or sends it (text, parsed value), and a failed read is compared by its full text.

#include <initializer_list>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "records/codec.h"

namespace pellix::records::testing {

// The full failure text of reading `text` as a T, or "<ok>".
template <class T>
std::string read_failure(std::string_view text) {
  auto result = read_json<T>(text);
  if (result) return "<ok>";
  return result.error().text();
}

// Writes `value`, then reads the text back both as text and as a parsed JSON value.
template <class T>
void expect_round_trip(const T& value) {
  const std::string text = write_json(value);
  SCOPED_TRACE(text);
  const auto from_text = read_json<T>(text);
  ASSERT_TRUE(from_text) << from_text.error().text();
  EXPECT_EQ(*from_text, value);
  const auto parsed = parse_json(text);
  ASSERT_TRUE(parsed) << parsed.error().text();
  const auto from_value = read_json_value<T>(*parsed);
  ASSERT_TRUE(from_value) << from_value.error().text();
  EXPECT_EQ(*from_value, value);
  EXPECT_EQ(write_json(*from_text), text);
}

struct FailureCase {
  std::string (*read)(std::string_view);
  std::string_view input;
  std::string_view expected;
};

inline void expect_failures(std::initializer_list<FailureCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << c.input;
}

}  // namespace pellix::records::testing
