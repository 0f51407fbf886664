/*
 * Checks the built-in table from two sides: lookups by provider and id, including aliases and near
 * misses, and the content of the rows. The content test repeats the table by hand, so a change to
 * a row's checked fields must be made in both places.
 */
#include "core/models/known_model.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pellix::models {
namespace {

// Both lookup functions get the same input and must agree: a row from parse means a pointer to
// that same row, and no row means nullptr.
TEST(KnownModel, FindsRowsWithTheAgentsAliases) {
  struct Case {
    std::string provider;
    std::string model;
    std::optional<std::size_t> row;
  };
  // Most misses sit next to a hit that differs in one respect. "gpt-5.6" is an alias under codex
  // but not under claude-code, "[1m]" is dropped for Claude Code but not for Codex, and a capital
  // A is enough to miss the Vision row.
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
    // Rows that expect no match have a null spec and an empty c.row, so neither may be
    // dereferenced.
    if (spec) {
      EXPECT_EQ(spec->index, *c.row);
    }
  }
}

TEST(KnownModel, RowsAreIndexedInOrderWithTheirBudgets) {
  ASSERT_EQ(KnownModel::all().size(), KnownModel::kCount);
  for (std::size_t i = 0; i < KnownModel::kCount; ++i) {
    const auto& row = KnownModel::spec(i);
    // The stored index has to equal the position, since lookups use it as a subscript.
    EXPECT_EQ(row.index, i);
    EXPECT_EQ(KnownModel::id(i), row.id);
    EXPECT_EQ(row.input_characters, row.provider == kAppleProvider ? 1200u : 24000u);
  }
  // Row 16 uses the shorter text list and row 0 the full one.
  EXPECT_EQ(KnownModel::spec(16).signatures.size(), 4u);
  EXPECT_EQ(KnownModel::spec(0).signatures.size(), 7u);
}

TEST(KnownModel, TableHoldsEveryRowAsDeclared) {
  using records::ModelIdentity;
  using records::RuntimeBindingId;
  // Signatures are compared by number only, so swapping one for another in a list would not show
  // here.
  struct Row {
    std::string_view provider;
    std::string_view id;
    std::string_view name;
    std::string_view group;
    std::size_t signatures;
    ModelIdentity identity;
    RuntimeBindingId binding;
  };
  const auto named = ModelIdentity::named;
  const auto system = ModelIdentity::system_managed;
  const auto text = RuntimeBindingId::registered_text;
  const auto codex = RuntimeBindingId::codex;
  const Row kRows[] = {
      {"claude-code", "claude-sonnet-5", "Claude Sonnet 5", "claude", 7, named, text},
      {"claude-code", "claude-opus-5", "Claude Opus 5", "claude", 7, named, text},
      {"claude-code", "claude-fable-5-1", "Claude Fable 5.1", "claude", 7, named, text},
      {"claude-code", "claude-sonnet-4-6", "Claude Sonnet 4.6", "claude", 7, named, text},
      {"claude-code", "claude-opus-4-8", "Claude Opus 4.8", "claude", 7, named, text},
      {"claude-code", "claude-fable-5", "Claude Fable 5", "claude", 7, named, text},
      {"claude-code", "claude-haiku-4-5-20251001", "Claude Haiku 4.5", "claude", 7, named, text},
      {"apple", "apple.foundation.system-default", "FoundationModels", "apple", 3, system,
       RuntimeBindingId::foundation_models},
      {"apple", "apple.vision.text-recognition", "Vision", "apple", 1, system,
       RuntimeBindingId::vision},
      {"apple", "apple.speech.transcription", "Speech", "apple", 1, system,
       RuntimeBindingId::speech},
      {"apple", "apple.translation.system-default", "Translation", "apple", 2, system,
       RuntimeBindingId::translation},
      {"codex", "gpt-6-astra", "GPT-6 Astra", "gpt", 7, named, codex},
      {"codex", "gpt-5.6-sol", "GPT-5.6 Sol", "gpt", 7, named, codex},
      {"codex", "gpt-5.6-terra", "GPT-5.6 Terra", "gpt", 7, named, codex},
      {"codex", "gpt-5.6-luna", "GPT-5.6 Luna", "gpt", 7, named, codex},
      {"codex", "gpt-5.5", "GPT-5.5", "gpt", 7, named, codex},
      {"codex", "gpt-5.3-codex-spark", "GPT-5.3 Codex Spark", "gpt", 4, named, codex},
  };
  // Stops the test before the loop if the two tables differ in length, as the loop indexes both up
  // to kCount.
  ASSERT_EQ(std::size(kRows), KnownModel::kCount);
  for (std::size_t i = 0; i < KnownModel::kCount; ++i) {
    const auto& row = KnownModel::spec(i);
    const auto& want = kRows[i];
    EXPECT_EQ(row.provider, want.provider) << i;
    EXPECT_EQ(row.id, want.id) << i;
    EXPECT_EQ(row.name, want.name) << i;
    EXPECT_EQ(row.group, want.group) << i;
    EXPECT_EQ(row.signatures.size(), want.signatures) << i;
    EXPECT_EQ(row.identity, want.identity) << i;
    EXPECT_EQ(row.binding, want.binding) << i;
    // A row's own id must lead back to that row, which also shows that no earlier row has the same
    // provider and id.
    EXPECT_EQ(KnownModel::parse(want.provider, want.id), i);
  }
}

}  // namespace
}  // namespace pellix::models
