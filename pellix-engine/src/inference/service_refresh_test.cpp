/*
 * Runs the whole refresh against a local HTTPS server with canned answers, and tests the date
 * parser directly. Each fixture test picks a service and an Answers value. refresh_with then
 * starts a server that replies from it, runs refresh to its end and hands back the result. The
 * server also records the requests, which lets the tests check what was sent and whether the key
 * went with it.
 */
#include "inference/service_refresh.h"

#include <string>

#include <gtest/gtest.h>

#include "inference/https_server_test_support.h"
#include "runtime/runtime.h"
#include "runtime/runtime_test_support.h"

namespace pellix::inference::http_api {
namespace {

using testing::HttpsTestServer;
using testing::ReceivedRequest;
using testing::TestConnection;
using Json = nlohmann::json;

constexpr std::string_view kRefreshKey = "sk-refresh-123456";

// The two canned answers. The defaults give a refresh that succeeds and cover three kinds of
// window: one complete, one null, and one with a negative percentage and no reset time.
struct Answers {
  int models_status = 200;
  std::string models = R"({"data":[{"id":"glm-5.3"},{"id":"brand-new"}]})";
  int usage_status = 200;
  std::string usage =
      R"({"usage":{"rolling":{"percent":12.5,"resetsAt":"2030-01-02T03:04:05.678Z","status":"ok"},"weekly":null,"monthly":{"percent":-1,"status":"rate-limited"}}})";
};

class ServiceRefreshTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime_ = std::move(*runtime::Runtime::create(2, 1)); }
  void TearDown() override {
    // The server goes first because its handler reads answers_ through this, and the client goes
    // before the runtime whose executor it uses.
    server_.reset();
    client_.reset();
    runtime_.reset();
  }

  std::expected<RefreshResult, core::AnalysisError> refresh_with(Service service, Answers answers) {
    // Kept in a member, not a local, because the handler reads the answers when requests arrive
    // and captures only this.
    answers_ = std::move(answers);
    server_ = std::make_unique<HttpsTestServer>([this](const ReceivedRequest& r, TestConnection& c) {
      const bool models = r.target.ends_with("/models");
      // Whatever does not end in "/models" gets the usage answer, so a wrong usage path is noticed
      // only by the checks on the recorded targets.
      c.respond(models ? answers_.models_status : answers_.usage_status,
                {{"content-type", "application/json"}}, models ? answers_.models : answers_.usage);
    });
    HttpClientConfig config;
    config.trust_anchors_pem = server_->ca_pem();
    client_ = *HttpClient::create(runtime_->executor(), config);
    // There are two layers: the outer result is missing when the run did not finish in time, and
    // the inner one is refresh's own success or failure. A timeout fails the test here and is also
    // turned into an error for the caller.
    auto result = runtime::testing::run_for(
        *runtime_, refresh(*client_, service, server_->base() + "/v1", std::string(kRefreshKey), {}));
    EXPECT_TRUE(result);
    return result ? std::move(*result) : std::unexpected(core::AnalysisError::failed("timeout"));
  }

  Answers answers_;
  std::unique_ptr<HttpsTestServer> server_;
  std::shared_ptr<HttpClient> client_;
  std::unique_ptr<runtime::Runtime> runtime_;
};

TEST_F(ServiceRefreshTest, OpenCodeGoReadsModelsAndUsage) {
  const auto result = refresh_with(Service::opencode_go, {});
  ASSERT_TRUE(result) << result.error().text();
  ASSERT_EQ(result->models.size(), 2u);
  EXPECT_EQ(result->models[0].name, "GLM-5.3");
  EXPECT_EQ(result->models[1].name, "brand-new");
  const auto& s = result->snapshot;
  EXPECT_EQ(s.id, "opencode-go");
  EXPECT_EQ(s.state, "available");
  EXPECT_EQ(s.authentication, "api_key");
  EXPECT_EQ(s.runtime_version, "opencode-go-api-v1");
  EXPECT_EQ(s.usage_availability, records::UsageAvailability::available);
  ASSERT_EQ(s.usage.size(), 3u);
  EXPECT_EQ(s.usage[0].name, "OpenCode Go \xC2\xB7 rolling");
  EXPECT_EQ(s.usage[0].duration_minutes, 300u);
  EXPECT_EQ(s.usage[0].used_percent, 12.5);
  // 2030-01-02 is day 21,916 after the epoch, or 1,893,542,400 seconds. Adding 11,045 seconds for
  // 03:04:05 and the 678 milliseconds gives this number.
  EXPECT_EQ(s.usage[0].resets_at_ms, 1893553445678u);
  EXPECT_EQ(s.usage[0].status, records::UsageStatus::allowed);
  EXPECT_EQ(s.usage[1].id, "weekly");
  // The answer holds null for this window, yet it is listed, with an unknown status.
  EXPECT_EQ(s.usage[1].status, records::UsageStatus::unknown);
  EXPECT_EQ(s.usage[2].duration_minutes, std::nullopt);
  // The -1 in the answer is dropped, not clamped to 0, and the window keeps its other facts.
  EXPECT_EQ(s.usage[2].used_percent, std::nullopt);
  EXPECT_EQ(s.usage[2].status, records::UsageStatus::rejected);
  const auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/v1/models");
  // The key must not go out with the model list; only the usage request below carries it.
  EXPECT_EQ(seen[0].count("authorization"), 0u);
  EXPECT_EQ(seen[1].target, "/v1/usage");
  EXPECT_EQ(seen[1].header("authorization"), "Bearer " + std::string(kRefreshKey));
  EXPECT_EQ(seen[1].count("x-api-key"), 0u);
}

