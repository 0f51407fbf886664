#pragma once

// Where the running application finds the two command-line agents. They are never looked up on
// PATH: the settings suite names each one by its absolute path (installed where only its owner
// may write), under "providers.agentExecutables", an object keyed by provider id:
//   {"codex": "/opt/codex/bin/codex", "claude-code": "/opt/claude-code/claude"}
// The engine checks each path again before it ever runs it; an agent left unnamed, or one the
// engine refuses, stays unconfigured and its provider says so.

#include <filesystem>
#include <optional>

#include "app/settings_store.h"

namespace pellix::app {

inline constexpr char kAgentExecutablesKey[] = "providers.agentExecutables";

struct AgentExecutables {
  std::optional<std::filesystem::path> codex;
  std::optional<std::filesystem::path> claude_code;

  bool operator==(const AgentExecutables&) const = default;
};

// What the suite names; a value that is not a non-empty text names nothing.
AgentExecutables read_agent_executables(const SettingsStore& suite);

}  // namespace pellix::app
