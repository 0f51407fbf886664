#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"

// The file operations every media writer goes through (journal, stream files and fragments,
// screenshots, video fragments, tracks, the environment file). It is an interface so that tests
// can put a fault-injecting implementation in its place (one that forgets, at a simulated power
// cut, every write and directory change that was not synced); the engine uses the POSIX one.
//
// A file system is confined to a root, the library's data directory: below the root no path
// component is followed when it is a symbolic link, so a link planted inside the library can
// never send a write, a read or a removal outside it. Paths outside the root are used as given.
//
// Nothing here syncs unless it says so: a file that must survive a power cut is written with
// write_file or write_tail (which sync the file's data), moved into place with rename, and its
// folder synced with sync. Every failure is engine::EngineError::Storage with the system's text;
// no exception leaves these functions.
namespace pellix::media {

using FileResult = std::expected<void, engine::EngineError>;
template <class T>
using FileExpected = std::expected<T, engine::EngineError>;

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Creates the directory and every missing parent, each new one synced into its parent, so
  // a folder that was made survives a power cut. An existing directory is fine.
  virtual FileResult create_dirs(const std::filesystem::path& dir) = 0;
  // Creates or truncates the file, writes all the bytes and syncs the file's data.
  virtual FileResult write_file(const std::filesystem::path& path, std::string_view bytes) = 0;
  // Opens an existing file, sets its length to `keep` (cutting or zero-extending), writes the
  // bytes there and syncs the file's data.
  virtual FileResult write_tail(const std::filesystem::path& path, std::uint64_t keep,
                                std::string_view bytes) = 0;
  // Syncs a file, or a directory's entries.
  virtual FileResult sync(const std::filesystem::path& path) = 0;
  // Renames, replacing an existing target. Neither folder is synced.
  virtual FileResult rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Removes one file; one that is not there counts as removed.
  virtual FileResult remove_file(const std::filesystem::path& path) = 0;
  // Removes the path and everything below it, never following a symbolic link (a link is
  // removed itself). A path that is not there counts as removed.
  virtual FileResult remove_tree(const std::filesystem::path& path) = 0;
  // The whole content of a regular file into `into`, whose storage is reused (a reader of many
  // files of one size allocates once); false when the file is longer than `limit`, and then
  // nothing is read. Anything but a regular file (a directory, a pipe) is a failure.
  virtual FileExpected<bool> read_file_into(const std::filesystem::path& path, std::uint64_t limit,
                                            std::string& into) = 0;
  // The same into a new string; none when the file is longer than `limit`.
  FileExpected<std::optional<std::string>> read_file(const std::filesystem::path& path,
                                                     std::uint64_t limit);
  // Reads into the buffer from `offset` on; fewer bytes than asked only at the end of the file.
  virtual FileExpected<std::size_t> read_at(const std::filesystem::path& path, std::uint64_t offset,
                                            std::span<unsigned char> buffer) = 0;
  // The length of a regular file (a link is not followed).
  virtual FileExpected<std::uint64_t> file_size(const std::filesystem::path& path) = 0;
  // The names in a directory (without "." and ".."), in no particular order.
  virtual FileExpected<std::vector<std::string>> list_dir(const std::filesystem::path& dir) = 0;
  // False when the path does not exist (a dangling link exists); other failures are errors.
  virtual FileExpected<bool> exists(const std::filesystem::path& path) = 0;
};

// The path with "." and ".." folded and no trailing separator: the one form every
// implementation compares paths in.
std::filesystem::path normal_path(const std::filesystem::path& path);

// The real file system, confined to `root` (an absolute path; empty for none).
std::shared_ptr<FileSystem> posix_file_system(std::filesystem::path root);

}  // namespace pellix::media
