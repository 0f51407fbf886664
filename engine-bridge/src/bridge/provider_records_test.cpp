// The provider records as the engine writes them: what must be there, what may be missing, and
// how choosing a target changes a selection.

#include "bridge/provider_records.h"

#include <gtest/gtest.h>

namespace pellix::bridge {
namespace {

using Json = nlohmann::json;

Json snapshot_json() {
  return Json::parse(R"({"authentication":"api_key","id":"opencode-go","name":"OpenCode Go",
    "state":"available","account":null,"login_url":null,
    "usage":[{"id":"5h","name":"5 hours","scope":{"kind":"models","models":["m"]},
              "duration_minutes":300,"used_percent":12.5,"resets_at_ms":null,
              "observed_at_ms":7,"status":"ok","future_key":1}],
    "usage_availability":"available","usage_updated_at_ms":7,"error":null,
    "runtime_version":"1"})");
}

TEST(ProviderRecords, ASnapshotNeedsItsUsageAndAKnownAvailabilityButNotItsOptionalKeys) {
  const auto read = decode_provider_snapshot(snapshot_json());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(read->is_available());
  ASSERT_EQ(read->usage.size(), 1u);
  EXPECT_EQ(read->usage[0].scope.models, std::vector<std::string>{"m"});
  EXPECT_EQ(read->usage[0].used_percent, 12.5);
  EXPECT_EQ(read->usage[0].resets_at_ms, std::nullopt);

  struct Case {
    const char* name;
    const char* key;
    Json value;  // null: the key is removed
    bool reads;
  };
  const Case kCases[] = {{"no usage", "usage", nullptr, false},
                         {"no availability", "usage_availability", nullptr, false},
                         {"an unknown availability", "usage_availability", "fresh", false},
                         {"no account", "account", nullptr, true},
                         {"no login page", "login_url", nullptr, true},
                         {"no error", "error", nullptr, true},
                         {"no runtime version", "runtime_version", nullptr, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Json value = snapshot_json();
    if (c.value.is_null()) {
      value.erase(c.key);
    } else {
      value[c.key] = c.value;
    }
    EXPECT_EQ(static_cast<bool>(decode_provider_snapshot(value)), c.reads);
    // One bad snapshot fails the whole list.
    EXPECT_EQ(static_cast<bool>(decode_provider_snapshots(Json::array({snapshot_json(), value}))),
              c.reads);
  }
  EXPECT_EQ(decode_provider_snapshots(Json::array())->size(), 0u);
  EXPECT_EQ(ProviderSnapshot::unreported("codex", "Codex").state, "not_configured");
}

TEST(ProviderRecords, ALoginWithoutAnAddressHasNoUrl) {
  const auto login = decode_provider_login(Json::parse(R"({"id":"login-1","url":null})"));
  ASSERT_TRUE(login);
  EXPECT_EQ(*login, (ProviderLogin{"login-1", std::nullopt}));
}

TEST(ProviderRecords, ATargetIsNamedByProviderAndModelAndApplyingItKeepsOnlyASupportedSpeed) {
  const auto targets = decode_inference_targets(Json::parse(
      R"([{"provider_id":"codex","model":{"id":"gpt","supported_speeds":["standard"]},
           "efforts":["low","high"],"default_effort":"high","is_default":true}])"));
  ASSERT_TRUE(targets) << targets.error().message();
  const InferenceTarget& target = targets->front();
  EXPECT_EQ(target.id(), "codex:gpt");

  InferenceSelection fast{"apple", std::nullopt, std::nullopt, InferenceSpeed::fast};
  EXPECT_FALSE(apply(fast, target));
  EXPECT_EQ(fast, (InferenceSelection{"codex", "gpt", "high", InferenceSpeed::standard}));
  InferenceSelection standard{"apple", "x", "low", InferenceSpeed::standard};
  EXPECT_TRUE(apply(standard, target));
  EXPECT_EQ(standard, target.selection());
}

}  // namespace
}  // namespace pellix::bridge
