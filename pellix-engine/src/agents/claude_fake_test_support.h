#pragma once

// A fake Claude Code for the tests: a shell program that answers its short invocations (version,
// sign-in status, sign-in, sign-out) by their arguments and otherwise runs as a stream child,
// answering the control requests and running `on_turn` for each user message.

#include <string>
#include <string_view>

#include "agents/fake_agent_test_support.h"

namespace pellix::agents::testing {

inline constexpr std::string_view kSignedIn =
    R"({"loggedIn":true,"authMethod":"claude.ai","apiProvider":"firstParty","email":"me@example.com"})";
inline constexpr std::string_view kInit =
    R"({"type":"control_response","response":{"subtype":"success","request_id":"init","response":{"account":{"apiProvider":"firstParty"},"models":[{"value":"sonnet","supportedEffortLevels":["low","medium","high"]},{"value":"opus"},{"value":"haiku","supportedEffortLevels":["low"]}]}}})";
inline constexpr std::string_view kAddress =
    "https://claude.ai/oauth/authorize?code=true&client_id=abc&redirect_uri=http%3A%2F%2Flocalhost%3A54545%2Fcallback&state=x";

inline const std::string kClaudeAnswer =
    shell_say(R"({"type":"stream_event","event":{"type":"message_start"}})") +
    shell_say(R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"text"}}})") +
    shell_say(R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}}})") +
    shell_say(R"({"type":"rate_limit_event","rate_limit_info":{"rateLimitType":"five_hour","status":"allowed","utilization":0.3}})") +
    shell_say(R"({"type":"result","subtype":"success","is_error":false,"result":"Hello","usage":{"input_tokens":5,"output_tokens":1}})");

struct ClaudeFake {
  std::string version = "2.1.179 (Claude Code)";
  std::string status = std::string(kSignedIn);
  std::string on_turn = kClaudeAnswer;
  std::string login = "sleep 0.2; \"$BROWSER\" '" + std::string(kAddress) + "'; sleep 0.3";
  std::string head;

  // A fake Claude Code: short invocations by their arguments, else a stream child.
  std::string script() const {
    return head +
           "case \" $* \" in\n"
           "  *\" --version \"*) echo '" + version + "'; exit 0 ;;\n"
           "  *\" auth status \"*) echo '" + status + "'; exit 0 ;;\n"
           "  *\" auth login \"*) " + login + "; exit 0 ;;\n"
           "  *\" auth logout \"*) exit 0 ;;\n"
           "esac\n"
           "while IFS= read -r line; do\n"
           "  case \"$line\" in\n"
           "    *'\"request_id\":\"init\"'*) echo '" + std::string(kInit) + "' ;;\n"
           "    *'\"request_id\":\"model\"'*) echo '{\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"model\"}}' ;;\n"
           "    *'\"request_id\":\"stop\"'*) echo '{\"type\":\"result\",\"subtype\":\"error_during_execution\",\"is_error\":true}' ;;\n"
           "    *'\"type\":\"user\"'*)\n" + on_turn + "      ;;\n"
           "  esac\n"
           "done\n";
  }
};

}  // namespace pellix::agents::testing
