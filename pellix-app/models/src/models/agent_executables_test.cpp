// The agents' executables come from the settings suite only: an object keyed by provider id,
// whose entries that are not a non-empty text name nothing.

#include "models/agent_executables.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace pellix::app {
namespace {

TEST(AgentExecutables, OnlyANonEmptyTextUnderTheProviderIdNamesAnAgent) {
  struct Case {
    const char* name;
    const char* file;  // the settings file; nullptr: none
    AgentExecutables expected;
  };
  const Case cases[] = {
      {"no settings file", nullptr, {}},
      {"no such key", R"({"app.language":"en"})", {}},
      {"both named",
       R"({"providers.agentExecutables":{"codex":"/opt/codex/bin/codex","claude-code":"/opt/claude/claude"}})",
       {"/opt/codex/bin/codex", "/opt/claude/claude"}},
      {"one named, the other empty",
       R"({"providers.agentExecutables":{"codex":"","claude-code":"/opt/claude/claude"}})",
       {std::nullopt, "/opt/claude/claude"}},
      {"values that are not texts",
       R"({"providers.agentExecutables":{"codex":7,"claude-code":["/opt/claude/claude"]}})",
       {}},
      {"an unknown provider id",
       R"({"providers.agentExecutables":{"claude":"/opt/claude/claude"}})",
       {}},
      {"not an object", R"({"providers.agentExecutables":"/opt/codex/bin/codex"})", {}},
  };
  for (const Case& c : cases) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("settings.json");
    if (c.file != nullptr) {
      QFile file(path);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(c.file);
    }
    EXPECT_EQ(read_agent_executables(SettingsStore(path)), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace pellix::app
