/*
 * Drives run_generation from end to end against a local HTTPS server and compares the decoded text
 * or the failure's text with what each case expects. A test describes the server's answer as a
 * Script, and serve() starts a fresh server and a client that trusts it. call() then builds a
 * request to that server's port, so it has to come after serve(). run() blocks until the coroutine
 * has finished, and outcome() folds the result into one string for the case tables. What was sent
 * is checked afterwards through the server's recorded requests.
 */
#include "inference/http_generation.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "inference/https_server_test_support.h"
#include "inference/response_limits.h"
#include "inference/service_errors.h"
#include "runtime/runtime.h"
#include "runtime/runtime_test_support.h"
#include "runtime/wall_clock.h"

namespace pellix::inference::http_api {
namespace {

using namespace std::chrono_literals;
using testing::HttpsTestServer;
using testing::ReceivedRequest;
using testing::TestConnection;
using Json = nlohmann::json;

// The store's answer as the provider awaits it; "<fail>" is a store that fails.
asio::awaitable<std::expected<std::optional<std::string>, CredentialStoreFailure>> stored_key(
    std::optional<std::string> key) {
  if (key && *key == "<fail>") co_return std::unexpected(CredentialStoreFailure{});
  // An empty optional passes through as a successful read that found no key, which is a different
  // outcome from the store failing.
  co_return key;
}

constexpr std::string_view kKey = "sk-test-0123456789";

// Frames each payload as one server-sent event, the blank line ending it: {"a", "b"} becomes
// "data: a\n\ndata: b\n\n".
std::string sse(const std::vector<std::string>& payloads) {
  std::string out;
  for (const auto& p : payloads) out += "data: " + p + "\n\n";
  return out;
}

// A complete chat answer: the text, a finish reason, the token usage (12 in, 3 out) and the
// closing [DONE]. The text goes through Json::dump so that quotes and control characters in it
// stay valid JSON.
std::string chat_stream(const std::string& text) {
  return sse({R"({"choices":[{"index":0,"delta":{"content":)" + Json(text).dump() + "}}]}",
              R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
              R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":3}})", "[DONE]"});
}

// How the test server answers: status, content type and the body's pieces, or a stall.
struct Script {
  int status = 200;
  std::string content_type = "text/event-stream; charset=utf-8";
  // Each piece is sent as an HTTP chunk of its own; an empty piece sends nothing.
  std::vector<std::string> pieces;
  std::vector<std::pair<std::string, std::string>> headers;
  // Keeps the connection open after the pieces without ending the body. It is tested before
  // reset_after, so it wins if both are set.
  bool stall_after = false;
  bool reset_after = false;
};

// Builds a Script with status 200 and no extra headers, for cases that vary only the body and how
// it ends.
Script stream(std::string content_type, std::vector<std::string> pieces, bool stall = false,
              bool reset = false) {
  Script script;
  script.content_type = std::move(content_type);
  script.pieces = std::move(pieces);
  script.stall_after = stall;
  script.reset_after = reset;
  return script;
}

// Holds one runtime per test, while server and client are replaced by each serve(), so a test can
// run a whole table of cases.
class HttpGenerationTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime_ = std::move(*runtime::Runtime::create(2, 1)); }
  // Members would be destroyed in reverse order of declaration, the runtime first. The explicit
  // resets turn that round: the server joins its connection threads, then the client goes before
  // the runtime whose executor it was created with.
  void TearDown() override {
    server_.reset();
    client_.reset();
    runtime_.reset();
  }

  // The client trusts `anchors` when given, else the server's own CA.
  void serve(Script script, std::optional<std::string> anchors = std::nullopt) {
    // Read now because the script is moved into the handler below, before the timeout is chosen.
    const bool script_stalls = script.stall_after;
    // The previous case's server may still be answering a stalled connection: it goes first, and
    // each server answers from its own copy of the script.
    client_.reset();
    server_.reset();
    // The server runs this handler on a thread per connection, so it owns its script and only
    // reads it.
    server_ = std::make_unique<HttpsTestServer>([script = std::move(script)](const ReceivedRequest&,
                                                                             TestConnection& c) {
      // A copy, since the captured script is const here and the content type has to be appended.
      auto headers = script.headers;
      headers.emplace_back("content-type", script.content_type);
      c.begin_chunked(script.status, headers);
      for (const auto& piece : script.pieces) {
        c.chunk(piece);
        // The pause makes it likely that the client sees the pieces in separate reads instead of
        // one merged block.
        std::this_thread::sleep_for(1ms);
      }
      // Returns without the final chunk, so the client sees a body that is still open. The 20 s
      // outlast the client's 1.5 s read timeout, and the stall ends early once the client hangs up
      // or the server stops.
      if (script.stall_after) {
        c.stall(20000ms);
        return;
      }
      // Only marks the connection: the reset itself happens when the server closes the socket,
      // where it also skips the TLS shutdown.
      if (script.reset_after) {
        c.reset();
        return;
      }
      c.end_chunks();
    });
    HttpClientConfig config;
    config.trust_anchors_pem = anchors ? *anchors : server_->ca_pem();
    // A stalled stream ends at the read timeout; an answer that comes is given all the time a
    // loaded machine may need (under the sanitizers, 1.5 s was once too short for a 400).
    config.read_timeout = script_stalls ? 1500ms : 30000ms;
    client_ = *HttpClient::create(runtime_->executor(), config);
  }

