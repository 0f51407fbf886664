#include "agents/claude_provider.h"

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents/agent_provider_test_support.h"
#include "agents/claude_fake_test_support.h"
#include "agents/fake_agent_test_support.h"

namespace pellix::inference::claude {
namespace {

using namespace std::chrono_literals;
using agents::testing::AgentProviderFixture;
using agents::testing::RecordingSink;
using agents::testing::shell_say;
using Fake = agents::testing::ClaudeFake;
using agents::testing::kAddress;
using agents::testing::kClaudeAnswer;
using agents::testing::kInit;
using agents::testing::kSignedIn;


class ClaudeProviderTest : public AgentProviderFixture {
 protected:
  void SetUp() override {
    AgentProviderFixture::SetUp();
    ClaudeLimits limits;
    limits.shutdown = {300ms, 300ms};
    limits.address_wait = 1000ms;
    claude_ = ClaudeProvider::with_scheduler(runtime_->executor(), nullptr, limits,
                                             &runtime_->blocking_pool());
    provider_ = claude_;
  }
  GenerationRequest request(std::string key = "g1", std::string model = "claude-sonnet-5",
                            std::optional<std::string> effort = "high") {
    return {std::move(key),
            {"claude-code", std::move(model), std::move(effort), records::InferenceSpeed::standard},
            "",
            "Say hello",
            std::nullopt};
  }
  std::string generate(GenerationRequest r) { return text(run(claude_->generate(std::move(r)))); }
  void wait_for_state(std::string_view state) {
    for (int i = 0; i < 600 && claude_->snapshot().state != state; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(claude_->snapshot().state, state);
  }

  std::shared_ptr<ClaudeProvider> claude_;
};

TEST_F(ClaudeProviderTest, RefreshChecksVersionAndAccountAndListsUnderBothPinSets) {
  EXPECT_EQ(text(run(claude_->refresh())), "AI unavailable: claude_runtime_missing");
  install(Fake{}.script());
  EXPECT_EQ(claude_->snapshot().runtime_version, "2.1.179");
  auto refreshed = run(claude_->refresh());
  ASSERT_TRUE(refreshed) << refreshed.error().text();
  EXPECT_EQ(refreshed->state, "available");
  EXPECT_EQ(refreshed->account, "me@example.com");
  std::vector<std::string> ids;
  for (const auto& model : claude_->models()) ids.push_back(model.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"claude-sonnet-5", "claude-opus-5", "claude-haiku-4-5-20251001",
                                           "claude-sonnet-4-6", "claude-opus-4-8"}));
  struct Case {
    std::string model;
    std::optional<std::string> effort;
    records::InferenceSpeed speed;
    const char* expected;
  };
  const Case kCases[] = {
      {"claude-sonnet-5", "high", records::InferenceSpeed::standard, "ok"},
      {"claude-sonnet-5", "max", records::InferenceSpeed::standard, "provider_model_unavailable"},
      {"claude-opus-5", std::nullopt, records::InferenceSpeed::standard, "ok"},
      {"claude-haiku-4-5-20251001", std::nullopt, records::InferenceSpeed::standard, "ok"},
      {"claude-haiku-4-5-20251001", "low", records::InferenceSpeed::standard, "provider_model_unavailable"},
      {"claude-opus-5", std::nullopt, records::InferenceSpeed::fast, "provider_service_tier_unavailable"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(text(claude_->validate_model({"claude-code", c.model, c.effort, c.speed})), c.expected)
        << c.model;
  }
}

TEST_F(ClaudeProviderTest, AGenerationIsOneTurnWithProgressUsageAndWindows) {
  install(Fake{}.script());
  auto sink = std::make_shared<RecordingSink>();
  auto result = run(claude_->generate_with_progress(request(), sink));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->text, "Hello");
  EXPECT_EQ(result->usage->input_tokens, 5u);
  EXPECT_EQ(result->usage->output_tokens, 1u);
  EXPECT_EQ(result->runtime_version, "2.1.179");
  EXPECT_EQ(sink->seen(), (std::vector<std::string>{"ready", "sent", "text ", "text Hel", "text Hello"}));
  const auto snapshot = claude_->snapshot();
  EXPECT_EQ(snapshot.state, "available");
  EXPECT_EQ(snapshot.usage_availability, records::UsageAvailability::available);
  ASSERT_EQ(snapshot.usage.size(), 1u);

