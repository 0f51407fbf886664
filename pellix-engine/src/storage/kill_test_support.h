#pragma once

// A writer run in a child process and killed with SIGKILL at a chosen moment, for the tests that
// a library survives a process killed at any line. The child reports what it committed on a pipe.
//
// A writer that starts no thread runs in a forked child (run_and_kill). One whose work starts
// threads (an engine, its runtime and pools) runs in a fresh process instead (run_and_kill_child):
// this test binary started again as one of its child programs (test_main/child_program.h), which
// builds the test's fixture over the parent's scratch folder and runs the writer.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/scratch_directory.h"
#include "test_main/child_program.h"

namespace pellix::storage::testing {

inline constexpr auto kKillReportTimeout = std::chrono::seconds(20);

// Called by the child: one committed value to the parent (the child ends if the pipe is gone).
inline void report(int fd, std::uint64_t value) {
  if (::write(fd, &value, sizeof value) != sizeof value) ::_exit(3);
}

namespace detail {

// Waits for `reports_before_kill` reports of the child `pid` on `read_fd`, lets `pause` pass,
// kills it, and returns every value it reported (those sent after the kill decision included);
// empty when it stalled. Closes `read_fd`.
inline std::vector<std::uint64_t> kill_after_reports(pid_t pid, int read_fd,
                                                     int reports_before_kill,
                                                     std::chrono::microseconds pause) {
  std::vector<std::uint64_t> reports;
  auto read_one = [&](int timeout_ms) {
    pollfd poll_fd{read_fd, POLLIN, 0};
    if (::poll(&poll_fd, 1, timeout_ms) <= 0) return false;
    std::uint64_t value = 0;
    if (::read(read_fd, &value, sizeof value) != sizeof value) return false;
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
  ::close(read_fd);
  if (static_cast<int>(reports.size()) < reports_before_kill) reports.clear();
  return reports;
}

// The parent's scratch folder, in a child program run by run_and_kill_child; unset elsewhere.
inline std::optional<std::filesystem::path>& adopted_scratch() {
  static std::optional<std::filesystem::path> path;
  return path;
}

}  // namespace detail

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
  return detail::kill_after_reports(pid, fds[0], reports_before_kill, pause);
}

// Runs the child program `program` of this test binary in a fresh process
// (pellix::testing::start_child_program), over the scratch folder `scratch` and with
// `arguments`, and kills it as run_and_kill does its writer.
inline std::vector<std::uint64_t> run_and_kill_child(const std::string& program,
                                                     const std::filesystem::path& scratch,
                                                     std::vector<std::string> arguments,
                                                     int reports_before_kill,
                                                     std::chrono::microseconds pause) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  arguments.insert(arguments.begin(), scratch.string());
  const pid_t pid = pellix::testing::start_child_program(program, arguments, fds[1]);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return {};
  }
  return detail::kill_after_reports(pid, fds[0], reports_before_kill, pause);
}

// True in a child program run by run_and_kill_child: the fixture then finds its library as the
// parent left it, and its set-up neither opens nor fills it.
inline bool in_kill_child() { return detail::adopted_scratch().has_value(); }

// A kill test fixture's scratch folder: its own, or in a child program the parent's, left in
// place when the child ends.
inline database::ScratchDirectory kill_test_scratch() {
  if (in_kill_child()) return database::ScratchDirectory::borrowed(*detail::adopted_scratch());
  return database::ScratchDirectory();
}

// The main() of a child program run by run_and_kill_child: `Child` is the test's fixture with a
// `void run(const std::vector<std::string>& arguments)` that sets it up and runs the writer,
// reporting on pellix::testing::kChildReportFd. It never returns but when the writer failed.
template <class Child>
int run_kill_child(int argc, char** argv) {
  if (argc < 2) return 2;
  detail::adopted_scratch() = std::filesystem::path(argv[1]);
  Child child;
  child.run(std::vector<std::string>(argv + 2, argv + argc));
  return 2;
}

}  // namespace pellix::storage::testing
