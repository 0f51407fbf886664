#pragma once

// Takes the right to write away from a library's files and folders the way a user's system
// does, where permissions alone cannot (the tests may run as root), and gives it back when it
// goes, so that no test leaves an immutable file or a mount behind.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace pellix::testing {

class WriteBarrier {
 public:
  WriteBarrier() = default;
  WriteBarrier(const WriteBarrier&) = delete;
  WriteBarrier& operator=(const WriteBarrier&) = delete;
  ~WriteBarrier() { lift(); }

  // Marks `path` immutable; false where the file system or the process's rights do not allow it.
  bool make_immutable(const std::filesystem::path& path) {
    if (!set_immutable(path, true)) return false;
    immutable_.push_back(path);
    return true;
  }
  // Mounts `dir` over itself, read-only; false where the process may not mount.
  bool mount_read_only(const std::filesystem::path& dir) {
    if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    mounted_.push_back(dir);
    return ::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
  void lift() {
    for (const auto& dir : mounted_) ::umount2(dir.c_str(), MNT_DETACH);
    mounted_.clear();
    for (const auto& path : immutable_) set_immutable(path, false);
    immutable_.clear();
  }

 private:
  static bool set_immutable(const std::filesystem::path& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }

  std::vector<std::filesystem::path> immutable_;
  std::vector<std::filesystem::path> mounted_;
};

}  // namespace pellix::testing
