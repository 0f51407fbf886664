/*
 * Checks the JSON body functions in two ways: parse_json_body directly on short texts, and
 * read_json_body on answers that a local HTTPS test server sends in chunks. The fixture owns the
 * runtime and the client. Its read helper sends a GET, takes the head, reads the body and reduces
 * the outcome to a text the tests compare.
 */
#include "inference/response_limits.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "inference/https_server_test_support.h"
#include "runtime/runtime.h"
#include "runtime/runtime_test_support.h"

namespace pellix::inference::http_api {
namespace {

using namespace std::chrono_literals;
using testing::HttpsTestServer;
using testing::ReceivedRequest;
using testing::TestConnection;

TEST(ResponseLimits, ParsesOneValueWithWhiteSpaceOnly) {
  struct Case {
    std::string_view body;
    bool parses;
  };
  const Case cases[] = {
      {" \r\n\t{\"a\":[1,2]}\n ", true}, {"[]", true},     {"17", true},
      {"", false},                       {"{} {}", false}, {"{\"a\":1}x", false},
      {"\xEF\xBB\xBF{}", false},         {"{,}", false},   {"// c\n{}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto result = parse_json_body(c.body);
    EXPECT_EQ(result.has_value(), c.parses);
    if (!result) {
      EXPECT_EQ(result.error().message(), "provider_invalid_json");
    }
  }
}

class ReadJsonBodyTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime_ = std::move(*runtime::Runtime::create(2, 1)); }
  // The client was created on the runtime's executor, so it is released before the runtime.
  void TearDown() override {
    client_.reset();
    runtime_.reset();
  }
  // Reads "/<path>" of the server through read_json_body: the error message, or "ok".
  std::string read(const HttpsTestServer& server, const std::string& path) {
    HttpClientConfig config;
    config.trust_anchors_pem = server.ca_pem();
    client_ = *HttpClient::create(runtime_->executor(), config);
    auto exchange = *client_->send(HttpRequest{"GET", server.base() + path, {}, {}});
    // The exchange is passed as a parameter instead of being captured: captures would live in the
    // temporary lambda object, not in the coroutine's frame.
    auto result = runtime::testing::run_for(
        *runtime_, [](HttpExchange& x) -> asio::awaitable<std::string> {
          (void)co_await x.head();
          auto body = co_await read_json_body(x);
          co_return body ? std::string("ok") : body.error().message();
        }(*exchange));
    return result.value_or("no answer in time");
  }
  std::unique_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<HttpClient> client_;
};

TEST_F(ReadJsonBodyTest, BoundsTheBodyAndReportsBrokenReads) {
  // A JSON string that makes the body exactly the limit.
  const std::string at_limit = "\"" + std::string(kMaxJsonBodyBytes - 2, 'a') + "\"";
  HttpsTestServer server([&](const ReceivedRequest& r, TestConnection& c) {
    c.begin_chunked(200, {{"content-type", "application/json"}});
    if (r.target == "/limit") {
      // Splitting the body into 1,000 and 1,047,576 bytes shows that the limit counts the sum of
      // the chunks.
      c.chunk(at_limit.substr(0, 1000));
      c.chunk(at_limit.substr(1000));
    } else if (r.target == "/over") {
      // The limit is already used up here, and the space that follows makes 1,048,577 bytes. White
      // space would still parse, so only the size can cause the refusal.
      c.chunk(at_limit);
      c.chunk(" ");
      // The reader must not wait for the rest of an oversize body.
      c.stall(20000ms);
      return;
    } else if (r.target == "/reset") {
      c.chunk("{\"data\":[");
      // The connection breaks inside the JSON text, which must be reported as a failed read and
      // not as invalid JSON.
      c.reset();
      return;
    } else {
      c.chunk(" {\"data\": []} ");
    }
    c.end_chunks();
  });
  EXPECT_EQ(read(server, "/limit"), "ok");
  EXPECT_EQ(read(server, "/plain"), "ok");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(read(server, "/over"), "provider_frame_too_large");
  // The server stalls for 20 seconds after the excess byte, so finishing within 5 shows that the
  // reader did not wait for the end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(read(server, "/reset"), "provider_refresh_failed");
}

}  // namespace
}  // namespace pellix::inference::http_api
