/*
 * Tests the provider against shell scripts that play the agent, so handshake, messages, failures
 * and shutdown run through a real child process. Most cases install a script made by codex_fake,
 * run one provider call and compare both its answer and the snapshot left behind. The scripts vary
 * in their reply to a turn, their extra request branches and the release they name. The last test
 * needs no child and checks the model matching functions alone.
 */
#include "agents/codex_provider.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents/agent_provider_test_support.h"
#include "agents/codex_fake_test_support.h"

namespace pellix::inference::codex {
namespace {

using namespace std::chrono_literals;
using agents::testing::AgentProviderFixture;
using agents::testing::RecordingSink;
using agents::testing::codex_fake;
using agents::testing::kCodexAddress;
using agents::testing::kCodexAnswer;
using agents::testing::kCodexOffline;
using agents::testing::shell_say;

// Holds one provider under two pointers: provider_ for the base fixture and codex_ for calls in
// the tests. The base SetUp runs first because runtime_, which supplies the executor, belongs to
// it.
class CodexProviderTest : public AgentProviderFixture {
 protected:
  void SetUp() override {
    AgentProviderFixture::SetUp();
    SessionLimits limits;
    // Only the shutdown limits are shortened, so a child that has to be forced to end does not
    // hold up the run. The handshake and command keep their defaults of 15 s and 300 s.
    limits.shutdown = {300ms, 300ms};
    codex_ = CodexProvider::with_scheduler(runtime_->executor(), nullptr, limits);
    provider_ = codex_;
  }
  // The defaults name a pair the fake lists, gpt-5.5 with high, so a test that changes only the
  // key gets past the model checks.
  GenerationRequest request(std::string key = "g1", std::string model = "gpt-5.5",
                            std::optional<std::string> effort = "high") {
    return {std::move(key),
            {"codex", std::move(model), std::move(effort), records::InferenceSpeed::standard},
            "Be brief.",
            "Say hello",
            std::nullopt};
  }
  std::string generate(GenerationRequest r) { return text(run(codex_->generate(std::move(r)))); }

  std::shared_ptr<CodexProvider> codex_;
};

TEST_F(CodexProviderTest, NothingRunsBeforeAnAbsoluteExecutableIsConfigured) {
  EXPECT_EQ(generate(request()), "AI unavailable: codex_runtime_missing");
  EXPECT_EQ(text(run(codex_->refresh())), "AI unavailable: codex_runtime_missing");
  struct Case {
    std::filesystem::path executable;
    std::filesystem::path state;
  };
  // One fault in each row: a relative executable, a directory in place of an executable, and a
  // relative state directory beside a usable executable.
  const Case kRefused[] = {{"codex", state_dir()}, {dir_.path(), state_dir()},
                           {"/bin/sh", "relative/state"}};
  for (const auto& c : kRefused) {
    EXPECT_EQ(text(codex_->configure(c.executable, c.state)), "AI failed: codex_runtime_missing");
  }
  // A refused configuration must leave no trace, so the state is still the one from before the
  // loop.
  EXPECT_EQ(codex_->snapshot().state, "not_configured");
  install(codex_fake(kCodexAnswer));
  const auto snapshot = codex_->snapshot();
  EXPECT_EQ(snapshot.state, "needs_auth");
  EXPECT_EQ(snapshot.runtime_version, "0.153.4");
  EXPECT_EQ(snapshot.name, "ChatGPT \xC2\xB7 Codex");
}

TEST_F(CodexProviderTest, RefreshReadsAccountModelsAndUsage) {
  install(codex_fake(kCodexAnswer));
  auto refreshed = run(codex_->refresh());
  ASSERT_TRUE(refreshed) << refreshed.error().text();
  EXPECT_EQ(refreshed->state, "available");
  EXPECT_EQ(refreshed->account, "me@example.com");
  EXPECT_EQ(refreshed->usage_availability, records::UsageAvailability::available);
  ASSERT_EQ(refreshed->usage.size(), 1u);
  EXPECT_EQ(refreshed->usage[0].id, "codex.primary");
  const auto models = codex_->models();
  // The hidden entry is gone, the alias takes the table's id, the second page's repeat is dropped.
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[0].id, "gpt-5.5");
  EXPECT_EQ(models[0].name, "GPT-5.5");
  EXPECT_EQ(models[0].efforts, (std::vector<std::string>{"low", "high"}));
  // Not among the two efforts above, because the default is not checked against them; the gpt-5.5
  // and medium case below is refused for the same reason.
  EXPECT_EQ(models[0].default_effort, "medium");
  EXPECT_EQ(models[0].supported_speeds,
            (std::vector{records::InferenceSpeed::standard, records::InferenceSpeed::fast}));
  EXPECT_EQ(models[1].id, "gpt-5.6-sol");
  EXPECT_EQ(models[2].id, "other-model");

