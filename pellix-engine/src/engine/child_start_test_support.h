#pragma once

// The tests' start of a child program whose standard output they read: the crash and kill tests
// start a stand-in of the engine or of the application and wait for it to say it is ready.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellix::testing {

// Starts `program` with `arguments` and reads its output until it holds `ready` or `limit`
// passed; its pid and what it printed by then (its later output goes to a closed pipe), none
// when it could not be started.
inline std::optional<std::pair<pid_t, std::string>> start_child_until(
    const std::string& program, const std::vector<std::string>& arguments, std::string_view ready,
    std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string said;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (said.find(ready) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd readable{fds[0], POLLIN, 0};
    if (::poll(&readable, 1, 100) <= 0) continue;
    char bytes[256];
    const auto got = ::read(fds[0], bytes, sizeof bytes);
    if (got <= 0) break;
    said.append(bytes, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  return std::pair{pid, std::move(said)};
}

}  // namespace pellix::testing
