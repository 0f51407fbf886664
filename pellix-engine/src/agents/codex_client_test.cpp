/*
 * Drives a Client against small shell scripts that play the agent, then checks wire_error by
 * itself. The fixture gives each test a runtime and a directory; start launches a script there,
 * run blocks the test thread until a coroutine has answered, and outcome turns a result into one
 * string, so that successes and failures are compared alike. Scripts that answer read a line
 * first, which ties their output to a request having been sent. What the agent received is checked
 * through files the script leaves in the directory.
 */
#include "agents/codex_client.h"

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents/fake_agent_test_support.h"
#include "runtime/runtime.h"
#include "runtime/runtime_test_support.h"

namespace pellix::inference::codex {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using agents::testing::say;

// Lines for a fake agent to print, each in single quotes for the shell.

std::string outcome(const std::expected<Json, core::AnalysisError>& result) {
  // The dump is compact and its keys are sorted, so expected strings must list members in
  // alphabetical order; failures appear as their text, without the "ok:" prefix.
  return result ? "ok:" + result->dump() : result.error().text();
}

class CodexClientTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime_ = std::move(*runtime::Runtime::create(2, 1)); }
  // Runs after the test body's locals are gone, so a client made there is destroyed before the
  // runtime it works on.
  void TearDown() override { runtime_.reset(); }

  std::unique_ptr<Client> start(const std::string& script) {
    return std::make_unique<Client>(agents::testing::start_script(runtime_->executor(), dir_.path(), script));
  }

  // On a timeout the test is marked failed but goes on with a default-constructed value, so T
  // needs a default constructor and later expectations may fail as a consequence.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto result = runtime::testing::run_for(*runtime_, std::move(task));
    EXPECT_TRUE(result) << "no answer in time";
    return result ? std::move(*result) : T{};
  }

  // Scripts write their files by relative name and the tests read them back from this path.
  agents::testing::TempDir dir_;
  std::unique_ptr<runtime::Runtime> runtime_;
};

TEST_F(CodexClientTest, NumbersRequestsAndQueuesTheNotificationsThatMatter) {
  // The first request has id 1. Before its real answer come a text id "1" and a floating-point
  // 1.0, and neither may be taken for it; the answer that counts carries an extra "jsonrpc"
  // member, which does no harm.
  auto client = start("read -r line; printf '%s\\n' \"$line\" > first.txt\n" +
                      say(R"({"method":"item/completed","params":{"item":{"type":"agentMessage"}}})") +
                      say(R"({"method":"some/other"})") + say(R"({"id":"1","result":"not it"})") +
                      say(R"({"id":1.0,"result":"not it either"})") +
                      say(R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})") +
                      "read -r line; printf '%s\\n' \"$line\" > second.txt\n" +
                      say(R"({"id":2,"result":null})") + "read -r line\n" + say(R"({"id":3})"));
  // The client is passed as a parameter because a coroutine lambda's captures stay in the lambda
  // object, while its parameters are kept in the coroutine frame.
  const auto seen = run([](Client& c) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    // Built before the co_await: g++ 12 mishandles braced lists inside one.
    Json hello = {{"clientInfo", {{"name", "pellix"}, {"title", "Pellix"}, {"version", "0.1.0"}}},
                  {"capabilities", {{"experimentalApi", true}}}};
    Json read = {{"refreshToken", false}};
    out.push_back(outcome(co_await c.request("initialize", std::move(hello))));
    out.push_back(outcome(co_await c.request("account/read", std::move(read))));
    // The item/completed line arrived while the first request was waiting, so this returns it from
    // the queue without anything new being printed.
    out.push_back(outcome(co_await c.next_message()));
    out.push_back(outcome(co_await c.request("model/list", Json::object())));
    co_return out;
  }(*client));
  // The last entry is the reply {"id":3}, which has neither a result nor an error and so counts as
  // an invalid response, unlike the explicit null result of request 2.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(ok:{"ok":true})", "ok:null",
                      R"(ok:{"method":"item/completed","params":{"item":{"type":"agentMessage"}}})",
                      "AI failed: provider_invalid_response"}));
  EXPECT_EQ(agents::testing::read_text(dir_.path() / "first.txt"),
            R"({"id":1,"method":"initialize","params":{"capabilities":{"experimentalApi":true},"clientInfo":{"name":"pellix","title":"Pellix","version":"0.1.0"}}})"
            "\n");
  EXPECT_EQ(agents::testing::read_text(dir_.path() / "second.txt"),
            R"({"id":2,"method":"account/read","params":{"refreshToken":false}})"
            "\n");
}

