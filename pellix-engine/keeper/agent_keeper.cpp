// The engine's direct child for every agent it runs: it runs the agent as its own child and,
// when the engine process ends however it ends, kills every process the agent started, however
// far down and wherever it went: the keeper is their subreaper, so a helper that left the group
// and the session (setsid) and whose parent ended is still the keeper's to find. A death signal on
// the agent alone reaches the agent, not the helpers it started, and a helper left running can
// make a retry pay for the same turn twice. What the agent leaves running when it ends on its own
// goes the same way before the keeper ends.
//
// Usage: pellix_agent_keeper <engine pid> <program> [<argument>...]
// It is started in a session of its own with the program's environment, signals at their defaults
// (but for the C library's own two, see keeper_default_signals) and none blocked, and no
// descriptor but these: 0, 1 and 2 the program's input, output and error, 3 the engine's
// failure pipe, where it writes the error number when the program cannot start, and 4 the
// engine's go-ahead pipe. It starts the program only once the engine has sent one byte there,
// after recording the keeper's process; a pipe that ends without it (the engine gone or giving
// up) ends the keeper with nothing started. It ends the way the program ended, so that the engine
// reads the program's exit from its own child.
//
// A program of its own rather than a forked copy of the engine: a copy would carry the engine's
// memory, threads and sanitizer runtime into a process that lives as long as the agent.

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kFailureFd = 3;
constexpr int kGoFd = 4;

[[noreturn]] void keeper_fail(int error) {
  (void)!::write(kFailureFd, &error, sizeof error);
  ::_exit(127);
}

int keeper_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Puts every signal back to its default action. The engine's start of the keeper leaves the C
// library's two internal signals ignored (no handler of the engine's may run in a child still
// sharing the engine's memory), and an ignored signal stays ignored across exec. The system call
// itself, because the library's sigaction refuses those two; an all-zero action is the default on
// every layout of the kernel's structure.
void keeper_default_signals() {
  const unsigned long default_action[8] = {};
  for (int signal = 1; signal < _NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, signal, default_action, nullptr, _NSIG / 8);
  }
}

// Ends the way the program ended. A core-dumping signal must not dump the keeper.
[[noreturn]] void keeper_end_like(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) ::_exit(info.si_status);
  const int signal = info.si_status;
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(signal, &default_action, nullptr);
  ::kill(::getpid(), signal);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::_exit(128 + signal);
}

// Sends SIGKILL to every child of the keeper; false when it has none left.
bool keeper_kill_children(pid_t keeper) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool any = false;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != 0 || pid <= 0) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char stat[512];
    const ssize_t got = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (got <= 0) continue;
    stat[got] = 0;
    // "pid (name) state ppid ...": the name may hold spaces and parentheses, the last ')' ends it.
    const char* close = nullptr;
    for (const char* c = stat; *c != 0; ++c) {
      if (*c == ')') close = c;
    }
    char state = 0;
    long parent = 0;
    if (close == nullptr || std::sscanf(close + 1, " %c %ld", &state, &parent) != 2) continue;
    if (parent != keeper) continue;
    any = true;
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  ::closedir(proc);
  return any;
}

// Kills the keeper's descendants until none is left. A killed process's children become the
// keeper's, so each round kills what the last one orphaned; one that forks meanwhile only adds a
// child to a process already dying.
void keeper_end_descendants(pid_t keeper) {
  for (;;) {
    keeper_kill_children(keeper);
    if (::waitpid(-1, nullptr, 0) < 0 && errno == ECHILD) return;
  }
}

// Reaps the orphans that ended meanwhile, so that a long run leaves no zombies behind; the
// program itself is left to its own descriptor, which reads its exit.
void keeper_reap_orphans(pid_t program) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0 ||
        info.si_pid == program) {
      return;
    }
    ::waitpid(info.si_pid, nullptr, 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) keeper_fail(EINVAL);
  char* end = nullptr;
  const long engine = std::strtol(argv[1], &end, 10);
  if (end == argv[1] || *end != 0 || engine <= 1) keeper_fail(EINVAL);
  // Watched through a descriptor, not a death signal: the engine's death signal would come when
  // the engine thread that started the keeper ends, and a signal that kills the keeper at once
  // would leave the group running.
  const int engine_fd = keeper_pidfd(static_cast<pid_t>(engine));
  if (engine_fd < 0) keeper_fail(errno);
  // Gone before the watch began: nobody would tell. Nothing has started yet.
  if (::getppid() != engine) ::_exit(127);

  // Signals sent to the group are the program's to act on; the keeper waits for its end.
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_BLOCK, &all, nullptr);
  if (::fcntl(kFailureFd, F_SETFD, FD_CLOEXEC) != 0) keeper_fail(errno);
  char ahead = 0;
  ssize_t got = 0;
  do {
    got = ::read(kGoFd, &ahead, 1);
  } while (got < 0 && errno == EINTR);
  if (got != 1) ::_exit(127);
  ::close(kGoFd);

  const pid_t keeper = ::getpid();
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) keeper_fail(errno);
  const pid_t program = ::fork();
  if (program < 0) keeper_fail(errno);
  if (program == 0) {
    // The program also dies with a keeper killed on its own.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) keeper_fail(errno);
    if (::getppid() != keeper) ::_exit(127);
    keeper_default_signals();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[2], argv + 2, environ);
    keeper_fail(errno);
  }
  const int program_fd = keeper_pidfd(program);
  if (program_fd < 0) {
    const int error = errno;
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    keeper_fail(error);
  }
  // Nothing of the program's stays open here: its output ends when the program and its helpers
  // close it, and the engine's failure pipe once the program has run.
  ::close_range(0, kFailureFd, 0);
  sigset_t child_ended;
  sigemptyset(&child_ended);
  sigaddset(&child_ended, SIGCHLD);
  const int children_fd = ::signalfd(-1, &child_ended, SFD_CLOEXEC | SFD_NONBLOCK);

  for (;;) {
    pollfd watched[] = {
        {engine_fd, POLLIN, 0}, {program_fd, POLLIN, 0}, {children_fd, POLLIN, 0}};
    if (::poll(watched, children_fd < 0 ? 2 : 3, -1) < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    // First: when both ended at once, the helpers must still go.
    if (watched[0].revents != 0) break;
    if (watched[1].revents != 0) {
      siginfo_t info{};
      if (::waitid(P_PIDFD, static_cast<id_t>(program_fd), &info, WEXITED) == 0) {
        keeper_end_descendants(keeper);
        keeper_end_like(info);
      }
      break;
    }
    if (children_fd >= 0 && watched[2].revents != 0) {
      signalfd_siginfo drained[8];
      while (::read(children_fd, drained, sizeof drained) > 0) {
      }
      keeper_reap_orphans(program);
    }
  }
  keeper_end_descendants(keeper);
  ::_exit(128 + SIGKILL);
}
