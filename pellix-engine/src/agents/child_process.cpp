#include "agents/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <asio/bind_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <csignal>
#include <mutex>

#include "agents/agent_keeper.h"
#include "agents/error_output.h"
#include "agents/process_records.h"
#include "runtime/uuid.h"
#include "runtime/waker.h"

namespace pellix::agents {

namespace {

constexpr std::size_t kReadBytes = 65536;
// Only the end of the error stream is kept, but a child that floods it must never wait on a full
// pipe: it is drained in reads this large.
constexpr std::size_t kChildErrorReadBytes = 16384;

// Writing to a child that has gone must end in an error value, not in the signal's default
// action, which would end the whole engine. The child gets the default back (see spawn_keeper).
void ignore_broken_pipes() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current{};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      std::signal(SIGPIPE, SIG_IGN);
    }
  });
}

// The keeper's descriptors (see agent_keeper.cpp): standard input, output and error, the failure
// pipe on 3 and the go-ahead on 4. The engine's own ends stay above them, so that no copy
// onto 0..4 in the child overwrites a descriptor another copy still has to read.
constexpr int kKeeperFailureFd = 3;
constexpr int kKeeperGoFd = 4;
constexpr int kFirstFreeFd = 5;

int above_keepers(int fd) {
  if (fd >= kFirstFreeFd) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, kFirstFreeFd);
  ::close(fd);
  return moved;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A close-on-exec pipe whose ends stay off the keeper's descriptors; closes what it still holds.
struct Pipe {
  int read = -1;
  int write = -1;

  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = above_keepers(fds[0]);
    write = above_keepers(fds[1]);
    return read >= 0 && write >= 0;
  }
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
};

// Started with posix_spawn, which does not copy the engine (glibc clones with the parent's memory
// shared and the parent stopped until the exec), so a start costs the same in a small engine and
// in a large sanitized test process. The spawn blocks every signal in the calling thread around
// the clone and puts every handler back to its default in the child before its mask is cleared:
// no handler of the engine's runs in the child, whichever thread starts it, and SIGPIPE, which the
// engine ignores, is the program's again.
int spawn_keeper(pid_t& pid, char* const* argv, char* const* envp, const char* directory,
                 int stdin_fd, int stdout_fd, int stderr_fd, int failure_fd, int go_fd) {
  posix_spawn_file_actions_t actions;
  if (const int error = ::posix_spawn_file_actions_init(&actions); error != 0) return error;
  posix_spawnattr_t attributes;
  if (const int error = ::posix_spawnattr_init(&attributes); error != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return error;
  }
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  // A session of its own makes the keeper's pid its group's and session's id too, which is what
  // tells its helpers from strangers at the next open; and it has no terminal to stop it.
  // No death signal: the keeper watches the engine itself and must outlive it just long enough
  // to end the group. Until the go-ahead a gone engine ends it through the pipe.
  int error = ::posix_spawnattr_setflags(
      &attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (error == 0) error = ::posix_spawnattr_setsigdefault(&attributes, &all);
  if (error == 0) error = ::posix_spawnattr_setsigmask(&attributes, &none);
  if (error == 0) error = ::posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  if (error == 0) error = ::posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  if (error == 0) error = ::posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
  if (error == 0) {
    error = ::posix_spawn_file_actions_adddup2(&actions, failure_fd, kKeeperFailureFd);
  }
  if (error == 0) error = ::posix_spawn_file_actions_adddup2(&actions, go_fd, kKeeperGoFd);
  if (error == 0) error = ::posix_spawn_file_actions_addchdir_np(&actions, directory);
  // Whatever else the engine has open (a socket, the database, a descriptor another thread made
  // without close-on-exec) stays out of the keeper and the program.
  if (error == 0) error = ::posix_spawn_file_actions_addclosefrom_np(&actions, kFirstFreeFd);
  if (error == 0) error = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv, envp);
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  return error;
}

// One operation's outcome, set once from the strand and awaited by the caller.
template <class T>
struct Pending {
  std::mutex mutex;
  std::optional<T> result;               // guarded by mutex
  std::weak_ptr<runtime::Waker> waiter;  // guarded by mutex

  void set(T value) {
    std::shared_ptr<runtime::Waker> w;
    {
      std::lock_guard lock(mutex);
      if (result) return;
      result.emplace(std::move(value));
      w = waiter.lock();
    }
    if (w) w->wake();
  }
  bool done() {
    std::lock_guard lock(mutex);
    return result.has_value();
  }
  // Waits for the outcome alone (after the operation was cancelled, which always completes it).
  asio::awaitable<void> finish() {
    auto waker = runtime::Waker::create();
    {
      std::lock_guard lock(mutex);
      if (result) co_return;
      waiter = waker;
    }
    co_await waker->wait();
  }
};