// Each case sends one request to a fresh client and looks at what the agent's output turns it
// into, including both sides of the queue limit and of the line limit.
TEST_F(CodexClientTest, EndsTheRequestOnWhatTheEngineRefuses) {
  struct Case {
    const char* name;
    std::string script;
    std::string expected;
    // Stands for a turn already sent: the same closed output then reports an unknown outcome and
    // not a plain connection failure.
    bool turn_submitted = false;
  };
  // Exactly kMaxQueuedNotifications lines: with 64 waiting the answer still gets through, and a
  // 65th ends the request.
  std::string sixty_four;
  for (int i = 0; i < 64; ++i) sixty_four += say(R"({"method":"turn/completed","params":{}})");
  // The line feed counts towards kMaxMessageBytes: 19 bytes before the filler, 1048554 of filler
  // and 2 after it make 1048575, and the line feed brings that to 1048576. One more byte of filler
  // is refused.
  const std::string at_limit = R"({"method":"x","p":")" + std::string(1048554, 'a') + R"("})";
  // An "error" member decides even beside a result or when it is null. The endless line is 64 MiB
  // without a line feed, so it has to be refused by size before any line is complete.
  const Case cases[] = {
      {"result with error", say(R"({"id":1,"result":{},"error":{"codexErrorInfo":"unauthorized"}})"),
       "provider_authentication_required"},
      {"null error", say(R"({"id":1,"error":null})"), "AI failed: codex_request_failed"},
      {"null result", say(R"({"id":1,"result":null})"), "ok:null"},
      {"request from the agent", say(R"({"id":7,"method":"item/tool/call","params":{}})"),
       "AI failed: provider_unexpected_tool_request"},
      {"tool run", say(R"({"method":"item/started","params":{"item":{"type":"commandExecution"}}})"),
       "AI failed: provider_unexpected_tool_execution"},
      {"item without type", say(R"({"method":"item/completed","params":{"item":{}}})"),
       "AI failed: provider_unexpected_tool_execution"},
      {"garbage", say("not json"), "AI failed: provider_invalid_json"},
      {"empty line", say(""), "AI failed: provider_invalid_json"},
      {"output closed", "exit 0\n", "AI failed: codex_connection_failed"},
      {"output closed mid-line", "printf '{\"id\":1'\nexit 0\n", "AI failed: codex_connection_failed"},
      {"output closed after the turn", "exit 0\n", "provider_outcome_unknown", true},
      {"64 queued", sixty_four + say(R"({"id":1,"result":1})"), "ok:1"},
      {"65 queued", sixty_four + say(R"({"method":"turn/completed","params":{}})"),
       "AI failed: provider_notification_overflow"},
      {"line at the limit", say(at_limit) + say(R"({"id":1,"result":2})"), "ok:2"},
      {"line one byte over", say(R"({"method":"x","p":")" + std::string(1048555, 'a') + R"("})"),
       "AI failed: provider_frame_too_large"},
      {"endless line", "head -c 67108864 /dev/zero | tr '\\0' a\n", "AI failed: provider_frame_too_large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The leading read holds the output back until the request has been written. The trailing
    // sleep keeps the output open, so a failure comes from the line itself; the cases that test a
    // closed output exit before reaching it.
    auto client = start("read -r line\n" + c.script + "sleep 5\n");
    client->session().turn_submitted = c.turn_submitted;
    EXPECT_EQ(run([](Client& cl) -> asio::awaitable<std::string> {
                co_return outcome(co_await cl.request("account/read", Json::object()));
              }(*client)),
              c.expected);
  }
}

// Three requests fail on the writing side, each with its own code, and the file written by cat
// shows that no byte of them reached the child.
TEST_F(CodexClientTest, RefusesToWriteWhatItCannotSend) {
  auto client = start("cat > got.txt\n");
  const auto seen = run([](Client& c) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    // The text alone fills the limit, so the JSON around it takes the message over.
    Json big = {{"big", std::string(kMaxMessageBytes, 'a')}};
    // A lone 0xff byte is not valid UTF-8, so the message cannot be serialized as JSON.
    Json bad = {{"bad", "\xff"}};
    out.push_back(outcome(co_await c.request("x", std::move(big))));
    out.push_back(outcome(co_await c.request("x", std::move(bad))));
    // Also gives cat the end of its input, so it exits and wait_exit below can return before
    // got.txt is read.
    c.child().close_stdin();
    out.push_back(outcome(co_await c.request("x", Json::object())));
    (void)co_await c.child().wait_exit(5000ms);
    co_return out;
  }(*client));
  EXPECT_EQ(seen, (std::vector<std::string>{"AI failed: provider_request_too_large",
                                            "AI failed: provider_invalid_request",
                                            "AI failed: provider_closed"}));
  EXPECT_EQ(agents::testing::read_text(dir_.path() / "got.txt"), "");
}