  struct Case {
    std::optional<std::string> model;
    std::optional<std::string> effort;
    records::InferenceSpeed speed;
    const char* expected;
  };
  // The rows separate the two refusals: "gpt-5.6" reaches its entry through the table and has
  // medium but no fast tier, so the speed is at fault. A missing effort, an effort that is not
  // listed and an id in other case all fail earlier, as an unavailable model.
  const Case kCases[] = {
      {"gpt-5.5", "high", records::InferenceSpeed::fast, "ok"},
      {"gpt-5.6", "medium", records::InferenceSpeed::standard, "ok"},
      {"gpt-5.6", "medium", records::InferenceSpeed::fast, "provider_service_tier_unavailable"},
      {"gpt-5.5", std::nullopt, records::InferenceSpeed::standard, "provider_model_unavailable"},
      {"gpt-5.5", "medium", records::InferenceSpeed::standard, "provider_model_unavailable"},
      {"GPT-5.5", "high", records::InferenceSpeed::standard, "provider_model_unavailable"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(text(codex_->validate_model({"codex", c.model, c.effort, c.speed})), c.expected)
        << c.model.value_or("-") << " " << c.effort.value_or("-");
  }
}

TEST_F(CodexProviderTest, AGenerationIsOneTurnWithProgressUsageAndVersion) {
  install(codex_fake(kCodexAnswer));
  auto sink = std::make_shared<RecordingSink>();
  auto result = run(codex_->generate_with_progress(request(), sink));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->text, "Hello");
  EXPECT_EQ(result->usage->input_tokens, 11u);
  EXPECT_EQ(result->usage->output_tokens, 2u);
  EXPECT_EQ(result->runtime_version, "0.153.4");
  // Each text update carries the whole answer so far, not the new piece: first empty, then "Hel",
  // then "Hello". Ready and sent come first because generate reports both before it writes the
  // turn.
  EXPECT_EQ(sink->seen(), (std::vector<std::string>{"ready", "sent", "text ", "text Hel", "text Hello"}));
  EXPECT_EQ(codex_->snapshot().state, "available");

