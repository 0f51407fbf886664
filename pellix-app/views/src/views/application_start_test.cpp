// The executable as a desktop starts it: its command line answered without a display, a start
// without one told so, and a second start on a running library handed over to the running
// window, which comes forward, while the second process ends; one whose running instance does
// not answer says why on stderr and ends on the session's quit.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/string_tables.h"
#include "bridge/testing/bound_child.h"
#include "platform/screen/testing/window_manager.h"
#include "views/testing/window_application.h"

namespace pellix::app {
namespace {

namespace fs = std::filesystem;
using testing::application;
using testing::spin_until;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string app_text(const char* key, DisplayLanguage language, QStringList arguments = {}) {
  return resolve_text(text_ref("App", key, std::move(arguments)), language).toStdString();
}

// The child's exit status once it has ended, or none (and it is killed) after `limit`.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status;
}

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// The application started with these arguments and this environment alone, to its end.
Outcome run_application(const std::vector<std::string>& arguments,
                        const std::vector<std::string>& environment, const fs::path& folder) {
  std::vector<std::string> argv{PELLIX_APPLICATION};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const fs::path out = folder / "out.txt";
  const fs::path err = folder / "err.txt";
  const pid_t pid = bridge::testing::BoundChild(argv)
                        .environment(environment)
                        .open(STDOUT_FILENO, out, O_WRONLY | O_CREAT | O_TRUNC)
                        .open(STDERR_FILENO, err, O_WRONLY | O_CREAT | O_TRUNC)
                        .start();
  Outcome run;
  if (pid <= 0) return run;
  const std::optional<int> status = wait_for_exit(pid, std::chrono::seconds(30));
  run.status = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  run.out = read_file(out);
  run.err = read_file(err);
  return run;
}

// The help, the version and a refused command line need no display; a start without one says
// that none was found, in the window's language, instead of the toolkit's abort.
TEST(ApplicationCommandLine, AnswersWithoutADisplayAndRefusesWhatItDoesNotKnow) {
  QTemporaryDir dir;
  const fs::path folder = dir.path().toStdString();
  fs::create_directories(folder / "run");
  fs::permissions(folder / "run", fs::perms::owner_all);
  const auto environment = [&](DisplayLanguage language, std::vector<std::string> more) {
    std::vector<std::string> variables{
        "HOME=" + folder.string(),
        "PELLIX_DATA_DIR=" + (folder / "library").string(),
        "XDG_RUNTIME_DIR=" + (folder / "run").string(),
        "PATH=/usr/bin:/bin",
        language == DisplayLanguage::japanese ? "LANG=ja_JP.UTF-8" : "LANG=en_US.UTF-8",
        language == DisplayLanguage::japanese ? "LANGUAGE=ja" : "LANGUAGE=en"};
    variables.insert(variables.end(), more.begin(), more.end());
    return variables;
  };
  const std::string version = "Pellix Dev " PELLIX_TEST_VERSION "\n";
  struct Case {
    std::vector<std::string> arguments;
    DisplayLanguage language;
    std::vector<std::string> more;
    int status;
    std::vector<std::string> out;  // each found on stdout; stdout empty when none
    std::vector<std::string> err;  // each found on stderr; stderr empty when none
  };
  const auto en = DisplayLanguage::english;
  const auto ja = DisplayLanguage::japanese;
  const auto usage = [](DisplayLanguage language) {
    return app_text("commandLine.usage", language, {"pellix"});
  };
  const Case kCases[] = {
      {{"--help"}, en, {}, 0, {usage(en), "--version", app_text("commandLine.help", en)}, {}},
      {{"-h"}, ja, {}, 0, {usage(ja), app_text("commandLine.version", ja)}, {}},
      {{"--version"}, en, {}, 0, {version}, {}},
      {{"-v"}, ja, {}, 0, {version}, {}},
      // The toolkit's own options still reach it.
      {{"-platform", "offscreen", "--version"}, en, {}, 0, {version}, {}},
      {{"--frobnicate"},
       en,
       {},
       2,
       {},
       {app_text("commandLine.unknownOption", en, {"frobnicate"}), usage(en)}},
      {{"-x"}, ja, {}, 2, {}, {app_text("commandLine.unknownOption", ja, {"x"}), usage(ja)}},
      {{"notes.txt"},
       en,
       {},
       2,
       {},
       {app_text("commandLine.unexpectedArgument", en, {"notes.txt"})}},
      {{}, en, {}, 1, {}, {app_text("commandLine.noDisplay", en)}},
      {{}, ja, {}, 1, {}, {app_text("commandLine.noDisplay", ja)}},
      // A display named that no server answers is none either.
      {{},
       en,
       {"DISPLAY=:9871", "QT_QPA_PLATFORM=xcb"},
       1,
       {},
       {app_text("commandLine.noDisplay", en)}},
      {{}, en, {"WAYLAND_DISPLAY=wayland-9871"}, 1, {}, {app_text("commandLine.noDisplay", en)}},
  };
  for (const Case& c : kCases) {
    std::string shown;
    for (const auto& argument : c.arguments) shown += argument + " ";
    SCOPED_TRACE(shown + (c.language == ja ? "(ja)" : "(en)"));
    const Outcome run = run_application(c.arguments, environment(c.language, c.more), folder);
    EXPECT_EQ(run.status, c.status) << run.err;
    for (const auto& expected : c.out) {
      EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\nin:\n" << run.out;
    }
    if (c.out.empty()) {
      EXPECT_EQ(run.out, "");
    }
    for (const auto& expected : c.err) {
      EXPECT_NE(run.err.find(expected), std::string::npos) << expected << "\nin:\n" << run.err;
    }
    if (c.err.empty()) {
      EXPECT_EQ(run.err, "");
    }
    EXPECT_EQ(run.err.find("Reinstalling"), std::string::npos) << run.err;
    // Nothing of the library is made by a start that ends before the window.
    EXPECT_FALSE(fs::exists(folder / "library"));
  }
}

// The X server's view of the windows: the test's own connection asks it.
xcb_connection_t* x_connection() {
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 ? x11->connection() : nullptr;
}

xcb_window_t x_root(xcb_connection_t* connection) {
  return xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
}

// The top-level windows, bottom first, as the server stacks them.
std::vector<xcb_window_t> stacking(xcb_connection_t* connection) {
  std::vector<xcb_window_t> windows;
  xcb_query_tree_reply_t* tree =
      xcb_query_tree_reply(connection, xcb_query_tree(connection, x_root(connection)), nullptr);
  if (!tree) return windows;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  windows.assign(children, children + xcb_query_tree_children_length(tree));
  free(tree);
  return windows;
}

std::optional<pid_t> window_pid(xcb_connection_t* connection, xcb_window_t window) {
  const char name[] = "_NET_WM_PID";
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 1, sizeof name - 1, name), nullptr);
  if (!atom) return std::nullopt;
  const xcb_atom_t pid_atom = atom->atom;
  free(atom);
  xcb_get_property_reply_t* property = xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, window, pid_atom, XCB_ATOM_CARDINAL, 0, 1),
      nullptr);
  std::optional<pid_t> pid;
  if (property && xcb_get_property_value_length(property) == 4) {
    pid = static_cast<pid_t>(*static_cast<const std::uint32_t*>(xcb_get_property_value(property)));
  }
  free(property);
  return pid;
}

