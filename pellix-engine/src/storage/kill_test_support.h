#pragma once

// A writer run in a forked child and killed with SIGKILL at a chosen moment, for the tests that a
// library survives a process killed at any line. The child reports what it committed on a pipe.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace pellix::storage::testing {

inline constexpr auto kKillReportTimeout = std::chrono::seconds(20);

// Called by the child: one committed value to the parent (the child ends if the pipe is gone).
inline void report(int fd, std::uint64_t value) {
  if (::write(fd, &value, sizeof value) != sizeof value) ::_exit(3);
}

// Forks a child that runs `writer(report_fd)` forever, kills it with SIGKILL once it has
// reported `reports_before_kill` commits and a random pause has passed, and returns every value
// it reported (those sent after the kill decision included). Empty when the child stalled.
template <class Writer>
std::vector<std::uint64_t> run_and_kill(Writer writer, int reports_before_kill,
                                        std::chrono::microseconds pause) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    writer(fds[1]);
    ::_exit(2);  // a writer only returns when it failed
  }
  ::close(fds[1]);
  std::vector<std::uint64_t> reports;
  auto read_one = [&](int timeout_ms) {
    pollfd poll_fd{fds[0], POLLIN, 0};
    if (::poll(&poll_fd, 1, timeout_ms) <= 0) return false;
    std::uint64_t value = 0;
    if (::read(fds[0], &value, sizeof value) != sizeof value) return false;
    reports.push_back(value);
    return true;
  };
  const int timeout_ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kKillReportTimeout).count());
  while (static_cast<int>(reports.size()) < reports_before_kill && read_one(timeout_ms)) {
  }
  std::this_thread::sleep_for(pause);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Whatever the child reported before it died was committed too.
  while (read_one(0)) {
  }
  ::close(fds[0]);
  if (static_cast<int>(reports.size()) < reports_before_kill) reports.clear();
  return reports;
}

}  // namespace pellix::storage::testing
