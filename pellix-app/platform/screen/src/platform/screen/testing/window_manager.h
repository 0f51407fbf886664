#pragma once

// A window manager on a test's X display, as a desktop session runs one: it puts each client
// window into a frame window of its own (the root's child, the client a level or more down) and
// stacks the frames. Tests that run once without and once under one skip the second run where
// the manager is not installed.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace pellix::platform::screen::testing {

// The managers the tests run under: a reparenting one, and one that also composites (it
// redirects every frame itself and draws the screen from their pictures).
struct WindowManagerKind {
  const char* name;  // the manager's program
  std::vector<std::string> command;
  // The selection the manager owns once it manages (or composites) the screen.
  const char* selection;
  bool composites = false;
};

// A test's case is named by its manager, not by an address.
inline void PrintTo(const WindowManagerKind* kind, std::ostream* out) {
  *out << (kind != nullptr ? kind->name : "none");
}

inline const WindowManagerKind kOpenbox{"openbox", {"openbox", "--sm-disable"}, "WM_S0"};
// xfwm4 reads its settings from xfconf, which it reaches over a session bus of its own.
inline const WindowManagerKind kXfwm4{
    "xfwm4",
    {"dbus-run-session", "--", "xfwm4", "--compositor=on", "--sm-client-disable"},
    "_NET_WM_CM_S0",
    true};

// A tiling one, as i3 starts on a desktop: Debian's own configuration, without the wizard it runs
// at a first start (it would map a window of its own), and with its bar at the bottom.
inline const WindowManagerKind kI3{
    "i3",
    {"sh", "-c",
     "mkdir -p \"$XDG_CONFIG_HOME/i3\" && sed /i3-config-wizard/d /etc/i3/config "
     ">\"$XDG_CONFIG_HOME/i3/config\" && exec i3"},
    "WM_S0"};

class WindowManager {
 public:
  // Starts `kind` on `display` (":N") and waits until it manages the windows mapped there.
  WindowManager(const std::string& display, const WindowManagerKind& kind) {
    installed_ = on_path(kind.name) && on_path(kind.command.front());
    if (!installed_) return;
    // What it keeps of its settings and caches goes into a folder of its own, not the user's.
    char folder[] = "/tmp/pellix-wm-XXXXXX";
    if (mkdtemp(folder) == nullptr) return;
    home_ = folder;
    std::vector<std::string> variables;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view variable(*e);
      if (variable.starts_with("DISPLAY=") || variable.starts_with("XDG_CONFIG_HOME=") ||
          variable.starts_with("XDG_CACHE_HOME=")) {
        continue;
      }
      variables.emplace_back(variable);
    }
    variables.push_back("DISPLAY=" + display);
    variables.push_back("XDG_CONFIG_HOME=" + home_.string() + "/config");
    variables.push_back("XDG_CACHE_HOME=" + home_.string() + "/cache");
    // No accessibility bus is started for it.
    variables.push_back("NO_AT_BRIDGE=1");
    std::vector<char*> env;
    for (auto& v : variables) env.push_back(v.data());
    env.push_back(nullptr);
    std::vector<char*> argv;
    for (const std::string& part : kind.command) argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Its notes would bury the test output.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Nor does it hold the test's pipes open.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // A group of its own: the bus and the settings service it starts end with it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const bool spawned =
        posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), env.data()) == 0;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (!spawned) {
      pid_ = -1;
      return;
    }
    running_ = manages(display, kind.selection);
  }
  ~WindowManager() {
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      // The settings service writes its files as it ends: its folder goes once it is gone.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (group_alive() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    std::error_code ignored;
    if (!home_.empty()) std::filesystem::remove_all(home_, ignored);
  }
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  bool installed() const { return installed_; }
  bool running() const { return running_; }

 private:
  // Whether a process of the manager's group still runs (ended ones nobody reaped aside).
  bool group_alive() const {
    std::error_code failed;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", failed)) {
      std::FILE* file = std::fopen((entry.path() / "stat").c_str(), "r");
      if (file == nullptr) continue;
      char line[512] = {};
      const bool read = std::fgets(line, sizeof line, file) != nullptr;
      std::fclose(file);
      // "pid (name) state ppid pgrp ...": the name may hold spaces, so after its last ')'.
      const char* after = read ? std::strrchr(line, ')') : nullptr;
      char state = 0;
      int parent = 0;
      int group = 0;
      if (after && std::sscanf(after + 1, " %c %d %d", &state, &parent, &group) == 3 &&
          group == pid_ && state != 'Z') {
        return true;
      }
    }
    return false;
  }

  static bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
      const std::size_t end = std::min(rest.find(':'), rest.size());
      const std::string folder(rest.substr(0, end));
      rest.remove_prefix(std::min(end + 1, rest.size()));
      if (!folder.empty() && access((folder + "/" + program).c_str(), X_OK) == 0) return true;
    }
    return false;
  }

  // Whether it took the display: it owns `selection`, and a window mapped now is put into a
  // frame. A manager owns its selection before it has looked at the windows already there; one
  // mapped in between can be lost, so the probe is mapped again until one is framed.
  bool manages(const std::string& display, const char* selection) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    bool managed = false;
    if (xcb_connection_has_error(connection) == 0) {
      const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
      auto* atom = xcb_intern_atom_reply(
          connection,
          xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(selection)),
                          selection),
          nullptr);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      bool owned = false;
      xcb_window_t probe = XCB_NONE;
      auto probe_mapped = std::chrono::steady_clock::time_point{};
      while (atom != nullptr && !managed && std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;  // it gave up: a display it cannot manage
          break;
        }
        if (!owned) {
          auto* owner = xcb_get_selection_owner_reply(
              connection, xcb_get_selection_owner(connection, atom->atom), nullptr);
          owned = owner != nullptr && owner->owner != XCB_NONE;
          std::free(owner);  // NOLINT: malloc'd by XCB
        }
        if (owned && std::chrono::steady_clock::now() - probe_mapped > std::chrono::seconds(1)) {
          if (probe != XCB_NONE) xcb_destroy_window(connection, probe);
          probe = xcb_generate_id(connection);
          const std::uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
          xcb_create_window(connection, XCB_COPY_FROM_PARENT, probe, screen->root, 0, 0, 40, 40, 0,
                            XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                            &events);
          xcb_map_window(connection, probe);
          xcb_flush(connection);
          probe_mapped = std::chrono::steady_clock::now();
        }
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
          if ((event->response_type & 0x7F) == XCB_REPARENT_NOTIFY) {
            const auto* reparent = reinterpret_cast<xcb_reparent_notify_event_t*>(event);
            managed = reparent->window == probe && reparent->parent != screen->root;
          }
          std::free(event);  // NOLINT: malloc'd by XCB
        }
        if (!managed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (probe != XCB_NONE) xcb_destroy_window(connection, probe);
      std::free(atom);  // NOLINT: malloc'd by XCB
    }
    xcb_disconnect(connection);
    return managed;
  }

  pid_t pid_ = -1;
  std::filesystem::path home_;
  bool installed_ = false;
  bool running_ = false;
};

}  // namespace pellix::platform::screen::testing
