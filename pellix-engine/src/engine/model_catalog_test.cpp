/*
 * Checks that the catalogue holds the targets' models and nothing else: order and duplicates
 * survive, provider and effort fields are dropped, and a failure comes back as it was. Lambdas
 * take the registry's place. The expected JSON is made with the same writer the code uses, so
 * these tests pin which models are listed and in what order, not the JSON's own format.
 */
#include "engine/model_catalog.h"

#include <gtest/gtest.h>

#include "core/models/model_runtime_info.h"
#include "records/codec.h"

namespace pellix::engine {
namespace {

records::InferenceTarget target(std::string provider, std::string model) {
  records::InferenceTarget t;
  t.provider_id = std::move(provider);
  t.model = models::declared_runtime_info(model);
  t.efforts = {"low", "high"};
  t.default_effort = "low";
  return t;
}

TEST(ModelCatalog, ListsEachTargetsModelInOrderWithDuplicates) {
  struct Case {
    std::vector<records::InferenceTarget> targets;
    std::vector<std::string> models;
  };
  const Case kCases[] = {
      {{}, {}},
      {{target("codex", "m1"), target("claude-code", "m2")}, {"m1", "m2"}},
      {{target("codex", "same"), target("opencode-go", "same")}, {"same", "same"}},
  };
  for (const Case& c : kCases) {
    std::vector<records::ModelRuntimeInfo> expected;
    for (const auto& id : c.models) expected.push_back(models::declared_runtime_info(id));
    auto json = model_catalog([&]() -> std::expected<std::vector<records::InferenceTarget>,
                                                     EngineError> { return c.targets; });
    ASSERT_TRUE(json.has_value());
    EXPECT_EQ(*json, records::write_json(expected));
  }
  // No targets give an empty array rather than null or an empty string; this is the one output
  // compared as literal text.
  EXPECT_EQ(model_catalog_json({}), "[]");
}

TEST(ModelCatalog, PassesTheRegistrysErrorOnUnchanged) {
  const EngineError failure = EngineError::InvalidState{"declared_catalogue_missing"};
  auto json = model_catalog(
      [&]() -> std::expected<std::vector<records::InferenceTarget>, EngineError> {
        return std::unexpected(failure);
      });
  ASSERT_FALSE(json.has_value());
  EXPECT_EQ(json.error(), failure);
}

}  // namespace
}  // namespace pellix::engine
