#include "storage/library_environment.h"

#include <cctype>

#include "media/media_files.h"
#include "records/codec.h"
#include "storage/library_lock.h"

namespace pellix::storage {
namespace {

using engine::EngineError;

// Far more than any environment file; a longer one is refused unread.
constexpr std::uint64_t kEnvironmentFileLimit = 64 * 1024;

// Earlier builds staged the file under ".tmp" and six random letters or digits; a copy left by a
// kill then is as much a staging leftover as one under today's fixed name.
bool is_staging_name(std::string_view name) {
  if (name == kEnvironmentStagingName) return true;
  if (name.size() != 10 || !name.starts_with(".tmp")) return false;
  for (char c : name.substr(4)) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

std::expected<void, EngineError> check_stored(records::AppEnvironment environment,
                                              const std::filesystem::path& file,
                                              media::FileSystem& fs) {
  auto text = fs.read_file(file, kEnvironmentFileLimit);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text)
    return std::unexpected(EngineError::Storage{std::string(kEnvironmentFileTooLargeText)});
  auto stored = records::read_json<records::AppEnvironment>(**text);
  if (!stored) return std::unexpected(engine::storage_failure(stored.error()));
  if (*stored != environment) {
    return std::unexpected(EngineError::InvalidInput{std::string(kEnvironmentMismatchText)});
  }
  return {};
}

// The staging leftovers of interrupted first opens, or a refusal when the directory holds
// anything else besides the lock file.
std::expected<std::vector<std::string>, EngineError> check_adoptable(
    records::AppEnvironment environment, const std::filesystem::path& data_dir,
    media::FileSystem& fs) {
  std::vector<std::string> leftovers;
  if (environment == records::AppEnvironment::local) return leftovers;
  auto names = fs.list_dir(data_dir);
  if (!names) return std::unexpected(std::move(names.error()));
  // The lock file is always there by now; anything else means an existing library.
  for (std::string& name : *names) {
    if (name == kLockFileName) continue;
    if (!is_staging_name(name)) {
      return std::unexpected(EngineError::InvalidInput{std::string(kOnlyLocalAdoptsText)});
    }
    leftovers.push_back(std::move(name));
  }
  return leftovers;
}

std::expected<void, EngineError> write_environment(records::AppEnvironment environment,
                                                   const std::filesystem::path& data_dir,
                                                   media::FileSystem& fs) {
  const auto staging = data_dir / kEnvironmentStagingName;
  auto written = media_files::write_durably(fs, staging, environment_file_text(environment));
  if (written) {
    auto renamed = media_files::rename_synced_durably(fs, staging, data_dir / kEnvironmentFileName);
    if (renamed) return {};
    written = std::unexpected(renamed.error());
  }
  // Before the rename the staging file is ours to remove; after it, this finds nothing.
  (void)media_files::remove_file_if_exists(fs, staging);
  return written;
}

}  // namespace

std::string environment_file_text(records::AppEnvironment environment) {
  return records::write_json(environment);
}

std::expected<EnvironmentClaim, EngineError> check_environment(
    records::AppEnvironment environment, const std::filesystem::path& data_dir,
    media::FileSystem& fs) {
  const std::filesystem::path file = data_dir / kEnvironmentFileName;
  auto there = fs.exists(file);
  if (!there) return std::unexpected(std::move(there.error()));
  if (*there) {
    if (auto stored = check_stored(environment, file, fs); !stored) {
      return std::unexpected(std::move(stored.error()));
    }
    return EnvironmentClaim{};
  }
  auto leftovers = check_adoptable(environment, data_dir, fs);
  if (!leftovers) return std::unexpected(std::move(leftovers.error()));
  EnvironmentClaim claim{.write_file = true, .stale_staging = {}};
  // The fixed staging name is simply written over; older random ones go first.
  for (std::string& name : *leftovers) {
    if (name != kEnvironmentStagingName) claim.stale_staging.push_back(std::move(name));
  }
  return claim;
}

std::expected<void, EngineError> claim_environment(const EnvironmentClaim& claim,
                                                   records::AppEnvironment environment,
                                                   const std::filesystem::path& data_dir,
                                                   media::FileSystem& fs) {
  if (!claim.write_file) return {};
  for (const std::string& name : claim.stale_staging) {
    if (auto removed = media_files::remove_file_if_exists(fs, data_dir / name); !removed) {
      return removed;
    }
  }
  return write_environment(environment, data_dir, fs);
}

}  // namespace pellix::storage