bool viewable(xcb_connection_t* connection, xcb_window_t window) {
  xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
      connection, xcb_get_window_attributes(connection, window), nullptr);
  const bool shown = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
  free(attributes);
  return shown;
}

// The shown top-level window of process `pid`, if it has one.
std::optional<xcb_window_t> shown_window_of(xcb_connection_t* connection, pid_t pid) {
  for (const xcb_window_t window : stacking(connection)) {
    if (window_pid(connection, window) == pid && viewable(connection, window)) return window;
  }
  return std::nullopt;
}

bool above(xcb_connection_t* connection, xcb_window_t upper, xcb_window_t lower) {
  const std::vector<xcb_window_t> windows = stacking(connection);
  const auto at = [&](xcb_window_t window) {
    return std::find(windows.begin(), windows.end(), window);
  };
  return at(upper) != windows.end() && at(lower) != windows.end() && at(upper) > at(lower);
}

// Whether the keyboard focus is in `window` or one of its descendants.
bool focused_in(xcb_connection_t* connection, xcb_window_t window) {
  xcb_get_input_focus_reply_t* focus =
      xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
  xcb_window_t at = focus ? focus->focus : XCB_NONE;
  free(focus);
  const xcb_window_t root = x_root(connection);
  while (at != XCB_NONE && at != XCB_INPUT_FOCUS_POINTER_ROOT && at != root) {
    if (at == window) return true;
    xcb_query_tree_reply_t* tree =
        xcb_query_tree_reply(connection, xcb_query_tree(connection, at), nullptr);
    at = tree ? tree->parent : XCB_NONE;
    free(tree);
  }
  return false;
}

