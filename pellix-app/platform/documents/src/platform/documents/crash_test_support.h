#pragma once

// The crash tests' child: started with a library and a file, it writes the id of the input it
// made as its first line; after `delay` it is killed with SIGKILL.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

extern char** environ;

namespace pellix::platform::documents::testing {

// The input id the child wrote; empty when it did not start.
inline std::string run_and_kill(std::string program, const std::string& library,
                                const std::string& file, std::chrono::milliseconds delay) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  char* argv[] = {program.data(), const_cast<char*>(library.c_str()),
                  const_cast<char*>(file.c_str()), nullptr};
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return {};
  }
  std::string id;
  char c = 0;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') id += c;
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fds[0]);
  return id;
}

}  // namespace pellix::platform::documents::testing