TEST_F(CodexClientTest, CancellationEndsAWaitAtOnce) {
  // The request is read but never answered. With exec the sleep takes the shell's place, so ending
  // the child leaves no separate sleep behind.
  auto client = start("read -r line\nexec sleep 30\n");
  runtime::CancellationToken token;
  client->set_cancellation(token);
  // Cancels from another thread while the request is waiting; the join below must come before the
  // token goes out of scope.
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    token.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run([](Client& c) -> asio::awaitable<std::string> {
              co_return outcome(co_await c.request("account/read", Json::object()));
            }(*client)),
            "AI cancelled");
  canceller.join();
  // Far below the script's 30 seconds, so the wait can only have ended through the token.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST_F(CodexClientTest, LearnsTheTurnAndFollowsTheFinalAnswer) {
  // Two lines are there to be ignored: the turn "t0" of another thread, and a delta for another
  // item.
  auto client = start(
      "read -r line\n" + say(R"({"method":"turn/started","params":{"threadId":"other","turn":{"id":"t0"}}})") +
      say(R"({"method":"turn/started","params":{"threadId":"th","turn":{"id":"t1"}}})") +
      say(R"({"method":"item/started","params":{"threadId":"th","turnId":"t1","item":{"type":"agentMessage","phase":"final_answer","id":"i1"}}})") +
      say(R"({"method":"item/agentMessage/delta","params":{"threadId":"th","turnId":"t1","itemId":"i1","delta":"Hel"}})") +
      say(R"({"method":"item/agentMessage/delta","params":{"threadId":"th","turnId":"t1","itemId":"other","delta":"X"}})") +
      say(R"({"method":"item/agentMessage/delta","params":{"threadId":"th","turnId":"t1","itemId":"i1","delta":"lo"}})") +
      say(R"({"method":"item/completed","params":{"threadId":"th","turnId":"t1","item":{"type":"agentMessage","phase":"final_answer","id":"i1","text":"Hello!"}}})") +
      say(R"({"id":1,"result":{}})"));
  // Must be set before the request: a turn/started that names a thread is accepted only if the
  // session holds the same id.
  client->session().thread_id = "th";
  std::vector<std::string> texts;
  client->progress().on_text = [&](const std::string& text) { texts.push_back(text); };
  EXPECT_EQ(run([](Client& c) -> asio::awaitable<std::string> {
              co_return outcome(co_await c.request("turn/start", Json::object()));
            }(*client)),
            "ok:{}");
  EXPECT_EQ(client->session().turn_id, "t1");
  // Each report is the whole text so far: empty at the item's start, then grown by two deltas, and
  // finally replaced by the completed item's own text, which here differs by "!".
  EXPECT_EQ(texts, (std::vector<std::string>{"", "Hel", "Hello", "Hello!"}));
}