struct IoOutcome {
  asio::error_code ec;
  std::size_t bytes = 0;
};

}  // namespace

struct ChildProcess::Shared : std::enable_shared_from_this<ChildProcess::Shared> {
  explicit Shared(asio::any_io_executor executor)
      : strand(asio::make_strand(std::move(executor))),
        in(strand),
        out(strand),
        exit_fd(strand),
        err(strand) {}

  asio::strand<asio::any_io_executor> strand;
  // Used on the strand only.
  asio::posix::stream_descriptor in;
  asio::posix::stream_descriptor out;
  asio::posix::stream_descriptor exit_fd;
  asio::posix::stream_descriptor err;
  std::array<char, kReadBytes> buffer{};
  std::array<char, kChildErrorReadBytes> error_buffer{};
  pid_t pid = 0;
  // The child's record in the library; empty when it has none.
  std::filesystem::path record;
  // The tag every process below the keeper carries in its environment (process_records.h).
  std::string tag;

  std::mutex mutex;
  bool stdin_closed = false;                                // guarded by mutex
  bool reaped = false;                                      // guarded by mutex
  ExitStatus status;                                        // guarded by mutex
  std::vector<std::weak_ptr<runtime::Waker>> exit_waiters;  // guarded by mutex
  ErrorOutput error_output;                                 // guarded by mutex
  // The error stream has ended: every process that could write to it is gone.
  bool error_ended = false;                                  // guarded by mutex
  std::vector<std::weak_ptr<runtime::Waker>> error_waiters;  // guarded by mutex

  // Runs on the strand when the pidfd turns readable; false while the child still runs.
  bool reap() {
    std::vector<std::weak_ptr<runtime::Waker>> waiters;
    const auto fd = static_cast<id_t>(exit_fd.native_handle());
    {
      std::lock_guard lock(mutex);
      if (reaped) return true;
    }
    siginfo_t info{};
    // Looked at without reaping first: the group id stays the child's until it is reaped, and
    // only the strand reaps.
    const int seen = ::waitid(P_PIDFD, fd, &info, WEXITED | WNOHANG | WNOWAIT);
    if (seen == 0 && info.si_pid == 0) return false;
    // Helpers the child left running in its group end with it; only while the exited child is
    // unreaped is its group id sure to be its own.
    if (seen == 0) ::kill(-pid, SIGKILL);
    // A keeper that ends by its own path has ended everything below it first; one killed (the
    // one signal it cannot hold off) ended nothing, and the helpers that left its group are
    // found by their tag. Outside the lock: the walk reads every process of the user.
    if (seen != 0 || (info.si_code != CLD_EXITED && info.si_status == SIGKILL)) {
      end_tagged_processes({tag});
    }
    // Gone before the pid is given back: a record must never name a stranger's process. Only
    // after the helpers: an engine killed meanwhile leaves them to the next open.
    if (!record.empty()) ::unlink(record.c_str());
    {
      std::lock_guard lock(mutex);
      info = {};
      if (::waitid(P_PIDFD, fd, &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0) {
        status.exited = info.si_code == CLD_EXITED;
        if (status.exited) {
          status.code = info.si_status;
        } else {
          status.signal = info.si_status;
        }
      }
      reaped = true;
      waiters = std::move(exit_waiters);
    }
    for (const auto& w : waiters) runtime::wake_if_alive(w);
    return true;
  }

  // Reads the error stream to its end on the strand, keeping only its last bytes: it is never
  // left to fill, so a child that writes there does not stall on it, and the protocol on the other
  // two pipes never waits for it.
  void read_error() {
    err.async_read_some(
        asio::buffer(error_buffer),
        asio::bind_executor(
            strand, [self = shared_from_this()](asio::error_code ec, std::size_t n) {
              if (n > 0) {
                std::lock_guard lock(self->mutex);
                self->error_output.append(std::string_view(self->error_buffer.data(), n));
              }
              if (!ec) {
                self->read_error();
                return;
              }
              asio::error_code ignored;
              self->err.close(ignored);
              std::vector<std::weak_ptr<runtime::Waker>> waiters;
              {
                std::lock_guard lock(self->mutex);
                self->error_ended = true;
                waiters = std::move(self->error_waiters);
              }
              for (const auto& w : waiters) runtime::wake_if_alive(w);
            }));
  }

  void watch_exit() {
    exit_fd.async_wait(asio::posix::descriptor_base::wait_read,
                       asio::bind_executor(strand, [self = shared_from_this()](asio::error_code ec) {
                         if (ec == asio::error::operation_aborted) return;
                         if (!self->reap()) self->watch_exit();
                       }));
  }
};

ChildProcess::ChildProcess(std::shared_ptr<Shared> shared, pid_t pid)
    : shared_(std::move(shared)), pid_(pid) {}

std::expected<std::unique_ptr<ChildProcess>, int> ChildProcess::spawn(
    asio::any_io_executor executor, const ChildCommand& command) {
  if (command.executable.empty() || command.executable.front() != '/') {
    return std::unexpected(EINVAL);
  }
  ignore_broken_pipes();
  // The child's standard input, output and error, the parent's go-ahead once the child is
  // recorded, and the child's error number when it cannot start.
  std::array<Pipe, 5> pipes;
  for (auto& pipe : pipes) {
    if (!pipe.open()) return std::unexpected(errno == 0 ? EMFILE : errno);
  }
  auto& [in, out, err, go, failure] = pipes;

  const std::string engine_pid = std::to_string(::getpid());
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(agent_keeper_program()));
  argv.push_back(const_cast<char*>(engine_pid.c_str()));
  argv.push_back(const_cast<char*>(command.executable.c_str()));
  for (const auto& argument : command.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const auto tag = runtime::random_uuid();
  if (!tag) return std::unexpected(EIO);
  std::vector<std::string> variables;
  variables.reserve(command.environment.size() + 1);
  for (const auto& [name, value] : command.environment) variables.push_back(name + "=" + value);
  variables.push_back(std::string(kAgentTagVariable) + "=" + *tag);
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int spawn_error =
      spawn_keeper(pid, argv.data(), envp.data(), command.working_directory.c_str(), in.read,
                   out.write, err.write, failure.write, go.read);
  if (spawn_error != 0) return std::unexpected(spawn_error);
  for (int* fd : {&in.read, &out.write, &err.write, &go.read, &failure.write}) close_fd(*fd);
  // Ends a child that has not run the program yet: without the go-ahead it exits by itself.
  const auto abandon = [&](int error) -> std::expected<std::unique_ptr<ChildProcess>, int> {
    close_fd(go.write);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(error);
  };

  // Recorded before the program runs, so that nothing it starts is ever unrecorded.
  std::filesystem::path record;
  if (!command.record_directory.empty()) {
    const auto stat = read_process(pid);
    if (!stat) return abandon(ESRCH);
    auto written = write_record(
        command.record_directory,
        ProcessRecord{
            .pid = pid, .start_ticks = stat->start_ticks, .boot_id = boot_id(), .tag = *tag});
    if (!written) return abandon(written.error());
    record = std::move(*written);
  }
  const auto forget = [&record] {
    if (!record.empty()) ::unlink(record.c_str());
  };
  const char ahead = 1;
  (void)!::write(go.write, &ahead, 1);
  close_fd(go.write);
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(failure.read, &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got != 0) {
    forget();
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(got == sizeof error && error != 0 ? error : ECHILD);
  }

  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int watch_error = errno;
    ::kill(-pid, SIGKILL);
    forget();
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(watch_error);
  }

