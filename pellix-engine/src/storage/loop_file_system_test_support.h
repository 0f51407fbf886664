#pragma once

// A file system of its own for a library under test: a small ext4 image mounted through a loop
// device, which the test can turn read-only under a running library as the kernel does after a
// disk error (errors=remount-ro). A remount alone cannot do that while files are open for
// writing (the kernel answers EBUSY), and a read-only bind mount leaves every descriptor opened
// before it writable, so neither shows what a library meets when its disk goes read-only.
// Mounting needs root and a loop device: where either is missing, mount() says why and the
// test skips.

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace pellix::storage::testing {

class LoopFileSystem {
 public:
  LoopFileSystem() = default;
  LoopFileSystem(const LoopFileSystem&) = delete;
  LoopFileSystem& operator=(const LoopFileSystem&) = delete;
  ~LoopFileSystem() { unmount(); }

  // Makes a `megabytes` ext4 image at `image` and mounts it on `dir` (made where missing).
  // Returns why it could not, or nothing once mounted.
  std::optional<std::string> mount(const std::filesystem::path& image,
                                   const std::filesystem::path& dir, int megabytes = 64) {
    if (::geteuid() != 0) return "mounting a loop file system needs root";
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) return "cannot make " + dir.string() + ": " + error.message();
    if (!run("truncate -s " + std::to_string(megabytes) + "M " + quoted(image)) ||
        !run("mkfs.ext4 -q -F " + quoted(image))) {
      return "cannot make an ext4 image (truncate, mkfs.ext4)";
    }
    if (!run("mount -o loop,errors=remount-ro " + quoted(image) + " " + quoted(dir))) {
      return "cannot mount a loop device here";
    }
    dir_ = dir;
    image_ = image;
    device_ = mounted_device(dir);
    if (device_.empty()) return "cannot find the loop device of " + dir.string();
    return std::nullopt;
  }

  // Turns the mounted file system read-only at once, as an error on its disk does: every later
  // write, fsync included, through any descriptor fails with EROFS.
  bool turn_read_only() const {
    std::ofstream knob("/sys/fs/ext4/" + device_ + "/trigger_fs_error");
    knob << "1\n";
    knob.flush();
    return static_cast<bool>(knob);
  }

  // Unmounts it, repairs it as a user would after the error (e2fsck) and mounts it again.
  bool repair_and_remount() {
    const std::filesystem::path dir = dir_;
    unmount();
    // 1: errors were found and mended, which is what a disk error leaves.
    const int checked = std::system(("e2fsck -fy " + quoted(image_) + " >/dev/null 2>&1").c_str());
    if (checked == -1 || !WIFEXITED(checked) || WEXITSTATUS(checked) > 1) return false;
    if (!run("mount -o loop,errors=remount-ro " + quoted(image_) + " " + quoted(dir))) return false;
    dir_ = dir;
    device_ = mounted_device(dir);
    return !device_.empty();
  }

  void unmount() {
    if (dir_.empty()) return;
    // Lazily, so that a library a failed check left open cannot keep the mount.
    ::umount2(dir_.c_str(), MNT_DETACH);
    dir_.clear();
  }

 private:
  static std::string quoted(const std::filesystem::path& path) {
    std::string text = "'";
    for (const char c : path.string()) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
  }
  static bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }
  // The device's name ("loop3") as the kernel's ext4 folder in /sys names it.
  static std::string mounted_device(const std::filesystem::path& dir) {
    std::ifstream mounts("/proc/self/mounts");
    std::string line;
    std::string device;
    while (std::getline(mounts, line)) {
      std::istringstream fields(line);
      std::string source;
      std::string target;
      fields >> source >> target;
      if (target == dir.string() && source.starts_with("/dev/")) device = source.substr(5);
    }
    return device;
  }

  std::filesystem::path image_;
  std::filesystem::path dir_;
  std::string device_;
};

}  // namespace pellix::storage::testing
