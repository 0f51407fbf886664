// The services check answers with the engine's own verdict: an address or trust text the engine
// refuses at its opening is refused and named, a sound one (an empty address keeping that
// service's own) is accepted.

#include "bridge/http_services_check.h"

#include <gtest/gtest.h>

#include <optional>

#include "pellix_testing/https_test_server.h"
#include "platform/media/native_codecs.h"

namespace pellix::bridge {
namespace {

TEST(HttpServicesCheck, TheEnginesRefusalIsNamedAndASoundSettingPasses) {
  inference::testing::HttpsTestServer server(
      [](const auto&, auto& connection) { connection.respond(404, {}, "{}"); });
  const std::string go = server.base() + "/zen/go/v1";
  struct Case {
    const char* name;
    HttpServices services;
    std::optional<HttpServicesRefusal> refusal;
    bool accepted;
  };
  const Case kCases[] = {
      {"plain http",
       {"http://127.0.0.1:9/zen/go/v1", "", std::nullopt},
       HttpServicesRefusal::address,
       false},
      {"user information",
       {"", "https://me@127.0.0.1/provider/v1", std::nullopt},
       HttpServicesRefusal::address,
       false},
      {"no certificate", {go, "", "trust me"}, HttpServicesRefusal::trust_anchors, false},
      {"one service moved", {go, "", server.ca_pem()}, std::nullopt, true},
      {"only the trust", {"", "", server.ca_pem()}, std::nullopt, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto checked =
        check_http_services(c.services, platform::media::make_native_audio_codec());
    EXPECT_EQ(checked.has_value(), c.accepted);
    if (!checked) {
      EXPECT_EQ(http_services_refusal(checked.error()), c.refusal);
    }
  }
  EXPECT_EQ(http_services_refusal(EngineFailure::failed("Engine is closed")), std::nullopt);
}

}  // namespace
}  // namespace pellix::bridge