  // Needs a running server, as the address contains its port. A call built before another serve()
  // would still point at the old server.
  GenerationCall call(Service service, std::string model) {
    GenerationCall c;
    c.service = service;
    c.base_address = server_->base() + (service == Service::opencode_go ? "/zen/go/v1" : "/provider/v1");
    c.key = "req-1";
    c.selection = {service == Service::opencode_go ? "opencode-go" : "command-code", std::move(model),
                   std::nullopt, records::InferenceSpeed::standard};
    c.system_text = "Be brief.";
    c.user_text = "Say hi";
    return c;
  }

  // Runs one generation to its end and returns its result. Two levels come back from run_for: the
  // outer one is empty when time ran out, the inner one is the generation's own answer or failure.
  std::expected<GenerationResult, core::AnalysisError> run(
      GenerationCall c, std::optional<std::string> key = std::string(kKey), ProgressHooks hooks = {},
      runtime::CancellationToken cancel = {}) {
    // The lambda is no coroutine itself. It copies the key into stored_key's parameter, which
    // lives in the coroutine's frame for as long as the read is awaited.
    KeyReader reader = [key]() { return stored_key(key); };
    auto result = runtime::testing::run_for(
        *runtime_, run_generation(*client_, runtime_->blocking_pool(), std::move(c), std::move(reader),
                                  std::move(hooks), std::move(cancel)));
    EXPECT_TRUE(result) << "no answer in time";
    if (!result) return std::unexpected(core::AnalysisError::failed("timeout"));
    // The key never shows in a failure.
    if (!*result) {
      EXPECT_EQ(result->error().text().find(kKey), std::string::npos);
    }
    return std::move(*result);
  }

  // The "ok:" prefix keeps an answer apart from a failure's text: an answer "x" gives "ok:x", a
  // cancelled run gives "AI cancelled".
  static std::string outcome(const std::expected<GenerationResult, core::AnalysisError>& r) {
    return r ? "ok:" + r->text : r.error().text();
  }

  std::unique_ptr<HttpsTestServer> server_;
  std::shared_ptr<HttpClient> client_;
  std::unique_ptr<runtime::Runtime> runtime_;
};

// One chunk per byte cuts through the "data: " prefixes, the JSON and the two bytes of the "é" (C3
// A9), so the decoder has to carry partial input over from one read to the next.
TEST_F(HttpGenerationTest, StreamsAChatAnswerSplitAtEveryByte) {
  Script script;
  const std::string stream = chat_stream("H\xC3\xA9llo");
  for (const char c : stream) script.pieces.emplace_back(1, c);
  serve(script);
  std::vector<std::string> progress;
  ProgressHooks hooks;
  hooks.ready = [&] { progress.push_back("ready"); };
  hooks.request_started = [&](std::string_view key) { progress.push_back("request " + std::string(key)); };
  hooks.text = [&](const std::string& text) {
    // Records a text only when it differs from the last entry, so repeated reports of the same
    // text do not matter to the comparison below.
    if (progress.empty() || progress.back() != text) progress.push_back(text);
  };
  const auto result = run(call(Service::opencode_go, "glm-5.1"), std::string(kKey), hooks);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->text, "H\xC3\xA9llo");
  EXPECT_EQ(result->usage.input_tokens, 12u);
  EXPECT_EQ(result->usage.output_tokens, 3u);
  EXPECT_EQ(result->runtime_version, "opencode-go-api-v1");
  // Checks the order of the hooks too. The text appears once and whole because it arrives in a
  // single event.
  EXPECT_EQ(progress, (std::vector<std::string>{"ready", "request req-1", "H\xC3\xA9llo"}));

  const auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/zen/go/v1/chat/completions");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer " + std::string(kKey));
  EXPECT_EQ(seen[0].count("x-api-key"), 0u);
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  // No session_id hook is set, so the request key stands in for the session.
  EXPECT_EQ(seen[0].header("x-opencode-session"), "req-1");
  EXPECT_EQ(seen[0].header("x-opencode-request"), "req-1");
  EXPECT_EQ(seen[0].count("accept"), 0u);
  const auto body = Json::parse(seen[0].body);
  EXPECT_EQ(body["model"], "glm-5.1");
  EXPECT_EQ(body["messages"][1]["content"][0]["text"], "Say hi");
}