  // Refused before any child starts.
  EXPECT_EQ(generate(request("g2", "claude-unknown")), "provider_model_unavailable");
  EXPECT_EQ(text(run(claude_->generate_image({request("g3"), "/tmp/shot.PNG"}, nullptr))),
            "AI failed: provider_invalid_image_attachment");
  // An attached image is read off the workers and goes with the prompt.
  const auto image = dir_.path() / "shot.png";
  {
    std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x02\0\0\0\x03", 24);
    bytes.resize(40, 'p');
    std::ofstream(image, std::ios::binary) << bytes;
  }
  EXPECT_EQ(text(run(claude_->generate_image({request("g5"), image}, nullptr))), "ok:Hello");
  EXPECT_EQ(text(run(claude_->generate_image({request("g6"), dir_.path() / "missing.png"}, nullptr))),
            "AI failed: provider_image_unavailable");
  // A sink that no longer listens ends the turn before the prompt goes out.
  sink->open = false;
  EXPECT_EQ(text(run(claude_->generate_with_progress(request("g4"), sink))), "AI cancelled");
}

TEST_F(ClaudeProviderTest, FailuresOfTheChildMapToTheirKinds) {
  struct Case {
    const char* name;
    Fake fake;
    const char* expected;
  };
  const auto with = [](auto change) {
    Fake fake;
    change(fake);
    return fake;
  };
  const Case kCases[] = {
      {"other release", with([](Fake& f) { f.version = "2.1.180 (Claude Code)"; }),
       "AI failed: claude_runtime_version_mismatch (found 2.1.180, expected 2.1.179)"},
      {"no version", with([](Fake& f) { f.version = "`rm -rf ~` (Claude Code)"; }),
       "AI failed: claude_runtime_version_mismatch (expected 2.1.179)"},
      {"signed out", Fake::signed_out(), "provider_authentication_required"},
      // Signed in when asked, the sign-in gone by the turn: the release's "success" is an error.
      {"turn signed out", with([](Fake& f) { f.on_turn = agents::testing::kSignedOutTurn; }),
       "provider_authentication_required"},
      {"api key account", with([](Fake& f) {
         f.status = R"({"loggedIn":true,"authMethod":"claude.ai","apiProvider":"bedrock"})";
       }),
       "provider_authentication_required"},
      {"unreadable status", with([](Fake& f) { f.status = "not json"; }),
       "AI failed: provider_invalid_auth_status"},
      {"retry", with([](Fake& f) { f.on_turn = shell_say(R"({"type":"system","subtype":"api_retry"})"); }),
       "provider_outcome_unknown"},
      {"crash mid-turn", with([](Fake& f) { f.on_turn = "      exit 3\n"; }), "provider_outcome_unknown"},
      {"garbage line", with([](Fake& f) { f.on_turn = "      echo 'garbage'\n"; }),
       "AI failed: provider_invalid_json"},
      {"tool use", with([](Fake& f) {
         f.on_turn = shell_say(R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash"}]}})");
       }),
       "AI failed: provider_unexpected_tool_execution"},
      {"blank result", with([](Fake& f) { f.on_turn = shell_say(R"({"type":"result","subtype":"success","result":"  "})"); }),
       "AI failed: provider_invalid_output"},
      {"failed exit after success", with([](Fake& f) { f.on_turn = kClaudeAnswer + "      exit 4\n"; }),
       "AI failed: provider_process_failed"},
      {"line of 64 MiB", with([](Fake& f) { f.on_turn = "      head -c 67108864 /dev/zero | tr '\\0' 'a'; echo\n"; }),
       "AI failed: provider_frame_too_large"},
      {"rate limited", with([](Fake& f) {
         f.on_turn = shell_say(R"({"type":"assistant","error":"rate_limit","message":{"content":[]}})") +
                     shell_say(R"({"type":"result","subtype":"error_during_execution","is_error":true})");
       }),
       "provider_rate_limited"},
  };
  for (const auto& c : kCases) {
    install(c.fake.script());
    EXPECT_EQ(generate(request(c.name)), c.expected) << c.name;
    EXPECT_EQ(claude_->snapshot().error, c.expected) << c.name;
  }
}

// A child that fails says why on its standard error, whichever of a session's children it is:
// its last lines stay with the failure in the provider's state, never with a sign-in that is
// needed, and go with the next success. A file that is no program at all says nothing: the
// system's reason is in the failure itself.
TEST_F(ClaudeProviderTest, AFailedChildLeavesWhatItSaidWithTheFailure) {
  const auto with_head = [](std::string head) {
    Fake fake;
    fake.head = std::move(head);
    return fake.script();
  };
  Fake signed_out = Fake::signed_out();
  signed_out.status += "'; echo 'Not logged in' >&2; echo '";
  const auto placeholder = dir_.path() / "claude.exe";
  std::ofstream(placeholder) << "echo \"Error: claude native binary not installed.\" >&2\nexit 1\n";
  std::filesystem::permissions(placeholder, std::filesystem::perms::owner_all);
  struct Case {
    const char* name;
    std::string script;  // empty: the placeholder
    const char* error;
    std::optional<std::string> said;
  };
  const Case kCases[] = {
      {"version query fails",
       with_head("case \" $* \" in *\" --version \"*)\n"
                 "  echo 'Error: claude native binary not installed.' >&2; exit 1 ;;\nesac\n"),
       "AI failed: provider_process_failed", "Error: claude native binary not installed."},
      {"listing child dies",
       with_head("case \" $* \" in *\" --version \"*|*\" auth \"*) ;;\n"
                 "  *) read -r line; echo 'FATAL: out of memory' >&2; echo "
                 "'ANTHROPIC_API_KEY=sk-ant-api03-abcdefghijkl' >&2; exit 3 ;;\nesac\n"),
       "AI failed: provider_disconnected", "FATAL: out of memory\nANTHROPIC_API_KEY=[redacted]"},
      {"signed out", signed_out.script(), "provider_authentication_required", std::nullopt},
      {"no program", "", "AI failed: claude_start_failed (Exec format error)", std::nullopt},
      {"works", Fake().script(), nullptr, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.script.empty()) {
      ASSERT_TRUE(claude_->configure(placeholder, state_dir()));
    } else {
      install(c.script);
    }
    EXPECT_EQ(text(run(claude_->refresh())), c.error != nullptr ? c.error : "ok");
    const auto snapshot = claude_->snapshot();
    EXPECT_EQ(snapshot.error,
              c.error != nullptr ? std::optional<std::string>(c.error) : std::nullopt);
    EXPECT_EQ(snapshot.error_output, c.said);
  }
}

TEST_F(ClaudeProviderTest, CancelInterruptsASentPromptAndEndsEvenAStubbornChild) {
  struct Case {
    const char* name;
    std::string head;
  };
  const Case kCases[] = {{"answers the interrupt", ""}, {"never exits", "trap '' TERM\n"}};
  for (const auto& c : kCases) {
    Fake fake;
    fake.on_turn = "";
    fake.head = c.head;
    std::string script = fake.script();
    if (!c.head.empty()) script += "while :; do sleep 1; done\n";
    install(script);
    auto generation = start(claude_->generate(request(c.name)));
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(run(claude_->cancel(c.name)));
    ASSERT_EQ(generation.wait_for(2s), std::future_status::ready) << c.name;
    EXPECT_EQ(text(generation.get()), "AI cancelled") << c.name;
  }
}

TEST_F(ClaudeProviderTest, SignInPublishesTheAddressAndSignOutForgetsTheAccount) {
  install(Fake{}.script());
  auto login = run(claude_->login());
  ASSERT_TRUE(login) << login.error().text();
  EXPECT_FALSE(login->url);
  EXPECT_FALSE(login->id.empty());
  for (int i = 0; i < 400 && !claude_->snapshot().login_url; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(claude_->snapshot().login_url, std::string(kAddress));
  // The sign-in ends with a refresh of its own.
  for (int i = 0; i < 600 && claude_->models().size() != 5; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(claude_->models().size(), 5u);
  EXPECT_EQ(claude_->snapshot().state, "available");
  EXPECT_FALSE(claude_->snapshot().login_url);

  EXPECT_TRUE(run(claude_->logout()));
  EXPECT_EQ(claude_->snapshot().state, "needs_auth");
  EXPECT_TRUE(claude_->models().empty());
  EXPECT_EQ(generate(request()), "provider_authentication_required");

  // A sign-in whose browser never gets an address gives up.
  Fake silent;
  silent.login = "sleep 5";
  install(silent.script());
  ASSERT_TRUE(run(claude_->login()));
  wait_for_state("needs_auth");
  for (int i = 0; i < 400 && !claude_->snapshot().error; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(claude_->snapshot().error, "AI failed: claude_login_url_unavailable");
}

// Signed out, the release's status exits with 1: a refresh says the sign-in is needed, nothing
// else, and the state is the one a sign-in starts from.
TEST_F(ClaudeProviderTest, ASignedOutReleaseNeedsSignInAndNothingElse) {
  install(Fake::signed_out().script());
  EXPECT_EQ(text(run(claude_->refresh())), "provider_authentication_required");
  const auto snapshot = claude_->snapshot();
  EXPECT_EQ(snapshot.state, "needs_auth");
  EXPECT_FALSE(snapshot.account);
  EXPECT_TRUE(claude_->models().empty());
}

// Another release refuses a sign-in before it starts: the account check would refuse the account
// it signed in to afterwards.
TEST_F(ClaudeProviderTest, AnotherReleaseStartsNoSignIn) {
  const auto started = dir_.path() / "signed-in-started";
  Fake fake;
  fake.version = "2.1.358 (Claude Code)";
  fake.login = ": > '" + started.string() + "'; " + fake.login;
  install(fake.script());
  EXPECT_EQ(text(run(claude_->login())), "AI failed: provider_login_failed");
  wait_for_state("needs_auth");
  for (int i = 0; i < 400 && !claude_->snapshot().error; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(claude_->snapshot().error,
            "AI failed: claude_runtime_version_mismatch (found 2.1.358, expected 2.1.179)");
  EXPECT_FALSE(std::filesystem::exists(started));
}

// The release's sign-in waits for the browser's answer and never ends when its input closes: a
// cancel ends it within a second, not after the exit wait of a child that may still finish.
TEST_F(ClaudeProviderTest, ACancelledSignInEndsWithinASecond) {
  auto claude = ClaudeProvider::with_scheduler(runtime_->executor(), nullptr, ClaudeLimits{},
                                               &runtime_->blocking_pool());
  provider_ = claude;
  Fake fake;
  fake.login = "\"$BROWSER\" '" + std::string(kAddress) + "'; exec sleep 30";
  install(fake.script());
  auto login = run(claude->login());
  ASSERT_TRUE(login) << login.error().text();
  for (int i = 0; i < 400 && !claude->snapshot().login_url; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(claude->snapshot().login_url, std::string(kAddress));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(claude->cancel_login(login->id)));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_EQ(claude->snapshot().state, "needs_auth");
  EXPECT_FALSE(claude->snapshot().login_url);
}

}  // namespace
}  // namespace pellix::inference::claude
