/*
 * Implements the file operations with POSIX calls and treats one folder, the library root,
 * specially. For a path inside it, open_parent() walks down from the root by descriptor, one
 * component at a time and without following links, and the operation then acts on the last name
 * relative to that open folder. A path outside is used as given. Content writes sync the file's
 * data but not its folder, so a caller that creates, renames or removes a name must also sync the
 * folder for the change to last.
 */
#include "media/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/library_folder_failure.h"

namespace pellix::media {
namespace {

using engine::EngineError;

// Files and folders made here are open to their owner alone; the process umask can only narrow
// these rights further.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirectoryMode = 0700;

// The default argument reads errno at the moment of the call, before the returning function closes
// its descriptors and possibly changes it.
std::unexpected<EngineError> system_failure(int error_number = errno) {
  return std::unexpected(engine::storage_failure_from_errno(error_number));
}

// An open descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left at -1, so a descriptor has one owner and is closed once.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      // The descriptor held so far is closed first, which lets a walk down a path assign each next
      // folder to the same variable.
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over to whoever closes it from now on.
  int release() { return std::exchange(fd_, -1); }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// Retries an open that a signal interrupted and adds O_CLOEXEC, so that programs started by this
// process do not inherit the descriptor. On failure the result is invalid and errno still holds
// the cause. The mode matters only together with O_CREAT.
Fd open_at(int dir, const char* name, int flags, mode_t mode = kFileMode) {
  int fd = -1;
  do {
    fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return Fd(fd);
}

// Opens the named entry for reading without blocking on a pipe and insists on a regular file.
FileExpected<Fd> open_regular(int dir, const char* name) {
  // A link as the last component fails here instead of being followed. The type is then checked on
  // the open descriptor, so it belongs to the very file that will be read.
  Fd fd = open_at(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd.valid()) return system_failure();
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return system_failure();
  if (S_ISDIR(info.st_mode)) return system_failure(EISDIR);
  if (!S_ISREG(info.st_mode)) return system_failure(EINVAL);
  return fd;
}

// fdatasync() flushes the content and the metadata needed to read it back, such as a changed size,
// and may skip the rest, such as timestamps.
FileResult sync_data(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return system_failure();
  }
  return {};
}

// Used for folders as well, where fsync() is what makes a newly created name last.
FileResult sync_all(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return system_failure();
  }
  return {};
}

// A length past the end does not fail: the file grows and the gap reads as zero bytes.
FileResult set_length(int fd, std::uint64_t length) {
  while (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return system_failure();
  }
  return {};
}

// pwrite() may take only part of the bytes. If 4 of 10 bytes are written at offset 100, the next
// round writes the other 6 at 104. On failure the part already written stays in the file.
FileResult write_all_at(int fd, std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      return system_failure();
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
  }
  return {};
}

FileExpected<std::size_t> read_all_at(int fd, unsigned char* data, std::size_t size,
                                      std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return system_failure();
    }
    // The file ended before the buffer was full. This is no failure; the caller sees it as a count
    // below size.
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