// Whatever a failed check leaves running is killed.
struct Children {
  std::vector<pid_t> pids;
  ~Children() {
    for (pid_t pid : pids) {
      kill(pid, SIGCONT);
      if (waitpid(pid, nullptr, WNOHANG) != 0) continue;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// A folder for one instance's library and runtime files, the runtime folder the user's alone.
fs::path instance_folder(const QTemporaryDir& dir) {
  const fs::path folder = dir.path().toStdString();
  fs::create_directories(folder / "run");
  fs::permissions(folder / "run", fs::perms::owner_all);
  return folder;
}

// Starts the instance that later starts hand over to; its pid, or 0 or less when none started.
pid_t first_start(const std::vector<std::string>& environment, Children& children) {
  const pid_t first =
      bridge::testing::BoundChild({PELLIX_APPLICATION}).environment(environment).start();
  if (first > 0) children.pids.push_back(first);
  return first;
}

// What a start on `folder`'s library on the test's display is given.
std::vector<std::string> instance_environment(const fs::path& folder) {
  return {"PELLIX_DATA_DIR=" + (folder / "library").string(),
          "HOME=" + folder.string(),
          "XDG_RUNTIME_DIR=" + (folder / "run").string(),
          "DISPLAY=" + qEnvironmentVariable("DISPLAY").toStdString(),
          "QT_QPA_PLATFORM=xcb",
          "LANG=en_US.UTF-8",
          "LANGUAGE=en",
          "PULSE_SERVER=unix:/nonexistent/pellix-no-server",
          "PATH=/usr/bin:/bin"};
}

// Starts the application once more and waits for that start to end, the test's own event loop
// running meanwhile (the windows it brings forward must be able to change places): its status,
// or none when it did not end. Its standard error goes to `err`.
std::optional<int> second_start(const std::vector<std::string>& environment, const fs::path& err,
                                Children& children) {
  const pid_t second = bridge::testing::BoundChild({PELLIX_APPLICATION})
                           .environment(environment)
                           .open(STDERR_FILENO, err, O_WRONLY | O_CREAT | O_TRUNC)
                           .start();
  if (second <= 0) return std::nullopt;
  children.pids.push_back(second);
  std::optional<int> status;
  spin_until(
      [&] {
        int raw = 0;
        if (waitpid(second, &raw, WNOHANG) == second) status = raw;
        return status.has_value();
      },
      std::chrono::seconds(20));
  return status;
}

// A second start on the library of a running instance hands over: the running window comes
// above the window that covered it and takes the keyboard, the second process ends at once
// with 0 and without a window of its own, and the first keeps its library until its own quit.
TEST(Application, ASecondStartBringsTheRunningWindowForwardAndEnds) {
  application();
  xcb_connection_t* connection = x_connection();
  if (!connection) GTEST_SKIP() << "no X display here";
  QTemporaryDir dir;
  const fs::path folder = instance_folder(dir);
  const std::vector<std::string> environment = instance_environment(folder);
  Children children;
  const pid_t first = first_start(environment, children);
  ASSERT_GT(first, 0);
  std::optional<xcb_window_t> window;
  ASSERT_TRUE(spin_until([&] { return (window = shown_window_of(connection, first)).has_value(); },
                         std::chrono::seconds(60)));

  // Another window above it, shown without taking the keyboard.
  QWidget cover;
  cover.setAttribute(Qt::WA_ShowWithoutActivating);
  cover.setWindowTitle(QStringLiteral("cover"));
  cover.resize(1280, 900);
  cover.show();
  cover.raise();
  ASSERT_TRUE(spin_until(
      [&] { return above(connection, static_cast<xcb_window_t>(cover.winId()), *window); }));
  const bool focused_before = focused_in(connection, *window);

  const fs::path err = folder / "second.txt";
  const std::optional<int> status = second_start(environment, err, children);
  ASSERT_TRUE(status) << "the second start did not end: " << read_file(err);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0) << read_file(err);
  EXPECT_FALSE(shown_window_of(connection, children.pids.back()).has_value());

  EXPECT_TRUE(spin_until(
      [&] { return above(connection, *window, static_cast<xcb_window_t>(cover.winId())); },
      std::chrono::seconds(10)))
      << "the running window stayed under the cover";
  if (!focused_before) {
    EXPECT_TRUE(
        spin_until([&] { return focused_in(connection, *window); }, std::chrono::seconds(10)))
        << "the running window did not take the keyboard";
  }
  EXPECT_EQ(waitpid(first, nullptr, WNOHANG), 0) << "the first instance ended";

  kill(first, SIGTERM);
  const std::optional<int> first_status = wait_for_exit(first, std::chrono::seconds(20));
  ASSERT_TRUE(first_status) << "the first instance did not end";
  EXPECT_TRUE(WIFEXITED(*first_status));
  EXPECT_EQ(WEXITSTATUS(*first_status), 0);
}

// A start that asks for the window just as the window takes the session's quit: the quit ends
// the instance, with 0, and the request brings no window back. Both wait while the instance is
// held in its start-up, so they come to it at once.
TEST(Application, AStartThatAsksAsTheWindowQuitsLeavesTheQuitToEnd) {
  application();
  QTemporaryDir dir;
  const fs::path folder = instance_folder(dir);
  Children children;
  const pid_t first = first_start(instance_environment(folder), children);
  ASSERT_GT(first, 0);
  // The library's lock is taken while the window is still being built.
  const auto library_locked = [&] {
    const int fd = ::open((folder / "library" / "recordings.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!library_locked() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(library_locked());
  ASSERT_EQ(kill(first, SIGSTOP), 0);

  // A later start's request, as SingleInstance words it, on the socket beside the name's lock.
  std::optional<fs::path> listening;
  for (const auto& entry : fs::directory_iterator(folder / "run")) {
    if (entry.is_socket()) listening = entry.path();
  }
  ASSERT_TRUE(listening);
  const int asking = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(asking, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, listening->c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(asking, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  constexpr std::string_view kRequest = "activate \n";
  ASSERT_EQ(::write(asking, kRequest.data(), kRequest.size()),
            static_cast<ssize_t>(kRequest.size()));

  kill(first, SIGTERM);
  kill(first, SIGCONT);
  const std::optional<int> status = wait_for_exit(first, std::chrono::seconds(20));
  ::close(asking);
  ASSERT_TRUE(status) << "the quit did not end the instance";
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// The startup-notification messages a launcher watches the root for, each as its pieces join.
class StartupMessages {
 public:
  explicit StartupMessages(const std::string& display)
      : connection_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(connection_)) return;
    root_ = x_root(connection_);
    begin_ = atom("_NET_STARTUP_INFO_BEGIN");
    more_ = atom("_NET_STARTUP_INFO");
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection_);
  }
  ~StartupMessages() { xcb_disconnect(connection_); }
  StartupMessages(const StartupMessages&) = delete;
  StartupMessages& operator=(const StartupMessages&) = delete;

  // The messages ended so far.
  const std::vector<std::string>& read() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) take(event);
    return messages_;
  }

  // The X server's time now, as a launcher stamps its launch: the time of a property change.
  xcb_timestamp_t server_time() {
    const xcb_atom_t stamp = atom("PELLIX_TEST_TIME");
    xcb_change_property(connection_, XCB_PROP_MODE_APPEND, root_, stamp, XCB_ATOM_STRING, 8, 0, "");
    xcb_flush(connection_);
    while (xcb_generic_event_t* event = xcb_wait_for_event(connection_)) {
      if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
        const auto* changed = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        if (changed->atom == stamp) {
          const xcb_timestamp_t time = changed->time;
          free(event);
          return time;
        }
      }
      take(event);
    }
    return XCB_CURRENT_TIME;
  }

  std::string property(xcb_window_t window, const char* name) {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, atom(name), XCB_ATOM_ANY, 0, 1024),
        nullptr);
    std::string value;
    if (reply) {
      value.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                   static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    }
    free(reply);
    return value;
  }
  // The window the manager says is active.
  xcb_window_t active() {
    const std::string value = property(root_, "_NET_ACTIVE_WINDOW");
    if (value.size() != 4) return XCB_WINDOW_NONE;
    xcb_window_t window = XCB_WINDOW_NONE;
    std::memcpy(&window, value.data(), 4);
    return window;
  }

