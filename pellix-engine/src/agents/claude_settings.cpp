#include "agents/claude_settings.h"

namespace pellix::inference::claude {

std::vector<std::string> fixed_head() {
  return {"--safe-mode", "--setting-sources", "", "--settings", std::string(kSettingsText)};
}

std::vector<std::string> stream_arguments() {
  return {"-p",
          "--input-format",
          "stream-json",
          "--output-format",
          "stream-json",
          "--verbose",
          "--include-partial-messages",
          "--no-session-persistence",
          "--tools",
          "",
          "--disallowedTools",
          "mcp__*",
          "--strict-mcp-config",
          "--mcp-config",
          std::string(kEmptyMcpConfig),
          "--disable-slash-commands",
          "--no-chrome",
          "--permission-mode",
          "dontAsk",
          "--max-turns",
          "3"};
}

std::vector<std::string> generation_arguments(std::string_view model,
                                              std::optional<std::string_view> effort,
                                              std::optional<std::string_view> schema) {
  auto arguments = stream_arguments();
  arguments.insert(arguments.end(), {"--model", std::string(model)});
  if (effort) arguments.insert(arguments.end(), {"--effort", std::string(*effort)});
  if (schema) arguments.insert(arguments.end(), {"--json-schema", std::string(*schema)});
  return arguments;
}

}  // namespace pellix::inference::claude
