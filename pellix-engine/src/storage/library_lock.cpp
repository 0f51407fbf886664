/*
 * Takes the library's lock by polling a non-blocking flock until a deadline, and hands the
 * descriptor from object to object so that one owner at a time closes it.
 */
#include "storage/library_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "media/media_files.h"

namespace pellix::storage {

std::expected<LibraryLock, engine::EngineError> LibraryLock::acquire(
    const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kLockFileName;
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, media_files::kFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(engine::library_failure_from_errno(errno));
  // From here the object owns the descriptor, so the failing return below closes it through the
  // destructor.
  LibraryLock lock(fd);

  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Another holder or a signal is worth another try; other errors end the wait at once.
    const bool held_elsewhere = errno == EWOULDBLOCK || errno == EINTR;
    if (!held_elsewhere || std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(engine::EngineError::InvalidState{std::string(kLibraryInUseText)});
    }
    std::this_thread::sleep_for(kLockRetryInterval);
  }
  return lock;
}

LibraryLock::LibraryLock(LibraryLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LibraryLock& LibraryLock::operator=(LibraryLock&& other) noexcept {
  if (this != &other) {
    // Drops the lock held so far, whose descriptor would otherwise leak.
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LibraryLock::~LibraryLock() { release(); }

void LibraryLock::release() {
  if (fd_ < 0) return;
  (void)::flock(fd_, LOCK_UN);
  ::close(fd_);
  // Makes a second release, such as the destructor's, do nothing.
  fd_ = -1;
}

}  // namespace pellix::storage