 private:
  xcb_atom_t atom(const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection_,
        xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    free(reply);
    return value;
  }

  void take(xcb_generic_event_t* event) {
    if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
      const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
      if (message->type == begin_) partial_.clear();
      if (message->type == begin_ || message->type == more_) {
        const char* bytes = reinterpret_cast<const char*>(message->data.data8);
        const std::string piece(bytes, strnlen(bytes, 20));
        partial_ += piece;
        if (piece.size() < 20) messages_.push_back(std::exchange(partial_, {}));
      }
    }
    free(event);
  }

  xcb_connection_t* connection_;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  xcb_atom_t begin_ = XCB_ATOM_NONE;
  xcb_atom_t more_ = XCB_ATOM_NONE;
  std::string partial_;
  std::vector<std::string> messages_;
};

// A second start from an X11 launcher carries the launch's startup id: the running instance
// takes it on, so its window carries the id, becomes the window manager's active window, and the
// launcher's notification of that launch ends ("remove"), while the second process ends with 0.
TEST(Application, ASecondStartOnX11HandsItsStartupIdToTheRunningWindow) {
  application();
  if (!x_connection()) GTEST_SKIP() << "no X display here";
  const std::string display = qEnvironmentVariable("DISPLAY").toStdString();
  platform::screen::testing::WindowManager manager(display, platform::screen::testing::kOpenbox);
  if (!manager.installed())
    GTEST_SKIP() << "openbox is not installed (scripts/debian-packages.txt)";
  ASSERT_TRUE(manager.running());
  StartupMessages watch(display);
  xcb_connection_t* connection = x_connection();
  QTemporaryDir dir;
  const fs::path folder = instance_folder(dir);
  std::vector<std::string> environment = instance_environment(folder);
  Children children;
  const pid_t first = first_start(environment, children);
  ASSERT_GT(first, 0);
  std::optional<xcb_window_t> window;
  // Under the manager the client window is a frame's child: found through its pid among all.
  const auto client_of = [&](pid_t pid) -> std::optional<xcb_window_t> {
    std::vector<xcb_window_t> pending = stacking(connection);
    while (!pending.empty()) {
      const xcb_window_t at = pending.back();
      pending.pop_back();
      if (window_pid(connection, at) == pid && viewable(connection, at)) return at;
      xcb_query_tree_reply_t* tree =
          xcb_query_tree_reply(connection, xcb_query_tree(connection, at), nullptr);
      if (!tree) continue;
      const xcb_window_t* below = xcb_query_tree_children(tree);
      pending.insert(pending.end(), below, below + xcb_query_tree_children_length(tree));
      free(tree);
    }
    return std::nullopt;
  };
  ASSERT_TRUE(spin_until([&] { return (window = client_of(first)).has_value(); },
                         std::chrono::seconds(60)));

  // Another window is the active one now.
  QWidget cover;
  cover.setWindowTitle(QStringLiteral("cover"));
  cover.resize(1000, 700);
  cover.show();
  cover.activateWindow();
  ASSERT_TRUE(spin_until([&] { return watch.active() == static_cast<xcb_window_t>(cover.winId()); },
                         std::chrono::seconds(10)));

  const std::string startup_id = "pellix-test-launch-" + std::to_string(getpid()) + "_TIME" +
                                 std::to_string(watch.server_time());
  environment.push_back("DESKTOP_STARTUP_ID=" + startup_id);
  const fs::path err = folder / "second.txt";
  const std::optional<int> status = second_start(environment, err, children);
  ASSERT_TRUE(status) << "the second start did not end: " << read_file(err);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0) << read_file(err);

  const std::string removal = "remove: ID=" + startup_id;
  EXPECT_TRUE(spin_until([&] { return std::ranges::count(watch.read(), removal) == 1; },
                         std::chrono::seconds(10)))
      << "the launch's notification did not end";
  EXPECT_EQ(watch.property(*window, "_NET_STARTUP_ID"), startup_id);
  EXPECT_TRUE(spin_until([&] { return watch.active() == *window; }, std::chrono::seconds(10)))
      << "the running window did not become the active one";

  kill(first, SIGTERM);
  const std::optional<int> first_status = wait_for_exit(first, std::chrono::seconds(20));
  ASSERT_TRUE(first_status) << "the first instance did not end";
  EXPECT_TRUE(WIFEXITED(*first_status));
}

