#pragma once

#include <unistd.h>

#include <utility>

namespace pellix::base {

// An open file descriptor owned by one scope: closed when the scope ends unless released.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Hands the descriptor over, for a close whose failure the caller must see.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace pellix::base
