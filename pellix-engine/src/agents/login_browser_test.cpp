#include "agents/login_browser.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "agents/child_process.h"
#include "agents/fake_agent_test_support.h"
#include "runtime/runtime.h"
#include "runtime/runtime_test_support.h"

namespace pellix::inference::claude::login_browser {
namespace {

using namespace std::chrono_literals;

const std::string kGood =
    "https://claude.ai/oauth/authorize?code=true&client_id=abc&redirect_uri=http%3A%2F%2Flocalhost%3A54545%2Fcallback&state=x";

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. A
// failed stat leaves the zeroed struct, so the result is 0 and matches no expected mode.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info{};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST(LoginBrowser, MakesAPrivateDirectoryWithTheScriptAndRemovesIt) {
  agents::testing::TempDir dir;
  std::filesystem::path made;
  {
    auto browser = LoginBrowser::create(dir.path() / "state");
    ASSERT_TRUE(browser);
    made = browser->directory();
    EXPECT_EQ(made.parent_path(), dir.path() / "state" / "work");
    EXPECT_TRUE(made.filename().string().starts_with("login-"));
    // Six characters of "login-" and six random ones.
    EXPECT_EQ(made.filename().string().size(), 12u);
    EXPECT_EQ(mode_of(made), 0700u);
    EXPECT_EQ(mode_of(made / "browser"), 0700u);
    EXPECT_EQ(agents::testing::read_text(made / "browser"), kScript);
    EXPECT_EQ(kScript.size(), 213u);
    // A success that holds no address: before the script has run, the missing file is not a
    // failure.
    EXPECT_EQ(browser->read_url(), std::nullopt);
    auto second = LoginBrowser::create(dir.path() / "state");
    ASSERT_TRUE(second);
    EXPECT_NE(second->directory(), made);
  }
  // Both browsers went out of scope with the block above, and the destructor took the directory
  // along.
  EXPECT_FALSE(std::filesystem::exists(made));
  // A plain file where the state directory should be: "work" cannot be made under it, which gives
  // the code for the home and not the one for the address.
  agents::testing::write_script(dir.path(), "file", "");
  const auto blocked = LoginBrowser::create(dir.path() / "file");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "claude_home_unavailable");
}

TEST(LoginBrowser, TheScriptHandsOverTheAddressWhole) {
  auto runtime = std::move(*runtime::Runtime::create(2, 1));
  agents::testing::TempDir dir;
  auto browser = *LoginBrowser::create(dir.path());
  const auto run_script = [&](std::vector<std::string> arguments) {
    agents::ChildCommand command;
    command.executable = (browser.directory() / "browser").string();
    command.arguments = std::move(arguments);
    command.environment = {{"PATH", "/usr/bin:/bin"},
                           {"PELLIX_CLAUDE_LOGIN_URL_FILE", (browser.directory() / "url").string()}};
    command.working_directory = dir.path();
    auto child = agents::ChildProcess::spawn(runtime->executor(), command);
    EXPECT_TRUE(child);
    return runtime::testing::run_for(
        *runtime, [](agents::ChildProcess& c) -> asio::awaitable<bool> {
          auto status = co_await c.wait_exit(5000ms);
          co_return status && status->success();
        }(**child));
  };
  // Over the script's limit, or two arguments: no file at all.
  const std::string prefix = kGood + "&pad=";
  // Padded to 16,385 characters, one over the limit. The script's "test" fails and "set -e" ends
  // it before anything is written.
  EXPECT_EQ(run_script({prefix + std::string(16385 - prefix.size(), 'p')}), false);
  EXPECT_EQ(run_script({"a", "b"}), false);
  EXPECT_EQ(browser.read_url(), std::nullopt);
  // An address of exactly 16,384 characters goes through and is accepted.
  const std::string longest = prefix + std::string(16384 - prefix.size(), 'p');
  EXPECT_EQ(run_script({longest}), true);
  // The script's umask of 077 leaves 0600 of the 0666 a shell redirection asks for.
  EXPECT_EQ(mode_of(browser.directory() / "url"), 0600u);
  EXPECT_EQ(browser.read_url(), longest);
  // The temporary name is gone because the script renames the file and does not copy it.
  EXPECT_FALSE(std::filesystem::exists(browser.directory() / "url.pending"));
}

TEST(LoginBrowser, ChecksTheAddressBeforeHandingItOn) {
  struct Case {
    std::string file;
    bool accepted;
  };
  const std::string redirect = "redirect_uri=http%3A%2F%2Flocalhost%3A8080%2Fcallback";
  // The first rows vary the bytes around and inside the line, the next ones the sign-in address,
  // and the later ones the redirect: missing, port 0, no port, a query, https, another host. The
  // row with "redirect%5Furi" passes because names are decoded, and its unescaped value is as good
  // as an escaped one. The last two are a lone line feed and an empty file.
  const Case cases[] = {
      {kGood + "\n", true},
      {kGood, false},
      {kGood + "\r\n", false},
      {"https://claude.ai/oauth/authorize?a=b c&" + redirect + "\n", false},
      {"https://claude.ai/oauth/authorize?a=b\tc&" + redirect + "\n", false},
      {"https://claude.com/cai/oauth/authorize?" + redirect + "\n", true},
      {"https://claude.com/oauth/authorize?" + redirect + "\n", true},
      {"https://claude.ai/cai/oauth/authorize?" + redirect + "\n", false},
      {"https://evil.example/oauth/authorize?" + redirect + "\n", false},
      {"http://claude.ai/oauth/authorize?" + redirect + "\n", false},
      {"https://claude.ai:443/oauth/authorize?" + redirect + "\n", false},
      {"https://user@claude.ai/oauth/authorize?" + redirect + "\n", false},
      {"https://claude.ai/oauth/authorize?" + redirect + "#frag\n", false},
      {"https://claude.ai/oauth/authorize?" + redirect + "&" + redirect + "\n", false},
      {"https://claude.ai/oauth/authorize?a=1\n", false},
      {"https://claude.ai/oauth/authorize?redirect_uri=http%3A%2F%2Flocalhost%3A0%2Fcallback\n", false},
      {"https://claude.ai/oauth/authorize?redirect_uri=http%3A%2F%2Flocalhost%2Fcallback\n", false},
      {"https://claude.ai/oauth/authorize?redirect_uri=http%3A%2F%2Flocalhost%3A1%2Fcallback%3Fx%3D1\n", false},
      {"https://claude.ai/oauth/authorize?redirect_uri=https%3A%2F%2Flocalhost%3A1%2Fcallback\n", false},
      {"https://claude.ai/oauth/authorize?redirect_uri=http%3A%2F%2Fexample.com%3A1%2Fcallback\n", false},
      {"https://claude.ai/oauth/authorize?redirect%5Furi=http://localhost:9/callback\n", true},
      {"\n", false},
      {"", false},
  };
  agents::testing::TempDir dir;
  auto browser = *LoginBrowser::create(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The temporary stream closes at the end of this statement, so the content is on file before
    // read_url opens it. Each row replaces the one before, and the empty row still creates the
    // file, which makes it a failure and not "nothing yet".
    std::ofstream(browser.directory() / "url", std::ios::binary | std::ios::trunc) << c.file;
    const auto url = browser.read_url();
    if (c.accepted) {
      ASSERT_TRUE(url && *url);
      // The address comes back without its line feed and otherwise unchanged.
      EXPECT_EQ(**url, c.file.substr(0, c.file.size() - 1));
    } else {
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error().message(), "claude_login_url_unavailable");
    }
  }
}

}  // namespace
}  // namespace pellix::inference::claude::login_browser
