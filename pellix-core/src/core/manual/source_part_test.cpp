/*
 * Compares the complete output of source_part with literal strings, so heading, separator, blank
 * line and body are checked together.
 */
#include "core/manual/source_part.h"

#include <gtest/gtest.h>

namespace pellix::manual {
namespace {

struct Case {
  std::string_view title;
  bool numbered;
  std::uint32_t number;
  std::string_view body;
  std::string_view expected;
};

// The flag alone decides the suffix: false drops the 3 given for Report, while true prints even 0.
// An empty title still leaves the heading marker and its space.
const Case kCases[] = {
    {"Report", true, 3, "Text", "## Report \u00B7 3\n\nText"},
    {"Report", false, 3, "Text", "## Report\n\nText"},
    {"Line one\nline two", false, 0, "B", "## Line one line two\n\nB"},
    {"Ends\r\n", false, 0, "B", "## Ends  \n\nB"},
    {"  spaced  ", true, 0, "B", "##   spaced   \u00B7 0\n\nB"},
    {"資料", true, 4294967295u, "本文", "## 資料 \u00B7 4294967295\n\n本文"},
    {"Empty", false, 0, "", "## Empty\n\n"},
    {"", false, 0, "x", "## \n\nx"},
};

TEST(SourcePart, BuildsOneLineHeadingThenBody) {
  for (const Case& c : kCases) {
    EXPECT_EQ(source_part(c.title, c.numbered, c.number, c.body), c.expected) << c.title;
  }
}

}  // namespace
}  // namespace pellix::manual
