// The agents' executables come from the settings suite, an object keyed by provider id whose
// entries that are not a non-empty text name nothing, else from their places in the application's
// helper folder.

#include "models/agent_executables.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace pellix::app {
namespace {

// Every case passes an empty helper folder, which switches the installed places off, so an agent
// in the result can only have come from the settings file.
TEST(AgentExecutables, OnlyANonEmptyTextUnderTheProviderIdNamesAnAgent) {
  struct Case {
    const char* name;
    const char* file;  // the settings file; nullptr: none
    AgentExecutables expected;
  };
  // A value of the wrong type reads as an empty text, and a value that is no object as an empty
  // object, so these cases end like a missing key. The id must match exactly: "claude" is not
  // "claude-code".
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
    // A folder for each case, so no settings file is left over from the case before.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("settings.json");
    if (c.file != nullptr) {
      // The block ends the file's life before the store reads the path: closing it writes out what
      // is still buffered.
      QFile file(path);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(c.file);
    }
    EXPECT_EQ(read_agent_executables(SettingsStore(path), {}), c.expected) << c.name;
  }
}

// Returns nothing because ASSERT_TRUE needs a void function; a failure here ends only this helper,
// and the calling test runs on.
void make_agent(const std::filesystem::path& path, std::filesystem::perms perms) {
  std::filesystem::create_directories(path.parent_path());
  QFile file(QString::fromStdString(path.string()));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("#!/bin/sh\nexit 0\n");
  file.close();
  // Replaces the permissions the file was created with, so the process's umask has no say in the
  // execute bit.
  std::filesystem::permissions(path, perms);
}

TEST(AgentExecutables, AnAgentInTheHelperFolderIsFoundUnlessTheSettingsNameAnother) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::filesystem::path helpers = dir.filePath("libexec/pellix").toStdString();
  const std::filesystem::path codex = helpers / "codex" / "codex";
  const std::filesystem::path claude = helpers / "claude-code" / "claude";
  EXPECT_EQ(installed_agent_path(helpers, "codex"), codex);
  EXPECT_EQ(installed_agent_path(helpers, "claude-code"), claude);
  make_agent(codex, std::filesystem::perms::owner_all);
  // Not executable: no agent is there to run.
  make_agent(claude, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const QString settings = dir.filePath("settings.json");
  // No settings file exists yet, so both agents are looked for in the helper folder.
  EXPECT_EQ(read_agent_executables(SettingsStore(settings), helpers),
            (AgentExecutables{codex, std::nullopt}));
  {
    QFile file(settings);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"providers.agentExecutables":{"codex":"/opt/codex/bin/codex"}})");
  }
  // The settings' path replaces the installed codex, though that one is still there and
  // executable. The other agent, which the settings do not name, still falls back to its file
  // without the execute bit and stays unset.
  EXPECT_EQ(read_agent_executables(SettingsStore(settings), helpers),
            (AgentExecutables{"/opt/codex/bin/codex", std::nullopt}));
}

TEST(AgentExecutables, TheHelperFolderIsLibexecBesideTheExecutablesFolder) {
  // Paths compare element by element, so a result still holding a ".." would not equal the
  // expected one.
  EXPECT_EQ(installed_agent_folder("/opt/pellix/bin"),
            std::filesystem::path("/opt/pellix/libexec/pellix"));
  EXPECT_EQ(installed_agent_folder(""), std::filesystem::path());
}

}  // namespace
}  // namespace pellix::app