// Whether another open file description holds the library's lock, as a second instance finds it.
bool library_held(const fs::path& library) {
  const int fd = ::open((library / "recordings.lock").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// A second instance on the library of a running one that does not answer (stopped here) says on
// stderr that it could not hand over, then that it could not start and why, and the session's
// quit ends it at once; the first goes on until its own quit.
TEST(Application, ASecondInstanceOnTheSameLibrarySaysWhyAndEndsOnTheSessionsQuit) {
  application();  // the virtual display, which both instances open their windows on
  QTemporaryDir dir;
  const fs::path folder = instance_folder(dir);
  // On the platform the test program's own windows use.
  std::vector<std::string> environment = instance_environment(folder);
  std::ranges::replace(environment, std::string("QT_QPA_PLATFORM=xcb"),
                       "QT_QPA_PLATFORM=" + qEnvironmentVariable("QT_QPA_PLATFORM").toStdString());
  const auto end = [](pid_t pid, std::chrono::milliseconds limit) {
    kill(pid, SIGTERM);
    return wait_for_exit(pid, limit);
  };
  Children children;
  const pid_t first = first_start(environment, children);
  ASSERT_GT(first, 0);
  const fs::path library_path = folder / "library";
  for (int i = 0; i < 600 && !library_held(library_path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(library_held(library_path));
  ASSERT_EQ(kill(first, SIGSTOP), 0);

  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  // It ends with the test program, even one killed mid-test.
  const pid_t second = bridge::testing::BoundChild({PELLIX_APPLICATION})
                           .environment(environment)
                           .dup(err[1], STDERR_FILENO)
                           .start();
  ::close(err[1]);
  ASSERT_GT(second, 0);
  children.pids.push_back(second);
  // Its stderr until the failure and the line after it, the details.
  const std::string headline =
      resolve_text(text_ref("Workspace", "workspace.startupFailed"), DisplayLanguage::english)
          .toStdString();
  std::string said;
  const auto told = [&] {
    const auto at = said.find(headline + "\n");
    return at != std::string::npos &&
           said.find('\n', at + headline.size() + 1) != std::string::npos;
  };
  // A bound for a loaded machine: the start waits 5 s for the stopped instance's answer, then
  // builds its window and opens the engine before it can tell why it did not start.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!told() && std::chrono::steady_clock::now() < until) {
    pollfd wait{err[0], POLLIN, 0};
    if (poll(&wait, 1, 100) <= 0) continue;
    char buffer[512];
    const ssize_t got = read(err[0], buffer, sizeof buffer);
    if (got <= 0) break;
    said.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(err[0]);
  kill(first, SIGCONT);
  EXPECT_TRUE(told()) << said;
  const QString not_handed_over =
      resolve_text(text_ref("App", "commandLine.notHandedOver", {"%%"}), DisplayLanguage::english);
  EXPECT_NE(said.find(not_handed_over.section("%%", 0, 0).toStdString()), std::string::npos)
      << said;
  const std::string details = said.substr(said.find(headline + "\n") + headline.size() + 1);
  EXPECT_NE(details.find("Pellix"), std::string::npos) << said;
  // In the window's language: the engine's own sentence is Japanese.
  const std::string in_use =
      resolve_text(text_ref("Audio", "engineMessage.libraryInUse"), DisplayLanguage::english)
          .toStdString();
  EXPECT_TRUE(details.starts_with(in_use)) << said;

  const auto second_status = end(second, std::chrono::seconds(20));
  ASSERT_TRUE(second_status) << "the second instance did not end within 20 s of SIGTERM";
  EXPECT_TRUE(WIFEXITED(*second_status));
  EXPECT_EQ(WEXITSTATUS(*second_status), 0);
  EXPECT_TRUE(library_held(library_path)) << "the first instance lost its library";
  const auto first_status = end(first, std::chrono::seconds(20));
  ASSERT_TRUE(first_status) << "the first instance did not end";
  EXPECT_TRUE(WIFEXITED(*first_status));
  EXPECT_EQ(WEXITSTATUS(*first_status), 0);
}

}  // namespace
}  // namespace pellix::app
