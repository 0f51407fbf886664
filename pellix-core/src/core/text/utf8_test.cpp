/*
 * Checks counting, slicing and trimming on text whose characters differ in byte length.
 */
#include "core/text/utf8.h"

#include <gtest/gtest.h>

namespace pellix::text {
namespace {

TEST(Utf8, CountsAndSlicesByCharacter) {
  // The characters take 1, 2, 3, 4 and 1 bytes, so a slip from characters to bytes shows in the
  // results.
  const std::string_view text = "aé日🙂b";
  EXPECT_EQ(char_count(text), 5u);
  EXPECT_EQ(char_slice(text, 1, 4), "é日🙂");
  EXPECT_EQ(char_slice(text, 3, 99), "🙂b");
  EXPECT_EQ(char_slice(text, 5, 5), "");
  EXPECT_EQ(last_chars(text, 2), "🙂b");
  EXPECT_EQ(last_chars(text, 9), text);
  EXPECT_EQ(first_chars(text, 3), "aé日");
  EXPECT_EQ(byte_offset(text, 5), text.size());
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  // White space of one, two and three bytes is trimmed, while the space inside "x y" stays.
  const Case cases[] = {
      {"", ""},       {" \t\n\r", ""}, {"\u3000全角\u3000", "全角"}, {"\u00A0x y\u2028", "x y"},
      {"abc", "abc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim(c.text), c.trimmed) << c.text;
    EXPECT_EQ(is_blank(c.text), c.trimmed.empty()) << c.text;
  }
}

}  // namespace
}  // namespace pellix::text
