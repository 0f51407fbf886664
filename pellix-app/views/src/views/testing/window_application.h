#pragma once

// The window tests' application: one QApplication for the whole test program, on a virtual X
// display when Xvfb is installed (else Qt's offscreen platform), and real time passing on its
// event loop.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QFuture>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "bridge/testing/bound_child.h"
#include "capture/testing/event_loop.h"
#include "models/app_model.h"
#include "views/text.h"

namespace pellix::app::testing {

// A virtual display for the whole test program, when Xvfb is installed. Xvfb picks a free
// display number itself and tells it through a pipe. It ends with the test program, even one
// killed (ctest's time limit), which never runs this destructor.
class Display {
 public:
  Display() {
    // Inside a Wayland session of its own (the screen tests' headless desktop) the tests use it.
    if (qEnvironmentVariable("QT_QPA_PLATFORM") == QLatin1String("wayland")) return;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      offscreen();
      return;
    }
    pid_ = bridge::testing::BoundChild(
               {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x900x24", "-nolisten", "tcp"})
               .dup(fds[1], 3)
               .start();
    close(fds[1]);
    const std::string number = pid_ > 0 ? bridge::testing::first_line(fds[0]) : std::string();
    close(fds[0]);
    if (number.empty()) {
      bridge::testing::end_child(pid_);
      pid_ = -1;
      offscreen();
      return;
    }
    qputenv("DISPLAY", QByteArray(":") + QByteArray::fromStdString(number));
    qputenv("QT_QPA_PLATFORM", "xcb");
  }
  ~Display() { bridge::testing::end_child(pid_); }
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  // The server's process; none when the tests run offscreen.
  pid_t pid() const { return pid_; }

 private:
  static void offscreen() { qputenv("QT_QPA_PLATFORM", "offscreen"); }
  pid_t pid_ = -1;
};

// The test program's display, started with its application.
inline Display& display() {
  static Display display;
  return display;
}

inline QApplication& application() {
  display();
  static int argc = 1;
  static char name[] = "pellix-window-tests";
  static char* argv[] = {name, nullptr};
  // Never destroyed: as a static it would end after Qt Gui's own statics (the icon loader's
  // among them), whose clean-up it still runs. The real program's lives in main().
  static auto* app = new QApplication(argc, argv);
  return *app;
}

// How long a test waits for a task of the application (a stop, the preparation for termination,
// a read of the engine) before it counts the task as hung. Generous, as a pass costs only the
// time the task takes: the limit is there so that a hang fails the test with the wait it hung in,
// where an endless wait would be killed by ctest's own limit with nothing said.
inline constexpr std::chrono::seconds kTaskLimit{60};

namespace detail {

// What a watched task has come to. Shared with the watching coroutine, which outlives a wait
// that gave up on its task.
template <class T>
struct Outcome {
  bool ended = false;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  QEventLoop* loop = nullptr;
};

template <class T>
QCoro::Task<> watch(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> outcome) {
  if constexpr (std::is_void_v<T>) {
    co_await task;
    outcome->value = true;
  } else {
    outcome->value = co_await task;
  }
  outcome->ended = true;
  if (outcome->loop) outcome->loop->quit();
}

template <class T>
QCoro::Task<T> task_of(QFuture<T> future) {
  if constexpr (std::is_void_v<T>) {
    co_await future;
  } else {
    co_return co_await future;
  }
}

inline std::string hung(std::string_view what, std::chrono::milliseconds limit) {
  return std::string(what) + " did not finish within " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s";
}

// A wait's limit counts on the event loop, which a thread blocked in a call (a player's pipeline
// that does not come back, a lock) never returns to: past the limit and this grace the program
// says which wait it is blocked in, with its threads' stacks where gdb is installed, and aborts
// rather than wait for ctest's kill, which says nothing.
class BlockedWaitReport {
 public:
  BlockedWaitReport(std::string what, std::chrono::milliseconds after)
      : what_(std::move(what)), thread_([this, after] {
          std::unique_lock lock(mutex_);
          if (!ended_.wait_for(lock, after, [this] { return done_; })) report(after);
        }) {}
  ~BlockedWaitReport() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ended_.notify_one();
    thread_.join();
  }
  BlockedWaitReport(const BlockedWaitReport&) = delete;
  BlockedWaitReport& operator=(const BlockedWaitReport&) = delete;

