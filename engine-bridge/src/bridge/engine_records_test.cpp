// The engine's overview and screen documents as the client reads them: whole or not at all.

#include "bridge/engine_records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pellix::bridge {
namespace {

using Json = nlohmann::json;

// Applies each edit to an empty but complete overview and checks whether the result still reads,
// then looks at the fields of one provider that does.
TEST(EngineRecords, AnOverviewReadsOnlyWithEveryListAndEveryListWhole) {
  const char* kEmpty =
      R"({"source_resources":[],"job_sources":[],"models":[],"capabilities":[],"resources":[],"jobs":[],"providers":[]})";
  // Has no account key, yet the cases below expect it to read, so a provider's account may be
  // absent, though not of the wrong type.
  const char* kProvider =
      R"({"id":"codex","name":"Codex","state":"connecting","login_url":"https://a","usage":[],"usage_availability":"not_fetched"})";
  struct Case {
    std::string edit;  // a JSON merge patch over the empty overview (null removes a list)
    bool reads;
  };
  // The capacity 4294967296 is 2^32, one more than 32 unsigned bits hold, and -1 is below zero;
  // both must fail the read rather than wrap. Enumeration texts match exactly, case included.
  const Case kCases[] = {
      {"{}", true},
      {R"({"providers":null})", false},
      {R"({"resources":[{"kind":"summary","capacity":4294967296,"running":0,"queued":0}]})", false},
      {R"({"resources":[{"kind":"summary","capacity":-1,"running":0,"queued":0}]})", false},
      {R"({"capabilities":[{"kind":"summary","state":"needsSetup"}]})", false},
      {R"({"capabilities":[{"kind":"Summary","state":"needs_setup"}]})", false},
      {R"({"capabilities":[{"kind":"summary","state":"needs_setup"}]})", true},
      {std::string(R"({"providers":[)") + kProvider + "]}", true},
      // One window that does not read fails the provider and with it the overview.
      {R"({"providers":[{"id":"codex","name":"Codex","state":"ready","usage":[{"x":1}],"usage_availability":"stale"}]})",
       false},
      {R"({"providers":[{"id":"codex","state":"ready","usage":[],"usage_availability":"stale"}]})",
       false},
      {R"({"providers":[{"id":"codex","name":"Codex","state":"ready","account":7,"usage":[],"usage_availability":"stale"}]})",
       false},
  };
  for (const Case& c : kCases) {
    Json document = Json::parse(kEmpty);
    // A merge patch replaces an array whole instead of appending to it, so each edit's list is
    // exactly what the reader sees.
    document.merge_patch(Json::parse(c.edit));
    const auto read = read_record<records::AIOverview>(document.dump());
    EXPECT_EQ(read.has_value(), c.reads) << c.edit;
    if (!c.reads) {
      // A document that does not read is reported through EngineFailure::failed, which carries no
      // kind; only errors the engine declares have one.
      EXPECT_EQ(read.error().kind(), std::nullopt);
    }
  }
  Json document = Json::parse(kEmpty);
  document["providers"] = Json::array({Json::parse(kProvider)});
  const auto read = read_record<records::AIOverview>(document.dump());
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->providers.size(), 1u);
  // The login address arrives unchanged, and the missing account reads as empty instead of
  // failing.
  EXPECT_EQ(read->providers[0].login_url, "https://a");
  EXPECT_FALSE(read->providers[0].account);
}

}  // namespace
}  // namespace pellix::bridge
