#pragma once

// Fake agents for the agent tests: small shell programs written into a temporary directory and
// run as real children, speaking whatever the test scripts into them.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <asio/any_io_executor.hpp>

#include "agents/child_process.h"

namespace pellix::agents::testing {

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("pellix-agents-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes an executable /bin/sh script; returns its absolute path.
inline std::string write_script(const std::filesystem::path& dir, std::string_view name,
                                std::string_view body) {
  const auto path = dir / name;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n" << body;
  }
  ::chmod(path.c_str(), 0700);
  return path.string();
}

// A shell line that prints `line` and a line feed, whatever quotes it holds.
inline std::string say(std::string_view line) {
  std::string quoted;
  for (const char c : line) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return "printf '%s\\n' '" + quoted + "'\n";
}

// The same, indented for a case of a fake's script.
inline std::string shell_say(std::string_view line) { return "      " + say(line); }

// Starts a fake agent running `script` in `dir` with a bare PATH. Each gets a file of its own:
// the shell reads its script after it starts.
inline std::unique_ptr<ChildProcess> start_script(const asio::any_io_executor& executor,
                                                  const std::filesystem::path& dir,
                                                  std::string_view script) {
  static std::atomic<int> count{0};
  ChildCommand command;
  command.executable = write_script(dir, "agent" + std::to_string(++count), script);
  command.environment = {{"PATH", "/usr/bin:/bin"}};
  command.working_directory = dir;
  auto child = ChildProcess::spawn(executor, command);
  return child ? std::move(*child) : nullptr;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether a process is gone (or only a zombie nobody has reaped yet).
inline bool process_gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Waits at most `limit` for `done` to hold; whether it did. The answer is the look that ended the
// wait, never a look after it: a process's /proc files can read one way and then another (an
// exec under way shows no environment), and a second look would turn what was seen into a miss.
template <class Predicate>
bool holds_within(Predicate done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

inline bool gone_within(int pid, std::chrono::milliseconds limit) {
  return holds_within([pid] { return process_gone(pid); }, limit);
}

}  // namespace pellix::agents::testing
