// The application left alone on a virtual display: with nothing recorded, played or changing, its
// threads sleep. Wake-ups are counted as the context switches of every thread of the process
// (voluntary and not, from /proc/PID/task/*/status) over 30 s once its start-up has settled, on a
// desktop with a sound server and on one without, and over a library of 10,000 recordings, 2,000
// screenshots and 500 manual inputs. Each case runs 30 s and is a test of its own, so a parallel
// ctest runs them beside the others.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/testing/bound_child.h"
#include "pellix_testing/recording_library.h"
#include "platform/pulse/pulse_test_server.h"
#include "views/testing/window_application.h"

namespace pellix::app {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What an idle second may cost at most: the aim is under one wake-up a second.
constexpr std::uint64_t kMostSwitchesPer30s = 30;
constexpr auto kWindow = std::chrono::seconds(30);

// The switches of each thread of `pid` so far, by thread id.
std::map<int, std::uint64_t> switches_by_thread(pid_t pid) {
  std::map<int, std::uint64_t> counts;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream status(task.path() / "status");
    std::uint64_t total = 0;
    int found = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") ||
          line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
        ++found;
      }
    }
    // A thread that ends while it is read leaves a short or empty file: it is not counted as 0.
    if (found == 2) counts[std::atoi(task.path().filename().c_str())] = total;
  }
  return counts;
}

// The CPU time of `pid` so far (user and system, every thread), in clock ticks; none when the
// process is gone.
std::optional<std::uint64_t> idle_cpu_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  std::uint64_t user = 0;
  std::uint64_t system = 0;
  for (int i = 1; i <= 11 && fields >> field; ++i) {
  }
  if (!(fields >> user >> system)) return std::nullopt;
  return user + system;
}

// Follows the switches of a process from now on, thread by thread: a thread that ends keeps what
// it was last seen with, so only one born and ended between two looks goes uncounted.
class SwitchCount {
 public:
  explicit SwitchCount(pid_t pid) : pid_(pid), start_(switches_by_thread(pid)), last_(start_) {}
  void look() {
    for (const auto& [tid, count] : switches_by_thread(pid_)) last_[tid] = count;
  }
  std::uint64_t since_start() const {
    std::uint64_t total = 0;
    for (const auto& [tid, count] : last_) {
      const auto before = start_.find(tid);
      // A count below the first look's is a new thread that was given an ended one's id.
      const bool same_thread = before != start_.end() && count >= before->second;
      total += same_thread ? count - before->second : count;
    }
    return total;
  }

 private:
  pid_t pid_;
  std::map<int, std::uint64_t> start_;
  std::map<int, std::uint64_t> last_;
};

class RunningApplication {
 public:
  RunningApplication(const QTemporaryDir& dir, const std::string& pulse_server) {
    const std::string library = dir.filePath("library").toStdString();
    std::vector<std::string> environment = {
        "PELLIX_DATA_DIR=" + library, "HOME=" + dir.path().toStdString(),
        "XDG_RUNTIME_DIR=" + dir.path().toStdString(), "PULSE_SERVER=" + pulse_server,
        "PATH=/usr/bin:/bin", "QT_QPA_PLATFORM=" + qEnvironmentVariable("QT_QPA_PLATFORM").toStdString()};
    if (const char* display = std::getenv("DISPLAY")) environment.push_back(std::string("DISPLAY=") + display);
    // It ends with the test program, even one killed before this destructor.
    pid_ = bridge::testing::BoundChild({PELLIX_APPLICATION}).environment(environment).start();
    lock_ = fs::path(library) / "recordings.lock";
  }
  ~RunningApplication() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  RunningApplication(const RunningApplication&) = delete;
  RunningApplication& operator=(const RunningApplication&) = delete;

  pid_t pid() const { return pid_; }
  bool alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  // The engine holds its library.
  bool started() const { return fs::exists(lock_); }

 private:
  pid_t pid_ = -1;
  fs::path lock_;
};

struct IdleCase {
  const char* name;
  bool sound_server;
  // The library holds 10,000 recordings, 2,000 screenshots and 500 manual inputs, as the
  // previous build left them.
  bool large_library;
};

const IdleCase kIdleCases[] = {
    {"WithASoundServerTheApplicationSleeps", true, false},
    {"WithoutASoundServerTheApplicationSleeps", false, false},
    {"OverALargeLibraryTheApplicationSleeps", true, true},
};

void PrintTo(const IdleCase& idle_case, std::ostream* out) { *out << idle_case.name; }

class IdleCost : public ::testing::TestWithParam<IdleCase> {};

// Starts the application, waits for three quiet seconds (start-up is over), then counts what 30 s
// of nothing cost.
TEST_P(IdleCost, CountsFewWakeUps) {
  const IdleCase& idle_case = GetParam();
  testing::application();  // the virtual display
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  if (idle_case.large_library) {
    const fs::path library = dir.filePath("library").toStdString();
    ASSERT_TRUE(sample_library::fill_library(library, 10'000, records::AppEnvironment::dev));
    ASSERT_TRUE(
        sample_library::add_captures_and_inputs(library, 2'000, 500, records::AppEnvironment::dev));
  }
  std::optional<platform::pulse::testing::PulseTestServer> server;
  if (idle_case.sound_server) {
    server.emplace();
    ASSERT_TRUE(server->ready());
  }
  const std::string pulse_server =
      server ? "unix:" + server->socket() : "unix:/nonexistent/pellix-no-server";
  RunningApplication app(dir, pulse_server);
  ASSERT_GT(app.pid(), 0);
  const auto limit = Clock::now() + std::chrono::seconds(60);
  while (!app.started() && app.alive() && Clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(app.started());
  // Start-up is over after three quiet seconds in a row: on a busy machine one quiet second can
  // fall inside start-up, while a step waits for the engine or the session bus. A start-up that
  // never settles shows in the count below.
  constexpr int kQuietSeconds = 3;
  for (int quiet = 0; quiet < kQuietSeconds && app.alive() && Clock::now() < limit;) {
    SwitchCount second(app.pid());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    second.look();
    quiet = second.since_start() <= 2 ? quiet + 1 : 0;
  }

  SwitchCount idle(app.pid());
  const auto cpu_before = idle_cpu_ticks(app.pid());
  const auto end = Clock::now() + kWindow;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    idle.look();
  }
  const auto cpu_after = idle_cpu_ticks(app.pid());
  ASSERT_TRUE(app.alive());
  EXPECT_LE(idle.since_start(), kMostSwitchesPer30s);
  ASSERT_TRUE(cpu_before && cpu_after);
  // Under 1% of one core over the window.
  const double cpu_seconds =
      static_cast<double>(*cpu_after - *cpu_before) / static_cast<double>(sysconf(_SC_CLK_TCK));
  EXPECT_LT(cpu_seconds, 0.01 * std::chrono::duration<double>(kWindow).count());
}

INSTANTIATE_TEST_SUITE_P(Desktops, IdleCost, ::testing::ValuesIn(kIdleCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellix::app
