/*
 * Runs the HTTP client end to end against an HTTPS server in the same process, whose handler
 * lambda scripts the answer to each request. The fixture owns the runtime and the client made
 * last. A test starts its server, makes a client for it, and usually calls fetch, which drives
 * head() and then next_chunk() until the empty chunk or an error. Tests that must act in the
 * middle of a transfer, by pausing, cancelling or closing the client, hold the exchange
 * themselves.
 */
#include "inference/http_client.h"

#include <chrono>
#include <string>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "inference/https_server_test_support.h"
#include "runtime/runtime.h"
#include "runtime/runtime_test_support.h"

namespace pellix::inference {
namespace {

using namespace std::chrono_literals;
using testing::HttpsTestServer;
using testing::ReceivedRequest;
using testing::TestConnection;

// The head starts out as an error, so a Reply nobody filled cannot pass for a response. The body
// keeps what arrived before a failure, and error is set at whichever stage failed.
struct Reply {
  std::expected<HttpResponseHead, HttpError> head = std::unexpected(HttpError{});
  std::string body;
  std::optional<HttpError> error;
};

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime_ = std::move(*runtime::Runtime::create(2, 1)); }
  void TearDown() override {
    // The client goes before the runtime whose executor it uses. A test's own reference is a local
    // of the test body and is already gone here.
    client_.reset();
    runtime_.reset();
  }

  // Without trust no anchors are set, so the client falls back on the system's CA store, which
  // does not know the test server's CA.
  std::shared_ptr<HttpClient> client(const HttpsTestServer& server,
                                     std::chrono::milliseconds read_timeout = 5000ms,
                                     bool trust = true) {
    HttpClientConfig config;
    config.read_timeout = read_timeout;
    if (trust) config.trust_anchors_pem = server.ca_pem();
    client_ = *HttpClient::create(runtime_->executor(), config);
    return client_;
  }

  // Sends and reads the whole response.
  Reply fetch(HttpClient& c, HttpRequest request) {
    auto exchange = c.send(std::move(request));
    // A refusal by send() fills both head and error, so callers can look at error alone wherever
    // the request failed.
    if (!exchange) return Reply{std::unexpected(exchange.error()), {}, exchange.error()};
    // The lambda captures nothing: captures live in the closure object and not in the coroutine's
    // frame, so the exchange is passed as a parameter.
    auto reply = runtime::testing::run_for(
        *runtime_, [](HttpExchange& x) -> asio::awaitable<Reply> {
          Reply r;
          r.head = co_await x.head();
          if (!r.head) {
            r.error = r.head.error();
            co_return r;
          }
          for (;;) {
            auto chunk = co_await x.next_chunk();
            if (!chunk) {
              r.error = chunk.error();
              co_return r;
            }
            // The empty chunk marks the end, so a response without a body leaves here on the first
            // pass.
            if (chunk->empty()) co_return r;
            r.body += *chunk;
          }
        }(**exchange));
    EXPECT_TRUE(reply.has_value()) << "no answer in time";
    // After a time-out the Reply has a failed head but no error, so tests that assert an error
    // fail as well.
    return reply ? std::move(*reply) : Reply{};
  }

  std::unique_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<HttpClient> client_;
};

HttpRequest get(const HttpsTestServer& server, std::string path) {
  return HttpRequest{"GET", server.base() + path, {}, {}};
}

TEST_F(HttpClientTest, SendsOnlyTheChosenHeadersAndReadsTheAnswer) {
  HttpsTestServer server([](const ReceivedRequest&, TestConnection& c) {
    // Mixed-case names check that lookup works on lower-cased names, and the repeated "x-two" that
    // the first value, "a", wins.
    c.respond(200, {{"Content-Type", "text/plain"}, {"X-Two", "a"}, {"x-two", "b"}}, "hello");
  });
  auto c = client(server);
  HttpRequest request{"POST", server.base() + "/v1/chat", {}, R"({"a":1})"};
  request.headers.push_back({"authorization", "Bearer secret-key", true});
  request.headers.push_back({"content-type", "application/json", false});
  const auto reply = fetch(*c, request);
  ASSERT_TRUE(reply.head);
  EXPECT_EQ(reply.head->status, 200);
  EXPECT_EQ(reply.head->header("content-type"), "text/plain");
  EXPECT_EQ(reply.head->header("x-two"), "a");
  EXPECT_EQ(reply.body, "hello");
  EXPECT_FALSE(reply.error);

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/chat");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[0].header("user-agent"), "Pellix/0.1.0");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer secret-key");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  std::vector<std::string> names;
  for (const auto& [name, value] : seen[0].headers) names.push_back(name);
  // Comparing the whole list, order included, also catches headers libcurl adds by itself, such as
  // "accept".
  EXPECT_EQ(names, (std::vector<std::string>{"host", "user-agent", "authorization", "content-type",
                                             "content-length"}));
}

