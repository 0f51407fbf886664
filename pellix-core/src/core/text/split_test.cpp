/*
 * Runs split() over a table of texts and limits, then over one mixed text at many limits to see
 * that nothing is lost and no piece is empty.
 */
#include "core/text/split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellix::text {
namespace {

struct Case {
  std::string_view text;
  std::uint64_t limit;
  std::vector<std::string> expected;
};

// In the second row "ab." has 3 characters and " cdefgh." has 8. Together they pass the limit of
// 5, so "ab." closes first; the long sentence is then cut after " cdef", and "gh." is closed at
// the end of the text.
const Case kCases[] = {
    {"", 5, {}},
    {"ab. cdefgh.", 5, {"ab.", " cdef", "gh."}},
    {"One. Two. Three.", 100, {"One. Two. Three."}},
    {"One. Two.", 4, {"One.", " Two", "."}},
    {"Hi.\nYes.", 4, {"Hi.\n", "Yes."}},
    {"abcdef", 3, {"abc", "def"}},
    {"abcdefg", 3, {"abc", "def", "g"}},
    // The remainder of a long sentence stays open for the next sentence.
    {"abcdefg. h.", 3, {"abc", "def", "g.", " h."}},
    {"abcdefg. h.", 4, {"abcd", "efg.", " h."}},
    {"こんにちは。元気？はい！", 6, {"こんにちは。", "元気？はい！"}},
    {"こんにちは。元気？はい！", 5, {"こんにちは", "。元気？", "はい！"}},
    {"a.b", 0, {"a", ".", "b"}},
    {"no end", 10, {"no end"}},
    {"x\n\n\ny", 2, {"x\n", "\n\n", "y"}},
    // Sentences of 4, 5 and 7 characters: a chunk may be exactly the limit.
    {"Abc. Def. Ghijk.", 10, {"Abc. Def.", " Ghijk."}},
    {"Abc. Def. Ghijk.", 9, {"Abc. Def.", " Ghijk."}},
    {"Abc. Def. Ghijk.", 8, {"Abc.", " Def.", " Ghijk."}},
    // Semicolons and colons end no sentence.
    {"ab;cd:ef", 4, {"ab;c", "d:ef"}},
};

TEST(TextSplit, CutsAlongSentenceEndsWithinTheLimit) {
  for (const Case& c : kCases) {
    EXPECT_EQ(split(c.text, c.limit), c.expected) << c.text << " @" << c.limit;
  }
}

TEST(TextSplit, PiecesConcatenateToTheText) {
  const std::string text = "Mixed 日本語 text. 次の文です。Another one? Yes!\nEnd";
  // The longest sentence here has 15 characters, so smaller limits cut inside sentences and limits
  // from 15 on just pack whole ones.
  for (std::uint64_t limit = 1; limit < 30; ++limit) {
    std::string joined;
    for (const std::string& piece : split(text, limit)) {
      EXPECT_FALSE(piece.empty());
      joined += piece;
    }
    EXPECT_EQ(joined, text) << limit;
  }
}

}  // namespace
}  // namespace pellix::text