// With a response schema the answer arrives as the input of a tool call, and that input's JSON
// becomes the result text.
TEST_F(HttpGenerationTest, MessagesModelsOfCommandCodeSendTheKeyTwiceAndNoSession) {
  Script script;
  script.pieces.push_back(sse(
      {R"({"type":"message_start","message":{"usage":{"input_tokens":4}}})",
       R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","name":"return_result"}})",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"ok\":true}"}})",
       R"({"type":"content_block_stop","index":0})",
       R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":2}})",
       R"({"type":"message_stop"})"}));
  serve(script);
  auto c = call(Service::command_code, "claude-fable-5-1");
  c.response_schema = R"({"type":"object"})";
  ProgressHooks hooks;
  // A session is supplied on purpose: the missing header below then comes from the choice of
  // service, not from the lack of a session.
  hooks.session_id = [] { return std::optional<std::string>("session-9"); };
  const auto result = run(c, std::string(kKey), hooks);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->text, R"({"ok":true})");
  EXPECT_EQ(result->runtime_version, "command-code-api-v1");
  const auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/provider/v1/messages");
  EXPECT_EQ(seen[0].header("x-api-key"), kKey);
  EXPECT_EQ(seen[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(seen[0].count("x-opencode-session"), 0u);
  EXPECT_EQ(Json::parse(seen[0].body)["tool_choice"]["type"], "auto");
}

// The same answer can mean different things per service: a plain 403 asks for authentication on
// OpenCode Go but is a denied access on Command Code. The table also fixes where an error code is
// looked for (a top-level "code" counts only for Command Code) and that its case matters.
TEST_F(HttpGenerationTest, MapsEachServicesErrorAnswers) {
  struct Case {
    const char* name;
    Service service;
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string expected;
  };
  const Case cases[] = {
      {"go 401", Service::opencode_go, 401, "", {}, "provider_authentication_required"},
      {"go 403", Service::opencode_go, 403, "", {}, "provider_authentication_required"},
      {"go 404", Service::opencode_go, 404, "", {}, "provider_model_unavailable"},
      {"go 413", Service::opencode_go, 413, "", {}, "AI failed: provider_image_too_large"},
      {"go 418", Service::opencode_go, 418, "", {}, "AI failed: provider_request_rejected"},
      {"go 503", Service::opencode_go, 503, "", {}, "provider_outcome_unknown"},
      {"go 301", Service::opencode_go, 301, "", {{"location", "/elsewhere"}},
       "AI failed: provider_request_rejected"},
      {"go 400 context", Service::opencode_go, 400, R"({"error":{"code":"context_window_exceeded"}})",
       {}, "Model context limit exceeded"},
      {"go 400 top-level code", Service::opencode_go, 400, R"({"code":"context_window_exceeded"})",
       {}, "AI failed: provider_request_rejected"},
      {"go 422 not json", Service::opencode_go, 422, "<html>", {}, "AI failed: provider_request_rejected"},
      {"cc 403 plain", Service::command_code, 403, "{}", {}, "AI failed: provider_access_denied"},
      {"cc 403 not in plan", Service::command_code, 403, R"({"error":{"code":"model_not_in_plan"}})", {},
       "provider_model_unavailable"},
      {"cc 400 upgrade", Service::command_code, 400, R"({"code":"upgrade_required"})", {},
       "AI unavailable: provider_api_plan_required"},
      {"cc 400 type", Service::command_code, 400, R"({"error":{"type":"context_length_exceeded"}})", {},
       "Model context limit exceeded"},
      {"cc 422 mixed case", Service::command_code, 422, R"({"error":{"code":"Model_Not_In_Plan"}})", {},
       "AI failed: provider_request_rejected"},
      {"cc 401", Service::command_code, 401, "", {}, "provider_authentication_required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.status = c.status;
    script.content_type = "application/json";
    script.pieces = {c.body};
    script.headers = c.headers;
    // A server's script is fixed when it starts, so each case gets a new server, and call() below
    // picks up its port.
    serve(script);
    EXPECT_EQ(outcome(run(call(c.service, c.service == Service::opencode_go ? "glm-5.1" : "gpt-5.5"))),
              c.expected);
  }
}

// A header that is not a positive whole number of seconds still gives a rate limit, but one
// without a retry time. A leading "+" is accepted, so "+12" means 12 seconds.
TEST_F(HttpGenerationTest, RateLimitsCarryTheRetryTimeOfWholeSeconds) {
  struct Case {
    std::string retry_after;
    std::optional<std::uint64_t> seconds;
  };
  const Case cases[] = {{"30", 30}, {"+12", 12}, {"0", std::nullopt}, {"+", std::nullopt},
                        {"-5", std::nullopt}, {"1.5", std::nullopt},
                        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retry_after);
    Script script;
    script.status = 429;
    script.headers = {{"retry-after", c.retry_after}};
    serve(script);
    // The retry time is taken from the clock somewhere during the run, so it is bounded from both
    // sides: for "30" it lies between before + 30000 and after + 30000.
    const auto before = runtime::unix_ms();
    const auto result = run(call(Service::command_code, "gpt-5.5"));
    const auto after = runtime::unix_ms();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), core::AnalysisError::Kind::RateLimited);
    if (c.seconds) {
      ASSERT_TRUE(result.error().retry_at_ms());
      EXPECT_GE(*result.error().retry_at_ms(), before + *c.seconds * 1000);
      EXPECT_LE(*result.error().retry_at_ms(), after + *c.seconds * 1000);
    } else {
      EXPECT_EQ(result.error().retry_at_ms(), std::nullopt);
    }
  }
  // The largest 64-bit number of seconds still parses, but overflows when turned into
  // milliseconds, so the result is clamped to the maximum. The next value is ten times larger,
  // does not fit 64 bits and yields no time.
  EXPECT_EQ(retry_at("18446744073709551615", 5), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(retry_at("184467440737095516150", 5), std::nullopt);
}

