#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string_view>

#include "base/engine_error.h"

namespace pellix::storage {

inline constexpr std::string_view kLockFileName = "recordings.lock";
inline constexpr std::string_view kLibraryInUseText = "この保存先は別のPellixが使用しています";
// How long a second opener keeps trying, and how often.
inline constexpr std::chrono::milliseconds kLockWait{500};
inline constexpr std::chrono::milliseconds kLockRetryInterval{5};

// The exclusive advisory lock (flock) on "recordings.lock" in the data directory, which keeps a
// second engine, in this process or another, out of the library. The lock belongs to this
// object's open descriptor: it is released by release(), when the object goes, or when the
// process ends. The file itself is empty and never deleted.
class LibraryLock {
 public:
  // Opens (creating, never truncating) the lock file and takes the lock, retrying every 5 ms for
  // 500 ms while another holder has it. The file cannot be opened: Storage with the system's
  // text. Still held, or locking fails otherwise: InvalidState "この保存先は別のPellixが使用して
  // います", with the file closed again.
  static std::expected<LibraryLock, engine::EngineError> acquire(
      const std::filesystem::path& data_dir);

  LibraryLock(LibraryLock&& other) noexcept;
  LibraryLock& operator=(LibraryLock&& other) noexcept;
  LibraryLock(const LibraryLock&) = delete;
  LibraryLock& operator=(const LibraryLock&) = delete;
  ~LibraryLock();

  // Unlocks (a failure is ignored) and closes the file.
  void release();

 private:
  explicit LibraryLock(int fd) : fd_(fd) {}
  int fd_;  // -1 once released
};

}  // namespace pellix::storage
