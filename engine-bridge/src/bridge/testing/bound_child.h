#pragma once

// The servers a test program starts for its whole life (a virtual display, a sound server, a
// session bus and its keyring) end with the program however it ends. A destructor that stops
// them never runs when the program is killed (ctest's time limit, a crash, a kill test), and a
// server left running then stays on the machine for good: the kernel sends this child SIGTERM
// when the thread that started it ends (PR_SET_PDEATHSIG). posix_spawn cannot ask for that, so
// the child is forked and sets it before its exec.
//
// The signal comes when the starting *thread* ends, not the process: start the child from the
// thread that runs the tests (a fixture, a static on first use), never from a worker thread that
// ends before the program does.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace pellix::bridge::testing {

// The program `name` as found on this process's PATH (as posix_spawnp finds it); empty when
// there is none.
inline std::string find_program(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    const auto colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    std::string candidate = std::string(folder.empty() ? "." : folder) + "/" + std::string(name);
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return {};
    folders.remove_prefix(colon + 1);
  }
}

// A child to start: its words (the first found on PATH), its environment (this process's unless
// given), its process group and what its file descriptors become before its exec.
class BoundChild {
 public:
  explicit BoundChild(std::vector<std::string> argv) : argv_(std::move(argv)) {}

  BoundChild& environment(std::vector<std::string> variables) {
    environment_ = std::move(variables);
    return *this;
  }
  // A process group of its own, out of reach of a signal to the test's group.
  BoundChild& own_group() {
    own_group_ = true;
    return *this;
  }
  // Descriptor `from` of the program becomes `to` in the child (in the order asked).
  BoundChild& dup(int from, int to) {
    files_.push_back({from, to, {}, 0});
    return *this;
  }
  // `path` opened with `flags` (mode 0600 when it is made) becomes `to` in the child.
  BoundChild& open(int to, std::string path, int flags) {
    files_.push_back({-1, to, std::move(path), flags});
    return *this;
  }

  // Starts the child, which gets SIGTERM when the calling thread ends. Its pid, or -1 when the
  // program is not installed or cannot be started; an exec that fails shows as the child's exit
  // with status 127.
  pid_t start() const {
    if (argv_.empty()) return -1;
    const std::string program = find_program(argv_[0]);
    if (program.empty()) return -1;
    // Everything the child reads is made before the fork: between fork and exec a child of a
    // program with threads may only make async-signal-safe calls (no allocation, no locks).
    std::vector<char*> args;
    for (const auto& word : argv_) args.push_back(const_cast<char*>(word.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    if (environment_) {
      for (const auto& variable : *environment_) env.push_back(const_cast<char*>(variable.c_str()));
      env.push_back(nullptr);
    }
    char** const envp = environment_ ? env.data() : environ;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) return pid < 0 ? -1 : pid;
    // A parent that ended before the request was made has left this child to another: checked
    // after it, so that no moment remains in which the child outlives the program unasked.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
    if (own_group_ && setpgid(0, 0) != 0) _exit(127);
    for (const auto& file : files_) {
      int from = file.from;
      if (from < 0) {
        from = ::open(file.path.c_str(), file.flags | O_CLOEXEC, 0600);
        if (from < 0) _exit(127);
      }
      if (from == file.to) {
        // dup2 onto itself keeps close-on-exec, and the child must keep the descriptor.
        if (fcntl(from, F_SETFD, 0) != 0) _exit(127);
      } else if (dup2(from, file.to) < 0) {
        _exit(127);
      }
    }
    execve(program.c_str(), args.data(), envp);
    _exit(127);
  }

 private:
  struct File {
    int from;  // -1: `path` opened
    int to;
    std::string path;
    int flags;
  };
  std::vector<std::string> argv_;
  std::optional<std::vector<std::string>> environment_;
  bool own_group_ = false;
  std::vector<File> files_;
};

// The line a child writes first on `fd` (without its newline), waited for `limit` at most: a
// server that hangs at its start must fail the test that waits for it, not hang it. Empty when
// none came whole in time, or the child closed its end first.
inline std::string first_line(int fd, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string line;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd ready{fd, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return {};
    char c = 0;
    const ssize_t got = read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got != 1) return {};
    if (c == '\n') return line;
    line += c;
  }
}

// Ends the child `pid`: SIGTERM, then SIGKILL once `grace` has passed without its end (a server
// that hangs in its clean-up must not hang the test program); waits for it either way.
inline void end_child(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(10)) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  kill(pid, SIGCONT);  // a server a failed test left stopped would never end
  const auto until = std::chrono::steady_clock::now() + grace;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace pellix::bridge::testing