TEST_F(HttpGenerationTest, BrokenOrWrongStreamsAreOutcomeUnknownOrTheirLimit) {
  // Made of comment lines, which carry no data in an event stream, so the limit must count raw
  // bytes and not decoded text. Each line has 100003 bytes, and the loop stops at the first one
  // past the limit.
  std::string over_limit;
  while (over_limit.size() <= kMaxStreamBytes) over_limit += ": " + std::string(100000, 'x') + "\n";
  struct Case {
    const char* name;
    Script script;
    std::string expected;
  };
  // A finish reason alone does not complete an answer, [DONE] does: the stream without it fails,
  // while the one that falls silent after it succeeds. The byte FF can never occur in UTF-8 and
  // has a failure of its own.
  const Case cases[] = {
      {"wrong content type, body never read", stream("application/json", {"{}"}, true),
       "provider_outcome_unknown"},
      {"content type in other case", stream("Text/Event-Stream", {chat_stream("x")}), "provider_outcome_unknown"},
      {"bare content type", stream("text/event-stream", {chat_stream("x")}), "ok:x"},
      {"ends before [DONE]",
       stream("text/event-stream;x", {sse({R"({"choices":[{"index":0,"delta":{"content":"x"},"finish_reason":"stop"}]})"})}),
       "provider_outcome_unknown"},
      {"reset mid-stream",
       stream("text/event-stream;x", {sse({R"({"choices":[{"index":0,"delta":{"content":"x"}}]})"})}, false, true),
       "provider_outcome_unknown"},
      {"silent server", stream("text/event-stream;x", {}, true), "provider_outcome_unknown"},
      {"over 16 MiB", stream("text/event-stream;x", {over_limit}), "AI failed: provider_response_too_large"},
      {"done then silence", stream("text/event-stream;x", {chat_stream("fine")}, true), "ok:fine"},
      {"bad frame", stream("text/event-stream;x", {"data: \xff\n\n"}), "AI failed: provider_invalid_utf8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.script);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome(run(call(Service::opencode_go, "glm-5.1"))), c.expected);
    // Well under the server's 20 s stall, so a client that waited for the server to give up would
    // fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }
}

// A certificate the client does not trust ends the handshake: the server reads no request, and
// the failure says so rather than that the outcome is unknown.
TEST_F(HttpGenerationTest, AnUntrustedCertificateIsRefusedBeforeAnythingIsSent) {
  // Used only for its CA, which did not sign the certificate of the server being called.
  const HttpsTestServer stranger([](const ReceivedRequest&, TestConnection&) {});
  serve(stream("text/event-stream;x", {chat_stream("x")}), stranger.ca_pem());
  EXPECT_EQ(outcome(run(call(Service::opencode_go, "glm-5.1"))),
            "AI failed: provider_certificate_refused");
  // The server records a request only after the handshake and a full read, so an empty list means
  // that none got through.
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(HttpGenerationTest, RefusesBeforeSendingWhatCannotBeSent) {
  // One server for the whole table, so a single look at its requests afterwards covers every
  // refusal.
  serve(stream("text/event-stream;x", {chat_stream("x")}));
  struct Case {
    const char* name;
    GenerationCall call;
    std::optional<std::string> key;
    std::string expected;
  };
  auto long_text = call(Service::opencode_go, "glm-5.1");
  // One character more than kMaxUserCharacters.
  long_text.user_text = std::string(24001, 'a');
  auto fits = call(Service::opencode_go, "glm-5.1");
  fits.user_text.clear();
  // Each of these characters takes three bytes, 72000 in all, which shows that the limit counts
  // characters and not bytes.
  for (int i = 0; i < 24000; ++i) fits.user_text += "\xE3\x81\x82";
  auto fast = call(Service::opencode_go, "glm-5.1");
  fast.selection.speed = records::InferenceSpeed::fast;
  auto image = call(Service::opencode_go, "glm-5.1");
  image.image_path = "/nonexistent.png";
  // Same missing file as above, but with a model that takes images, so the refusal comes from
  // reading the file and not from the model.
  auto missing_image = call(Service::opencode_go, "glm-5.3-flash");
  missing_image.image_path = "/nonexistent.png";
  const Case cases[] = {
      {"no key", call(Service::opencode_go, "glm-5.1"), std::nullopt, "provider_authentication_required"},
      {"store failure", call(Service::opencode_go, "glm-5.1"), "<fail>",
       "AI failed: provider_credential_store_failed"},
      {"key with a space", call(Service::opencode_go, "glm-5.1"), "sk-test 012345",
       "AI failed: provider_invalid_api_key"},
      {"24001 characters", long_text, std::string(kKey), "Model context limit exceeded"},
      {"fast", fast, std::string(kKey), "provider_service_tier_unavailable"},
      {"image to a model without images", image, std::string(kKey),
       "AI failed: provider_image_unsupported"},
      {"missing image", missing_image, std::string(kKey), "AI failed: provider_image_unavailable"},
      {"unusable model", call(Service::opencode_go, "hy3-preview"), std::string(kKey),
       "provider_model_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(run(c.call, c.key)), c.expected);
  }
  // Has to stand before the run below, which does send a request.
  EXPECT_TRUE(server_->requests().empty());
  // 24000 characters of three bytes each still pass.
  EXPECT_EQ(outcome(run(fits)), "ok:x");
}

// Covers two points: a caller that declines just before sending, and a token cancelled while the
// answer is streaming. The server stalls after its first text, so the stream would not end by
// itself.
TEST_F(HttpGenerationTest, CancellationEndsTheRequestAtAnyPoint) {
  serve(stream("text/event-stream;x", {sse({R"({"choices":[{"index":0,"delta":{"content":"x"}}]})"})},
               true));
  ProgressHooks refusing;
  refusing.will_send = [] { return false; };
  bool ready = false;
  refusing.ready = [&] { ready = true; };
  EXPECT_EQ(outcome(run(call(Service::opencode_go, "glm-5.1"), std::string(kKey), refusing)),
            "AI cancelled");
  // The ready hook has run although nothing was sent, so it is no proof that a request went out.
  EXPECT_TRUE(ready);
  EXPECT_TRUE(server_->requests().empty());

  runtime::CancellationToken cancel;
  ProgressHooks hooks;
  // Cancels from inside the run, at the first decoded text. run() receives a copy of the token, so
  // this relies on copies sharing their state.
  hooks.text = [&](const std::string&) { cancel.cancel(); };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(run(call(Service::opencode_go, "glm-5.1"), std::string(kKey), hooks, cancel)),
            "AI cancelled");
  // Below the 1.5 s read timeout, so a run that ended only through the timeout would not pass as
  // cancelled in time.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1000ms);
}

}  // namespace
}  // namespace pellix::inference::http_api
