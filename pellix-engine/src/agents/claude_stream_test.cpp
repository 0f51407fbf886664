/*
 * Tests the Claude stream client against real child processes that run small shell scripts, and
 * the message and usage helpers against literal JSON. The stream tests start a script through the
 * fixture, run a coroutine on its runtime and compare the messages, the failure texts and the
 * files the script left behind. The helper tests need no child: they feed tables of messages,
 * images or usage reports to one function and compare the outcome. Failures are compared by their
 * text, so the error codes are part of what is pinned here.
 */
#include "agents/claude_stream.h"

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/fake_agent_test_support.h"
#include "agents/usage_windows.h"
#include "inference/image_input.h"
#include "runtime/runtime.h"
#include "runtime/runtime_test_support.h"

namespace pellix::inference::claude {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using agents::testing::say;

// Gives each test its own runtime and temporary directory. Clients are locals of the test bodies,
// so they are gone before TearDown drops the runtime whose executor they were started with.
class ClaudeStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime_ = std::move(*runtime::Runtime::create(2, 1)); }
  void TearDown() override { runtime_.reset(); }

  std::unique_ptr<Client> start(const std::string& script) {
    return std::make_unique<Client>(agents::testing::start_script(runtime_->executor(), dir_.path(), script));
  }

  // Reads every message until a failure: their "type"s, then the failure's text.
  std::vector<std::string> drain(Client& client) {
    // The loop has no exit but a failure, which every script reaches at the latest when its output
    // ends and read_message reports the lost child.
    auto result = runtime::testing::run_for(
        *runtime_, [](Client& c) -> asio::awaitable<std::vector<std::string>> {
          std::vector<std::string> seen;
          for (;;) {
            auto message = co_await c.read_message();
            if (!message) {
              seen.push_back(message.error().text());
              co_return seen;
            }
            seen.push_back(message->value("type", "?"));
          }
        }(client));
    // Without a result the test is marked as failed, and the empty list lets the caller go on to
    // its next case.
    EXPECT_TRUE(result);
    return result.value_or(std::vector<std::string>{});
  }

  agents::testing::TempDir dir_;
  std::unique_ptr<runtime::Runtime> runtime_;
};