TEST_F(HttpClientTest, RefusesWhatItCannotSendSafely) {
  HttpsTestServer server([](const ReceivedRequest&, TestConnection& c) { c.respond(200, {}, ""); });
  auto c = client(server);
  struct Case {
    HttpRequest request;
    HttpError::Kind kind;
  };
  const Case cases[] = {
      {{"GET", "not a url", {}, {}}, HttpError::Kind::InvalidRequest},
      {{"GET", server.base() + "/", {{"x-a", "b\r\nx-injected: 1", false}}, {}},
       HttpError::Kind::InvalidRequest},
      {{"DELETE", server.base() + "/", {}, {}}, HttpError::Kind::InvalidRequest},
      // Plain HTTP is refused when the request is sent, as a transport failure.
      {{"GET", "http://127.0.0.1:" + std::to_string(server.port()) + "/", {}, {}},
       HttpError::Kind::Transport},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.request.url);
    const auto reply = fetch(*c, test.request);
    ASSERT_TRUE(reply.error);
    EXPECT_EQ(reply.error->kind, test.kind);
  }
  // The plain HTTP case aims at a port that is listening, so zero connections shows the scheme was
  // refused, not that connecting failed.
  EXPECT_EQ(server.connection_count(), 0u);
}

TEST_F(HttpClientTest, VerifiesTheServerAgainstTheTrustAnchors) {
  HttpsTestServer server([](const ReceivedRequest&, TestConnection& c) { c.respond(200, {}, "x"); });
  auto c = client(server, 5000ms, /*trust=*/false);
  const auto reply = fetch(*c, get(server, "/"));
  ASSERT_TRUE(reply.error);
  EXPECT_EQ(reply.error->kind, HttpError::Kind::Certificate);
  // The handshake ends before the request is written, so the handler has nothing to record.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, HandsBackRedirectsAndUsesAConnectionPerRequest) {
  HttpsTestServer server([](const ReceivedRequest& r, TestConnection& c) {
    if (r.target == "/old") {
      c.respond(301, {{"Location", "/new"}}, "");
    } else {
      c.respond(200, {}, "new");
    }
  });
  auto c = client(server);
  const auto first = fetch(*c, get(server, "/old"));
  ASSERT_TRUE(first.head);
  EXPECT_EQ(first.head->status, 301);
  EXPECT_EQ(first.head->header("location"), "/new");
  const auto second = fetch(*c, get(server, "/new"));
  EXPECT_EQ(second.body, "new");
  EXPECT_EQ(server.requests().size(), 2u);
  // A reused connection would give a count of 1 for the two requests.
  EXPECT_EQ(server.connection_count(), 2u);
}

TEST_F(HttpClientTest, ReadTimeoutCountsSilenceNotTotalTime) {
  HttpsTestServer server([](const ReceivedRequest& r, TestConnection& c) {
    // "/stall" is silent from the start, "/stall-mid" after eight chunks, and "/trickle" is never
    // silent for long: the limit is tried while waiting for the head and for the body.
    if (r.target == "/stall") {
      c.stall(5000ms);
      return;
    }
    c.begin_chunked(200, {});
    for (int i = 0; i < 8; ++i) {
      c.chunk("x");
      std::this_thread::sleep_for(200ms);
    }
    if (r.target == "/stall-mid") {
      c.stall(5000ms);
      return;
    }
    c.end_chunks();
  });
  // The body takes 1.6 s, the silences between its chunks 0.2 s: a limit of 1 s leaves a loaded
  // machine (AddressSanitizer, other tests beside it) room to be late with a chunk.
  auto c = client(server, 1000ms);
  const auto trickle = fetch(*c, get(server, "/trickle"));
  EXPECT_FALSE(trickle.error);
  EXPECT_EQ(trickle.body, "xxxxxxxx");

  const auto started = std::chrono::steady_clock::now();
  const auto stalled = fetch(*c, get(server, "/stall"));
  ASSERT_TRUE(stalled.error);
  EXPECT_EQ(stalled.error->kind, HttpError::Kind::Transport);
  // The server stays silent for 5 s, so ending within 4 s means the client's 1 s limit ended the
  // wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4000ms);

  const auto mid = fetch(*c, get(server, "/stall-mid"));
  EXPECT_EQ(mid.body, "xxxxxxxx");
  ASSERT_TRUE(mid.error);
  EXPECT_EQ(mid.error->kind, HttpError::Kind::Transport);
}

