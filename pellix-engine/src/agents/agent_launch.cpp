/*
 * Builds the full command for a Codex or Claude Code child and starts it. Each launch_command
 * fills in program, arguments, environment, working directory and record directory from the
 * LaunchSettings; start_agent then creates the working directory and spawns the child. The
 * environment starts with fixed entries, followed by the variables copied from the engine, and for
 * Claude Code the optional settings come last and may replace earlier ones. Failures are coded
 * texts, made by start_agent or by release_mismatch.
 */
#include "agents/agent_launch.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "agents/claude_settings.h"
#include "agents/codex_overrides.h"
#include "inference/coded_failure.h"

namespace pellix::inference {

namespace {

constexpr std::string_view kPath = "/usr/bin:/bin:/usr/sbin:/sbin";
constexpr std::string_view kProcessRecords = "agent-processes";

// A state directory is the library's "inference" directory and the provider id.
std::filesystem::path records_beside(const LaunchSettings& settings) {
  // For data/inference/claude-code this gives data/inference/agent-processes, the same directory
  // process_records_directory(data) names, and the two must stay in step. The state path may not
  // end in a slash, since parent_path would then strip only the slash.
  return settings.state_dir.parent_path() / kProcessRecords;
}

using Environment = std::vector<std::pair<std::string, std::string>>;

void pass_through(Environment& environment) {
  for (const auto name : kPassedThrough) {
    // An unset variable is left out, while one set to nothing is still passed, as empty.
    if (const char* value = std::getenv(std::string(name).c_str())) {
      environment.emplace_back(std::string(name), value);
    }
  }
}

// A later setting of a variable replaces the earlier one in place.
void set(Environment& environment, std::string_view name, std::string value) {
  // Replacing in place keeps a name from appearing twice, which would leave it to the child which
  // value counts.
  for (auto& [key, existing] : environment) {
    if (key == name) {
      existing = std::move(value);
      return;
    }
  }
  environment.emplace_back(std::string(name), std::move(value));
}

}  // namespace

std::filesystem::path work_directory(const LaunchSettings& settings) {
  return settings.state_dir / "work";
}

std::filesystem::path process_records_directory(const std::filesystem::path& data_directory) {
  return data_directory / "inference" / kProcessRecords;
}

std::expected<std::unique_ptr<agents::ChildProcess>, core::AnalysisError> start_agent(
    asio::any_io_executor executor, const agents::ChildCommand& command,
    std::string_view home_code, std::string_view start_code) {
  std::error_code ec;
  std::filesystem::create_directories(command.working_directory, ec);
  // For a directory that already exists create_directories returns false without an error, so the
  // error code and a second look decide, not its result.
  if (ec || !std::filesystem::is_directory(command.working_directory, ec)) {
    return std::unexpected(coded_failure(home_code));
  }
  auto child = agents::ChildProcess::spawn(std::move(executor), command);
  if (!child) {
    return std::unexpected(
        coded_failure(std::string(start_code) + " (" + std::strerror(child.error()) + ")"));
  }
  return std::move(*child);
}

core::AnalysisError release_mismatch(std::string_view code, std::string_view found,
                                     std::string_view expected) {
  // What the agent printed reaches the window: only a short version-shaped word is taken.
  constexpr std::size_t kMaxRelease = 32;
  // The unsigned char parameter matters: isalnum is undefined for most negative values, which a
  // byte above 127 can be as a plain char. An empty word is refused first, as all_of would accept
  // it.
  const bool shaped =
      !found.empty() && found.size() <= kMaxRelease &&
      std::all_of(found.begin(), found.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '.' || c == '-' || c == '+' || c == '_';
      });
  std::string text(code);
  // With found "a-1" and expected "a-2" the text is "code (found a-1, expected a-2)"; an empty,
  // overlong or oddly spelled release gives "code (expected a-2)".
  text += " (";
  if (shaped) {
    text += "found ";
    text += found;
    text += ", ";
  }
  text += "expected ";
  text += expected;
  text += ")";
  return coded_failure(text);
}