// The same end of output reads as a disconnect or as an unknown outcome depending on prompt_sent
// alone. Failures of the content, such as invalid JSON or a permission request, carry their own
// codes.
TEST_F(ClaudeStreamTest, FramesLinesAndEndsByWhetherThePromptWasSent) {
  struct Case {
    const char* name;
    std::string script;
    bool prompt_sent;
    std::vector<std::string> expected;
  };
  // The text around the filler takes 17 bytes before it and 2 after it, 19 in all, so this line is
  // exactly 1048575 bytes long. The case one byte over subtracts 18 instead and comes to 1048576.
  const std::string at_limit = R"({"type":"a","p":")" + std::string(1048575 - 19, 'x') + R"("})";
  // Each expected list ends with the failure that stopped drain. The 64 MiB case contains no line
  // feed at all, and must be refused for its size rather than accepted as an unended last line.
  const Case cases[] = {
      {"clean end before the prompt", say(R"({"type":"system"})"), false,
       {"system", "AI failed: provider_disconnected"}},
      {"clean end after the prompt", say(R"({"type":"result"})"), true,
       {"result", "provider_outcome_unknown"}},
      {"unended last line still counts", "printf '{\"type\":\"last\"}'\n", false,
       {"last", "AI failed: provider_disconnected"}},
      {"garbage", say(R"({"type":"a"})") + say("garbage{"), false,
       {"a", "AI failed: provider_invalid_json"}},
      {"permission request", say(R"({"type":"control_request","request":{"subtype":"can_use_tool"}})"),
       false, {"AI failed: provider_unexpected_tool_request"}},
      {"line at the limit", say(at_limit), false, {"a", "AI failed: provider_disconnected"}},
      {"line one byte over", say(R"({"type":"a","p":")" + std::string(1048575 - 18, 'x') + R"("})"),
       false, {"AI failed: provider_frame_too_large"}},
      {"64 MiB line", "head -c 67108864 /dev/zero | tr '\\0' a\n", false,
       {"AI failed: provider_frame_too_large"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = start(c.script);
    // The flag is set by hand, with no user message written, because only its effect on the
    // reported failure is under test.
    client->prompt_sent = c.prompt_sent;
    EXPECT_EQ(drain(*client), c.expected);
  }
}

TEST_F(ClaudeStreamTest, WritesOneCompactLinePerMessage) {
  // cat copies its input to a file, so the test can compare the exact bytes that the client wrote.
  auto client = start("cat > got.txt\n");
  auto result = runtime::testing::run_for(
      *runtime_, [](Client& c) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        const auto text = [](const std::expected<void, core::AnalysisError>& r) {
          return r ? std::string("ok") : r.error().text();
        };
        Json init = initialize_request(kDefaultSystemPrompt);
        Json user = user_message("hi", std::nullopt);
        // The filler alone has the full permitted size, and the 8 bytes of braces, key, colon and
        // quotes around it push the message over the limit.
        Json huge = {{"p", std::string(kMaxMessageBytes, 'x')}};
        out.push_back(text(co_await c.write_message(init)));
        out.push_back(text(co_await c.write_message(user)));
        out.push_back(text(co_await c.write_message(huge)));
        // Closing the input lets cat finish, and the next write must report the closed stream with
        // its own code, not the unknown outcome that write_message passes for a broken write.
        c.child().close_stdin();
        out.push_back(text(co_await c.write_message(init)));
        (void)co_await c.child().wait_exit(5000ms);
        co_return out;
      }(*client));
  ASSERT_TRUE(result);
  // ASSERT_TRUE above guards this dereference.
  EXPECT_EQ(*result, (std::vector<std::string>{"ok", "ok", "AI failed: provider_input_too_large",
                                               "AI failed: provider_closed"}));
  // The child has been waited for by now, so the file is complete. Only the first two messages are
  // in it, which shows that the oversized one was refused without any part of it being sent. The
  // keys come out sorted because nlohmann::json keeps objects in key order.
  EXPECT_EQ(agents::testing::read_text(dir_.path() / "got.txt"),
            R"({"request":{"hooks":{},"subtype":"initialize","systemPrompt":"Return only the requested answer. Use no tools."},"request_id":"init","type":"control_request"})"
            "\n"
            R"({"message":{"content":[{"text":"hi","type":"text"}],"role":"user"},"parent_tool_use_id":null,"session_id":"","type":"user"})"
            "\n");
  // Pins the length of the prompt as well as its text above; a change of wording has to update
  // both.
  EXPECT_EQ(kDefaultSystemPrompt.size(), 47u);
}

// Checks when an interrupt is sent and when the exit code matters. With an interrupt a failing
// exit is accepted, and without one it is reported.
TEST_F(ClaudeStreamTest, ShutdownInterruptsASentPromptAndJudgesTheExit) {
  struct Case {
    const char* name;
    std::string script;
    bool prompt_sent;
    bool interrupt;
    std::string expected;
    std::string sent;
  };
  // Saves the first line it receives, sends an unrelated stream event that interrupt_turn must
  // skip, and then answers under the request id "stop". The last loop reads until the input is
  // closed, so the exit code added by each case is reached only once shutdown closes it.
  const std::string answers_stop =
      "read -r line; printf '%s\\n' \"$line\" > sent.txt\n" +
      say(R"({"type":"stream_event","event":{}})") +
      say(R"({"type":"control_response","response":{"request_id":"stop","subtype":"success"}})") +
      "while read -r line; do :; done\n";
  // An interrupt asked for before the prompt writes nothing, so its sent text is empty. The last
  // child ignores TERM and reads no input: the wait for an answer runs out, the child has to be
  // killed, and the result is still "ok" because an interrupt was asked for.
  const Case cases[] = {
      {"interrupted turn", answers_stop + "exit 0\n", true, true, "ok",
       R"({"request":{"subtype":"interrupt"},"request_id":"stop","type":"control_request"})"
       "\n"},
      {"interrupt with a failed exit is still fine", answers_stop + "exit 4\n", true, true, "ok",
       R"({"request":{"subtype":"interrupt"},"request_id":"stop","type":"control_request"})"
       "\n"},
      {"no interrupt before the prompt", "while read -r line; do :; done\nexit 0\n", false, true, "ok", ""},
      {"clean end that failed", "while read -r line; do :; done\nexit 3\n", true, false,
       "AI failed: provider_process_failed", ""},
      {"child that ignores everything", "trap '' TERM\nwhile :; do sleep 0.05; done\n", true, true,
       "ok", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory. A file left by an earlier case would otherwise be read as
    // output of a later one that sends nothing.
    std::filesystem::remove(dir_.path() / "sent.txt");
    auto client = start(c.script);
    client->prompt_sent = c.prompt_sent;
    const auto result = runtime::testing::run_for(
        *runtime_, [](Client& cl, bool interrupt) -> asio::awaitable<std::string> {
          // Short limits keep the case of the stubborn child quick, since it uses up its waits in
          // full.
          auto ended = co_await shutdown_child(cl, interrupt, {300ms, 100ms});
          co_return ended ? std::string("ok") : ended.error().text();
        }(*client, c.interrupt));
    EXPECT_EQ(result, c.expected);
    // A case that never writes the file is expected to read as empty text.
    EXPECT_EQ(agents::testing::read_text(dir_.path() / "sent.txt"), c.sent);
  }
}

// With structured output on, the StructuredOutput tool is the one tool let through, both in the
// announced list and in an assistant message; with it off, even that one is refused.
TEST(ClaudeMessages, LockDownRefusesToolsHooksAndToolUse) {
  struct Case {
    const char* message;
    bool structured;
    std::string expected;
  };
  // Lists that are absent count as empty, so an init message without "mcp_servers" passes. In the
  // assistant message with two blocks the tool use comes second, so a check of the first block
  // alone would miss it.
  const Case cases[] = {
      {R"({"type":"system","subtype":"init","tools":[],"mcp_servers":[],"plugins":[]})", false, "ok"},
      {R"({"type":"system","subtype":"init","tools":["StructuredOutput"]})", true, "ok"},
      {R"({"type":"system","subtype":"init","tools":["StructuredOutput"]})", false,
       "AI failed: provider_unexpected_tools"},
      {R"({"type":"system","subtype":"init","tools":["StructuredOutput","Bash"]})", true,
       "AI failed: provider_unexpected_tools"},
      {R"({"type":"system","subtype":"init","mcp_servers":[{"name":"x"}]})", false,
       "AI failed: provider_unexpected_tools"},
      {R"({"type":"system","subtype":"init","plugins":["p"]})", false,
       "AI failed: provider_unexpected_tools"},
      {R"({"type":"system","subtype":"hook_started"})", false,
       "AI failed: provider_unexpected_tool_execution"},
      {R"({"type":"system","subtype":"task_progress"})", false,
       "AI failed: provider_unexpected_tool_execution"},
      {R"({"type":"system","subtype":"api_retry"})", false, "ok"},
      {R"({"type":"assistant","message":{"content":[{"type":"text"},{"type":"tool_use","name":"Read"}]}})",
       false, "AI failed: provider_unexpected_tool_execution"},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"StructuredOutput"}]}})",
       true, "ok"},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"StructuredOutput"}]}})",
       false, "AI failed: provider_unexpected_tool_execution"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto result = reject_execution(Json::parse(c.message), c.structured);
    EXPECT_EQ(result ? std::string("ok") : result.error().text(), c.expected);
  }
}

