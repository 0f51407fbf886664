/*
 * Resolves each agent's executable from two sources in order: the path the settings object names,
 * then the agent's fixed place in the helper folder. Reading fetches the settings object once and
 * runs the same lookup on it for both provider ids.
 */
#include "models/agent_executables.h"

#include <unistd.h>

#include <QJsonObject>

namespace pellix::app {

namespace {

std::optional<std::filesystem::path> agent_path_named(const QJsonObject& agents,
                                                      const char* provider_id,
                                                      const std::filesystem::path& helper_folder) {
  const QString path = agents.value(QLatin1String(provider_id)).toString();
  // A path from the settings is returned without a look at the disk, so it wins over an installed
  // agent even when no file is there.
  if (!path.isEmpty()) return std::filesystem::path(path.toStdString());
  std::filesystem::path installed = installed_agent_path(helper_folder, provider_id);
  // With an empty folder the path would be relative (codex/codex), and access would look it up
  // from the working directory.
  if (!helper_folder.empty() && access(installed.c_str(), X_OK) == 0) return installed;
  return std::nullopt;
}

}  // namespace

std::filesystem::path installed_agent_folder(const std::filesystem::path& executable_folder) {
  if (executable_folder.empty()) return {};
  return (executable_folder / PELLIX_BIN_TO_HELPERDIR).lexically_normal();
}

std::filesystem::path installed_agent_path(const std::filesystem::path& helper_folder,
                                           std::string_view provider_id) {
  // Any id other than "codex" gets the other agent's place.
  if (provider_id == "codex") return helper_folder / "codex" / "codex";
  return helper_folder / "claude-code" / "claude";
}

AgentExecutables read_agent_executables(const SettingsStore& suite,
                                        const std::filesystem::path& helper_folder) {
  const QJsonObject agents = suite.value(QLatin1String(kAgentExecutablesKey)).toObject();
  return {agent_path_named(agents, "codex", helper_folder),
          agent_path_named(agents, "claude-code", helper_folder)};
}

}  // namespace pellix::app