namespace codex {

agents::ChildCommand launch_command(const LaunchSettings& settings) {
  agents::ChildCommand command;
  command.executable = settings.executable;
  command.arguments = {"app-server", "--listen", "stdio://", "--strict-config"};
  for (const auto override_text : configuration_overrides()) {
    command.arguments.emplace_back("-c");
    command.arguments.emplace_back(override_text);
  }
  command.environment = {{"PATH", std::string(kPath)},
                         {"CODEX_HOME", settings.state_dir.string()},
                         {std::string(kLogFilterVariable), "off"}};
  // None of the copied names repeats one of the fixed ones, so appending without a lookup keeps
  // names unique; a new name in kPassedThrough has to keep to that for both agents.
  pass_through(command.environment);
  command.working_directory = work_directory(settings);
  command.record_directory = records_beside(settings);
  return command;
}

}  // namespace codex

namespace claude {

agents::ChildCommand launch_command(const LaunchSettings& settings,
                                    const std::vector<std::string>& extra_arguments,
                                    const std::optional<std::filesystem::path>& login_browser_dir,
                                    const std::optional<DefaultModels>& default_models) {
  agents::ChildCommand command;
  command.executable = settings.executable;
  command.arguments = fixed_head();
  command.arguments.insert(command.arguments.end(), extra_arguments.begin(),
                           extra_arguments.end());
  // With "/usr/bin/true" as the browser a child that tries to open a page opens nothing.
  command.environment = {{"PATH", std::string(kPath)},
                         {"CLAUDE_CONFIG_DIR", settings.state_dir.string()},
                         {"DISABLE_UPDATES", "1"},
                         {"DISABLE_AUTOUPDATER", "1"},
                         {"BROWSER", "/usr/bin/true"},
                         {"NO_COLOR", "1"},
                         {"API_TIMEOUT_MS", "600000"},
                         {"CLAUDE_STREAM_IDLE_TIMEOUT_MS", "600000"},
                         {"CLAUDE_BYTE_STREAM_IDLE_TIMEOUT_MS", "600000"},
                         {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                         {"CLAUDE_CODE_DISABLE_OFFICIAL_MARKETPLACE_AUTOINSTALL", "1"},
                         {"CLAUDE_CODE_DISABLE_AUTO_MEMORY", "1"},
                         {"CLAUDE_CODE_SKIP_PROMPT_HISTORY", "1"},
                         {"CLAUDE_CODE_MAX_RETRIES", "0"},
                         {"CLAUDE_CODE_DISABLE_NONSTREAMING_FALLBACK", "1"},
                         {"CLAUDE_CODE_RESUME_INTERRUPTED_TURN", "0"},
                         {"CLAUDE_CODE_DISABLE_FAST_MODE", "1"},
                         {"CLAUDE_CODE_DISABLE_LEGACY_MODEL_REMAP", "1"}};
  pass_through(command.environment);
  // BROWSER is already in the list, so set overwrites /usr/bin/true in its place; the URL variable
  // is new and goes to the end.
  if (login_browser_dir) {
    set(command.environment, "BROWSER", (*login_browser_dir / "browser").string());
    set(command.environment, "PELLIX_CLAUDE_LOGIN_URL_FILE", (*login_browser_dir / "url").string());
  }
  // Without default models the three variables are left out, not passed as empty.
  if (default_models) {
    set(command.environment, "ANTHROPIC_DEFAULT_SONNET_MODEL", default_models->sonnet);
    set(command.environment, "ANTHROPIC_DEFAULT_OPUS_MODEL", default_models->opus);
    set(command.environment, "ANTHROPIC_DEFAULT_FABLE_MODEL", default_models->fable);
  }
  command.working_directory = work_directory(settings);
  command.record_directory = records_beside(settings);
  return command;
}

}  // namespace claude

}  // namespace pellix::inference
