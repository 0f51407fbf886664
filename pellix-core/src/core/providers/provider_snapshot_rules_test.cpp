/*
 * Pins the snapshot rules at their boundaries: the exact JSON of a fresh snapshot, the millisecond
 * at which usage turns stale, and which window scopes cover a model. The tests share one window
 * builder and pass the current time as a plain number, so no result depends on the real clock.
 */
#include "core/providers/provider_snapshot_rules.h"

#include <gtest/gtest.h>

#include "records/codec.h"

namespace pellix::providers {
namespace {

using records::UsageAvailability;

// The rules read neither id nor name, so fixed values do; tests vary only the scope and the reset
// time.
records::ProviderUsageWindow window(records::UsageScope scope,
                                    std::optional<std::uint64_t> resets_at_ms = std::nullopt) {
  records::ProviderUsageWindow w;
  w.id = "w";
  w.name = "Window";
  w.scope = std::move(scope);
  w.resets_at_ms = resets_at_ms;
  return w;
}

TEST(ProviderSnapshotRules, NewSnapshotIsNotConfigured) {
  // Comparing the whole text also pins the key order and that unset fields are written as null.
  EXPECT_EQ(records::write_json(new_snapshot("opencode-go", "OpenCode Go")),
            R"({"authentication":null,"id":"opencode-go","name":"OpenCode Go",)"
            R"("state":"not_configured","account":null,"login_url":null,"usage":[],)"
            R"("usage_availability":"not_fetched","usage_updated_at_ms":null,"error":null,)"
            R"("runtime_version":null})");
}

TEST(ProviderSnapshotRules, LocalSnapshotNeverTurnsStale) {
  const auto local = local_snapshot();
  EXPECT_EQ(local.id, "apple");
  EXPECT_EQ(local.name, "Apple");
  EXPECT_EQ(local.state, "available");
  EXPECT_EQ(local.usage_availability, UsageAvailability::not_applicable);
  EXPECT_TRUE(local.usage.empty());
  // The whole record must come back equal, since not_applicable returns before any age or reset is
  // looked at.
  EXPECT_EQ(observed(local, 1u << 30), local);
}

TEST(ProviderSnapshotRules, UsageTurnsStaleWithAgeOrAReset) {
  constexpr std::uint64_t kNow = 10000000;
  struct Case {
    const char* name;
    UsageAvailability availability;
    std::optional<std::uint64_t> updated;
    std::optional<std::uint64_t> resets;
    UsageAvailability expected;
  };
  const auto available = UsageAvailability::available;
  const auto stale = UsageAvailability::stale;
  // An age of 300000 ms passes and 300001 does not, because the limit itself still counts as
  // fresh. The last two rows have update and reset times long past, yet keep their state, since
  // only available usage is judged.
  const Case kCases[] = {
      {"exactly five minutes", available, kNow - 300000, std::nullopt, available},
      {"a millisecond older", available, kNow - 300001, std::nullopt, stale},
      {"updated in the future", available, kNow + 5000, std::nullopt, available},
      {"never updated", available, std::nullopt, std::nullopt, available},
      {"window resets now", available, kNow - 1, kNow, stale},
      {"window resets later", available, kNow - 1, kNow + 1, available},
      {"future update, window reset", available, kNow + 5000, kNow - 1, stale},
      {"not fetched", UsageAvailability::not_fetched, 0, 0, UsageAvailability::not_fetched},
      {"unsupported", UsageAvailability::unsupported, 0, 0, UsageAvailability::unsupported},
  };
  for (const auto& c : kCases) {
    auto snapshot = new_snapshot("codex", "Codex");
    snapshot.usage_availability = c.availability;
    snapshot.usage_updated_at_ms = c.updated;
    snapshot.usage.push_back(window({records::UsageScope::Account{}}, c.resets));
    const auto result = observed(snapshot, kNow);
    EXPECT_EQ(result.usage_availability, c.expected) << c.name;
    // With the resulting availability copied into the input, equality shows that observed changed
    // no other field.
    snapshot.usage_availability = result.usage_availability;
    EXPECT_EQ(result, snapshot) << c.name;
  }
}

TEST(ProviderSnapshotRules, WindowsCoverTheirModels) {
  const auto account = window({records::UsageScope::Account{}});
  const auto models = window({records::UsageScope::Models{{"gpt-5.6-sol", "gpt-5.5"}}});
  const auto unknown = window({records::UsageScope::Unknown{}});
  const std::optional<std::string> none;
  EXPECT_TRUE(applies_to(account, "anything"));
  EXPECT_TRUE(applies_to(account, none));
  EXPECT_TRUE(applies_to(models, "gpt-5.6-sol"));
  // Names must match whole: a prefix of a listed model is not covered.
  EXPECT_FALSE(applies_to(models, "gpt-5.6"));
  EXPECT_FALSE(applies_to(models, none));
  EXPECT_FALSE(applies_to(unknown, "gpt-5.5"));
  EXPECT_FALSE(applies_to(unknown, none));
}

}  // namespace
}  // namespace pellix::providers
