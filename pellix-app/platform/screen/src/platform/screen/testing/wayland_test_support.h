#pragma once

// What the Wayland screen tests run on: the headless desktop of test_tools/wayland_session.sh
// (sway, PipeWire, the desktop portal), and the pattern window shown full-screen on its output.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

namespace pellix::platform::screen::testing {

// The output the session's compositor has; empty outside the session.
inline std::string wayland_test_output() {
  const char* output = std::getenv("PELLIX_WAYLAND_OUTPUT");
  return output != nullptr ? output : "";
}

// The pattern window on the session's output; sway's configuration makes every window whose
// title starts with "pellix-wayland-" full-screen.
class WaylandPatternWindow {
 public:
  explicit WaylandPatternWindow(int pattern) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    const std::string number = std::to_string(pattern);
    const char* argv[] = {PELLIX_SCREEN_TEST_WINDOW,
                          "PellixWaylandPattern",
                          "pellix-wayland-pattern",
                          "0",
                          "0",
                          "640",
                          "480",
                          number.c_str(),
                          nullptr};
    const bool spawned = posix_spawn(&pid_, PELLIX_SCREEN_TEST_WINDOW, &actions, nullptr,
                                     const_cast<char**>(argv), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (!spawned) {
      ::close(fds[0]);
      pid_ = -1;
      return;
    }
    FILE* out = fdopen(fds[0], "r");
    unsigned long long id = 0;
    int pid = 0;
    ready_ = std::fscanf(out, "ready %llu %d", &id, &pid) == 2;
    std::fclose(out);
  }
  ~WaylandPatternWindow() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  WaylandPatternWindow(const WaylandPatternWindow&) = delete;
  WaylandPatternWindow& operator=(const WaylandPatternWindow&) = delete;

  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace pellix::platform::screen::testing