// Removes the entry `name` of the open directory `dir` with everything below it. Directories
// are entered by descriptor with O_NOFOLLOW, so a link anywhere below is removed, never entered.
FileResult remove_entry(int dir, const char* name) {
  struct stat info {};
  // An entry that is already gone counts as removed, here and at the unlinkat() calls below, so
  // removing twice succeeds.
  if (::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? FileResult() : system_failure();
  }
  if (!S_ISDIR(info.st_mode)) {
    if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) return system_failure();
    return {};
  }
  Fd child = open_at(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!child.valid()) return system_failure();
  // closedir() also closes the descriptor the listing was opened on. The duplicate leaves child
  // open, so the entries below can be removed relative to it.
  const int listing_fd = ::dup(child.get());
  if (listing_fd < 0) return system_failure();
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    // Saved first, because close() may change errno.
    const int error = errno;
    ::close(listing_fd);
    return system_failure(error);
  }
  FileResult result;
  for (;;) {
    // readdir() returns null both at the end and on an error; clearing errno before each call is
    // what tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) result = system_failure();
      break;
    }
    const std::string_view entry_name(entry->d_name);
    if (entry_name == "." || entry_name == "..") continue;
    // Each level of nesting keeps its two descriptors open during this call. A failure leaves the
    // loop instead of returning, so that the listing is still closed.
    if (result = remove_entry(child.get(), entry->d_name); !result) break;
  }
  ::closedir(listing);
  if (!result) return result;
  // Comes last because only an empty directory can be removed; an entry added in the meantime
  // makes it fail.
  if (::unlinkat(dir, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return system_failure();
  return {};
}

// Holds nothing but the normalized root, so each call opens its own descriptors and walks down
// again. With an empty root every path counts as outside.
class PosixFileSystem final : public FileSystem {
 public:
  explicit PosixFileSystem(std::filesystem::path root) : root_(normal_path(root)) {}

  FileResult create_dirs(const std::filesystem::path& dir) override {
    const auto path = normal_path(dir);
    auto inside = components_below_root(path);
    // Outside the root, folders are made by their path names and links on the way are followed.
    if (!inside) return create_dirs_plainly(path);
    // The root itself may not exist yet. It is made by path, with a refused mkdir reported in the
    // library's own text.
    if (auto made = create_dirs_plainly(root_, engine::library_failure_from_errno); !made) {
      return made;
    }
    // Opened for reading and not with O_PATH, because fsync() below does not work on an O_PATH
    // descriptor.
    Fd current = open_at(AT_FDCWD, root_.c_str(), O_RDONLY | O_DIRECTORY);
    if (!current.valid()) {
      return std::unexpected(engine::library_open_failure_from_errno(errno));
    }
    for (const auto& part : *inside) {
      const bool made = ::mkdirat(current.get(), part.c_str(), kDirectoryMode) == 0;
      // EEXIST does not say what is there; the open below finds out whether it is a directory.
      if (!made && errno != EEXIST) return library_write_failure();
      // A file or a link in the way is what was there already.
      Fd next = open_at(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (!next.valid()) return system_failure(!made && errno == ENOTDIR ? EEXIST : errno);
      if (made) {
        // Only a folder made just now changes its parent and needs the sync. It must happen while
        // current is still that parent, before the walk moves on.
        if (auto synced = sync_all(current.get()); !synced) return synced;
      }
      current = std::move(next);
    }
    return {};
  }

  FileResult write_file(const std::filesystem::path& path, std::string_view bytes) override {
    auto parent = open_parent(path);
    if (!parent) return write_failure(path, parent.error());
    // An existing file is emptied by the open itself, so a write that fails afterwards leaves
    // neither the old content nor all of the new.
    Fd fd =
        open_at(parent->dir.get(), parent->name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
    if (!fd.valid()) return write_failure(path);
    if (auto written = write_all_at(fd.get(), bytes, 0); !written) return written;
    return sync_data(fd.get());
  }

  FileResult write_tail(const std::filesystem::path& path, std::uint64_t keep,
                        std::string_view bytes) override {
    auto parent = open_parent(path);
    if (!parent) return write_failure(path, parent.error());
    // Without O_CREAT a missing file is a failure, so this call never adds a name to the folder.
    Fd fd = open_at(parent->dir.get(), parent->name.c_str(), O_WRONLY | O_NOFOLLOW);
    if (!fd.valid()) return write_failure(path);
    // Cuts before it writes: keeping 3 bytes of whole leaves who, and the tail more makes whomore.
    // Without the cut, a tail shorter than the old one would leave old bytes behind it.
    if (auto cut = set_length(fd.get(), keep); !cut) return cut;
    if (auto written = write_all_at(fd.get(), bytes, keep); !written) return written;
    return sync_data(fd.get());
  }

  FileResult sync(const std::filesystem::path& path) override {
    auto parent = open_parent(path);
    if (!parent) return system_failure(parent.error());
    // Opening for reading without O_DIRECTORY serves files and folders alike, so the same call
    // settles a file's content or a folder's names.
    Fd fd = open_at(parent->dir.get(), parent->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd.valid()) return system_failure();
    return sync_all(fd.get());
  }

  FileResult rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    auto source = open_parent(from);
    if (!source) return write_failure(from, source.error());
    // A staging file moved into place within its folder walks down to that folder once.
    const auto from_folder = normal_path(from).parent_path();
    if (const auto to_path = normal_path(to);
        to_path.has_filename() && to_path.parent_path() == from_folder) {
      if (::renameat(source->dir.get(), source->name.c_str(), source->dir.get(),
                     to_path.filename().c_str()) != 0) {
        return write_failure(to);
      }
      return {};
    }
    auto target = open_parent(to);
    if (!target) return write_failure(to, target.error());
    // Replaces an existing target file in one step, but cannot move between file systems. Neither
    // folder is synced here.
    if (::renameat(source->dir.get(), source->name.c_str(), target->dir.get(),
                   target->name.c_str()) != 0) {
      return write_failure(to);
    }
    return {};
  }

  FileResult remove_file(const std::filesystem::path& path) override {
    auto parent = open_parent(path);
    // A folder on the way that is not there holds no file either.
    if (!parent) return parent.error() == ENOENT ? FileResult() : system_failure(parent.error());
    // With no flags unlinkat() refuses a directory; remove_tree() is the call for those. A missing
    // file is a success.
    if (::unlinkat(parent->dir.get(), parent->name.c_str(), 0) != 0 && errno != ENOENT) {
      return system_failure();
    }
    return {};
  }

  FileResult remove_tree(const std::filesystem::path& path) override {
    auto parent = open_parent(path);
    if (!parent) return parent.error() == ENOENT ? FileResult() : system_failure(parent.error());
    return remove_entry(parent->dir.get(), parent->name.c_str());
  }

  FileExpected<bool> read_file_into(const std::filesystem::path& path, std::uint64_t limit,
                                    std::string& into) override {
    auto parent = open_parent(path);
    if (!parent) return system_failure(parent.error());
    auto fd = open_regular(parent->dir.get(), parent->name.c_str());
    if (!fd) return std::unexpected(std::move(fd.error()));
    struct stat info {};
    if (::fstat(fd->get(), &info) != 0) return system_failure();
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // Too large is an answer, not an error: into stays untouched and read_file() turns the false
    // into an empty optional.
    if (size > limit) return false;
    // The callback can hand back only a length, so an error leaves through this variable and the
    // string ends up empty. A file that shrank since its size was taken gives a shorter string.
    FileResult failed;
    // Every byte kept is read over, so the buffer is never cleared first.
    into.resize_and_overwrite(static_cast<std::size_t>(size), [&](char* data, std::size_t n) {
      auto got = read_all_at(fd->get(), reinterpret_cast<unsigned char*>(data), n, 0);
      if (!got) {
        failed = std::unexpected(std::move(got.error()));
        return std::size_t{0};
      }
      return *got;
    });
    if (!failed) return std::unexpected(std::move(failed.error()));
    return true;
  }

  FileExpected<std::size_t> read_at(const std::filesystem::path& path, std::uint64_t offset,
                                    std::span<unsigned char> buffer) override {
    auto parent = open_parent(path);
    if (!parent) return system_failure(parent.error());
    auto fd = open_regular(parent->dir.get(), parent->name.c_str());
    if (!fd) return std::unexpected(std::move(fd.error()));
    // The count is below the buffer's size when the file ends first, and 0 for an offset at or
    // past the end.
    return read_all_at(fd->get(), buffer.data(), buffer.size(), offset);
  }

  FileExpected<std::uint64_t> file_size(const std::filesystem::path& path) override {
    auto parent = open_parent(path);
    if (!parent) return system_failure(parent.error());
    struct stat info {};
    // Asks for the entry's status without opening it, so no read right on the file is needed. A
    // link is not followed and fails below as not a regular file.
    if (::fstatat(parent->dir.get(), parent->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return system_failure();
    }
    if (S_ISDIR(info.st_mode)) return system_failure(EISDIR);
    if (!S_ISREG(info.st_mode)) return system_failure(EINVAL);
    return static_cast<std::uint64_t>(info.st_size);
  }

  FileExpected<std::vector<std::string>> list_dir(const std::filesystem::path& dir) override {
    auto parent = open_parent(dir);
    if (!parent) return system_failure(parent.error());
    Fd fd = open_at(parent->dir.get(), parent->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!fd.valid()) return system_failure();
    // The Fd keeps the descriptor until this succeeds, so on failure it is still closed, and only
    // once.
    DIR* listing = ::fdopendir(fd.get());
    if (listing == nullptr) return system_failure();
    fd.release();  // closedir closes it
    std::vector<std::string> names;
    int error = 0;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(listing);
      if (entry == nullptr) {
        // Kept because closedir() may change errno; 0 means the listing simply ended.
        error = errno;
        break;
      }
      const std::string_view name(entry->d_name);
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(listing);
    if (error != 0) return system_failure(error);
    return names;
  }

  FileExpected<bool> exists(const std::filesystem::path& path) override {
    auto parent = open_parent(path);
    if (!parent) {
      // A missing folder on the way means the path does not exist. Other causes, such as a refused
      // search right, are errors and must not pass for a plain no.
      if (parent.error() == ENOENT) return false;
      return system_failure(parent.error());
    }
    struct stat info {};
    // A link counts as existing even when its target is gone.
    if (::fstatat(parent->dir.get(), parent->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
      return true;
    }
    if (errno == ENOENT) return false;
    return system_failure();
  }

 private:
  // The folder that holds a path's last component, open, and that component's name.
  struct Parent {
    Fd dir;
    std::string name;
  };

  // The components of `path` below the root (none for the root itself), or nothing when the
  // path is not inside the root.
  std::optional<std::vector<std::filesystem::path>> components_below_root(
      const std::filesystem::path& path) const {
    // An empty root has no components and would otherwise match every path.
    if (root_.empty()) return std::nullopt;
    // With the root /data/lib, the path /data/lib/a/b gives a and b, while /data/library differs
    // at its last component and gives nothing. Both sides must be in the form normal_path() makes,
    // since a leftover .. or trailing slash would spoil the comparison.
    auto root_part = root_.begin();
    auto part = path.begin();
    for (; root_part != root_.end(); ++root_part, ++part) {
      if (part == path.end() || *part != *root_part) return std::nullopt;
    }
    std::vector<std::filesystem::path> below;
    for (; part != path.end(); ++part) below.push_back(*part);
    return below;
  }

  // A write the system refused inside the library says so in the library's own text (the user
  // can give the right back); elsewhere, and for any other cause, the system's text.
  static std::unexpected<EngineError> library_write_failure(int error = errno) {
    return std::unexpected(engine::library_failure_from_errno(error));
  }
  std::unexpected<EngineError> write_failure(const std::filesystem::path& path,
                                             int error = errno) const {
    // The path only selects the wording. The error number was taken when the function was called,
    // so the work done here cannot change it.
    if (components_below_root(normal_path(path))) return library_write_failure(error);
    return system_failure(error);
  }

  // Fails with the errno of the step that failed.
  std::expected<Parent, int> open_parent(const std::filesystem::path& given) const {
    const auto path = normal_path(given);
    const auto inside = components_below_root(path);
    if (!inside || inside->empty()) {
      // Outside the library (or the root itself): the path is used as given.
      const auto folder = path.has_parent_path() ? path.parent_path() : path.root_path();
      // O_PATH asks for no read right on the folder and is enough as a base for the calls relative
      // to it. A bare file name has no folder and is looked up in the working directory.
      Fd dir = open_at(AT_FDCWD, folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY);
      if (!dir.valid()) return std::unexpected(errno);
      return Parent{std::move(dir), path.has_filename() ? path.filename().string() : "."};
    }
    // The root may itself be reached through a link; only the components below it must not be
    // links.
    Fd dir = open_at(AT_FDCWD, root_.c_str(), O_PATH | O_DIRECTORY);
    if (!dir.valid()) return std::unexpected(errno);
    // Stops before the last component: for a/b/c it opens a, then b, and returns b with the name
    // c. With a single component the loop does not run and the root is the parent.
    for (std::size_t i = 0; i + 1 < inside->size(); ++i) {
      Fd next = open_at(dir.get(), (*inside)[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
      if (!next.valid()) return std::unexpected(errno);
      dir = std::move(next);
    }
    return Parent{std::move(dir), inside->back().string()};
  }

  static FileResult create_dirs_plainly(
      const std::filesystem::path& path,
      engine::EngineError (*failure)(int) = engine::storage_failure_from_errno) {
    std::filesystem::path built;
    for (const auto& part : path) {
      built /= part;
      // The leading / needs no mkdir, and an empty part names no folder.
      if (part.empty() || part == built.root_path()) continue;
      // Tries mkdir first and looks at the error afterwards, so a folder another process makes in
      // between is accepted like one that was there. A new folder's parent is synced before the
      // next level is made.
      if (::mkdir(built.c_str(), kDirectoryMode) == 0) {
        Fd parent = open_at(AT_FDCWD, built.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
        if (!parent.valid()) return system_failure();
        if (auto synced = sync_all(parent.get()); !synced) return synced;
        continue;
      }
      const int error = errno;
      struct stat info {};
      // stat() follows links, so a link to a directory is accepted here. It also overwrites errno,
      // which is why the error of mkdir was saved above.
      if (error == EEXIST && ::stat(built.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
      // A folder on the way that may not be opened refuses the next one's mkdir too, but what
      // the user can mend is that folder's rights, not a write.
      if (error == EACCES && ::stat(built.c_str(), &info) != 0 && errno == EACCES) {
        return std::unexpected(engine::library_open_failure_from_errno(EACCES));
      }
      return std::unexpected(failure(error));
    }
    return {};
  }

  const std::filesystem::path root_;
};

}  // namespace

// Works on the text alone: /lib/a/../b/ first becomes /lib/b/ and then loses its slash, giving
// /lib/b, while / stays as it is. Without the last step the final component would be empty, and
// one folder would have two spellings, which the component comparison and path-keyed maps rely on
// not happening.
std::filesystem::path normal_path(const std::filesystem::path& path) {
  auto result = path.lexically_normal();
  if (!result.has_filename() && result.has_parent_path() && result != result.root_path()) {
    result = result.parent_path();
  }
  return result;
}

// Keeps three outcomes apart: an error, an empty optional for a file above the limit, and the
// content, which is an empty string for an empty file.
FileExpected<std::optional<std::string>> FileSystem::read_file(const std::filesystem::path& path,
                                                               std::uint64_t limit) {
  std::string bytes;
  auto read = read_file_into(path, limit, bytes);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::optional<std::string>();
  return std::optional<std::string>(std::move(bytes));
}

std::shared_ptr<FileSystem> posix_file_system(std::filesystem::path root) {
  return std::make_shared<PosixFileSystem>(std::move(root));
}

}  // namespace pellix::media
