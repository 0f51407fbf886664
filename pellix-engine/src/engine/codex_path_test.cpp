/*
 * Runs configure_codex against real files in a scratch directory, with a lambda standing in for
 * the registry. The first test builds files, links and folders with chosen permission bits, then
 * walks a table that pairs each path with either a refusal text or the path the registry must
 * receive. Refused paths must never reach the registry. The second test covers the way back: an
 * error from the registry comes out as it went in.
 */
#include "engine/codex_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "database/scratch_directory.h"

namespace pellix::engine {
namespace {

namespace fs = std::filesystem;

// Permissions are set after the file is written because the mode of a new file depends on the
// process's umask; fs::permissions replaces the bits outright.
fs::path make_file(const fs::path& path, fs::perms perms) {
  std::ofstream(path) << "#!/bin/sh\nexit 0\n";
  fs::permissions(path, perms);
  return path;
}

TEST(CodexPath, OnlyAnExecutableOnlyItsOwnerMayChangeIsHandedOn) {
  database::ScratchDirectory scratch;
  const fs::path dir = scratch.path() / "agents";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::owner_all);
  const fs::path open_dir = scratch.path() / "open";
  fs::create_directory(open_dir);
  // Mode 0707: a file in here can be replaced by others even when its own mode is 0700.
  fs::permissions(open_dir, fs::perms::owner_all | fs::perms::others_all);

  const auto rwx = fs::perms::owner_all;
  const fs::path good = make_file(dir / "codex", rwx);
  fs::create_symlink(good, dir / "link");
  make_file(dir / "plain", fs::perms::owner_read | fs::perms::owner_write);
  make_file(dir / "shared", rwx | fs::perms::group_write);
  make_file(open_dir / "codex", rwx);
  fs::create_directory(dir / "folder");
  // A link where anyone may write, to a file where only its owner may.
  fs::create_symlink(good, open_dir / "link");
  // Folders of one's own inside one whose entries anyone may rename, and inside a sticky one.
  const auto own_folder_in = [&](const std::string& name, fs::perms perms) {
    // Only the outer folder's mode varies; "mine" and the file stay 0700. With 0777 outside,
    // anyone could rename "mine" and put another folder in its place, while the sticky bit (1777)
    // limits renaming to the owners.
    const fs::path outer = scratch.path() / name;
    fs::create_directory(outer);
    fs::permissions(outer, perms);
    fs::create_directory(outer / "mine");
    fs::permissions(outer / "mine", fs::perms::owner_all);
    return make_file(outer / "mine" / "codex", rwx);
  };
  const fs::path under_open = own_folder_in("open-above", fs::perms::all);
  const fs::path under_sticky =
      own_folder_in("sticky-above", fs::perms::all | fs::perms::sticky_bit);

  struct Case {
    std::string path;
    std::optional<std::string_view> refusal;  // none: handed to the registry
    // Left empty for the "" case too, where falling back to the path gives "" again.
    std::string handed = {};                  // what the registry gets, when not the path itself
  };
  const std::vector<Case> kCases = {
      {good.string(), std::nullopt},
      {(dir / "link").string(), std::nullopt, good.string()},
      {(open_dir / "link").string(), std::nullopt, good.string()},
      {under_open.string(), kAgentPathWritableByOthers},
      {under_sticky.string(), std::nullopt},
      {"", std::nullopt},  // "not configured" is the provider's to judge
      {"codex", kAgentPathNotAbsolute},
      {"bin/../codex", kAgentPathNotAbsolute},
      {(dir / "missing").string(), kAgentPathNotExecutableFile},
      {(dir / "folder").string(), kAgentPathNotExecutableFile},
      {(dir / "plain").string(), kAgentPathNotExecutableFile},
      {(dir / "shared").string(), kAgentPathWritableByOthers},
      {(open_dir / "codex").string(), kAgentPathWritableByOthers},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    std::vector<std::pair<std::string, std::string>> calls;
    auto result = configure_codex(
        [&](std::string_view provider, std::string_view path) -> std::expected<void, EngineError> {
          // Copies both views into strings, so the record stays valid after the call returns.
          calls.emplace_back(provider, path);
          return {};
        },
        c.path);
    if (c.refusal) {
      // Must end the test on failure, since error() may not be read from a result that holds a
      // value.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), EngineError(EngineError::InvalidInput{std::string(*c.refusal)}));
      EXPECT_TRUE(calls.empty());
    } else {
      EXPECT_TRUE(result.has_value());
      const std::string handed = c.handed.empty() ? c.path : c.handed;
      EXPECT_EQ(calls, (std::vector<std::pair<std::string, std::string>>{{"codex", handed}}));
    }
  }
}

TEST(CodexPath, TheRegistrysAnswerIsReturnedUnchanged) {
  // InvalidState rather than the InvalidInput of a refused path, so the comparison below shows
  // whose error came back.
  const EngineError failure = EngineError::InvalidState{"provider_uses_api_key"};
  auto result = configure_codex(
      [&](std::string_view, std::string_view) -> std::expected<void, EngineError> {
        return std::unexpected(failure);
      },
      "");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), failure);
  EXPECT_EQ(provider_working_directory("/data", "codex"), fs::path("/data/inference/codex"));
}

}  // namespace
}  // namespace pellix::engine
