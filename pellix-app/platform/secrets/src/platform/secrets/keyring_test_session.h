#pragma once

// A private desktop session for tests: a session bus of its own (no service activation, so
// nothing starts behind the test's back) and a gnome-keyring daemon on it whose login keyring
// lives in a temporary folder and is unlocked with a test password. DBUS_SESSION_BUS_ADDRESS
// points this process and its children at the bus; the machine's own session is not touched.
// The keyring daemon can be stopped and started again over the same keyring files.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/testing/bound_child.h"

namespace pellix::platform::secrets::testing {

class KeyringTestSession {
 public:
  static constexpr const char* kPassword = "pellix-test-keyring";

  // Whether the keyring daemon starts with the bus: a test that needs only the session bus
  // leaves it out, and a key saved there is then refused as on a desktop without one.
  enum class Keyring : bool { none, started };

  explicit KeyringTestSession(Keyring keyring = Keyring::started) {
    char name[] = "/tmp/pellix-keyring-XXXXXX";
    dir_ = mkdtemp(name);
    for (const char* sub : {"home", "data", "run"}) std::filesystem::create_directories(dir_ / sub);
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    bus_socket_ = (dir_ / "bus").string();
    std::ofstream config(dir_ / "bus.conf");
    config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
              "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           << "<busconfig><type>session</type><listen>unix:path=" << bus_socket_
           << "</listen><policy context=\"default\"><allow send_destination=\"*\" "
              "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
              "</busconfig>\n";
    config.close();
    const std::string config_arg = "--config-file=" + (dir_ / "bus.conf").string();
    // The daemon prints its address into its log once it listens: its socket file shows up
    // earlier, at the bind, and a connection made before the listen is refused.
    bus_pid_ = spawn({"dbus-daemon", config_arg, "--nofork", "--nopidfile", "--print-address"},
                     std::nullopt);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (bus_pid_ > 0 && !bus_ready() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", address().c_str(), 1);
    if (keyring == Keyring::started) start_keyring();
  }
  ~KeyringTestSession() {
    stop_keyring();
    stop(bus_pid_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  KeyringTestSession(const KeyringTestSession&) = delete;
  KeyringTestSession& operator=(const KeyringTestSession&) = delete;

  std::string address() const { return "unix:path=" + bus_socket_; }
  const std::filesystem::path& keyring_folder() const { return dir_; }
  bool bus_ready() const {
    std::ifstream log(dir_ / "dbus-daemon.log");
    std::string line;
    while (bus_pid_ > 0 && std::getline(log, line)) {
      if (line.starts_with(address())) return true;
    }
    return false;
  }
  // Whether the daemon owns the Secret Service's name on the bus.
  bool keyring_ready() const {
    const std::string command =
        "DBUS_SESSION_BUS_ADDRESS=" + address() +
        " dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    std::string out;
    char line[256];
    while (std::fgets(line, sizeof line, pipe) != nullptr) out += line;
    pclose(pipe);
    return out.find("boolean true") != std::string::npos;
  }

  // Starts the daemon, which unlocks (or first creates) the login keyring with the password it
  // reads on its standard input, and waits until it answers on the bus.
  void start_keyring() {
    if (keyring_pid_ > 0) return;
    int password[2];
    // Close-on-exec: a daemon that kept the writing end would wait for the end of its input.
    if (pipe2(password, O_CLOEXEC) != 0) return;
    const std::string home = "HOME=" + (dir_ / "home").string();
    const std::string data = "XDG_DATA_HOME=" + (dir_ / "data").string();
    const std::string runtime = "XDG_RUNTIME_DIR=" + (dir_ / "run").string();
    const std::string bus = "DBUS_SESSION_BUS_ADDRESS=" + address();
    keyring_pid_ = spawn(
        {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
        std::vector<std::string>{home, data, runtime, bus, "PATH=/usr/bin:/bin"}, password[0]);
    close(password[0]);
    const std::string_view secret = kPassword;
    (void)!::write(password[1], secret.data(), secret.size());
    close(password[1]);
    for (int i = 0; i < 400 && keyring_pid_ > 0 && !keyring_ready(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  void stop_keyring() {
    stop(keyring_pid_);
    keyring_pid_ = -1;
    // The name leaves the bus once the daemon's connection is gone.
    for (int i = 0; i < 200 && keyring_ready(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }

 private:
  // Its output goes to a log of its own; it ends with the test program, even one killed.
  pid_t spawn(std::vector<std::string> argv, std::optional<std::vector<std::string>> environment,
              int stdin_fd = -1) {
    const std::string log = (dir_ / (argv[0] + ".log")).string();
    bridge::testing::BoundChild child(std::move(argv));
    if (environment) child.environment(std::move(*environment));
    if (stdin_fd >= 0) child.dup(stdin_fd, 0);
    child.open(1, log, O_WRONLY | O_CREAT | O_APPEND).open(2, log, O_WRONLY | O_CREAT | O_APPEND);
    return child.start();
  }
  static void stop(pid_t pid) { bridge::testing::end_child(pid); }

  std::filesystem::path dir_;
  std::string bus_socket_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
};

}  // namespace pellix::platform::secrets::testing
