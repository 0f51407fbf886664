// The HTTP model services' addresses and trust anchors through the engine's constructor: an
// engine pointed at a local HTTPS server reaches it when told to trust that server's CA alone,
// refuses a server whose certificate chains elsewhere with the provider's failure, and refuses at
// the opening an address or a trust text it cannot use.

#include "ffi/http_services.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "ffi/testing/ui_side.h"
#include "inference/https_server_test_support.h"
#include "pellix/wire/records.h"
#include "pellix_ffi.h"

namespace pellix::ffi {
namespace {

using inference::testing::HttpsTestServer;
using inference::testing::ReceivedRequest;
using inference::testing::TestConnection;
using testing::buffer_of;
using testing::drop_status;
using testing::finish_future;

// The store hands this out on every read, yet the first test expects the model list to be
// requested without an authorization header.
constexpr char kHttpServicesKey[] = "sk-services-0001";

// The UI side's key store: one key, always there.
struct HttpServicesKeyStore {
  // No state stands behind a handle, so a clone is the same number and freeing one releases
  // nothing.
  static void free_handle(std::uint64_t) {}
  static std::uint64_t clone_handle(std::uint64_t h) { return h; }
  // The answer travels as an encoded optional: a present key has to be written as a filled
  // optional, not as a bare string.
  static void read(std::uint64_t, EngineBuffer* result, EngineCallStatus*) {
    *result = buffer_of(wire::write_value(std::optional<std::string>(kHttpServicesKey)));
  }
  // The key buffer belongs to the callee, so it is dropped although nothing is stored.
  static void write(std::uint64_t, EngineBuffer key, void*, EngineCallStatus*) {
    testing::drop(key);
  }
  static void remove(std::uint64_t, void*, EngineCallStatus*) {}
  static const ForeignApiKeyCredentialStoreVTable* table() {
    // Static, because the registration receives only a pointer and the table has to outlive the
    // call that returns it.
    static const ForeignApiKeyCredentialStoreVTable t{&free_handle, &clone_handle, &read, &write,
                                                      &remove};
    return &t;
  }
};

// Only the end of the target is compared, so any prefix is answered; a test that cares which
// service was asked must check the whole target itself.
void answer_models(const ReceivedRequest& request, TestConnection& connection) {
  if (request.target.ends_with("/models")) {
    connection.respond(200, {{"content-type", "application/json"}},
                       R"({"data":[{"id":"gpt-5.5"}]})");
  } else {
    connection.respond(404, {{"content-type", "application/json"}}, "{}");
  }
}

// Turns a finished call's status into text and releases its error buffer, so the status must not
// be read for its error afterwards. Code 0 returns early. Code 1 carries an encoded ApiError,
// while any other code carries plain text.
std::string http_services_error_text(EngineCallStatus& status) {
  if (status.code == 0) return "ok";
  std::string text;
  if (status.code == 1) {
    wire::ReadError error;
    auto lifted = wire::read_value<wire::ApiError>(status.error_buf.data, status.error_buf.len,
                                                   wire::Side::kUi, &error);
    // If the error itself does not decode, the reader's description is returned, so that the
    // failed assertion shows why.
    text = lifted ? lifted->message : error.text;
  } else {
    text = testing::text_of(status.error_buf);
  }
  drop_status(status);
  return text;
}

class HttpServicesConfigTest : public testing::LeakCheckedTest {
 protected:
  // The callback tables are registered before any test body opens an engine.
  void SetUp() override {
    LeakCheckedTest::SetUp();
    register_callback_vtable_foreignaudiocodec(testing::AtOnceCodec::table());
    register_callback_vtable_foreignapikeycredentialstore(HttpServicesKeyStore::table());
    // The process id keeps parallel runs apart and the test name keeps the tests of one run apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("pellix-ffi-services-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // A handle of 0 means that no engine was opened or that the last opening was refused; there is
    // nothing to shut down then.
    if (engine_ != 0) {
      EngineCallStatus status{};
      // The shutdown is awaited before the handle is freed, and the directory is removed only
      // after both, when the engine no longer needs its library.
      EXPECT_TRUE(
          finish_future(engine_fn_method_enginehandle_shutdown(self()), false, &status, nullptr));
      engine_fn_free_enginehandle(engine_, &status);
    }
    std::filesystem::remove_all(dir_);
    LeakCheckedTest::TearDown();
  }
  // Opens the engine; the constructor's failure text, or "ok".
  std::string open(std::optional<wire::FfiHttpServicesConfig> services) {
    wire::FfiEngineConfig config{(dir_ / "library").string(), wire::FfiAppEnvironment::Dev,
                                 std::move(services)};
    const std::optional<wire::CallbackHandle> none;
    EngineCallStatus status{};
    // Overwrites the previous handle without freeing it, so a test may open again only while
    // engine_ is 0, as it is after a refusal.
    engine_ = engine_fn_constructor_enginehandle_new(buffer_of(wire::write_value(config)), 1,
                                                     buffer_of(wire::write_value(none)),
                                                     buffer_of(wire::write_value(none)), &status);
    return http_services_error_text(status);
  }
  // Each method call is given a handle of its own, which leaves engine_ valid until TearDown frees
  // it.
  std::uint64_t self() {
    EngineCallStatus status{};
    return engine_fn_clone_enginehandle(engine_, &status);
  }
  // Installs the key store for Command Code, then refreshes it: the model list is read from the
  // configured address.
  std::string refresh_command_code() {
    EngineCallStatus status{};
    // 11 is the handle under which the key store is installed; HttpServicesKeyStore ignores its
    // value.
    engine_fn_method_enginehandle_configure_api_key_credentials(
        self(), buffer_of(wire::write_value(wire::FfiApiKeyProvider::CommandCode)), 11, &status);
    if (status.code != 0) return http_services_error_text(status);
    std::string snapshot;
    const std::uint64_t future = engine_fn_method_enginehandle_refresh_provider(
        self(), make_buffer(std::string_view("command-code")));
    // An unfinished future gets its own text, so it cannot be mistaken for a failure that the
    // engine reported.
    if (!finish_future(future, true, &status, &snapshot)) return "no answer";
    return status.code == 0 ? snapshot : http_services_error_text(status);
  }

