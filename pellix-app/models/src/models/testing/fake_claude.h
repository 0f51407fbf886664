#pragma once

// A scripted Claude Code for the models' login tests: a shell program the real engine runs as
// the provider's executable. Its sign-in hands a login page to the browser the engine gives it
// and then waits `seconds`, as a user who has not finished signing in yet (a cancel ends the wait
// only after the engine's grace period); everything else answers as signed out.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace pellix::app::testing {

inline constexpr char kLoginPage[] =
    "https://claude.ai/oauth/authorize?code=true&client_id=abc&redirect_uri=http%3A%2F%2Flocalhost%3A54545%2Fcallback&state=x";

// Writes the program into `dir`; its path.
inline std::string write_fake_claude(const std::filesystem::path& dir, int seconds = 30) {
  const auto path = dir / "claude";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n"
           "case \" $* \" in\n"
           "  *\" --version \"*) echo '2.1.179 (Claude Code)'; exit 0 ;;\n"
           "  *\" auth status \"*) echo '{\"loggedIn\":false}'; exit 0 ;;\n"
           "  *\" auth login \"*) \"$BROWSER\" '"
        << kLoginPage
        << "'; exec sleep " << seconds << " ;;\n"
           "  *\" auth logout \"*) exit 0 ;;\n"
           "esac\n"
           "exit 1\n";
  }
  ::chmod(path.c_str(), 0700);
  return path.string();
}

}  // namespace pellix::app::testing
