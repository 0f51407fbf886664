// The servers a window test program starts for its whole life (the virtual display, the sound
// server, the session bus and its keyring) end with the program when it is killed, as ctest kills
// one past its time limit: none stays on the machine. A copy of the test program holds them, is
// killed with SIGKILL, and each of its servers must be gone soon after.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/testing/bound_child.h"
#include "platform/pulse/pulse_test_server.h"
#include "platform/secrets/keyring_test_session.h"
#include "test_main/child_program.h"
#include "views/testing/window_application.h"

extern char** environ;

// The test program started as `killed_test_program <server>`: holds that server, says "ready"
// once it runs, and waits to be killed.
namespace pellix::child_programs::killed_test_program {

int run(int argc, char** argv) {
  const std::string_view server = argc > 1 ? argv[1] : "";
  std::optional<platform::pulse::testing::PulseTestServer> sound;
  std::optional<platform::secrets::testing::KeyringTestSession> keyring;
  if (server == "display") {
    if (app::testing::display().pid() <= 0) return 1;
  } else if (server == "sound") {
    // Idle for an hour before it ends by itself: only its end with the program counts here.
    sound.emplace(440, 1000, 3600);
    if (!sound->ready()) return 1;
  } else if (server == "keyring") {
    keyring.emplace();
    if (!keyring->keyring_ready()) return 1;
  } else {
    return 2;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  while (true) pause();
}

}  // namespace pellix::child_programs::killed_test_program
PELLIX_CHILD_PROGRAM(killed_test_program)

namespace pellix::app {
namespace {

struct Process {
  pid_t pid;
  std::string name;
};

// The field of /proc/<pid>/stat after the name, which may hold spaces and parentheses: its
// state, then its parent.
std::optional<std::pair<char, pid_t>> state_and_parent(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  const auto name_end = line.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  char state = 0;
  int parent = 0;
  if (std::sscanf(line.c_str() + name_end + 1, " %c %d", &state, &parent) != 2) return std::nullopt;
  return std::pair{state, static_cast<pid_t>(parent)};
}

std::string name_of(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

std::vector<Process> children_of(pid_t parent) {
  std::vector<Process> children;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (const dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    const auto stat = state_and_parent(pid);
    if (stat && stat->second == parent) children.push_back({pid, name_of(pid)});
  }
  closedir(proc);
  return children;
}

// Whether `process` has ended: gone, a zombie no one reaped yet, or its pid taken by another.
bool ended(const Process& process) {
  const auto stat = state_and_parent(process.pid);
  return !stat || stat->first == 'Z' || name_of(process.pid) != process.name;
}

TEST(KilledTestProgram, LeavesNoServerOfItsOwnRunning) {
  struct Case {
    const char* server;
    std::vector<std::string> programs;  // as the kernel names them, cut to 15 characters
  };
  const Case kCases[] = {{"display", {"Xvfb"}},
                         {"sound", {"pulseaudio"}},
                         {"keyring", {"dbus-daemon", "gnome-keyring-d"}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.server);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const char* argv[] = {"killed_test_program", c.server, nullptr};
    pid_t holder = -1;
    const int spawned = posix_spawn(&holder, "/proc/self/exe", &actions, nullptr,
                                    const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    ASSERT_EQ(spawned, 0);
    const std::string line = bridge::testing::first_line(out[0]);
    close(out[0]);
    const std::vector<Process> servers = children_of(holder);
    kill(holder, SIGKILL);
    int status = 0;
    waitpid(holder, &status, 0);
    ASSERT_EQ(line, "ready");
    for (const std::string& program : c.programs) {
      EXPECT_TRUE(std::any_of(servers.begin(), servers.end(),
                              [&](const Process& server) { return server.name == program; }))
          << program << " was not among the program's children";
    }
    for (const Process& server : servers) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!ended(server) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_TRUE(ended(server)) << server.name << " " << server.pid << " outlived its program";
      // One left behind by a failure is not left on the machine.
      if (!ended(server)) kill(server.pid, SIGKILL);
    }
  }
}

}  // namespace
}  // namespace pellix::app
