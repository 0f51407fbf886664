#pragma once

// A fake Codex app-server for the tests: a shell program that answers each request by its
// method, with the turn's messages and extra cases given by the test.

#include <string>
#include <string_view>

#include "agents/fake_agent_test_support.h"

namespace pellix::agents::testing {

inline constexpr std::string_view kModels =
    R"({"data":[{"model":"gpt-5.5","displayName":"GPT-5.5","supportedReasoningEfforts":[{"reasoningEffort":"low"},{"reasoningEffort":"high"}],"isDefault":true,"serviceTiers":[{"id":"priority"}],"inputModalities":["text","image"]},{"id":"secret","hidden":true},{"model":"gpt-5.6","supportedReasoningEfforts":[{"reasoningEffort":"medium"}],"inputModalities":["text"]}],"nextCursor":"page2"})";
inline constexpr std::string_view kModelsPage2 =
    R"({"data":[{"model":"gpt-5.5","displayName":"Second"},{"model":"other-model"}],"nextCursor":null})";

// A fake app-server: answers each request by its method; `on_turn` runs after "turn/start" is
// answered, `head` before anything is read, `extra` adds cases of its own.
inline std::string codex_fake(std::string_view on_turn, std::string_view head = "", std::string_view extra = "") {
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
  s += "    initialize) reply \"$id\" '{}' ;;\n"
       "    account/read) reply \"$id\" '{\"account\":{\"type\":\"chatgpt\",\"email\":\"me@example.com\"}}' ;;\n"
       "    model/list) case \"$line\" in *page2*) reply \"$id\" '" + std::string(kModelsPage2) + "' ;;\n"
       "        *) reply \"$id\" '" + std::string(kModels) + "' ;; esac ;;\n"
       "    account/rateLimits/read) reply \"$id\" '{\"rateLimits\":{\"primary\":{\"usedPercent\":25,\"windowDurationMins\":300}}}' ;;\n"
       "    thread/start) reply \"$id\" '{\"thread\":{\"id\":\"th-1\",\"cliVersion\":\"0.153.4\"}}' ;;\n"
       "    turn/start) reply \"$id\" '{\"turn\":{\"id\":\"tu-1\"}}'\n";
  s += on_turn;
  s += "      ;;\n"
       "    turn/interrupt) echo '{\"method\":\"turn/completed\",\"params\":{\"threadId\":\"th-1\",\"turn\":{\"id\":\"tu-1\",\"status\":\"interrupted\"}}}' ;;\n"
       "    account/logout) reply \"$id\" '{}' ;;\n"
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
