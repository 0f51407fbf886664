#include "core/models/known_model.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pellix::models {
namespace {

TEST(KnownModel, FindsRowsWithTheAgentsAliases) {
  struct Case {
    std::string provider;
    std::string model;
    std::optional<std::size_t> row;
  };
  const Case kCases[] = {
      {"codex", "gpt-5.6", 12},
      {"codex", "gpt-5.6-sol", 12},
      {"claude-code", "gpt-5.6", std::nullopt},
      {"claude-code", "claude-opus-5[1m]", 1},
      {"claude-code", "claude-opus-5", 1},
      {"codex", "gpt-5.5[1m]", std::nullopt},
      {"claude-code", "[1m]", std::nullopt},
      {"apple", "apple.vision.text-recognition", 8},
      {"apple", "Apple.vision.text-recognition", std::nullopt},
      {"opencode-go", "claude-sonnet-5", std::nullopt},
      {"codex", "gpt-5.3-codex-spark", 16},
      {"claude-code", "claude-haiku-4-5-20251001", 6},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(KnownModel::parse(c.provider, c.model), c.row) << c.provider << " " << c.model;
    const auto* spec = model_spec_for_provider(c.provider, c.model);
    EXPECT_EQ(spec == nullptr, !c.row.has_value());
    if (spec) {
      EXPECT_EQ(spec->index, *c.row);
    }
  }
}

TEST(KnownModel, RowsAreIndexedInOrderWithTheirBudgets) {
  ASSERT_EQ(KnownModel::all().size(), KnownModel::kCount);
  for (std::size_t i = 0; i < KnownModel::kCount; ++i) {
    const auto& row = KnownModel::spec(i);
    EXPECT_EQ(row.index, i);
    EXPECT_EQ(KnownModel::id(i), row.id);
    EXPECT_EQ(row.input_characters, row.provider == kAppleProvider ? 1200u : 24000u);
  }
  EXPECT_EQ(KnownModel::spec(16).signatures.size(), 4u);
  EXPECT_EQ(KnownModel::spec(0).signatures.size(), 7u);
}

}  // namespace
}  // namespace pellix::models
