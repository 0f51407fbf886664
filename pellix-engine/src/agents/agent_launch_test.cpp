/*
 * Runs the commands built by launch_command with a shell script in place of the agent and checks
 * what that child received. The fixture writes the script, points the settings at it and keeps a
 * runtime; probe() starts a command, waits for its end and returns the script's record of
 * arguments, directory and environment, or the failure text if it did not start. Tests change the
 * engine's environment through set_env before they build a command, because launch_command copies
 * the variables at that moment, and TearDown puts them back. One test reads the override list
 * alone, without a child.
 */
#include "agents/agent_launch.h"

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "agents/claude_settings.h"
#include "agents/codex_overrides.h"
#include "agents/fake_agent_test_support.h"
#include "runtime/runtime.h"
#include "runtime/runtime_test_support.h"

namespace pellix::inference {
namespace {

using namespace std::chrono_literals;

// An agent that writes its arguments (one per line, bracketed), its directory and its
// environment into "probe" in its working directory, then exits.
constexpr std::string_view kProbe =
    "{ for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; echo \"cwd=$(pwd)\"; env; } > probe\n";

class AgentLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::move(*runtime::Runtime::create(2, 1));
    settings_.executable = agents::testing::write_script(dir_.path(), "agent", kProbe);
    // The directories under the temporary one do not exist yet; start_agent has to make them,
    // which the last test checks.
    settings_.state_dir = dir_.path() / "state" / "inference" / "claude-code";
  }
  void TearDown() override {
    runtime_.reset();
    // Values go back in the order they were saved, so a test sets a variable at most once: with
    // two changes the second entry would restore the first change.
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // Changes the engine's own environment for one test.
  void set_env(const std::string& name, const char* value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied before setenv, which may invalidate the pointer from getenv; nullopt
    // records that the variable was unset, so TearDown removes it.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  // Runs the command to its end and returns what it wrote.
  std::string probe(const agents::ChildCommand& command, std::string_view home_code = "home",
                    std::string_view start_code = "start") {
    auto child = start_agent(runtime_->executor(), command, home_code, start_code);
    if (!child) return child.error().message();
    // The child is passed as a parameter because a capture would live in the lambda object, not in
    // the coroutine's frame.
    auto status = runtime::testing::run_for(
        *runtime_, [](agents::ChildProcess& c) -> asio::awaitable<std::optional<agents::ExitStatus>> {
          co_return co_await c.wait_exit(5000ms);
        }((**child)));
    // This fails if the run did not finish, if no exit status came within five seconds, or if the
    // child exited with an error.
    EXPECT_TRUE(status && *status && (*status)->success());
    return agents::testing::read_text(command.working_directory / "probe");
  }

  agents::testing::TempDir dir_;
  LaunchSettings settings_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::unique_ptr<runtime::Runtime> runtime_;
};

TEST_F(AgentLaunchTest, CodexGetsTheAppServerLineAndOnlyItsVariables) {
  set_env("LANG", "ja_JP.UTF-8");
  set_env("HOME", nullptr);
  // HTTPS_PROXY is not among the passed variables, and HOME is but is unset here, so neither may
  // reach the child.
  set_env("HTTPS_PROXY", "http://proxy.invalid");
  set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus");
  set_env("XDG_RUNTIME_DIR", "/run/user/1000");
  const auto command = codex::launch_command(settings_);
  const auto seen = probe(command);
  std::string expected_args = "[app-server]\n[--listen]\n[stdio://]\n[--strict-config]\n";
  for (const auto override_text : codex::configuration_overrides()) {
    expected_args += "[-c]\n[" + std::string(override_text) + "]\n";
  }
  EXPECT_TRUE(seen.starts_with(expected_args)) << seen;
  EXPECT_NE(seen.find("cwd=" + (settings_.state_dir / "work").string() + "\n"), std::string::npos);
  EXPECT_NE(seen.find("\nCODEX_HOME=" + settings_.state_dir.string() + "\n"), std::string::npos);
  EXPECT_NE(seen.find("\nRUST_LOG=off\n"), std::string::npos);
  EXPECT_NE(seen.find("\nLANG=ja_JP.UTF-8\n"), std::string::npos);
  EXPECT_NE(seen.find("\nDBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus\n"),
            std::string::npos);
  EXPECT_NE(seen.find("\nXDG_RUNTIME_DIR=/run/user/1000\n"), std::string::npos);
  // The leading newline ties the match to the start of a variable's name; without it CODEX_HOME=
  // would match too.
  EXPECT_EQ(seen.find("\nHOME="), std::string::npos);
  EXPECT_EQ(seen.find("PROXY"), std::string::npos);
  // The child's environment is exactly the listed one, in order.
  EXPECT_EQ(command.environment.front(),
            (std::pair<std::string, std::string>{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}));
  // PATH, CODEX_HOME and RUST_LOG, then LANG and the two session variables make six; HOME is
  // unset, and a TMPDIR in the test's own environment would add a seventh.
  EXPECT_EQ(command.environment.size(), 6u);
}

TEST_F(AgentLaunchTest, CodexOverridesKeepTheirOrderAndForms) {
  const auto overrides = codex::configuration_overrides();
  ASSERT_EQ(overrides.size(), 54u);
  EXPECT_EQ(overrides[0], R"(forced_login_method="chatgpt")");
  EXPECT_EQ(overrides[0].size(), 29u);
  EXPECT_EQ(overrides[14], "mcp_servers={}");
  EXPECT_EQ(overrides[15], "plugins={}");
  EXPECT_EQ(overrides[51], R"(model_provider="pellix_codex")");
  EXPECT_TRUE(overrides[52].starts_with("model_providers.pellix_codex={name=\"OpenAI\","));
  EXPECT_TRUE(overrides[52].ends_with(R"(http_headers={version="0.153.4"}})"));
  EXPECT_EQ(overrides[53], "features.unbounded_connection_retries=false");
  for (const auto o : overrides) EXPECT_EQ(o.find(' '), std::string_view::npos) << o;
}

TEST_F(AgentLaunchTest, ClaudeGetsHeadSettingsAndCallerArguments) {
  set_env("HOME", "/home/someone");
  const auto args = claude::generation_arguments("claude-sonnet-5", std::nullopt, std::nullopt);
  const auto seen = probe(claude::launch_command(settings_, args, std::nullopt,
                                                 claude::DefaultModels{"s", "o", "f"}));
  // The script prints an empty argument as [], which proves that --setting-sources is given an
  // empty value and does not take --settings as its value.
  std::string expected = "[--safe-mode]\n[--setting-sources]\n[]\n[--settings]\n[" +
                         std::string(claude::kSettingsText) + "]\n";
  for (const auto& a : args) expected += "[" + a + "]\n";
  EXPECT_TRUE(seen.starts_with(expected)) << seen;
  EXPECT_NE(seen.find("[--tools]\n[]\n[--disallowedTools]"), std::string::npos);
  // Ending in cwd= shows that the model is the last argument, as the script prints the directory
  // right after the arguments.
  EXPECT_NE(seen.find("[--max-turns]\n[3]\n[--model]\n[claude-sonnet-5]\ncwd="), std::string::npos);
  for (const char* variable :
       {"\nCLAUDE_CONFIG_DIR=", "\nBROWSER=/usr/bin/true\n", "\nNO_COLOR=1\n",
        "\nCLAUDE_CODE_DISABLE_LEGACY_MODEL_REMAP=1\n", "\nHOME=/home/someone\n",
        "\nANTHROPIC_DEFAULT_SONNET_MODEL=s\n", "\nANTHROPIC_DEFAULT_OPUS_MODEL=o\n",
        "\nANTHROPIC_DEFAULT_FABLE_MODEL=f\n"}) {
    EXPECT_NE(seen.find(variable), std::string::npos) << variable;
  }
  EXPECT_EQ(claude::kSettingsText.size(), 377u);
  EXPECT_EQ(claude::stream_arguments().size(), 21u);
}

TEST_F(AgentLaunchTest, ClaudeSignInGetsTheLoginBrowserAndNoModelPins) {
  // This directory is never created: the command only carries its paths.
  const auto login = dir_.path() / "login-abcdef";
  const auto command =
      claude::launch_command(settings_, {"auth", "login", "--claudeai"}, login, std::nullopt);
  const auto seen = probe(command);
  EXPECT_NE(seen.find("\nBROWSER=" + (login / "browser").string() + "\n"), std::string::npos);
  EXPECT_NE(seen.find("\nPELLIX_CLAUDE_LOGIN_URL_FILE=" + (login / "url").string() + "\n"),
            std::string::npos);
  EXPECT_EQ(seen.find("ANTHROPIC_DEFAULT"), std::string::npos);
  EXPECT_EQ(seen.find("BROWSER=/usr/bin/true"), std::string::npos);
  // The command's own list is counted, since a shell may merge repeated names before env prints
  // them.
  std::size_t browsers = 0;
  for (const auto& [name, value] : command.environment) browsers += name == "BROWSER" ? 1 : 0;
  EXPECT_EQ(browsers, 1u);
}

TEST_F(AgentLaunchTest, FailuresCarryTheAgentsCodes) {
  // A regular file where the state directory belongs.
  agents::testing::write_script(dir_.path(), "occupied", "");
  // The executable is valid, so only the directory step can fail: "occupied/work" cannot be made
  // under a regular file.
  LaunchSettings blocked{settings_.executable, dir_.path() / "occupied"};
  EXPECT_EQ(probe(codex::launch_command(blocked), codex::kHomeUnavailable, codex::kStartFailed),
            "codex_home_unavailable");
  // A start that fails says why: no file, or a file that is no program (npm's stand-in for
  // Claude Code when its install scripts did not run: shell lines without a "#!" line).
  const auto placeholder = dir_.path() / "claude.exe";
  {
    std::ofstream out(placeholder, std::ios::binary);
    out << "echo \"Error: claude native binary not installed.\" >&2\nexit 1\n";
  }
  // The file must be executable, or the start would fail with a permission error before its format
  // is looked at.
  std::filesystem::permissions(placeholder, std::filesystem::perms::owner_all);
  struct Case {
    std::filesystem::path executable;
    const char* expected;
  };
  const Case kCases[] = {
      {dir_.path() / "no-agent", "claude_start_failed (No such file or directory)"},
      {placeholder, "claude_start_failed (Exec format error)"},
  };
  for (const auto& c : kCases) {
    LaunchSettings unrunnable{c.executable.string(), settings_.state_dir};
    EXPECT_EQ(probe(claude::launch_command(unrunnable, {}, std::nullopt, std::nullopt),
                    claude::kHomeUnavailable, claude::kStartFailed),
              c.expected);
  }
  // The working directory was made on the way, with its parents.
  EXPECT_TRUE(std::filesystem::is_directory(settings_.state_dir / "work"));
}

}  // namespace
}  // namespace pellix::inference
