#pragma once

// A fake Codex app-server for the tests: a shell program that answers each request by its
// method, with the turn's messages and extra cases given by the test. What it says around its
// answers is what the pinned release says, offline and signed out: it names its release in the
// initialize answer, sends notifications of its own before answers (its remote-control status,
// deprecation notices for overrides it renamed, a warning, settings and status changes), answers
// a sign-in start with its address, and ends a turn without a network as failed with
// "httpConnectionFailed".

#include <string>
#include <string_view>

#include "agents/fake_agent_test_support.h"

namespace pellix::agents::testing {

inline constexpr std::string_view kModels =
    R"({"data":[{"model":"gpt-5.5","displayName":"GPT-5.5","supportedReasoningEfforts":[{"reasoningEffort":"low"},{"reasoningEffort":"high"}],"isDefault":true,"serviceTiers":[{"id":"priority"}],"inputModalities":["text","image"]},{"id":"secret","hidden":true},{"model":"gpt-5.6","supportedReasoningEfforts":[{"reasoningEffort":"medium"}],"inputModalities":["text"]}],"nextCursor":"page2"})";
inline constexpr std::string_view kModelsPage2 =
    R"({"data":[{"model":"gpt-5.5","displayName":"Second"},{"model":"other-model"}],"nextCursor":null})";

// The sign-in address as the release gives it.
inline constexpr std::string_view kCodexAddress =
    "https://auth.openai.com/oauth/authorize?response_type=code&client_id=app_x&redirect_uri=http%3A%2F%2Flocalhost%3A1455%2Fauth%2Fcallback&state=s&originator=pellix";

// The release's user agent for a client named "pellix": the client's name, then the release.
inline std::string codex_user_agent(std::string_view release) {
  return "pellix/" + std::string(release) + " (Debian 12.0.0; x86_64) unknown (pellix; 0.1.0)";
}

// What the release says once a thread starts, before it answers the turn's start.
inline const std::string kCodexTurnPreamble =
    shell_say(R"({"method":"deprecationNotice","params":{"summary":"`[features].codex_hooks` is deprecated. Use `[features].hooks` instead.","details":null}})") +
    shell_say(R"({"method":"deprecationNotice","params":{"summary":"`[features].connectors` is deprecated. Use `[features].apps` instead.","details":null}})") +
    shell_say(R"({"method":"warning","params":{"threadId":"th-1","message":"Under-development features enabled: skip_host_skill_discovery."}})") +
    shell_say(R"({"method":"thread/settings/updated","params":{"threadId":"th-1","threadSettings":{"approvalPolicy":"never","sandboxPolicy":{"type":"readOnly","networkAccess":false}}}})");

// A turn of the release with no network: the thread fails and the turn ends failed.
inline const std::string kCodexOffline =
    shell_say(R"({"method":"thread/status/changed","params":{"threadId":"th-1","status":{"type":"systemError"}}})") +
    shell_say(R"({"method":"error","params":{"error":{"message":"Connection failed: error sending request","codexErrorInfo":{"httpConnectionFailed":{"httpStatusCode":null}},"additionalDetails":null},"willRetry":false,"threadId":"th-1","turnId":"tu-1"}})") +
    shell_say(R"({"method":"turn/completed","params":{"threadId":"th-1","turn":{"id":"tu-1","items":[],"status":"failed","error":{"message":"Connection failed: error sending request","codexErrorInfo":{"httpConnectionFailed":{"httpStatusCode":null}},"additionalDetails":null}}}})");

// A fake app-server: answers each request by its method; `on_turn` runs after "turn/start" is
// answered, `head` before anything is read, `extra` adds cases of its own; `release` is the one
// it names.
inline std::string codex_fake(std::string_view on_turn, std::string_view head = "",
                              std::string_view extra = "", std::string_view release = "0.153.4") {
  std::string s = "reply() { printf '{\"id\":%s,\"result\":%s}\\n' \"$1\" \"$2\"; }\n";
  s += head;
  // The id and method are cut out with the shell's own expansions: a process per line made
  // every exchange cost tens of milliseconds on a busy machine, which the tests' limits then had
  // to allow for.
  s += "while IFS= read -r line; do\n"
       "  id=; method=\n"
       "  case \"$line\" in '{\"id\":'[0-9]*,*) id=${line#'{\"id\":'}; id=${id%%,*} ;; esac\n"
       "  case \"$id\" in *[!0-9]*) id= ;; esac\n"
       "  case \"$line\" in *'\"method\":\"'*'\"'*) method=${line##*'\"method\":\"'}; method=${method%%'\"'*} ;; esac\n"
       "  case \"$method\" in\n";
  s += extra;
  s += "    initialize) reply \"$id\" '{\"userAgent\":\"" + codex_user_agent(release) +
       "\",\"platformFamily\":\"unix\",\"platformOs\":\"linux\"}' ;;\n"
       "    account/read)\n" +
       shell_say(R"({"method":"remoteControl/status/changed","params":{"status":"disabled","environmentId":null}})") +
       "      reply \"$id\" '{\"account\":{\"type\":\"chatgpt\",\"email\":\"me@example.com\"},\"requiresOpenaiAuth\":true}' ;;\n"
       "    model/list) case \"$line\" in *page2*) reply \"$id\" '" + std::string(kModelsPage2) + "' ;;\n"
       "        *) reply \"$id\" '" + std::string(kModels) + "' ;; esac ;;\n"
       "    account/rateLimits/read) reply \"$id\" '{\"rateLimits\":{\"primary\":{\"usedPercent\":25,\"windowDurationMins\":300}}}' ;;\n"
       "    thread/start) reply \"$id\" '{\"thread\":{\"id\":\"th-1\",\"cliVersion\":\"0.153.4\"}}' ;;\n"
       "    turn/start)\n" + kCodexTurnPreamble +
       "      reply \"$id\" '{\"turn\":{\"id\":\"tu-1\",\"status\":\"inProgress\"}}'\n" +
       shell_say(R"({"method":"thread/status/changed","params":{"threadId":"th-1","status":{"type":"active","activeFlags":[]}}})") +
       shell_say(R"({"method":"turn/started","params":{"threadId":"th-1","turn":{"id":"tu-1","status":"inProgress"}}})") +
       shell_say(R"({"method":"item/completed","params":{"item":{"type":"userMessage","id":"u1","content":[{"type":"text","text":"Say hello"}]},"threadId":"th-1","turnId":"tu-1"}})");
  s += on_turn;
  s += "      ;;\n"
       "    turn/interrupt) echo '{\"method\":\"turn/completed\",\"params\":{\"threadId\":\"th-1\",\"turn\":{\"id\":\"tu-1\",\"status\":\"interrupted\"}}}' ;;\n"
       "    account/logout) reply \"$id\" '{}' ;;\n"
       // The release's sign-in waits for its browser; a cancel ends it unfinished.
       "    account/login/start) reply \"$id\" '{\"type\":\"chatgpt\",\"loginId\":\"L0\",\"authUrl\":\"" +
       std::string(kCodexAddress) + "\"}' ;;\n"
       "    account/login/cancel) reply \"$id\" '{\"status\":\"canceled\"}'\n" +
       shell_say(R"({"method":"account/login/completed","params":{"loginId":"L0","success":false,"error":"Login server error: Login was not completed"}})") +
       "      ;;\n"
       "  esac\n"
       "done\n";
  return s;
}


inline const std::string kCodexAnswer =
    shell_say(R"({"method":"item/started","params":{"threadId":"th-1","turnId":"tu-1","item":{"type":"agentMessage","id":"m1","phase":"final_answer"}}})") +
    shell_say(R"({"method":"item/agentMessage/delta","params":{"threadId":"th-1","turnId":"tu-1","itemId":"m1","delta":"Hel"}})") +
    shell_say(R"({"method":"item/completed","params":{"threadId":"th-1","turnId":"tu-1","item":{"type":"agentMessage","id":"m1","phase":"final_answer","text":"Hello"}}})") +
    shell_say(R"({"method":"thread/tokenUsage/updated","params":{"tokenUsage":{"total":{"inputTokens":11,"outputTokens":2}}}})") +
    shell_say(R"({"method":"turn/completed","params":{"turn":{"id":"tu-1","status":"completed"}}})");

}  // namespace pellix::agents::testing
