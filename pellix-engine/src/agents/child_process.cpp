#include "agents/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <mutex>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "runtime/waker.h"

namespace pellix::agents {

namespace {

constexpr std::size_t kReadBytes = 65536;

// Writing to a child that has gone must end in an error value, not in the signal's default
// action, which would end the whole engine. The child gets the default back (see spawn).
void ignore_broken_pipes() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current{};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      std::signal(SIGPIPE, SIG_IGN);
    }
  });
}

// Keeps a descriptor off 0, 1 and 2, where dup2 in the child would leave it close-on-exec.
int above_standard(int fd) {
  if (fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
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
      : strand(asio::make_strand(std::move(executor))), in(strand), out(strand), exit_fd(strand) {}

  asio::strand<asio::any_io_executor> strand;
  // Used on the strand only.
  asio::posix::stream_descriptor in;
  asio::posix::stream_descriptor out;
  asio::posix::stream_descriptor exit_fd;
  std::array<char, kReadBytes> buffer{};
  pid_t pid = 0;

  std::mutex mutex;
  bool stdin_closed = false;                                // guarded by mutex
  bool reaped = false;                                      // guarded by mutex
  ExitStatus status;                                        // guarded by mutex
  std::vector<std::weak_ptr<runtime::Waker>> exit_waiters;  // guarded by mutex

  // Runs on the strand when the pidfd turns readable; false while the child still runs.
  bool reap() {
    std::vector<std::weak_ptr<runtime::Waker>> waiters;
    {
      std::lock_guard lock(mutex);
      if (reaped) return true;
      const auto fd = static_cast<id_t>(exit_fd.native_handle());
      siginfo_t info{};
      // Looked at without reaping first: the group id stays the child's until it is reaped.
      const int seen = ::waitid(P_PIDFD, fd, &info, WEXITED | WNOHANG | WNOWAIT);
      if (seen == 0 && info.si_pid == 0) return false;
      // Helpers the child left running in its group end with it; only while the exited child is
      // unreaped is its group id sure to be its own.
      if (seen == 0) ::kill(-pid, SIGKILL);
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
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(errno);
  if (::pipe2(out, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(in[0]);
    ::close(in[1]);
    return std::unexpected(error);
  }
  for (int* fd : {&in[0], &in[1], &out[0], &out[1]}) *fd = above_standard(*fd);
  const auto close_all = [&] {
    for (const int fd : {in[0], in[1], out[0], out[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  if (in[0] < 0 || in[1] < 0 || out[0] < 0 || out[1] < 0) {
    close_all();
    return std::unexpected(EMFILE);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, command.working_directory.c_str());
  // Whatever else the engine has open (a socket, the database) stays out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                            POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.executable.c_str()));
  for (const auto& argument : command.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> variables;
  variables.reserve(command.environment.size());
  for (const auto& [name, value] : command.environment) variables.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, command.executable.c_str(), &actions, &attributes,
                                  argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in[0]);
  ::close(out[1]);
  in[0] = out[1] = -1;
  if (spawned != 0) {
    close_all();
    return std::unexpected(spawned);
  }
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int error = errno;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    close_all();
    return std::unexpected(error);
  }

  auto shared = std::make_shared<Shared>(std::move(executor));
  shared->pid = pid;
  shared->in.assign(in[1]);
  shared->out.assign(out[0]);
  shared->exit_fd.assign(pidfd);
  asio::post(shared->strand, [shared] { shared->watch_exit(); });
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
