#pragma once

// The window tests' application: one QApplication for the whole test program, on a virtual X
// display when Xvfb is installed (else Qt's offscreen platform), and real time passing on its
// event loop.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QEventLoop>
#include <QTimer>

#include "capture/testing/event_loop.h"
#include "views/text.h"

extern char** environ;

namespace pellix::app::testing {

// A virtual display for the whole test program, when Xvfb is installed. Xvfb picks a free
// display number itself and tells it through a pipe.
class Display {
 public:
  Display() {
    int fds[2];
    if (pipe(fds) != 0) {
      offscreen();
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    const char* argv[] = {"Xvfb",         "-displayfd", "3",     "-screen", "0",
                          "1280x900x24",  "-nolisten",  "tcp",   nullptr};
    const bool spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv),
                                      environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string number;
    char c = 0;
    while (spawned && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!spawned || number.empty()) {
      pid_ = -1;
      offscreen();
      return;
    }
    qputenv("DISPLAY", QByteArray(":") + QByteArray::fromStdString(number));
    qputenv("QT_QPA_PLATFORM", "xcb");
  }
  ~Display() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

 private:
  static void offscreen() { qputenv("QT_QPA_PLATFORM", "offscreen"); }
  pid_t pid_ = -1;
};

inline QApplication& application() {
  static Display display;
  static int argc = 1;
  static char name[] = "pellix-window-tests";
  static char* argv[] = {name, nullptr};
  // Never destroyed: as a static it would end after Qt Gui's own statics (the icon loader's
  // among them), whose clean-up it still runs. The real program's lives in main().
  static auto* app = new QApplication(argc, argv);
  return *app;
}

// Starts `program` with its arguments, waits for the first line it prints, then kills it
// (SIGKILL, as a crash would end it) and answers that line; empty when it printed none.
inline std::string first_line_then_kill(const std::string& program,
                                        const std::vector<std::string>& arguments) {
  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = -1;
  const bool spawned = posix_spawn(&child, program.c_str(), &actions, nullptr,
                                   argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string line;
  char c = 0;
  while (spawned && read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  if (spawned) {
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
  }
  return line;
}

inline void spin(std::chrono::milliseconds duration) {
  QEventLoop loop;
  QTimer::singleShot(duration, &loop, &QEventLoop::quit);
  loop.exec();
}

template <class Done>
bool spin_until(Done done, std::chrono::milliseconds limit = kWaitLimit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until) spin(std::chrono::milliseconds(50));
  return done();
}

// Every text reference on the widgets under `root` names a key of the tables, and every label or
// button that shows a text (only those visible in `root` when `visible_only`) shows one from the
// tables or the user's own data. The count of references checked.
// The child of `root` with that object name; a test that looks for one that is not there fails.
template <class T>
T* find_child(const QObject* root, const char* name) {
  T* found = root ? root->findChild<T*>(name) : nullptr;
  EXPECT_TRUE(found) << name;
  return found;
}

inline int check_texts(QWidget& root, DisplayLanguage language, bool visible_only) {
  int checked = 0;
  for (QWidget* widget : root.findChildren<QWidget*>()) {
    const QString reference = widget->property(kTextProperty).toString();
    if (!reference.isEmpty()) {
      const auto parts = reference.split('/');
      EXPECT_EQ(parts.size(), 2) << reference.toStdString();
      if (parts.size() == 2) {
        EXPECT_TRUE(has_text(parts[0], parts[1], language)) << reference.toStdString();
      }
      ++checked;
    }
    QString shown;
    if (auto* label = qobject_cast<QLabel*>(widget)) shown = label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) shown = button->text();
    if (shown.isEmpty() || (visible_only && !widget->isVisibleTo(&root))) continue;
    EXPECT_TRUE(!reference.isEmpty() || widget->property(kDataProperty).toBool())
        << widget->objectName().toStdString() << ": " << shown.toStdString();
  }
  return checked;
}

}  // namespace pellix::app::testing
