// The provider records as the engine writes them: what must be there, what may be missing, and
// how choosing a target changes a selection.

#include "bridge/provider_records.h"

#include <gtest/gtest.h>

#include "bridge/engine_records.h"

namespace pellix::bridge {
namespace {

using Json = nlohmann::json;

// A complete snapshot that reads successfully; the cases below each change one key of it. The
// usage window carries a key the reader does not know, so the first read also shows that unknown
// keys are ignored.
Json snapshot_json() {
  return Json::parse(R"({"authentication":"api_key","id":"opencode-go","name":"OpenCode Go",
    "state":"available","account":null,"login_url":null,
    "usage":[{"id":"5h","name":"5 hours","scope":{"kind":"models","models":["m"]},
              "duration_minutes":300,"used_percent":12.5,"resets_at_ms":null,
              "observed_at_ms":7,"status":"allowed","future_key":1}],
    "usage_availability":"available","usage_updated_at_ms":7,"error":null,
    "runtime_version":"1"})");
}

// Reads the full snapshot first, so that a failure in the table below can be put down to the one
// key that the case changed.
TEST(ProviderRecords, ASnapshotNeedsItsUsageAndAKnownAvailabilityButNotItsOptionalKeys) {
  const auto read = read_record<ProviderSnapshot>(snapshot_json().dump());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(provider_available(*read));
  ASSERT_EQ(read->usage.size(), 1u);
  EXPECT_EQ(read->usage[0].scope, (UsageScope{UsageScope::Models{std::vector<std::string>{"m"}}}));
  EXPECT_EQ(read->usage[0].used_percent, 12.5);
  EXPECT_EQ(read->usage[0].resets_at_ms, std::nullopt);

  struct Case {
    const char* name;
    const char* key;
    Json value;  // null: the key is removed
    bool reads;
  };
  // The first three cases must fail the read and the last four must not. Account, login_url and
  // error are already null in the full snapshot, so their cases show that a missing key is
  // accepted as well as a null one.
  const Case kCases[] = {{"no usage", "usage", nullptr, false},
                         {"no availability", "usage_availability", nullptr, false},
                         {"an unknown availability", "usage_availability", "fresh", false},
                         {"no account", "account", nullptr, true},
                         {"no login page", "login_url", nullptr, true},
                         {"no error", "error", nullptr, true},
                         {"no runtime version", "runtime_version", nullptr, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case, so changes do not add up.
    Json value = snapshot_json();
    // Null in the table means removal, so a case cannot ask for a JSON null to be written.
    if (c.value.is_null()) {
      value.erase(c.key);
    } else {
      value[c.key] = c.value;
    }
    EXPECT_EQ(static_cast<bool>(read_record<ProviderSnapshot>(value.dump())), c.reads);
    // One bad snapshot fails the whole list.
    EXPECT_EQ(static_cast<bool>(read_record<std::vector<ProviderSnapshot>>(
                  Json::array({snapshot_json(), value}).dump())),
              c.reads);
  }
  // An empty list is a valid reply, read as no providers.
  EXPECT_EQ(read_record<std::vector<ProviderSnapshot>>("[]")->size(), 0u);
  const ProviderSnapshot unreported = unreported_provider("codex", "Codex");
  EXPECT_EQ(unreported.state, "not_configured");
  EXPECT_EQ(unreported.usage_availability, UsageAvailability::not_fetched);
  EXPECT_FALSE(provider_available(unreported));
}

// A null url and a missing url must read as the same record.
TEST(ProviderRecords, ALoginWithoutAnAddressHasNoUrl) {
  const auto login = read_record<ProviderLogin>(R"({"id":"login-1","url":null})");
  ASSERT_TRUE(login);
  EXPECT_EQ(*login, (ProviderLogin{"login-1", std::nullopt}));
  EXPECT_EQ(read_record<ProviderLogin>(R"({"id":"login-1"})").value(), *login);
}

// Sends a target through the shared writer and reader before using it, so the operations work on a
// record as it arrives from a reply.
TEST(ProviderRecords, ATargetIsNamedByProviderAndModelAndApplyingItKeepsOnlyASupportedSpeed) {
  InferenceTarget written;
  written.provider_id = "codex";
  written.model.id = "gpt";
  // Standard is the only speed offered, which makes the fast selection below fall back.
  written.model.supported_speeds = {records::InferenceSpeed::standard};
  written.efforts = {"low", "high"};
  written.default_effort = "high";
  written.is_default = true;
  // The writer gives one object; the brackets make it a list of one.
  const auto targets =
      read_record<std::vector<InferenceTarget>>("[" + records::write_json(written) + "]");
  ASSERT_TRUE(targets) << targets.error().message();
  // Refers into the list, which must stay alive while target is used.
  const InferenceTarget& target = targets->front();
  EXPECT_EQ(target_id(target), "codex:gpt");

  InferenceSelection fast{"apple", std::nullopt, std::nullopt, InferenceSpeed::fast};
  // False reports the lost speed, yet provider, model and effort have still been replaced.
  EXPECT_FALSE(apply(fast, target));
  EXPECT_EQ(fast, (InferenceSelection{"codex", "gpt", "high", InferenceSpeed::standard}));
  // Starts with a model and an effort of its own to show that both are overwritten while the
  // supported speed stays.
  InferenceSelection standard{"apple", "x", "low", InferenceSpeed::standard};
  EXPECT_TRUE(apply(standard, target));
  // Equal because target_selection also uses the standard speed.
  EXPECT_EQ(standard, target_selection(target));
}

}  // namespace
}  // namespace pellix::bridge