TEST_F(CodexClientTest, ShutdownCancelsTheSignInInterruptsTheTurnAndEndsTheChild) {
  // Answers the sign-in cancel, then the interrupt with the turn's end, and exits at the end of
  // its input, keeping what it was sent.
  auto client = start("read -r line; printf '%s\\n' \"$line\" >> sent.txt\n" +
                      say(R"({"id":1,"result":{}})") +
                      "read -r line; printf '%s\\n' \"$line\" >> sent.txt\n" +
                      say(R"({"method":"item/completed","params":{"item":{"type":"agentMessage"}}})") +
                      say(R"({"method":"turn/completed","params":{"turn":{"status":"interrupted"}}})") +
                      "while read -r line; do :; done\nexit 0\n");
  // Shutdown finds what it has to end in these ids, and they come back in the messages checked
  // below.
  client->session().login_id = "login-7";
  client->session().thread_id = "th";
  client->session().turn_id = "t1";
  const auto status = run([](Client& c) -> asio::awaitable<agents::ExitStatus> {
    co_return co_await c.shutdown(true);
  }(*client));
  // A successful status means the child left by itself once its input ended, without being killed.
  EXPECT_TRUE(status.success());
  // The sign-in is cancelled first under the ordinary next id, while the interrupt uses the fixed
  // kInterruptRequestId. The script never answers that id; only turn/completed tells that the turn
  // is over.
  EXPECT_EQ(agents::testing::read_text(dir_.path() / "sent.txt"),
            R"({"id":1,"method":"account/login/cancel","params":{"loginId":"login-7"}})"
            "\n"
            R"({"id":999999,"method":"turn/interrupt","params":{"threadId":"th","turnId":"t1"}})"
            "\n");
}

TEST_F(CodexClientTest, ShutdownKillsAChildThatIgnoresEverything) {
  // The script never reads its input and ignores SIGTERM, so neither a message, the end of input
  // nor a polite signal can end it.
  auto client = start("trap '' TERM\nwhile :; do sleep 0.05; done\n");
  client->session().login_id = "login-7";
  client->session().thread_id = "th";
  client->session().turn_id = "t1";
  runtime::CancellationToken fired;
  // Fired before shutdown starts, to show that a cancelled client still sees its child through to
  // the end.
  fired.cancel();
  client->set_cancellation(fired);
  const auto started = std::chrono::steady_clock::now();
  const auto status = run([](Client& c) -> asio::awaitable<agents::ExitStatus> {
    // Short limits in place of the defaults, so that the kill comes well within the 3 seconds
    // checked below.
    co_return co_await c.shutdown(true, {100ms, 100ms});
  }(*client));
  EXPECT_EQ(status.signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(CodexWireError, MapsKindsStatusesAndTheConnectionRule) {
  struct Case {
    const char* error;
    bool outcome_unknown;
    std::string expected;
  };
  // Pairs with the same error and a different flag show when outcome_unknown matters: it changes
  // the result for 502 and "somethingNew", which have no mapping, while "cyberPolicy" stays a
  // plain failure even with the flag set. The text "429" is not a number and is passed over.
  const Case cases[] = {
      {R"({"codexErrorInfo":"usageLimitExceeded"})", false, "provider_rate_limited"},
      {R"({"data":{"codexErrorInfo":"contextWindowExceeded"}})", false, "Model context limit exceeded"},
      {R"({"codexErrorInfo":{"responseStreamFailed":{"httpStatusCode":401}}})", false,
       "provider_authentication_required"},
      {R"({"codexErrorInfo":{"a":{"httpStatusCode":502}}})", false, "AI failed: codex_request_failed"},
      {R"({"codexErrorInfo":{"a":{"httpStatusCode":502}}})", true, "provider_outcome_unknown"},
      {R"({"codexErrorInfo":{"a":{"other":1},"b":{"httpStatusCode":413}}})", false,
       "Model context limit exceeded"},
      {R"({"codexErrorInfo":{"a":{"httpStatusCode":"429"}}})", false, "AI failed: codex_request_failed"},
      {R"({"codexErrorInfo":"somethingNew"})", true, "provider_outcome_unknown"},
      {R"({"codexErrorInfo":"somethingNew"})", false, "AI failed: codex_request_failed"},
      {R"({"codexErrorInfo":"cyberPolicy"})", true, "AI failed: codex_request_failed"},
      {R"({"codexErrorInfo":5,"data":{"codexErrorInfo":"unauthorized"}})", false,
       "provider_authentication_required"},
      {R"("text")", true, "provider_outcome_unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(wire_error(Json::parse(c.error), std::nullopt, c.outcome_unknown).text(), c.expected);
  }
  // A recognised status wins over outcome_unknown, and the retry time given by the caller is
  // carried into the failure unchanged.
  const auto limited = wire_error(Json::parse(R"({"codexErrorInfo":{"x":{"httpStatusCode":429}}})"),
                                  1234, true);
  EXPECT_EQ(limited.retry_at_ms(), 1234u);
}

}  // namespace
}  // namespace pellix::inference::codex
