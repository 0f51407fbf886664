#include "storage/media_paths.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <vector>

#include "storage/manual_store.h"

namespace pellix::storage {

namespace {

constexpr std::array<std::string_view, 3> kMediaFolders = {
    kRecordingsFolderName, kCapturesFolderName, manual::store::kManualFolderName};

bool inside(const std::filesystem::path& folder, const std::filesystem::path& path) {
  auto [folder_end, path_at] =
      std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return folder_end == folder.end() && path_at != path.end();
}

}  // namespace

std::filesystem::path media_path_in_library(const std::filesystem::path& data_dir,
                                            std::string_view path) {
  const std::filesystem::path stored = std::filesystem::path(path).lexically_normal();
  if (!stored.is_absolute() || inside(data_dir.lexically_normal(), stored)) return stored;
  const std::vector<std::filesystem::path> parts(stored.begin(), stored.end());
  // The last media folder that an item and a file follow: the data folder the path was written
  // under may itself hold a folder of one of these names.
  for (std::size_t i = parts.size(); i-- > 0;) {
    if (i + 2 >= parts.size()) continue;
    const std::string name = parts[i].string();
    if (std::find(kMediaFolders.begin(), kMediaFolders.end(), name) == kMediaFolders.end()) {
      continue;
    }
    std::filesystem::path resolved = data_dir;
    for (std::size_t j = i; j < parts.size(); ++j) resolved /= parts[j];
    return resolved;
  }
  return stored;
}

std::filesystem::path media_path_in_library(const Storage& storage, std::string_view path) {
  return media_path_in_library(storage.data_dir(), path);
}

}  // namespace pellix::storage