  auto shared = std::make_shared<Shared>(std::move(executor));
  shared->pid = pid;
  shared->record = std::move(record);
  shared->tag = *tag;
  shared->in.assign(std::exchange(in.write, -1));
  shared->out.assign(std::exchange(out.read, -1));
  shared->exit_fd.assign(pidfd);
  shared->err.assign(std::exchange(err.read, -1));
  asio::post(shared->strand, [shared] {
    shared->watch_exit();
    shared->read_error();
  });
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(shared), pid));
}

ChildProcess::~ChildProcess() {
  signal_group(SIGKILL);
  // The pipes close on the strand; the exit watch keeps the shared state until the child is
  // reaped there.
  asio::post(shared_->strand, [shared = shared_] {
    asio::error_code ignored;
    shared->in.close(ignored);
    shared->out.close(ignored);
    shared->err.close(ignored);
  });
}

asio::awaitable<std::expected<std::string, ChildIoError>> ChildProcess::read_some(
    std::optional<runtime::CancellationToken> cancel) {
  auto pending = std::make_shared<Pending<IoOutcome>>();
  auto waker = runtime::Waker::create();
  pending->waiter = waker;
  asio::post(shared_->strand, [shared = shared_, pending] {
    shared->out.async_read_some(
        asio::buffer(shared->buffer),
        asio::bind_executor(shared->strand, [pending](asio::error_code ec, std::size_t n) {
          pending->set({ec, n});
        }));
  });
  if (cancel) cancel->add_waker(waker);
  co_await waker->wait();
  if (!pending->done()) {
    asio::post(shared_->strand, [shared = shared_] {
      asio::error_code ignored;
      shared->out.cancel(ignored);
    });
    co_await pending->finish();
  }
  const IoOutcome outcome = *pending->result;
  // Bytes that arrived while the read was being cancelled are still handed back.
  if (outcome.bytes > 0) co_return std::string(shared_->buffer.data(), outcome.bytes);
  if (cancel && cancel->is_cancelled()) co_return std::unexpected(ChildIoError{ChildIoError::Kind::Cancelled});
  if (outcome.ec == asio::error::eof) co_return std::string();
  co_return std::unexpected(ChildIoError{ChildIoError::Kind::Broken});
}

