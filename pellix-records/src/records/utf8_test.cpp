#include "records/utf8.h"

#include <gtest/gtest.h>

#include <string_view>

namespace pellix::records {
namespace {

TEST(Utf8Test, AcceptsOnlyWellFormedText) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view text;
    bool valid;
  } cases[] = {
      {""sv, true},
      {"plain ascii"sv, true},
      {"会議 🎙"sv, true},
      {"\xff\xfe"sv, false},          // bytes that never start a sequence
      {"ab\xc3"sv, false},            // cut off at the end
      {"\xc0\xaf"sv, false},          // overlong "/"
      {"\xed\xa0\x80"sv, false},      // a surrogate
      {"\xf4\x90\x80\x80"sv, false},  // past U+10FFFF
      {"a\x80z"sv, false},            // a lone continuation byte
      {"\xe2\x82\xac\x00x"sv, true},  // NUL is a character like any other
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace pellix::records
