#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace pellix::database {

// How the tests open their own connections to a library file.
inline constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// A fresh, private directory under the system's temporary folder, removed with everything in
// it when the object goes. Tests use it to run the library on real files.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pellix-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    path_ = pattern;
  }
  // Another process's folder, used in place and left to its owner.
  static ScratchDirectory borrowed(std::filesystem::path path) {
    return ScratchDirectory(std::move(path), false);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  ~ScratchDirectory() {
    if (!owned_) return;
    std::error_code ignored;
    // Tests take permissions away to provoke failures; give them back so removal works.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  ScratchDirectory(std::filesystem::path path, bool owned) : path_(std::move(path)), owned_(owned) {}

  std::filesystem::path path_;
  bool owned_ = true;
};

}  // namespace pellix::database
