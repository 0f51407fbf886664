#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "agents/child_process.h"
#include "core/errors/analysis_error.h"

// How the two command-line agents are started: program, arguments, environment, working
// directory. Every session (a generation, a refresh, a sign-in, a probe) starts a fresh child.
namespace pellix::inference {

// Where an agent lives: its executable (absolute, checked when configured) and its private state
// directory (the data directory, "inference", the provider id).
struct LaunchSettings {
  std::string executable;
  std::filesystem::path state_dir;
};

// How long each step of ending an agent session may take: cancelling a pending sign-in,
// interrupting a started turn, waiting for the child to exit after its input closed; then how
// long a child told to terminate has before it is killed.
struct ShutdownLimits {
  std::chrono::milliseconds step{5000};
  std::chrono::milliseconds terminate{2000};
};

// The child's working directory: the state directory's "work".
std::filesystem::path work_directory(const LaunchSettings& settings);

// Where a library records its running agent children: "agent-processes" in its "inference"
// directory, beside the agents' own state directories.
std::filesystem::path process_records_directory(const std::filesystem::path& data_directory);

// Variables copied from the engine's own environment when it has them, in this order. The
// session bus and runtime directory reach the desktop's keyring, where an agent keeps its
// sign-in; without them the sign-in cannot outlive the child.
inline constexpr std::string_view kPassedThrough[] = {
    "HOME", "TMPDIR", "LANG", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};

// Starts a command after creating its working directory with any missing parents. Failures are
// Failed with the agent's home code (no working directory) or start code (no child); a start
// code carries the system's reason after it, "<code> (<reason>)", since only that tells a
// missing file from one that is no program at all (an installer's placeholder script).
std::expected<std::unique_ptr<agents::ChildProcess>, core::AnalysisError> start_agent(
    asio::any_io_executor executor, const agents::ChildCommand& command,
    std::string_view home_code, std::string_view start_code);

// The failure of an agent whose release is not the pinned one: `code`, then the release it named
// (when it named one in a version's shape) and the one expected, "<code> (found <release>,
// expected <pin>)", for the window to say which is installed and which to install.
core::AnalysisError release_mismatch(std::string_view code, std::string_view found,
                                     std::string_view expected);

}  // namespace pellix::inference

namespace pellix::inference::codex {

inline constexpr std::string_view kHomeUnavailable = "codex_home_unavailable";
inline constexpr std::string_view kStartFailed = "codex_start_failed";
// The variable the pinned release reads its log filter from.
inline constexpr std::string_view kLogFilterVariable = "RUST_LOG";

// The app-server command line with every configuration override, and Codex's environment.
agents::ChildCommand launch_command(const LaunchSettings& settings);

}  // namespace pellix::inference::codex

namespace pellix::inference::claude {

inline constexpr std::string_view kHomeUnavailable = "claude_home_unavailable";
inline constexpr std::string_view kStartFailed = "claude_start_failed";

// The model ids the "sonnet", "opus" and "fable" aliases stand for in one child.
struct DefaultModels {
  std::string sonnet;
  std::string opus;
  std::string fable;
};

// The fixed head, the settings and the caller's arguments, with Claude Code's environment; a
// sign-in child gets the login browser directory's script as its browser.
agents::ChildCommand launch_command(const LaunchSettings& settings,
                                    const std::vector<std::string>& extra_arguments,
                                    const std::optional<std::filesystem::path>& login_browser_dir,
                                    const std::optional<DefaultModels>& default_models);

}  // namespace pellix::inference::claude
