#include "storage/library_environment.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "media/media_files.h"
#include "records/codec.h"
#include "storage/library_lock.h"

namespace pellix::storage {
namespace {

using engine::EngineError;

std::expected<void, EngineError> check_stored(records::AppEnvironment environment,
                                              const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(engine::storage_failure_from_errno(errno != 0 ? errno : EIO));
  const std::string text(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) return std::unexpected(engine::storage_failure_from_errno(EIO));
  auto stored = records::read_json<records::AppEnvironment>(text);
  if (!stored) return std::unexpected(engine::storage_failure(stored.error()));
  if (*stored != environment) {
    return std::unexpected(EngineError::InvalidInput{std::string(kEnvironmentMismatchText)});
  }
  return {};
}

std::expected<void, EngineError> check_adoptable(records::AppEnvironment environment,
                                                 const std::filesystem::path& data_dir) {
  if (environment == records::AppEnvironment::local) return {};
  std::error_code error;
  std::filesystem::directory_iterator entry(data_dir, error);
  if (error) return std::unexpected(engine::storage_failure(error));
  // The lock file is always there by now; anything else means an existing library. An entry
  // that cannot be read might be one too.
  for (; entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    if (entry->path().filename() != kLockFileName) break;
  }
  if (error || entry != std::filesystem::directory_iterator()) {
    return std::unexpected(EngineError::InvalidInput{std::string(kOnlyLocalAdoptsText)});
  }
  return {};
}

std::expected<void, EngineError> write_environment(records::AppEnvironment environment,
                                                   const std::filesystem::path& data_dir) {
  std::string staging = (data_dir / ".tmpXXXXXX").string();
  const int fd = ::mkstemp(staging.data());
  if (fd < 0) return std::unexpected(engine::storage_failure_from_errno(errno));
  ::close(fd);
  auto written = media_files::write_durably(staging, environment_file_text(environment));
  if (written) {
    auto renamed = media_files::rename_durably(staging, data_dir / kEnvironmentFileName);
    if (renamed) return {};
    written = std::unexpected(renamed.error());
  }
  // Before the rename the staging file is ours to remove; after it, this finds nothing.
  (void)media_files::remove_file_if_exists(staging);
  return written;
}

}  // namespace

std::string environment_file_text(records::AppEnvironment environment) {
  return records::write_json(environment);
}

std::expected<void, EngineError> check_environment(records::AppEnvironment environment,
                                                   const std::filesystem::path& data_dir) {
  const std::filesystem::path file = data_dir / kEnvironmentFileName;
  struct stat info {};
  if (::stat(file.c_str(), &info) == 0) return check_stored(environment, file);
  if (auto adoptable = check_adoptable(environment, data_dir); !adoptable) return adoptable;
  return write_environment(environment, data_dir);
}

}  // namespace pellix::storage
