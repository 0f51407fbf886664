#pragma once

#include <string_view>

namespace pellix::providers {

// The ids of the text-generation providers the rules know by name. They are stored in settings
// and plans and compared everywhere a provider is chosen, so each is written once, here.
inline constexpr std::string_view kOpencodeGoProvider = "opencode-go";
inline constexpr std::string_view kCommandCodeProvider = "command-code";
// The two command-line agents.
inline constexpr std::string_view kCodexProvider = "codex";
inline constexpr std::string_view kClaudeCodeProvider = "claude-code";

}  // namespace pellix::providers
