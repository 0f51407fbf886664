#include "models/agent_executables.h"

#include <QJsonObject>

namespace pellix::app {

namespace {

std::optional<std::filesystem::path> agent_path_named(const QJsonObject& agents,
                                                      const char* provider_id) {
  const QString path = agents.value(QLatin1String(provider_id)).toString();
  if (path.isEmpty()) return std::nullopt;
  return std::filesystem::path(path.toStdString());
}

}  // namespace

AgentExecutables read_agent_executables(const SettingsStore& suite) {
  const QJsonObject agents = suite.value(QLatin1String(kAgentExecutablesKey)).toObject();
  return {agent_path_named(agents, "codex"), agent_path_named(agents, "claude-code")};
}

}  // namespace pellix::app