asio::awaitable<std::expected<void, ChildIoError>> ChildProcess::write_all(
    std::string bytes, std::chrono::milliseconds deadline,
    std::optional<runtime::CancellationToken> cancel) {
  if (!stdin_open()) co_return std::unexpected(ChildIoError{ChildIoError::Kind::Broken});
  auto pending = std::make_shared<Pending<IoOutcome>>();
  auto data = std::make_shared<std::string>(std::move(bytes));
  auto waker = runtime::Waker::create();
  pending->waiter = waker;
  asio::post(shared_->strand, [shared = shared_, pending, data] {
    asio::async_write(shared->in, asio::buffer(*data),
                      asio::bind_executor(shared->strand,
                                          [pending, data](asio::error_code ec, std::size_t n) {
                                            pending->set({ec, n});
                                          }));
  });
  auto expired = std::make_shared<std::atomic<bool>>(false);
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  timer.async_wait([waker, expired](asio::error_code ec) {
    if (ec) return;
    *expired = true;
    waker->wake();
  });
  if (cancel) cancel->add_waker(waker);
  co_await waker->wait();
  timer.cancel();
  if (!pending->done()) {
    asio::post(shared_->strand, [shared = shared_] {
      asio::error_code ignored;
      shared->in.cancel(ignored);
    });
    co_await pending->finish();
  }
  const IoOutcome outcome = *pending->result;
  if (!outcome.ec && outcome.bytes == data->size()) co_return std::expected<void, ChildIoError>{};
  if (cancel && cancel->is_cancelled()) co_return std::unexpected(ChildIoError{ChildIoError::Kind::Cancelled});
  if (*expired) co_return std::unexpected(ChildIoError{ChildIoError::Kind::TimedOut});
  co_return std::unexpected(ChildIoError{ChildIoError::Kind::Broken});
}

void ChildProcess::close_stdin() {
  {
    std::lock_guard lock(shared_->mutex);
    if (std::exchange(shared_->stdin_closed, true)) return;
  }
  asio::post(shared_->strand, [shared = shared_] {
    asio::error_code ignored;
    shared->in.close(ignored);
  });
}

bool ChildProcess::stdin_open() const {
  std::lock_guard lock(shared_->mutex);
  return !shared_->stdin_closed;
}

asio::awaitable<std::optional<ExitStatus>> ChildProcess::wait_exit(
    std::optional<std::chrono::milliseconds> timeout,
    std::optional<runtime::CancellationToken> cancel) {
  auto waker = runtime::Waker::create();
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->reaped) co_return shared_->status;
    shared_->exit_waiters.push_back(waker);
  }
  std::optional<asio::steady_timer> timer;
  if (timeout) {
    timer.emplace(co_await asio::this_coro::executor, *timeout);
    timer->async_wait([waker](asio::error_code ec) {
      if (!ec) waker->wake();
    });
  }
  if (cancel) cancel->add_waker(waker);
  co_await waker->wait();
  if (timer) timer->cancel();
  std::lock_guard lock(shared_->mutex);
  if (shared_->reaped) co_return shared_->status;
  co_return std::nullopt;
}

asio::awaitable<std::string> ChildProcess::error_output(std::chrono::milliseconds wait) {
  auto waker = runtime::Waker::create();
  bool ended = false;
  {
    std::lock_guard lock(shared_->mutex);
    ended = shared_->error_ended;
    if (!ended) shared_->error_waiters.push_back(waker);
  }
  if (!ended) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    timer.async_wait([waker](asio::error_code ec) {
      if (!ec) waker->wake();
    });
    co_await waker->wait();
    timer.cancel();
  }
  ErrorOutput kept;
  {
    std::lock_guard lock(shared_->mutex);
    kept = shared_->error_output;
  }
  co_return kept.shown();
}

void ChildProcess::signal_group(int signal) {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->reaped) ::kill(-shared_->pid, signal);
}

asio::awaitable<ExitStatus> ChildProcess::stop(std::chrono::milliseconds exit_wait,
                                               std::chrono::milliseconds term_wait) {
  close_stdin();
  if (auto status = co_await wait_exit(exit_wait)) co_return *status;
  signal_group(SIGTERM);
  if (auto status = co_await wait_exit(term_wait)) co_return *status;
  signal_group(SIGKILL);
  auto status = co_await wait_exit(std::nullopt);
  co_return status.value_or(ExitStatus{});
}

}  // namespace pellix::agents
