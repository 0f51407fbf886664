#include "storage/media_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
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

// Whether `path` lies in `data_dir` as media_path_in_library() would read it, told from its
// text alone: under the folder, with no empty, "." or ".." part that normalising would change.
bool media_path_plainly_inside(const std::filesystem::path& data_dir, std::string_view path) {
  const std::string_view folder = data_dir.native();
  if (folder.empty() || folder.back() == '/' || !path.starts_with(folder)) return false;
  const std::string_view rest = path.substr(folder.size());
  if (rest.size() < 2 || rest.front() != '/' || rest.back() == '/') return false;
  for (std::size_t at = 0; at < rest.size();) {
    const std::size_t end = std::min(rest.find('/', at + 1), rest.size());
    const std::string_view part = rest.substr(at + 1, end - at - 1);
    if (part.empty() || part == "." || part == "..") return false;
    at = end;
  }
  return true;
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

std::optional<std::string> missing_media_file(const std::filesystem::path& data_dir,
                                              std::string_view path) {
  // Kept per thread: a list's thousands of looks make no allocation each.
  thread_local std::string looked_at;
  if (media_path_plainly_inside(data_dir, path)) {
    looked_at.assign(path);
  } else {
    looked_at = media_path_in_library(data_dir, path).native();
  }
  struct stat status {};
  if (::stat(looked_at.c_str(), &status) == 0) return std::nullopt;
  if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
  return looked_at;
}

}  // namespace pellix::storage