  std::filesystem::path dir_;
  std::uint64_t engine_ = 0;
};

// Both bases lie on one server and differ in their path, so the recorded target tells which
// service was called. Neither ends in a slash, as the opening demands.
wire::FfiHttpServicesConfig services_of(const HttpsTestServer& server, std::string anchors) {
  return {server.base() + "/zen/go/v1", server.base() + "/provider/v1", std::move(anchors)};
}

TEST_F(HttpServicesConfigTest, AServiceIsReachedAtItsAddressThroughTheGivenCaAlone) {
  HttpsTestServer server(answer_models);
  ASSERT_EQ(open(services_of(server, server.ca_pem())), "ok");
  const std::string snapshot = refresh_command_code();
  EXPECT_NE(snapshot.find(R"("id":"command-code")"), std::string::npos) << snapshot;
  EXPECT_NE(snapshot.find(R"("state":"available")"), std::string::npos) << snapshot;
  // An assertion rather than an expectation, since the next lines index the first request.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/provider/v1/models");
  EXPECT_EQ(server.requests()[0].header("authorization"), std::nullopt);
}

TEST_F(HttpServicesConfigTest, AServerWhoseCertificateChainsToAnotherCaFailsAsTheProvider) {
  HttpsTestServer server(answer_models);
  HttpsTestServer stranger(answer_models);
  // The opening succeeds because the stranger's CA is a well-formed certificate; whether it fits
  // the server shows only when a connection is made.
  ASSERT_EQ(open(services_of(server, stranger.ca_pem())), "ok");
  EXPECT_EQ(refresh_command_code(), "AI failed: provider_certificate_refused");
  // The handshake fails before any request is read.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpServicesConfigTest, AnAddressOrTrustTextItCannotUseIsRefusedAtTheOpening) {
  HttpsTestServer server(answer_models);
  const std::string ca = server.ca_pem();
  // Half of a PEM text has a begin line but no end line. Appended to the whole one, it lets the
  // reader count one certificate and then stop with an error other than "no start line", so the
  // bundle is refused despite its good first block.
  const std::string second = ca.substr(0, ca.size() / 2);
  struct Case {
    const char* name;
    std::string go_base;
    std::optional<std::string> anchors;
    std::string_view refusal;
  };
  const Case kCases[] = {
      {"plain http", "http://127.0.0.1:9/zen/go/v1", ca, kHttpServiceNotHttpsText},
      {"trailing slash", server.base() + "/zen/go/v1/", ca, kHttpServiceNotHttpsText},
      {"no host", "https:///zen/go/v1", ca, kHttpServiceNotHttpsText},
      {"user information", "https://me@127.0.0.1/zen/go/v1", ca, kHttpServiceNotHttpsText},
      {"query", server.base() + "/zen/go/v1?x=1", ca, kHttpServiceNotHttpsText},
      {"no certificate", server.base() + "/zen/go/v1", "trust me", kHttpServiceTrustAnchorsText},
      {"empty anchors", server.base() + "/zen/go/v1", "", kHttpServiceTrustAnchorsText},
      {"broken second block", server.base() + "/zen/go/v1", ca + second,
       kHttpServiceTrustAnchorsText},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string refused =
        open(wire::FfiHttpServicesConfig{c.go_base, server.base() + "/provider/v1", c.anchors});
    // A refused opening yields no handle, which also lets the next case open again without losing
    // an engine.
    EXPECT_EQ(engine_, 0u);
    EXPECT_NE(refused.find("Failed to convert arg 'config'"), std::string::npos) << refused;
    EXPECT_NE(refused.find(c.refusal), std::string::npos) << refused;
  }
  // Without a configuration the engine opens with the services' own addresses.
  EXPECT_EQ(open(std::nullopt), "ok");
}

}  // namespace
}  // namespace pellix::ffi