  // Image requests: the path is checked before anything starts, then the model's modalities.
  struct Case {
    std::string model;
    std::optional<std::string> effort;
    std::filesystem::path image;
    const char* expected;
  };
  const Case kCases[] = {
      {"gpt-5.5", "high", "shot.png", "AI failed: provider_invalid_image_attachment"},
      {"gpt-5.5", "high", "/tmp/shot.PNG", "AI failed: provider_invalid_image_attachment"},
      {"gpt-5.6", "medium", "/tmp/shot.png", "AI failed: provider_image_input_unsupported"},
      {"gpt-5.5", "high", "/tmp/shot.png", "ok:Hello"},
  };
  // The key "img" can be used again in each round, since the previous generation has ended by
  // then.
  for (const auto& c : kCases) {
    EXPECT_EQ(text(run(codex_->generate_image({request("img", c.model, c.effort), c.image}, nullptr))),
              c.expected)
        << c.image;
  }
}

TEST_F(CodexProviderTest, FailedTurnsAndBrokenChildrenMapToTheirKinds) {
  struct Case {
    const char* name;
    // Shell lines given to codex_fake as its reaction to the turn.
    std::string on_turn;
    const char* expected;
  };
  // The expected texts fall into two groups. A child that dies or fails without a known reason
  // leaves the outcome unknown, while a broken protocol, a tool call or a blank answer has a code
  // of its own. In the last row 67108864 is 64 * 1024 * 1024, and tr turns the zero bytes into
  // letters so that they form one line.
  const Case kCases[] = {
      {"rate limit", shell_say(R"({"method":"turn/completed","params":{"turn":{"status":"failed","error":{"codexErrorInfo":"rateLimitExceeded"}}}})"),
       "provider_rate_limited"},
      {"unknown failure", shell_say(R"({"method":"turn/completed","params":{"turn":{"status":"failed","error":{"message":"x"}}}})"),
       "provider_outcome_unknown"},
      {"crash mid-turn", "      exit 3\n", "provider_outcome_unknown"},
      // The release offline: its request may have left before the connection failed.
      {"no network", kCodexOffline, "provider_outcome_unknown"},
      {"garbage line", "      echo 'not json at all'\n", "AI failed: provider_invalid_json"},
      {"tool request", shell_say(R"({"id":7,"method":"execCommand","params":{}})"),
       "AI failed: provider_unexpected_tool_request"},
      {"tool run", shell_say(R"({"method":"item/started","params":{"item":{"type":"commandExecution"}}})"),
       "AI failed: provider_unexpected_tool_execution"},
      {"blank answer", shell_say(R"({"method":"item/completed","params":{"item":{"type":"agentMessage","text":" \n "}}})") +
                           shell_say(R"({"method":"turn/completed","params":{"turn":{"status":"completed"}}})"),
       "AI failed: provider_empty_output"},
      {"line of 64 MiB", "      head -c 67108864 /dev/zero | tr '\\0' 'a'; echo\n",
       "AI failed: provider_frame_too_large"},
  };
  // The failure must reach both the caller and the snapshot, in the same words.
  for (const auto& c : kCases) {
    install(codex_fake(c.on_turn));
    EXPECT_EQ(generate(request(c.name)), c.expected) << c.name;
    EXPECT_EQ(codex_->snapshot().error, c.expected) << c.name;
  }
}

// An app-server that fails says why on its standard error: its last lines stay with the failure
// in the provider's state, secrets redacted, until a session ends otherwise.
TEST_F(CodexProviderTest, AFailedChildLeavesWhatItSaidWithTheFailure) {
  struct Case {
    const char* name;
    std::string script;
    // Null stands for a refresh that succeeds and leaves no error in the snapshot.
    const char* error;
    std::optional<std::string> said;
  };
  // The order matters: the silent child follows one that explained itself, so lines left over from
  // the earlier case would show up, and the working child comes last to prove that error and
  // output are both cleared.
  const Case kCases[] = {
      {"explains itself",
       "echo 'Error: failed to read config.toml' >&2\n"
       "echo 'api_key = \"sk-proj-abcdefghijklmnop1234\"' >&2\nexit 2\n",
       "AI failed: codex_connection_failed",
       "Error: failed to read config.toml\napi_key = \"[redacted]\""},
      {"says nothing", "exit 2\n", "AI failed: codex_connection_failed", std::nullopt},
      {"explains itself again", "echo 'panicked at main.rs:1' >&2\nexit 101\n",
       "AI failed: codex_connection_failed", "panicked at main.rs:1"},
      {"works", codex_fake(kCodexAnswer), nullptr, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    install(c.script);
    const auto refreshed = run(codex_->refresh());
    EXPECT_EQ(text(refreshed), c.error != nullptr ? c.error : "ok");
    const auto snapshot = codex_->snapshot();
    EXPECT_EQ(snapshot.error,
              c.error != nullptr ? std::optional<std::string>(c.error) : std::nullopt);
    EXPECT_EQ(snapshot.error_output, c.said);
  }
  // A generation whose child dies mid-turn keeps what it said with the failure too.
  install(codex_fake("      echo 'stream error: connection reset' >&2; exit 3\n"));
  EXPECT_EQ(generate(request()), "provider_outcome_unknown");
  EXPECT_EQ(codex_->snapshot().error_output, "stream error: connection reset");
}

// The added thread/start branch names another release while the handshake raises no objection, so
// the refusal has to come from generate's own comparison of cliVersion.
TEST_F(CodexProviderTest, AWrongAgentReleaseIsRefusedAfterTheThreadStarts) {
  install(codex_fake(kCodexAnswer, "",
               "    thread/start) reply \"$id\" '{\"thread\":{\"id\":\"th-1\",\"cliVersion\":\"0.999.0\"}}' ;;\n"));
  EXPECT_EQ(generate(request()), "AI failed: codex_version_mismatch (found 0.999.0, expected 0.153.4)");
}

// The release names itself in its initialize answer: another one is refused there, before the
// account is read or a sign-in starts that could lead nowhere, and the failure names both
// releases. A sign-out still runs.
TEST_F(CodexProviderTest, AnotherReleaseNamedAtInitializeIsRefusedBeforeAnyAccountWork) {
  constexpr const char* kRefused = "AI failed: codex_version_mismatch (found 0.177.3, expected 0.153.4)";
  install(codex_fake(kCodexAnswer, "", "", "0.177.3"));
  EXPECT_EQ(text(run(codex_->refresh())), kRefused);
  auto snapshot = codex_->snapshot();
  // The handshake fails before account/read, so nothing has told the provider about an account.
  EXPECT_EQ(snapshot.state, "needs_auth");
  EXPECT_FALSE(snapshot.account);
  EXPECT_EQ(snapshot.error, kRefused);
  EXPECT_EQ(generate(request()), kRefused);
  // The caller of login gets the general sign-in failure; the actual reason is found in the
  // snapshot.
  EXPECT_EQ(text(run(codex_->login())), "AI failed: provider_login_failed");
  EXPECT_EQ(codex_->snapshot().error, kRefused);
  EXPECT_FALSE(codex_->snapshot().login_url);
  // Works with the same refused release because run turns the release check off for a logout.
  EXPECT_TRUE(run(codex_->logout()));
  // The pinned release again: the refusal goes with the next refresh.
  install(codex_fake(kCodexAnswer));
  ASSERT_TRUE(run(codex_->refresh()));
  snapshot = codex_->snapshot();
  EXPECT_EQ(snapshot.state, "available");
  EXPECT_FALSE(snapshot.error);
}

TEST_F(CodexProviderTest, CancelInterruptsTheTurnAndEndsEvenAStubbornChild) {
  struct Case {
    const char* name;
    std::string head;
  };
  const Case kCases[] = {
      {"answers the interrupt", ""},
      // Ignores the end of its input and termination: only the kill ends it.
      {"never exits", "trap '' TERM\n"},
  };
  for (const auto& c : kCases) {
    // The empty reaction leaves the turn unanswered, so the generation is still running when the
    // cancel arrives.
    std::string script = codex_fake("", c.head);
    // Keeps the shell alive after its input has ended; together with the ignored TERM signal,
    // neither of the gentler ways can stop it.
    if (!c.head.empty()) script += "while :; do sleep 1; done\n";
    install(script);
    auto generation = start(codex_->generate(request(c.name)));
    // Gives the generation time to get under way. Without the pause, the request under the same
    // key might not meet a running one.
    std::this_thread::sleep_for(500ms);
    // While it runs, a second request under the same key is refused.
    EXPECT_EQ(generate(request(c.name)), "AI failed: duplicate_provider_request");
    EXPECT_TRUE(run(codex_->cancel(c.name)));
    // The cancel returned after the session ended, so its answer is there at once.
    ASSERT_EQ(generation.wait_for(2s), std::future_status::ready) << c.name;
    EXPECT_EQ(text(generation.get()), "AI cancelled") << c.name;
  }
}

TEST_F(CodexProviderTest, SignInHandsOverTheAddressAndSignOutForgetsTheAccount) {
  // The completion for "other" reports a failure and comes first, so the sign-in succeeds only if
  // foreign ids are skipped. The 0.2 s pause keeps the sign-in open long enough for the snapshot
  // to be read with its address still there.
  const std::string login_cases =
      "    account/login/start) reply \"$id\" '{\"loginId\":\"L1\",\"authUrl\":\"https://auth.openai.com/x?y=1\"}'\n"
      "      sleep 0.2\n" +
      shell_say(R"({"method":"account/login/completed","params":{"loginId":"other","success":false}})") +
      shell_say(R"({"method":"account/login/completed","params":{"loginId":"L1","success":true}})") +
      "      ;;\n";
  install(codex_fake(kCodexAnswer, "", login_cases));
  auto login = run(codex_->login());
  ASSERT_TRUE(login) << login.error().text();
  EXPECT_EQ(login->url, "https://auth.openai.com/x?y=1");
  EXPECT_FALSE(login->id.empty());
  // Kept while the sign-in waits, to be opened again where no browser opened it.
  EXPECT_EQ(codex_->snapshot().login_url, "https://auth.openai.com/x?y=1");
  // The sign-in session finishes with a refresh of its own, which forgets the address.
  for (int i = 0; i < 400 && codex_->snapshot().state != "available"; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(codex_->snapshot().state, "available");
  EXPECT_EQ(codex_->snapshot().account, "me@example.com");
  EXPECT_FALSE(codex_->snapshot().login_url);

  EXPECT_TRUE(run(codex_->logout()));
  const auto snapshot = codex_->snapshot();
  EXPECT_EQ(snapshot.state, "needs_auth");
  EXPECT_FALSE(snapshot.account);
  EXPECT_TRUE(codex_->models().empty());
  EXPECT_EQ(generate(request()), "provider_authentication_required");

  // An address outside the two accepted prefixes. It is refused before login sets the state to
  // connecting, so the state remains needs_auth.
  install(codex_fake(kCodexAnswer, "",
               "    account/login/start) reply \"$id\" '{\"loginId\":\"L2\",\"authUrl\":\"https://evil.example/\"}' ;;\n"));
  EXPECT_EQ(text(run(codex_->login())), "AI failed: provider_login_failed");
  EXPECT_EQ(codex_->snapshot().error, "AI failed: provider_invalid_login_url");
  EXPECT_EQ(codex_->snapshot().state, "needs_auth");
}

// The release's sign-in waits for its browser until cancelled; the address stays on offer until
// then, and a cancel ends it at once.
TEST_F(CodexProviderTest, ACancelledSignInEndsAtOnceAndForgetsItsAddress) {
  install(codex_fake(kCodexAnswer));
  auto login = run(codex_->login());
  ASSERT_TRUE(login) << login.error().text();
  EXPECT_EQ(login->url, std::string(kCodexAddress));
  auto snapshot = codex_->snapshot();
  EXPECT_EQ(snapshot.state, "connecting");
  EXPECT_EQ(snapshot.login_url, std::string(kCodexAddress));
  // Measures the cancel itself: the fake never completes this sign-in, and waiting for the command
  // deadline would take 300 s instead of less than one.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(codex_->cancel_login(login->id)));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  snapshot = codex_->snapshot();
  EXPECT_EQ(snapshot.state, "needs_auth");
  EXPECT_FALSE(snapshot.login_url);
}

TEST(CodexModelMatching, MatchesIdsDirectlyOrThroughTheTable) {
  auto model = [](std::string id, std::vector<std::string> efforts) {
    InferenceModel m;
    m.id = std::move(id);
    m.efforts = std::move(efforts);
    return m;
  };
  // The same id appears twice on purpose, first without efforts and then with high.
  // supports_model_effort has to go on to the second entry, while find_reported_model stops at the
  // first, hence true together with index 0.
  const std::vector<InferenceModel> list = {model("gpt-5.6-sol", {}), model("gpt-5.6-sol", {"high"}),
                                            model("house-model", {"low"})};
  struct Case {
    std::optional<std::string> model;
    std::optional<std::string> effort;
    bool supported;
    int found;  // index into the list, -1 for none
  };
  const Case kCases[] = {
      {"gpt-5.6", "high", true, 0},        {"gpt-5.6-sol", "high", true, 0},
      {"gpt-5.6", std::nullopt, false, 0}, {"house-model", "low", true, 2},
      {"house-model", "LOW", false, 2},    {"gpt-5.5", "high", false, -1},
      {"other", "low", false, -1},         {std::nullopt, "high", false, -1},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(supports_model_effort(list, c.model, c.effort), c.supported) << c.model.value_or("-");
    const auto* found = find_reported_model(list, c.model);
    EXPECT_EQ(found == nullptr ? -1 : static_cast<int>(found - list.data()), c.found)
        << c.model.value_or("-");
  }
  // An empty list supports nothing and finds nothing, even for an id that the table knows.
  EXPECT_FALSE(supports_model_effort({}, std::string("gpt-5.5"), std::string("high")));
  EXPECT_EQ(find_reported_model({}, std::string("gpt-5.5")), nullptr);
}

}  // namespace
}  // namespace pellix::inference::codex
