#pragma once

// A fake Claude Code for the tests: a shell program that answers its short invocations (version,
// sign-in status, sign-in, sign-out) by their arguments and otherwise runs as a stream child,
// answering the control requests and running `on_turn` for each user message. It speaks as the
// pinned release does: signed out, its status names the sign-in method "none" and exits with 1;
// its sign-in prints the address it hands the browser and then waits for the browser's answer;
// a stream child says nothing of itself ("system/init") until the first user message, and a
// turn signed out ends with a result of subtype "success" that is an error all the same.

#include <string>
#include <string_view>

#include "agents/fake_agent_test_support.h"

namespace pellix::agents::testing {

inline constexpr std::string_view kSignedIn =
    R"({"loggedIn":true,"authMethod":"claude.ai","apiProvider":"firstParty","email":"me@example.com"})";
// The release's status signed out, as it prints it.
inline constexpr std::string_view kSignedOut =
    "{\n  \"loggedIn\": false,\n  \"authMethod\": \"none\",\n  \"apiProvider\": \"firstParty\"\n}";
inline constexpr std::string_view kInit =
    R"({"type":"control_response","response":{"subtype":"success","request_id":"init","response":{"account":{"apiProvider":"firstParty"},"models":[{"value":"sonnet","supportedEffortLevels":["low","medium","high"]},{"value":"opus"},{"value":"haiku","supportedEffortLevels":["low"]}]}}})";
inline constexpr std::string_view kAddress =
    "https://claude.ai/oauth/authorize?code=true&client_id=abc&redirect_uri=http%3A%2F%2Flocalhost%3A54545%2Fcallback&state=x";

// What a stream child says of itself with the first user message.
inline constexpr std::string_view kSystemInit =
    R"({"type":"system","subtype":"init","cwd":"/tmp","session_id":"s1","tools":[],"mcp_servers":[],"model":"claude-sonnet-4-6","permissionMode":"dontAsk","slash_commands":[],"apiKeySource":"none","claude_code_version":"2.1.179","output_style":"default","agents":["Explore","general-purpose","Plan"],"skills":[],"plugins":[]})";

// A turn of the release signed out: a made-up assistant message, then a "success" that is an
// error.
inline const std::string kSignedOutTurn =
    shell_say(R"({"type":"system","subtype":"status","status":"requesting","session_id":"s1"})") +
    shell_say(R"({"type":"assistant","message":{"model":"<synthetic>","role":"assistant","content":[{"type":"text","text":"Not logged in · Please run /login"}]},"parent_tool_use_id":null,"session_id":"s1","error":"authentication_failed"})") +
    shell_say(R"({"type":"result","subtype":"success","is_error":true,"num_turns":1,"result":"Not logged in · Please run /login","session_id":"s1","usage":{"input_tokens":0,"output_tokens":0}})");

inline const std::string kClaudeAnswer =
    shell_say(R"({"type":"stream_event","event":{"type":"message_start"}})") +
    shell_say(R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"text"}}})") +
    shell_say(R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}}})") +
    shell_say(R"({"type":"rate_limit_event","rate_limit_info":{"rateLimitType":"five_hour","status":"allowed","utilization":0.3}})") +
    shell_say(R"({"type":"result","subtype":"success","is_error":false,"result":"Hello","usage":{"input_tokens":5,"output_tokens":1}})");

struct ClaudeFake {
  std::string version = "2.1.179 (Claude Code)";
  std::string status = std::string(kSignedIn);
  // The release's status exits with 1 while signed out.
  int status_exit = 0;
  std::string on_turn = kClaudeAnswer;
  // Hands the browser the address, then waits for the user to finish in it.
  std::string login = "sleep 0.2; echo 'Opening browser to sign in…'; \"$BROWSER\" '" +
                      std::string(kAddress) + "'; echo \"If the browser didn't open, visit: " +
                      std::string(kAddress) + "\"; sleep 0.3";
  std::string head;

  static ClaudeFake signed_out() {
    ClaudeFake fake;
    fake.status = std::string(kSignedOut);
    fake.status_exit = 1;
    fake.on_turn = kSignedOutTurn;
    return fake;
  }

  // A fake Claude Code: short invocations by their arguments, else a stream child.
  std::string script() const {
    return head +
           "case \" $* \" in\n"
           "  *\" --version \"*) echo '" + version + "'; exit 0 ;;\n"
           "  *\" auth status \"*) echo '" + status + "'; exit " + std::to_string(status_exit) + " ;;\n"
           "  *\" auth login \"*) " + login + "; exit 0 ;;\n"
           "  *\" auth logout \"*) exit 0 ;;\n"
           "esac\n"
           "said=\n"
           "while IFS= read -r line; do\n"
           "  case \"$line\" in\n"
           "    *'\"request_id\":\"init\"'*) echo '" + std::string(kInit) + "' ;;\n"
           "    *'\"request_id\":\"model\"'*) echo '{\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"model\"}}' ;;\n"
           "    *'\"request_id\":\"stop\"'*) echo '{\"type\":\"result\",\"subtype\":\"error_during_execution\",\"is_error\":true}' ;;\n"
           "    *'\"type\":\"user\"'*)\n"
           "      [ -n \"$said\" ] || " + say(kSystemInit) + "      said=1\n" + on_turn + "      ;;\n"
           "  esac\n"
           "done\n";
  }
};

}  // namespace pellix::agents::testing
