#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "runtime/cancellation_token.h"

namespace pellix::agents {

// What to start: no search path, no inherited environment, nothing but the listed variables.
struct ChildCommand {
  // Absolute path of the program.
  std::string executable;
  // The arguments after the program's own name.
  std::vector<std::string> arguments;
  // The child's whole environment, in order.
  std::vector<std::pair<std::string, std::string>> environment;
  std::filesystem::path working_directory;
  // Where the running child is recorded for the next open to find (see process_records.h); none
  // when empty.
  std::filesystem::path record_directory;
};

struct ExitStatus {
  // Exited on its own with `code`, or ended by `signal`.
  bool exited = false;
  int code = 0;
  int signal = 0;
  bool success() const { return exited && code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

struct ChildIoError {
  enum class Kind : std::uint8_t {
    // The pipe broke, the write accepted nothing, or standard input was already closed.
    Broken,
    // The caller's token fired first.
    Cancelled,
    // The call's own deadline passed first.
    TimedOut,
  };
  Kind kind;
  bool operator==(const ChildIoError&) const = default;
};

// A child process in a session and process group of its own, its standard input, output and
// error on pipes served by the engine runtime (of the error only its last lines are kept, to say
// why a child failed), and its exit watched through a pidfd. Signals go to the whole group, so
// helpers the child started end with it. The engine's direct child is the keeper (agent_keeper.h),
// which runs the program in the group, reports the program's exit as its own and kills every
// process the program started, helpers that left the group and the session included, when the
// program or the engine process ends, however it ends. A keeper killed on its own (SIGKILL, the one
// signal it cannot hold off) ends nothing below it: the engine then ends the group and every
// process carrying the child's tag in its environment, helpers that left the group and the session
// included, when it reaps the keeper. The record of the running child lets the next open of the
// library do the same for an engine that could not.
//
// Destroying it kills the group and reaps the child without blocking; end it with stop() to give
// it the chance to exit by itself.
class ChildProcess {
 public:
  // Fails with the system's error number; a failed start leaves no child behind.
  static std::expected<std::unique_ptr<ChildProcess>, int> spawn(asio::any_io_executor executor,
                                                                 const ChildCommand& command);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // The keeper's pid, which is also the group's and the session's id.
  pid_t pid() const { return pid_; }

  // The next bytes of standard output (at most one read), or the empty text at its end.
  asio::awaitable<std::expected<std::string, ChildIoError>> read_some(
      std::optional<runtime::CancellationToken> cancel = std::nullopt);
  // Writes all of `bytes` before `deadline` passes.
  asio::awaitable<std::expected<void, ChildIoError>> write_all(
      std::string bytes, std::chrono::milliseconds deadline,
      std::optional<runtime::CancellationToken> cancel = std::nullopt);
  // Closes standard input (idempotent); the child sees the end of its input.
  void close_stdin();
  bool stdin_open() const;

  // The exit status once the child has exited and been reaped; none when `timeout` passes or the
  // token fires first.
  asio::awaitable<std::optional<ExitStatus>> wait_exit(
      std::optional<std::chrono::milliseconds> timeout,
      std::optional<runtime::CancellationToken> cancel = std::nullopt);
  // The last lines the child wrote on its standard error, fit to show (error_output.h); empty
  // when it wrote nothing. Waits at most `wait` for the stream to end, so that what a child wrote
  // just before it exited is all there; a child that still writes is taken as it stands.
  asio::awaitable<std::string> error_output(std::chrono::milliseconds wait);
  // Sends a signal to the child's whole process group (nothing once it has been reaped).
  void signal_group(int signal);

  // The polite end: closes standard input and waits `exit_wait` for the child to exit; then
  // SIGTERM to the group and `term_wait` more; then SIGKILL. Returns how the child ended.
  asio::awaitable<ExitStatus> stop(std::chrono::milliseconds exit_wait,
                                   std::chrono::milliseconds term_wait);

  struct Shared;

 private:
  explicit ChildProcess(std::shared_ptr<Shared> shared, pid_t pid);

  std::shared_ptr<Shared> shared_;
  pid_t pid_;
};

}  // namespace pellix::agents
