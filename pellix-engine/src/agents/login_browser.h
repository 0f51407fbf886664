#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/analysis_error.h"

// Claude Code's sign-in wants to open an address in a browser. The engine lets the child open
// nothing: its "BROWSER" is a small script that only writes the address into a file, which the
// engine reads and checks before the application opens it.
namespace pellix::inference::claude::login_browser {

inline constexpr std::string_view kUrlUnavailable = "claude_login_url_unavailable";

// The script the child runs as its browser: one argument of at most 16,384 characters, written
// under a temporary name and renamed, so a reader sees no file or the whole file.
inline constexpr std::string_view kScript =
    "#!/bin/sh\n"
    "set -eu\n"
    "umask 077\n"
    "test \"$#\" -eq 1\n"
    "test \"${#1}\" -le 16384\n"
    "printf '%s\\n' \"$1\" > \"$PELLIX_CLAUDE_LOGIN_URL_FILE.pending\"\n"
    "exec /bin/mv \"$PELLIX_CLAUDE_LOGIN_URL_FILE.pending\" \"$PELLIX_CLAUDE_LOGIN_URL_FILE\"\n";

// The provider's two sign-in hosts: the first serves "/oauth/authorize", the second also
// "/cai/oauth/authorize".
inline constexpr std::string_view kSignInHost = "claude.ai";
inline constexpr std::string_view kSecondSignInHost = "claude.com";

// One sign-in attempt's private directory (mode 0700, under the agent's "work" directory) with
// the browser script; removed with everything in it when the attempt is dropped.
class LoginBrowser {
 public:
  static std::expected<LoginBrowser, core::AnalysisError> create(
      const std::filesystem::path& state_dir);

  LoginBrowser(LoginBrowser&& other) noexcept;
  LoginBrowser& operator=(LoginBrowser&& other) noexcept;
  LoginBrowser(const LoginBrowser&) = delete;
  LoginBrowser& operator=(const LoginBrowser&) = delete;
  ~LoginBrowser();

  // The directory the launch points "BROWSER" and "PELLIX_CLAUDE_LOGIN_URL_FILE" into.
  const std::filesystem::path& directory() const { return directory_; }

  // None while the script has written nothing; the checked address once it has; a failure for a
  // file that cannot be read or an address the engine does not open.
  std::expected<std::optional<std::string>, core::AnalysisError> read_url() const;

 private:
  explicit LoginBrowser(std::filesystem::path directory) : directory_(std::move(directory)) {}

  std::filesystem::path directory_;
};

// The checks of an address read from the file (without its line feed): https, a sign-in host and
// path, no user, port or fragment, and exactly one local "redirect_uri".
bool acceptable_url(std::string_view address);

}  // namespace pellix::inference::claude::login_browser
