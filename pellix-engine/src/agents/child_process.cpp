#include "agents/child_process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "agents/agent_keeper.h"
#include "agents/process_records.h"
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

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A close-on-exec pipe whose ends stay off 0, 1 and 2; closes what it still holds.
struct Pipe {
  int read = -1;
  int write = -1;

  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = above_standard(fds[0]);
    write = above_standard(fds[1]);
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

// Everything the child needs, made before the fork: between the fork and the exec the child may
// only make async-signal-safe calls, so it allocates nothing and takes no lock.
struct ChildPlan {
  // The keeper (see agent_keeper.h), which runs the program.
  const char* executable;
  char* const* argv;
  char* const* envp;
  const char* directory;
  int stdin_fd;
  int stdout_fd;
  int go_fd;
  int error_fd;
};

[[noreturn]] void run_child(const ChildPlan& plan) {
  const auto fail = [&plan](int error) {
    (void)!::write(plan.error_fd, &error, sizeof error);
    ::_exit(127);
  };
  // A session of its own makes the child's pid its group's and session's id too, which is what
  // tells its helpers from strangers at the next open; and it has no terminal to stop it.
  if (::setsid() < 0) fail(errno);
  // No death signal here: the keeper watches the engine itself and must outlive it just long
  // enough to end the group. Until the go-ahead a gone engine ends this child through the pipe.
  if (::dup2(plan.stdin_fd, 0) < 0 || ::dup2(plan.stdout_fd, 1) < 0) fail(errno);
  const int null = ::open("/dev/null", O_WRONLY);
  if (null < 0 || ::dup2(null, 2) < 0) fail(errno);
  if (null != 2) ::close(null);
  if (::chdir(plan.directory) != 0) fail(errno);
  // Whatever else the engine has open (a socket, the database) stays out of the program.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail(errno);
  char ahead = 0;
  ssize_t got = 0;
  do {
    got = ::read(plan.go_fd, &ahead, 1);
  } while (got < 0 && errno == EINTR);
  if (got != 1) ::_exit(127);
  // The keeper reports the program's failure to start on descriptor 3; dup2 leaves the copy open
  // across the exec, and a descriptor already there keeps its close-on-exec flag until cleared.
  if (plan.error_fd == 3 ? ::fcntl(3, F_SETFD, 0) != 0 : ::dup2(plan.error_fd, 3) < 0) fail(errno);
  struct sigaction default_action{};
  default_action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.executable, plan.argv, plan.envp);
  fail(errno);
  ::_exit(127);
}

// Every child is forked on this one thread, which lives as long as the process. Every signal
// stays blocked on it, so no handler of the engine's runs in a child before the child has put
// them back to their defaults.
class ForkThread {
 public:
  // Runs `fork_once` on the thread and returns its result; the error number when the thread
  // could not be started.
  static std::expected<pid_t, int> run(const std::function<pid_t()>& fork_once) {
    ForkThread* thread = instance();
    if (!thread) return std::unexpected(EAGAIN);
    Job job{&fork_once, std::nullopt};
    std::unique_lock lock(thread->mutex_);
    thread->queue_.push_back(&job);
    thread->wake_.notify_one();
    thread->done_.wait(lock, [&job] { return job.result.has_value(); });
    return *job.result;
  }

 private:
  struct Job {
    const std::function<pid_t()>* fork_once;
    std::optional<pid_t> result;  // guarded by mutex_
  };

  static ForkThread* instance() {
    // Never destroyed: a child forked here lives until the process ends.
    static ForkThread* const thread = [] {
      auto* made = new ForkThread();
      try {
        std::thread([made] { made->serve(); }).detach();
      } catch (const std::system_error&) {
        delete made;
        return static_cast<ForkThread*>(nullptr);
      }
      return made;
    }();
    return thread;
  }

  void serve() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      const pid_t pid = (*job->fork_once)();
      lock.lock();
      // Set and announced under the lock: the caller's job is gone as soon as it sees a result.
      job->result = pid;
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Job*> queue_;  // guarded by mutex_
};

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
  // The child's record in the library; empty when it has none.
  std::filesystem::path record;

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
      // Gone before the pid is given back: a record must never name a stranger's process.
      if (!record.empty()) ::unlink(record.c_str());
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
  // The child's standard input and output, the parent's go-ahead once the child is recorded, and
  // the child's error number when it cannot start.
  std::array<Pipe, 4> pipes;
  for (auto& pipe : pipes) {
    if (!pipe.open()) return std::unexpected(errno == 0 ? EMFILE : errno);
  }
  auto& [in, out, go, failure] = pipes;

  const std::string engine_pid = std::to_string(::getpid());
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(agent_keeper_program()));
  argv.push_back(const_cast<char*>(engine_pid.c_str()));
  argv.push_back(const_cast<char*>(command.executable.c_str()));
  for (const auto& argument : command.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> variables;
  variables.reserve(command.environment.size());
  for (const auto& [name, value] : command.environment) variables.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  const ChildPlan plan{.executable = argv.front(),
                       .argv = argv.data(),
                       .envp = envp.data(),
                       .directory = command.working_directory.c_str(),
                       .stdin_fd = in.read,
                       .stdout_fd = out.write,
                       .go_fd = go.read,
                       .error_fd = failure.write};
  const auto forked = ForkThread::run([&plan]() -> pid_t {
    const pid_t pid = ::fork();
    if (pid == 0) run_child(plan);
    return pid < 0 ? -errno : pid;
  });
  if (!forked) return std::unexpected(forked.error());
  if (*forked < 0) return std::unexpected(-*forked);
  const pid_t pid = *forked;
  for (int* fd : {&in.read, &out.write, &go.read, &failure.write}) close_fd(*fd);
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
    auto written = write_record(command.record_directory,
                                ProcessRecord{.pid = pid, .start_ticks = stat->start_ticks,
                                              .boot_id = boot_id()});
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
  shared->in.assign(std::exchange(in.write, -1));
  shared->out.assign(std::exchange(out.read, -1));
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
