/*
 * Checks how translation styles are saved, listed, resolved and deleted, through the storage that
 * the shared fixture provides. Built-in and user styles come back in one list, and the tests tell
 * them apart by position, id and the errors that writes return. Two tests save a style and then
 * overwrite its row with SQL, to reach states that ordinary saves would not readily produce. The
 * count of 17 is the built-in styles alone.
 */
#include "storage/translation_style_store.h"

#include <gtest/gtest.h>

#include "storage/store_test_support.h"

namespace pellix::translation::store {
namespace {

using engine::EngineError;
using storage::testing::failure_of;

class TranslationStyleStoreTest : public storage::testing::LibraryTest {};

std::vector<std::string> ids_of(const std::vector<records::TranslationStyle>& styles) {
  std::vector<std::string> ids;
  for (const auto& style : styles) ids.push_back(style.id);
  return ids;
}

TEST_F(TranslationStyleStoreTest, ListsTheBuiltInStylesThenUserStylesInTheOrderFirstSaved) {
  auto fresh = list_styles(storage());
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->size(), 17u);
  EXPECT_EQ(fresh->front().id, "standard");
  EXPECT_EQ(fresh->back().id, "hiragana");

  // The padding shows that the two texts are treated differently: the name is trimmed, the body is
  // kept exactly as given.
  auto a = save_style(storage(), std::nullopt, "  Style A  ", "  be brief  ");
  ASSERT_TRUE(a) << failure_of(a);
  auto b = save_style(storage(), std::nullopt, "Style B", "be kind");
  ASSERT_TRUE(b);
  // Saving under an existing id rewrites that style and must not move it: A2 stays at index 17,
  // ahead of B at 18, although it was written last.
  auto a2 = save_style(storage(), a->id, "Style A2", "be briefer");
  ASSERT_TRUE(a2) << failure_of(a2);

  EXPECT_EQ(a->name, "Style A");
  EXPECT_EQ(a->body, "  be brief  ");
  EXPECT_TRUE(a->id.starts_with("custom-"));
  // The prefix takes 7 characters, which leaves 36 for the generated part.
  EXPECT_EQ(a->id.size(), 43u);
  EXPECT_EQ(a->description, "カスタム");
  EXPECT_EQ(a->languages,
            (std::vector<records::RecognitionLanguage>{records::RecognitionLanguage::Japanese,
                                                       records::RecognitionLanguage::English}));
  EXPECT_EQ(a2->id, a->id);
  EXPECT_EQ(a2->version, 2u);

  auto listed = list_styles(storage());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 19u);
  EXPECT_EQ((*listed)[17], *a2);
  EXPECT_EQ((*listed)[18], *b);
}

TEST_F(TranslationStyleStoreTest, RefusesBadTextsBuiltInIdsAndUnknownIds) {
  const EngineError invalid = EngineError::InvalidInput{"translation_style_invalid_name_or_body"};
  const EngineError readonly = EngineError::InvalidInput{"builtin_translation_style_readonly"};
  struct Case {
    std::optional<std::string> id;
    std::string name;
    std::string body;
    std::optional<EngineError> error;
  };
  // Both limits are inclusive: a name of 100 and a body of 4000 pass, and one more character in
  // either is refused.
  const Case kCases[] = {
      {std::nullopt, std::string(100, 'n'), "b", std::nullopt},
      {std::nullopt, std::string(101, 'n'), "b", invalid},
      {std::nullopt, "名", std::string(4000, 'b'), std::nullopt},
      {std::nullopt, "n", std::string(4001, 'b'), invalid},
      {std::nullopt, "   ", "b", invalid},
      {"standard", "n", "b", readonly},
      {"standard", "", "b", invalid},  // the texts are checked first
      {"custom-never-stored", "n", "b", EngineError::NotFound{"translation_style"}},
  };
  for (const Case& c : kCases) {
    auto saved = save_style(storage(), c.id, c.name, c.body);
    if (c.error) {
      ASSERT_FALSE(saved) << c.name.size();
      EXPECT_EQ(saved.error(), *c.error);
    } else {
      EXPECT_TRUE(saved) << failure_of(saved);
    }
  }
  // Two cases succeed, the longest name and the longest body, so 17 + 2 = 19 shows that no refused
  // save left a row behind.
  EXPECT_EQ(list_styles(storage())->size(), 19u);
}

TEST_F(TranslationStyleStoreTest, AStyleAtTheLastVersionCannotBeSavedAgain) {
  auto style = save_style(storage(), std::nullopt, "n", "b");
  ASSERT_TRUE(style);
  // One more increment of this unsigned 64-bit counter would wrap to 0, so the save has to fail
  // instead.
  style->version = std::numeric_limits<std::uint64_t>::max();
  sql("UPDATE translation_styles SET body='" + records::write_json(*style) + "'");
  EXPECT_EQ(save_style(storage(), style->id, "n", "b").error(),
            EngineError(EngineError::InvalidState{"translation_style_version_exhausted"}));
}

TEST_F(TranslationStyleStoreTest, DeletesUserStylesOnlyAndResolvesInstructions) {
  auto style = save_style(storage(), std::nullopt, "Mine", "Use short sentences.");
  ASSERT_TRUE(style);
  auto resolved = resolve_style(storage(), style->id);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->instruction, "Use short sentences.");
  auto standard = resolve_style(storage(), "standard");
  ASSERT_TRUE(standard);
  // An empty instruction is a valid answer for a built-in style, unlike the missing body at the
  // end of this test.
  EXPECT_EQ(standard->instruction, "");
  EXPECT_TRUE(standard->style.is_builtin);

  EXPECT_EQ(delete_style(storage(), "kansai").error(),
            EngineError(EngineError::InvalidInput{"builtin_translation_style_readonly"}));
  // Deleting an id that was never stored succeeds, while resolving an id that is gone is NotFound.
  EXPECT_TRUE(delete_style(storage(), "custom-absent"));
  ASSERT_TRUE(delete_style(storage(), style->id));
  EXPECT_EQ(resolve_style(storage(), style->id).error(),
            EngineError(EngineError::NotFound{"translation_style"}));
  EXPECT_EQ(ids_of(*list_styles(storage())).size(), 17u);

  // A stored style without a body cannot be used.
  auto bare = *save_style(storage(), std::nullopt, "Bare", "x");
  bare.body.reset();
  // The statement has no WHERE clause, so it relies on the earlier user style having been deleted.
  sql("UPDATE translation_styles SET body='" + records::write_json(bare) + "'");
  EXPECT_EQ(resolve_style(storage(), bare.id).error(),
            EngineError(EngineError::InvalidState{"translation_style_body_missing"}));
}

}  // namespace
}  // namespace pellix::translation::store
