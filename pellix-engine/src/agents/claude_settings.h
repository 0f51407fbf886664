#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellix::inference::claude {

// The pinned Claude Code release.
inline constexpr std::string_view kClaudeVersion = "2.1.179";

// Hooks, memory, plugins and every tool off by name, handed to each child with "--settings".
inline constexpr std::string_view kSettingsText =
    "{\n"
    "  \"disableAllHooks\": true,\n"
    "  \"autoMemoryEnabled\": false,\n"
    "  \"includeGitInstructions\": false,\n"
    "  \"fastMode\": false,\n"
    "  \"switchModelsOnFlag\": false,\n"
    "  \"disableAgentView\": true,\n"
    "  \"disableDeepLinkRegistration\": \"disable\",\n"
    "  \"enabledPlugins\": {},\n"
    "  \"permissions\": { \"defaultMode\": \"dontAsk\", \"deny\": [\"Bash\", \"Read\", \"Write\", "
    "\"Edit\", \"WebFetch\", \"WebSearch\", \"Agent\", \"mcp__*\"] }\n"
    "}\n";

// The empty server map after "--mcp-config".
inline constexpr std::string_view kEmptyMcpConfig = R"({"mcpServers":{}})";

// The head of every Claude Code command line: safe mode, no setting sources (an empty argument,
// not a missing one), and the settings text.
std::vector<std::string> fixed_head();

// The 21 arguments of a stream child (a generation or a model listing): one prompt over
// stream-json, no tools, no MCP servers, no slash commands, at most three turns.
std::vector<std::string> stream_arguments();

// A generation's arguments: the stream arguments, then the model, the effort when given and the
// output schema when given.
std::vector<std::string> generation_arguments(std::string_view model,
                                              std::optional<std::string_view> effort,
                                              std::optional<std::string_view> schema);

}  // namespace pellix::inference::claude
