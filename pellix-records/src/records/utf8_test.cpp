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
      // Long ASCII runs are passed eight bytes at a time: a fault just after, inside or at the
      // end of such a run is still found, and a sequence split across two words is whole.
      {"0123456789abcdef\xff"sv, false},
      {"0123\x80" "56789abcdef"sv, false},
      {"0123456\xc3\xa9" "9abcdefgh"sv, true},
      {"0123456\xc3" "89abcdefgh"sv, false},
      {"01234567\xf0\x9f\x8e\x99"sv, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace pellix::records