 private:
  void report(std::chrono::milliseconds after) const {
    std::fprintf(stderr,
                 "%s, and the waiting thread has not come back to its event loop: blocked\n",
                 hung(what_, after).c_str());
    if (!bridge::testing::find_program("gdb").empty()) {
      // A debugger started from here may look into its parent where ptrace is restricted.
      prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
      const std::string command = "gdb -p " + std::to_string(getpid()) +
                                  " -batch -ex 'thread apply all bt' </dev/null 1>&2";
      (void)!std::system(command.c_str());
    }
    std::fflush(stderr);
    std::abort();
  }

  const std::string what_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  // Last: it starts once the fields it reads are made.
  std::thread thread_;
};

inline constexpr std::chrono::seconds kBlockedGrace{30};

// Runs the event loop until `task` ends or `limit` has passed; a task still running then goes on
// by itself, and its end changes nothing here.
template <class T>
std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> run_within(
    QCoro::Task<T> task, std::string_view what, std::chrono::milliseconds limit) {
  auto outcome = std::make_shared<Outcome<T>>();
  const BlockedWaitReport blocked(std::string(what), limit + kBlockedGrace);
  QEventLoop loop;
  outcome->loop = &loop;
  auto watching = watch(std::move(task), outcome);
  if (!outcome->ended) {
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    loop.exec();
  }
  outcome->loop = nullptr;
  return std::move(outcome->value);
}

}  // namespace detail

// Runs the event loop until `task` (or a future) ends, for `limit` at most: a success, or a
// failure that says "<what> did not finish within N s". QCoro::waitFor would wait for ever.
template <class T>
::testing::AssertionResult finishes(QCoro::Task<T> task, std::string_view what,
                                    std::chrono::milliseconds limit = kTaskLimit) {
  if (detail::run_within(std::move(task), what, limit)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << detail::hung(what, limit);
}
template <class T>
::testing::AssertionResult finishes(QFuture<T> future, std::string_view what,
                                    std::chrono::milliseconds limit = kTaskLimit) {
  return finishes(detail::task_of(std::move(future)), what, limit);
}

// The result of `task` (or of a future) once it ends, for `limit` at most; none, with the test
// failed by "<what> did not finish within N s", when it did not end in time.
template <class T>
std::optional<T> result_within(QCoro::Task<T> task, std::string_view what,
                               std::chrono::milliseconds limit = kTaskLimit) {
  std::optional<T> result = detail::run_within(std::move(task), what, limit);
  if (!result) ADD_FAILURE() << detail::hung(what, limit);
  return result;
}
template <class T>
std::optional<T> result_within(QFuture<T> future, std::string_view what,
                               std::chrono::milliseconds limit = kTaskLimit) {
  return result_within(detail::task_of(std::move(future)), what, limit);
}

// Waits for the application's preparation for its end, as a quit does: a success once the model
// agreed and everything came to rest, a failure that says which of the two did not happen.
inline ::testing::AssertionResult terminates(QCoro::Task<bool> preparation,
                                             std::chrono::milliseconds limit = kTaskLimit) {
  constexpr std::string_view kWhat = "the model's preparation for termination";
  const std::optional<bool> agreed = detail::run_within(std::move(preparation), kWhat, limit);
  if (!agreed) return ::testing::AssertionFailure() << detail::hung(kWhat, limit);
  if (!*agreed) return ::testing::AssertionFailure() << "the model refused to terminate";
  return ::testing::AssertionSuccess();
}
inline ::testing::AssertionResult terminates(AppModel& model,
                                             std::chrono::milliseconds limit = kTaskLimit) {
  return terminates(model.prepare_for_termination(), limit);
}

// Closes `sheet` and quits the model as the application does, so that the next start finds the
// library free.
template <class Sheet>
void close_and_quit(QPointer<Sheet>& sheet, std::unique_ptr<AppModel>& model) {
  if (sheet) delete sheet.data();
  if (!model) return;
  EXPECT_TRUE(terminates(*model));
  model.reset();
}

// Starts `program` with its arguments, waits for the first line it prints, then kills it
// (SIGKILL, as a crash would end it) and answers that line; empty when it printed none within two
// minutes (a start under a sanitizer on a busy machine is slow). A test program killed meanwhile
// takes the child along.
inline std::string first_line_then_kill(const std::string& program,
                                        const std::vector<std::string>& arguments) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const pid_t child = bridge::testing::BoundChild(std::move(argv)).dup(out[1], 1).start();
  close(out[1]);
  const std::string line =
      child > 0 ? bridge::testing::first_line(out[0], std::chrono::minutes(2)) : "";
  close(out[0]);
  if (child > 0) {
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
