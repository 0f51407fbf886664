#include "base/grown_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>

namespace pellix::base {
namespace {

// Pieces across every growth of the block, and a reserve before, between or never: the text is
// what a std::string grown alike holds, and its block (never null, also empty) is free()'s to take.
TEST(GrownText, HoldsWhatWasWrittenAcrossEveryGrowthAndHandsOverItsBlock) {
  for (const std::size_t reserved : {0u, 1u, 300u, 70'000u}) {
    for (const std::size_t pieces : {0u, 1u, 1'000u}) {
      GrownText text;
      std::string expected;
      text.reserve(reserved);
      for (std::size_t i = 0; i < pieces; ++i) {
        const std::string piece(i % 97, static_cast<char>('a' + i % 26));
        text.append(piece);
        text.push_back(',');
        expected += piece;
        expected += ',';
      }
      GrownText moved = std::move(text);
      EXPECT_EQ(moved.view(), expected) << reserved << " " << pieces;
      auto [block, size] = moved.release();
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(std::string(block, size), expected);
      EXPECT_EQ(moved.size(), 0u);
      std::free(block);
    }
  }
}

}  // namespace
}  // namespace pellix::base
