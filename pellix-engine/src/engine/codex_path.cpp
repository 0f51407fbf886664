#include "engine/codex_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "core/models/known_model.h"
#include "core/providers/provider_ids.h"

namespace pellix::engine {
namespace {

EngineError refused(std::string_view text) { return EngineError::InvalidInput{std::string(text)}; }

bool trusted_owner(const struct stat& info) {
  return info.st_uid == ::geteuid() || info.st_uid == 0;
}

// Owned by this user or root and not writable by group or others.
bool only_owner_may_change(const struct stat& info) {
  return trusted_owner(info) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A folder further up: another user who may rename its entries may move the executable's folder
// aside and put one of their own in its place. A sticky folder (/tmp) lets nobody rename what
// is not theirs.
bool only_owner_may_rename_in(const struct stat& info) {
  return trusted_owner(info) &&
         ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (info.st_mode & S_ISVTX) != 0);
}

}  // namespace

std::filesystem::path provider_working_directory(const std::filesystem::path& data_directory,
                                                 std::string_view provider_id) {
  return data_directory / "inference" / std::filesystem::path(std::string(provider_id));
}

std::expected<std::string, EngineError> check_agent_executable(std::string_view path) {
  if (path.empty()) return std::string();
  const std::filesystem::path given{std::string(path)};
  if (!given.is_absolute()) return std::unexpected(refused(kAgentPathNotAbsolute));
  std::error_code error;
  const std::filesystem::path real = std::filesystem::canonical(given, error);
  if (error) return std::unexpected(refused(kAgentPathNotExecutableFile));
  struct stat file {};
  if (::stat(real.c_str(), &file) != 0 || !S_ISREG(file.st_mode) ||
      ::access(real.c_str(), X_OK) != 0) {
    return std::unexpected(refused(kAgentPathNotExecutableFile));
  }
  struct stat folder {};
  if (::stat(real.parent_path().c_str(), &folder) != 0 || !only_owner_may_change(file) ||
      !only_owner_may_change(folder)) {
    return std::unexpected(refused(kAgentPathWritableByOthers));
  }
  for (auto above = real.parent_path(); above != above.parent_path();) {
    above = above.parent_path();
    struct stat info {};
    if (::stat(above.c_str(), &info) != 0 || !only_owner_may_rename_in(info)) {
      return std::unexpected(refused(kAgentPathWritableByOthers));
    }
  }
  // The checked file, not the given path: a link in a folder another user may write would let
  // them point it elsewhere once the check has passed.
  return real.string();
}

std::expected<void, EngineError> configure_codex(const ConfigureProvider& configure_provider,
                                                 std::string_view executable) {
  auto checked = check_agent_executable(executable);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return configure_provider(providers::kCodexProvider, *checked);
}

}  // namespace pellix::engine