// An answer is accepted only for the first-party provider, and a missing account is refused. A key
// source refuses the account when it names a real source; "none" or a value that is not a string,
// such as 7, does not.
TEST(ClaudeMessages, AccountRulesOfTheInitializeAnswer) {
  struct Case {
    const char* answer;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"account":{"apiProvider":"firstParty"}})", true},
      {R"({"account":{"apiProvider":"firstParty","apiKeySource":"none"}})", true},
      {R"({"account":{"apiProvider":"firstParty","apiKeySource":""}})", true},
      {R"({"account":{"apiProvider":"firstParty","apiKeySource":7}})", true},
      {R"({"account":{"apiProvider":"firstParty","apiKeySource":"ANTHROPIC_API_KEY"}})", false},
      {R"({"account":{"apiProvider":"bedrock"}})", false},
      {R"({})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const auto result = check_account(Json::parse(c.answer));
    EXPECT_EQ(result.has_value(), c.accepted);
    if (!result) {
      EXPECT_EQ(result.error().text(), "provider_authentication_required");
    }
  }
}

// An empty string tells the caller to clear the preview, while nullopt means there is nothing new
// to show.
TEST(ClaudeMessages, PreviewFollowsOneBlockWithinItsLimit) {
  AnswerPreview preview;
  const auto event = [](const char* text) { return Json::parse(text); };
  EXPECT_EQ(preview.observe(event(R"({"type":"message_start"})"), false), "");
  EXPECT_EQ(preview.observe(event(R"({"type":"content_block_start","index":1,"content_block":{"type":"text"}})"), false),
            std::nullopt);
  EXPECT_EQ(preview.observe(event(R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Hi"}})"), false),
            "Hi");
  // Block 1 is the one being followed, so text for block 2 is ignored.
  EXPECT_EQ(preview.observe(event(R"({"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"X"}})"), false),
            std::nullopt);
  // Two bytes, "Hi", are already held, so a further kMaxPreviewBytes goes over the limit by 2.
  const std::string big = std::string(kMaxPreviewBytes, 'y');
  Json large = event(R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta"}})");
  large["delta"]["text"] = big;
  EXPECT_EQ(preview.observe(large, false), std::nullopt);
  // Once the limit has been passed even a single byte is refused; the preview stays stopped until
  // the next message_start resets it.
  EXPECT_EQ(preview.observe(event(R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"!"}})"), false),
            std::nullopt);
  EXPECT_EQ(preview.observe(event(R"({"type":"message_start"})"), false), "");
  // With structured output the followed block is the StructuredOutput tool call, and its partial
  // JSON is shown as it arrives, incomplete or not.
  EXPECT_EQ(preview.observe(event(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","name":"StructuredOutput"}})"), true),
            std::nullopt);
  EXPECT_EQ(preview.observe(event(R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"a\""}})"), true),
            R"({"a")");
}

