#pragma once

// Scripted Claude Codes for the login tests: shell programs the real engine runs as the
// provider's executable, answering by their arguments. One hands a login page to the browser
// the engine gives it and then waits, as a user who has not finished signing in yet; the other
// signs in and out as the real one does.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace pellix::app::testing {

inline constexpr char kLoginPage[] =
    "https://claude.ai/oauth/authorize?code=true&client_id=abc&redirect_uri=http%3A%2F%2Flocalhost%3A54545%2Fcallback&state=x";

// A stream child that answers the engine's control requests: its models (one with effort
// levels, one without any, and "haiku") and the model switch.
inline constexpr char kClaudeModelStream[] =
    "while IFS= read -r line; do\n"
    "  case \"$line\" in\n"
    "    *'\"request_id\":\"init\"'*) echo '{\"type\":\"control_response\",\"response\":"
    "{\"subtype\":\"success\",\"request_id\":\"init\",\"response\":{\"account\":"
    "{\"apiProvider\":\"firstParty\"},\"models\":[{\"value\":\"sonnet\","
    "\"supportedEffortLevels\":[\"low\",\"medium\",\"high\"]},{\"value\":\"opus\"},"
    "{\"value\":\"haiku\",\"supportedEffortLevels\":[\"low\"]}]}}}' ;;\n"
    "    *'\"request_id\":\"model\"'*) echo '{\"type\":\"control_response\",\"response\":"
    "{\"subtype\":\"success\",\"request_id\":\"model\"}}' ;;\n"
    "  esac\n"
    "done\n";

// The pinned release's status signed out: it names no sign-in method and exits with 1.
inline constexpr char kSignedOutStatus[] =
    "echo '{\"loggedIn\": false, \"authMethod\": \"none\", \"apiProvider\": \"firstParty\"}'; "
    "exit 1";

// Writes a program into `dir` that answers its version and runs the arms of `arms` (shell `case`
// arms over its arguments), then `rest`; `$account` names the file of a signed-in account in the
// configuration folder the engine gives it. Its path.
inline std::string write_claude_program(const std::filesystem::path& dir, const std::string& arms,
                                        const std::string& rest,
                                        const std::string& release = "2.1.179") {
  const auto path = dir / "claude";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n"
           "account=\"$CLAUDE_CONFIG_DIR/signed-in\"\n"
           "case \" $* \" in\n"
           "  *\" --version \"*) echo '"
        << release << " (Claude Code)'; exit 0 ;;\n"
        << arms << "esac\n"
        << rest;
  }
  ::chmod(path.c_str(), 0700);
  return path.string();
}

// Its sign-in waits `seconds` after handing over the page, as the release waits for its browser
// (a cancel ends it at once); everything else answers as signed out. Without `hands_over_page` the
// sign-in only waits, so the engine never lists a page of its own for it.
inline std::string write_fake_claude(const std::filesystem::path& dir, int seconds = 30,
                                     bool hands_over_page = true) {
  const std::string browser =
      hands_over_page ? "\"$BROWSER\" '" + std::string(kLoginPage) + "'; " : std::string();
  return write_claude_program(dir,
                              "  *\" auth status \"*) " + std::string(kSignedOutStatus) + " ;;\n"
                              "  *\" auth login \"*) " +
                                  browser + "exec sleep " + std::to_string(seconds) +
                                  " ;;\n"
                                  "  *\" auth logout \"*) exit 0 ;;\n",
                              "exit 1\n");
}

// Its sign-in hands over the page, waits until `approved` exists (the user through the page in
// the browser) and keeps the account in its configuration folder; a sign-out forgets it, and a
// stream child lists its models. Without `signs_in` the sign-in fails at once, before any page,
// as one whose browser never started.
inline std::string write_signing_in_claude(const std::filesystem::path& dir,
                                           const std::filesystem::path& approved,
                                           bool signs_in = true) {
  const std::string login = signs_in
                                ? "  *\" auth login \"*) \"$BROWSER\" '" + std::string(kLoginPage) +
                                      "'\n"
                                      "    i=0; while [ ! -e '" +
                                      approved.string() +
                                      "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
                                      "    : > \"$account\"; exit 0 ;;\n"
                                : "  *\" auth login \"*) echo 'no browser' >&2; exit 1 ;;\n";
  return write_claude_program(
      dir,
      "  *\" auth status \"*)\n"
      "    if [ -e \"$account\" ]; then\n"
      "      echo '{\"loggedIn\":true,\"authMethod\":\"claude.ai\",\"apiProvider\":\"firstParty\","
      "\"email\":\"me@example.com\"}'\n"
      "    exit 0; fi\n"
      "    " + std::string(kSignedOutStatus) + " ;;\n" +
          login + "  *\" auth logout \"*) rm -f \"$account\"; exit 0 ;;\n",
      kClaudeModelStream);
}

// Signed in from the start, as an agent the user signed in to before; its stream child lists
// its models.
inline std::string write_signed_in_claude(const std::filesystem::path& dir) {
  return write_claude_program(
      dir,
      "  *\" auth status \"*) echo '{\"loggedIn\":true,\"authMethod\":\"claude.ai\","
      "\"apiProvider\":\"firstParty\",\"email\":\"me@example.com\"}'; exit 0 ;;\n",
      kClaudeModelStream);
}

}  // namespace pellix::app::testing