TEST_F(HttpClientTest, ReportsAResetAfterTheBytesBeforeIt) {
  HttpsTestServer server([](const ReceivedRequest&, TestConnection& c) {
    c.begin_chunked(200, {});
    c.chunk("partial");
    // Gives the chunk time to be read first, since a TCP reset can make the receiver drop data it
    // has not read yet.
    std::this_thread::sleep_for(50ms);
    c.reset();
  });
  auto c = client(server);
  const auto reply = fetch(*c, get(server, "/"));
  EXPECT_EQ(reply.body, "partial");
  ASSERT_TRUE(reply.error);
  EXPECT_EQ(reply.error->kind, HttpError::Kind::Transport);
}

TEST_F(HttpClientTest, SlowReaderGetsALargeBodyWholeAndInOrder) {
  std::string big(24 << 20, '\0');
  // The repeating alphabet makes lost or swapped pieces visible: 100000 leaves 4 when divided by
  // 26, so the first chunk starts with 'a' and the second with 'e'.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  HttpsTestServer server([&](const ReceivedRequest&, TestConnection& c) {
    c.begin_chunked(200, {});
    for (std::size_t at = 0; at < big.size(); at += 100000) c.chunk(std::string_view(big).substr(at, 100000));
    c.end_chunks();
  });
  auto c = client(server, 2000ms);
  auto exchange = *c->send(get(server, "/"));
  const auto body = runtime::testing::run_for(
      *runtime_, [](HttpExchange& x) -> asio::awaitable<std::string> {
        std::string all;
        (void)co_await x.head();
        for (int n = 0;; ++n) {
          auto chunk = co_await x.next_chunk();
          if (!chunk || chunk->empty()) co_return all;
          all += *chunk;
          // A reader that falls behind: the transfer pauses instead of buffering everything.
          if (n < 20) {
            // Waiting on a timer leaves the runtime's thread free for the transfer. Twenty pauses
            // of 20 ms hold the reader back by about 0.4 s in all.
            asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
            co_await timer.async_wait(asio::use_awaitable);
          }
        }
      }(*exchange),
      // 24 MB through TLS takes seconds under ThreadSanitizer on an idle core, and several
      // times that on a loaded machine.
      120s);
  ASSERT_TRUE(body);
  // Compared inside EXPECT_TRUE so that a failure prints the size and not two bodies of 24 MB.
  EXPECT_TRUE(*body == big) << body->size();
}

TEST_F(HttpClientTest, AbandoningAnExchangeClosesItsConnectionAtOnce) {
  // Declared before the server, so it is destroyed after it and the handler's reference stays
  // valid.
  std::atomic<bool> noticed{false};
  HttpsTestServer server([&](const ReceivedRequest&, TestConnection& c) {
    c.begin_chunked(200, {});
    c.chunk("first");
    c.stall(10000ms);
    // Set only after stall() returns, so seeing it within 2 s means the 10 s stall was cut short.
    noticed = c.peer_gone();
  });
  auto c = client(server);
  auto exchange = *c->send(get(server, "/"));
  runtime::CancellationToken cancel;
  auto first = runtime::testing::run_for(
      *runtime_, [](HttpExchange& x, runtime::CancellationToken token)
                     -> asio::awaitable<std::expected<std::string, HttpError>> {
        (void)co_await x.head();
        auto chunk = co_await x.next_chunk();
        if (!chunk) co_return chunk;
        // The token has fired before the wait begins, and the server is silent by then, so the
        // call has to end through the token.
        token.cancel();
        co_return co_await x.next_chunk(token);
      }(*exchange, cancel));
  ASSERT_TRUE(first);
  ASSERT_FALSE(*first);
  EXPECT_EQ(first->error().kind, HttpError::Kind::Cancelled);
  const auto dropped = std::chrono::steady_clock::now();
  // Destroying the exchange abandons the transfer; the loop below polls for up to 5 s until the
  // handler has seen the connection go.
  exchange.reset();
  while (!noticed && std::chrono::steady_clock::now() - dropped < 5s) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(noticed);
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, 2s);
}

TEST_F(HttpClientTest, ClosingTheClientEndsRunningRequests) {
  HttpsTestServer server([](const ReceivedRequest&, TestConnection& c) { c.stall(10000ms); });
  auto c = client(server);
  auto exchange = *c->send(get(server, "/"));
  while (server.requests().empty()) std::this_thread::sleep_for(5ms);
  // The test and the fixture share ownership, so both references must go before the client is
  // destroyed. The exchange holds only a weak one and does not keep it alive.
  c.reset();
  client_.reset();
  // The head is asked for only after the client is gone: the call must still return an error
  // instead of waiting forever.
  const auto head = runtime::testing::run_for(
      *runtime_, [](HttpExchange& x) -> asio::awaitable<std::expected<HttpResponseHead, HttpError>> {
        co_return co_await x.head();
      }(*exchange));
  ASSERT_TRUE(head);
  ASSERT_FALSE(*head);
  EXPECT_EQ(head->error().kind, HttpError::Kind::Transport);
}

}  // namespace
}  // namespace pellix::inference