TEST_F(ServiceRefreshTest, UsageAnswersDecideItsAvailability) {
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  // The expected text is an availability name where the refresh succeeds and an error text where
  // it fails. Statuses 404, 501 and 500 keep the models, while a refused key or an unusable 200
  // answer loses them.
  const Case cases[] = {
      {404, "", "unsupported"},
      {501, "", "unsupported"},
      {500, "", "not_fetched"},
      {401, "", "provider_authentication_required"},
      {403, "", "provider_authentication_required"},
      {200, R"({"usage":{}})", "AI failed: provider_usage_unavailable"},
      {200, "not json", "AI failed: provider_invalid_json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Answers answers;
    answers.usage_status = c.status;
    answers.usage = c.body;
    const auto result = refresh_with(Service::opencode_go, answers);
    if (result) {
      EXPECT_EQ(records::to_name(result->snapshot.usage_availability), c.expected);
      EXPECT_EQ(result->models.size(), 2u);
      // Each case that succeeds here has no usage report, so windows in the snapshot would be
      // invented ones.
      EXPECT_TRUE(result->snapshot.usage.empty());
    } else {
      EXPECT_EQ(result.error().text(), c.expected);
    }
  }
}

TEST_F(ServiceRefreshTest, CommandCodeReadsOnlyItsModels) {
  Answers answers;
  answers.models = R"({"data":[{"id":"Qwen/Qwen3.8-Max"},{"id":"gpt-5.5","owned_by":"x"}]})";
  const auto result = refresh_with(Service::command_code, answers);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->models[0].name, "Qwen 3.8 Max");
  EXPECT_EQ(result->snapshot.usage_availability, records::UsageAvailability::unsupported);
  EXPECT_EQ(result->snapshot.runtime_version, "command-code-api-v1");
  // A single request shows that usage was not even asked for; the unsupported state comes from the
  // choice of service, not from an answer.
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(ServiceRefreshTest, RefusesMalformedModelLists) {
  std::string many = R"({"data":[)";
  // Builds ids m0 to m1024, which are all valid and distinct, so the count of 1,025 against the
  // limit of 1,024 is the only ground for refusal.
  for (int i = 0; i < 1025; ++i) many += (i ? "," : "") + std::string(R"({"id":"m)") + std::to_string(i) + "\"}";
  many += "]}";
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  // An empty list is valid and gives no models, unlike "data" that is not an array. The last two
  // cases have a readable JSON body, so their failure must come from the status.
  const Case cases[] = {
      {200, R"({"data":[{"id":"a"},{"id":"a"}]})", "AI failed: provider_invalid_catalogue"},
      {200, R"({"data":[{"id":"a b"}]})", "AI failed: provider_invalid_catalogue"},
      {200, R"({"data":[{"id":""}]})", "AI failed: provider_invalid_catalogue"},
      {200, R"({"data":[{"id":5}]})", "AI failed: provider_invalid_catalogue"},
      {200, R"({"data":{}})", "AI failed: provider_invalid_catalogue"},
      {200, many, "AI failed: provider_invalid_catalogue"},
      {200, R"({"data":[]})", "ok:0"},
      {500, "{}", "AI failed: provider_refresh_failed"},
      {301, "{}", "AI failed: provider_refresh_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    Answers answers;
    answers.models_status = c.status;
    answers.models = c.body;
    const auto result = refresh_with(Service::command_code, answers);
    EXPECT_EQ(result ? "ok:" + std::to_string(result->models.size()) : result.error().text(), c.expected);
  }
}

TEST(ServiceRefresh, ReadsRfc3339DateTimes) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> ms;
  };
  // The 1969 case lies one second before the epoch and would be -1,000 ms, which the unsigned
  // result cannot hold. February 30 has the right shape but is no real day. The other refused
  // texts lack a zone, a "T", a digit after the point or a clean end, or are empty.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:01.5Z", 1500},
      {"1970-01-01T01:00:00+01:00", 0},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"2030-01-02t03:04:05.678z", 1893553445678},
      {"2030-01-02T03:04:05", std::nullopt},
      {"2030-02-30T00:00:00Z", std::nullopt},
      {"2030-01-02 03:04:05Z", std::nullopt},
      {"2030-01-02T03:04:05.Z", std::nullopt},
      {"2030-01-02T03:04:05Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rfc3339_ms(c.text), c.ms);
  }
}

}  // namespace
}  // namespace pellix::inference::http_api