// A known assistant error decides the result on its own. An unknown or absent one falls back to
// the texts in "errors", compared without regard to case.
TEST(ClaudeMessages, ResultErrorsMapByAssistantErrorThenText) {
  struct Case {
    std::optional<std::string> assistant;
    const char* result;
    std::string expected;
  };
  // The number in the mixed list does not keep the strings beside it from being used. An "errors"
  // member that is a plain string is not searched, so "context window" there gives the general
  // failure.
  const Case cases[] = {
      {"overloaded", R"({})", "provider_rate_limited"},
      {"server_error", R"({})", "provider_outcome_unknown"},
      {"model_not_found", R"({})", "provider_model_unavailable"},
      {"max_output_tokens", R"({})", "Model context limit exceeded"},
      {"oauth_org_not_allowed", R"({})", "provider_authentication_required"},
      {"something_else", R"({"errors":["Prompt Is Too Long"]})", "Model context limit exceeded"},
      {std::nullopt, R"({"errors":["PROMPT IS TOO LONG"]})", "Model context limit exceeded"},
      {std::nullopt, R"({"errors":[1,"Connection","reset"]})", "provider_outcome_unknown"},
      {std::nullopt, R"({"errors":["request timed out"]})", "provider_outcome_unknown"},
      {std::nullopt, R"({"errors":"context window"})", "AI failed: provider_request_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    EXPECT_EQ(result_error(c.assistant, Json::parse(c.result), std::nullopt).text(), c.expected);
  }
  // The reset time passed as the third argument comes back as the retry time of a rate limit.
  EXPECT_EQ(result_error("rate_limit", Json::object(), 99).retry_at_ms(), 99u);
}

TEST(ClaudeMessages, ImageBlocksKeepTheirOwnLimits) {
  agents::testing::TempDir dir;
  const auto png = [&](const char* name, std::uint32_t w, std::uint32_t h, std::size_t size) {
    // The length is given because the literal contains zero bytes, at which a plain C string would
    // end. The 16 bytes are the PNG signature (8), the chunk length 13 (4) and "IHDR" (4).
    std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    for (const auto v : {w, h}) {
      // Width and height are written with the highest byte first, as PNG stores them: 8000 becomes
      // 00 00 1F 40.
      for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(v >> shift));
    }
    // Pads the file to the wanted size or cuts it. The header built so far has 24 bytes, so the
    // size 23 removes the last byte of the height.
    bytes.resize(size, 'p');
    const auto path = dir.path() / name;
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is used.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  };
  struct Case {
    std::filesystem::path path;
    std::string expected;
  };
  // The first image sits exactly on both limits, 8000 pixels and 7500000 bytes. The next two each
  // exceed one of them by a single unit while staying within the other.
  const Case cases[] = {
      {png("ok.png", 8000, 1, 7500000), "ok"},
      {png("big.png", 10, 10, 7500001), "provider_image_too_large"},
      {png("wide.png", 8001, 1, 100), "provider_image_dimensions_exceeded"},
      {png("zero.png", 0, 5, 100), "provider_image_dimensions_exceeded"},
      {png("short.png", 1, 1, 23), "provider_invalid_image_attachment"},
      {dir.path() / "missing.png", "provider_image_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto block = image_content(c.path);
    EXPECT_EQ(block ? std::string("ok") : block.error().message(), c.expected);
  }
  const auto block = image_content(png("small.png", 2, 3, 40));
  ASSERT_TRUE(block);
  EXPECT_EQ((*block)["source"]["media_type"], "image/png");
  EXPECT_EQ((*block)["source"]["type"], "base64");
  const Json message = user_message("look", *block);
  // The image block goes before the text block in the message.
  EXPECT_EQ(message["message"]["content"][0]["type"], "image");
  EXPECT_EQ(message["message"]["content"][1]["text"], "look");
}

TEST(AgentUsage, ClaudeWindowsReplaceAppendAndStopAt64) {
  records::ProviderSnapshot snapshot;
  const auto event = [](const std::string& type, const char* status) {
    return Json{{"status", status}, {"rateLimitType", type}, {"utilization", 0.5}, {"resetsAt", 1700000000}};
  };
  update_usage(event("five_hour", "allowed"), snapshot, 10);
  update_usage(event("seven_day_opus", "allowed_warning"), snapshot, 11);
  // A second report for five_hour replaces the first in its place, so there are still two windows
  // and index 0 now holds the rejected one.
  update_usage(event("five_hour", "rejected"), snapshot, 12);
  ASSERT_EQ(snapshot.usage.size(), 2u);
  EXPECT_EQ(snapshot.usage[0].status, records::UsageStatus::rejected);
  EXPECT_EQ(snapshot.usage[0].duration_minutes, 300u);
  // Utilization is a fraction, so 0.5 becomes 50 percent, and the reset time in seconds is
  // multiplied by 1000 to give milliseconds.
  EXPECT_EQ(snapshot.usage[0].used_percent, 50.0);
  EXPECT_EQ(snapshot.usage[0].resets_at_ms, 1700000000000u);
  EXPECT_EQ(snapshot.usage[1].scope.value,
            (records::UsageScope::Variant{records::UsageScope::Models{{"claude-opus-4-8", "claude-opus-4-8[1m]"}}}));
  EXPECT_EQ(snapshot.usage_updated_at_ms, 12u);
  // This event is ignored as a whole: even the update time stays at 12.
  update_usage(Json{{"status", "blocked"}, {"rateLimitType", "x"}}, snapshot, 13);
  EXPECT_EQ(snapshot.usage_updated_at_ms, 12u);
  // Two windows exist already, so with a limit of 64 only 62 of these 70 new ones find room.
  for (int i = 0; i < 70; ++i) update_usage(event("w" + std::to_string(i), "allowed"), snapshot, 14);
  EXPECT_EQ(snapshot.usage.size(), kMaxClaudeWindows);
  EXPECT_EQ(snapshot.usage_updated_at_ms, 14u);
  // The latest rejected reset after now of a window that limits the model.
  snapshot.usage[1].status = records::UsageStatus::rejected;
  snapshot.usage[1].resets_at_ms = 1800000000000u;
  // Both rejected windows limit this model, and the later of their resets wins.
  EXPECT_EQ(reset_time(snapshot, std::string("claude-opus-4-8"), 100), 1800000000000u);
  // The Opus window does not cover this model, which leaves the earlier reset of the five_hour
  // window.
  EXPECT_EQ(reset_time(snapshot, std::string("claude-sonnet-5"), 100), 1700000000000u);
  // A reset must lie strictly after now; one that falls on the same millisecond no longer counts.
  EXPECT_EQ(reset_time(snapshot, std::string("claude-sonnet-5"), 1700000000000u), std::nullopt);
}

TEST(AgentUsage, CodexReportsReplaceAllWindows) {
  records::ProviderSnapshot snapshot;
  // A report without a limit id is filed under "codex". Full use of 100 percent means rejected, a
  // negative percentage gives an unknown status, and a fractional reset time is dropped.
  codex::update_usage(Json::parse(R"({"rateLimits":{"limitName":"Plus","primary":{"usedPercent":100,"windowDurationMins":300,"resetsAt":1700000000},"secondary":{"usedPercent":-1,"resetsAt":1.5}}})"),
                      snapshot, 5);
  ASSERT_EQ(snapshot.usage.size(), 2u);
  EXPECT_EQ(snapshot.usage[0].id, "codex.primary");
  EXPECT_EQ(snapshot.usage[0].name, "Plus \xC2\xB7 primary");
  EXPECT_EQ(snapshot.usage[0].status, records::UsageStatus::rejected);
  EXPECT_EQ(snapshot.usage[0].resets_at_ms, 1700000000000u);
  EXPECT_EQ(snapshot.usage[1].status, records::UsageStatus::unknown);
  EXPECT_EQ(snapshot.usage[1].resets_at_ms, std::nullopt);
  // No models are listed, so the window applies to the whole account.
  EXPECT_TRUE(std::holds_alternative<records::UsageScope::Account>(snapshot.usage[0].scope.value));
  // The two windows of the first report are gone afterwards, not merged. "a" comes before "z"
  // although it is written second, because the parsed object is ordered by key.
  codex::update_usage(Json::parse(R"({"rateLimitsByLimitId":{"z":{"models":["m1",2,"m2"],"primary":{"usedPercent":99.5}},"a":{"primary":{}}}})"),
                      snapshot, 6);
  ASSERT_EQ(snapshot.usage.size(), 2u);
  EXPECT_EQ(snapshot.usage[0].id, "a.primary");
  // 99.5 percent is still allowed. The number among the models is left out, which leaves m1 and
  // m2.
  EXPECT_EQ(snapshot.usage[1].status, records::UsageStatus::allowed);
  EXPECT_EQ(snapshot.usage[1].scope.value,
            (records::UsageScope::Variant{records::UsageScope::Models{{"m1", "m2"}}}));
  // An empty report is still a valid one: it clears the windows, keeps usage available and moves
  // the update time.
  codex::update_usage(Json::parse(R"({"rateLimitsByLimitId":{}})"), snapshot, 7);
  EXPECT_TRUE(snapshot.usage.empty());
  EXPECT_EQ(snapshot.usage_availability, records::UsageAvailability::available);
  EXPECT_EQ(snapshot.usage_updated_at_ms, 7u);
}

}  // namespace
}  // namespace pellix::inference::claude
