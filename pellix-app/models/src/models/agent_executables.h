#pragma once

// Where the running application finds the two command-line agents. They are never looked up on
// PATH. Each has a fixed place in the installed application's helper folder
// (<libexecdir>/pellix/codex/codex and <libexecdir>/pellix/claude-code/claude); the settings
// suite may name another by its absolute path (installed where only its owner may write), under
// "providers.agentExecutables", an object keyed by provider id:
//   {"codex": "/opt/codex/bin/codex", "claude-code": "/opt/claude-code/claude"}
// The engine checks each path again before it ever runs it; an agent found nowhere, or one the
// engine refuses, stays unconfigured and its provider's panel says where it is looked for (and,
// for a refused one, why the engine would not run it).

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

// The installed application's helper folder (libexec/pellix) for the executable folder (bin/)
// `executable_folder`.
std::filesystem::path installed_agent_folder(const std::filesystem::path& executable_folder);

// Where `provider_id`'s executable has its place in `helper_folder`.
std::filesystem::path installed_agent_path(const std::filesystem::path& helper_folder,
                                           std::string_view provider_id);

// What the suite names, else the executable in `helper_folder` where one is there; a value that
// is not a non-empty text names nothing.
AgentExecutables read_agent_executables(const SettingsStore& suite,
                                        const std::filesystem::path& helper_folder);

}  // namespace pellix::app
