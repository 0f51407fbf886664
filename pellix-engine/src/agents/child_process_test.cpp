#include "agents/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "agents/agent_keeper.h"
#include "agents/fake_agent_test_support.h"
#include "agents/line_reader.h"
#include "agents/process_records.h"
#include "runtime/runtime.h"
#include "runtime/runtime_test_support.h"

namespace pellix::agents {
namespace {

using namespace std::chrono_literals;
using runtime::testing::run_for;

class ChildProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime_ = std::move(*runtime::Runtime::create(2, 1)); }
  void TearDown() override { runtime_.reset(); }

  std::unique_ptr<ChildProcess> start(std::string_view script_body) {
    auto child = testing::start_script(runtime_->executor(), dir_.path(), script_body);
    EXPECT_TRUE(child);
    return child;
  }

  // Everything the child writes until its output ends.
  std::optional<std::string> output_of(ChildProcess& child) {
    return run_for(*runtime_, [](ChildProcess& c) -> asio::awaitable<std::string> {
      std::string all;
      for (;;) {
        auto bytes = co_await c.read_some();
        if (!bytes || bytes->empty()) co_return all;
        all += *bytes;
      }
    }(child));
  }

  testing::TempDir dir_;
  std::unique_ptr<runtime::Runtime> runtime_;
};

TEST_F(ChildProcessTest, TalksOverPipesAndReportsTheExit) {
  auto child = start("while read -r line; do echo \"got $line\"; done\nexit 3\n");
  auto result = run_for(*runtime_, [](ChildProcess& c) -> asio::awaitable<std::string> {
    LineReader lines(c, 1024);
    std::string seen;
    for (const char* text : {"one\n", "two\n"}) {
      if (!co_await c.write_all(text, 1000ms)) co_return "write failed";
      auto line = co_await lines.next();
      if (!line || !*line) co_return "read failed";
      seen += (*line)->text + ";";
    }
    c.close_stdin();
    auto end = co_await lines.next();
    if (!end || *end) co_return "no end of output";
    auto status = co_await c.wait_exit(5000ms);
    seen += status && status->exited ? "exit " + std::to_string(status->code) : "no exit";
    co_return seen;
  }(*child));
  EXPECT_EQ(result, "got one;got two;exit 3");
}

TEST_F(ChildProcessTest, SeesOnlyItsOwnEnvironmentAndDirectory) {
  ::setenv("PELLIX_TEST_SECRET", "must-not-leak", 1);
  auto child = start("env; pwd\n");
  auto output = output_of(*child);
  ::unsetenv("PELLIX_TEST_SECRET");
  ASSERT_TRUE(output);
  EXPECT_EQ(output->find("must-not-leak"), std::string::npos);
  EXPECT_NE(output->find("PATH=/usr/bin:/bin"), std::string::npos);
  EXPECT_NE(output->find(dir_.path().string()), std::string::npos);
}

TEST_F(ChildProcessTest, StopEndsAChildThatIgnoresTerminationAndItsHelpers) {
  auto child = start("trap '' TERM\nsleep 30 &\necho $!\nwhile :; do sleep 0.05; done\n");
  const auto started = std::chrono::steady_clock::now();
  auto result = run_for(*runtime_, [](ChildProcess& c) -> asio::awaitable<std::pair<int, ExitStatus>> {
    LineReader lines(c, 64);
    auto helper = co_await lines.next();
    const int pid = helper && *helper ? std::stoi((*helper)->text) : 0;
    co_return std::pair{pid, co_await c.stop(100ms, 200ms)};
  }(*child));
  ASSERT_TRUE(result);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_FALSE(result->second.exited);
  EXPECT_EQ(result->second.signal, SIGKILL);
  ASSERT_GT(result->first, 0);
  EXPECT_TRUE(testing::gone_within(result->first, 5s));
}

// A child that fails says why on its standard error: its last lines are kept, once it has
// ended, whatever it wrote before them.
TEST_F(ChildProcessTest, KeepsTheLastLinesAChildWroteOnItsErrorStream) {
  auto child = start(
      "echo 'protocol line'\n"
      "head -c 20000 /dev/zero | tr '\\0' 'x' >&2\n"
      "printf '\\nfailed to load the configuration\\nError: native binary not installed.\\n' >&2\n"
      "exit 1\n");
  auto result = run_for(*runtime_, [](ChildProcess& c) -> asio::awaitable<std::string> {
    LineReader lines(c, 1024);
    auto line = co_await lines.next();
    if (!line || !*line) co_return "no protocol line";
    auto status = co_await c.wait_exit(5000ms);
    if (!status || status->code != 1) co_return "no exit";
    co_return co_await c.error_output(5000ms);
  }(*child));
  EXPECT_EQ(result, "failed to load the configuration\nError: native binary not installed.");
}

// Whatever a child writes on its error stream (megabytes without a line feed, binary, a token)
// never holds up its protocol, costs only the stream's kept end, shows no secret, and leaves no
// descriptor behind.
TEST_F(ChildProcessTest, AHostileErrorStreamNeitherStallsTheProtocolNorShowsASecret) {
  // A child's own descriptors: its pipes and the descriptor that watches its exit (the runtime's
  // reactor opens descriptors of its own with its first child).
  const auto descriptors = [] {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
      if (target.starts_with("pipe:") || target == "anon_inode:[pidfd]") ++count;
    }
    return count;
  };
  const auto before = descriptors();
  struct Case {
    const char* name;
    const char* flood;
  };
  const Case kCases[] = {
      {"no line feed", "head -c 8000000 /dev/zero | tr '\\0' 'a' >&2\n"},
      {"binary", "head -c 8000000 /dev/urandom >&2\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The protocol's answer comes only after the flood: a stream left to fill would stall the
    // child on its first 64 KiB.
    auto child =
        start(std::string(c.flood) +
              "printf '\\nusing Authorization: Bearer sk-ant-oat01-AbCdEfGh1234567890\\n' >&2\n"
              "echo ready\nread -r line\necho \"got $line\"\nexit 2\n");
    auto result = run_for(
        *runtime_,
        [](ChildProcess& c) -> asio::awaitable<std::string> {
          LineReader lines(c, 1024);
          auto ready = co_await lines.next();
          if (!ready || !*ready) co_return "no answer";
          if (!co_await c.write_all("ping\n", 5000ms)) co_return "write failed";
          auto answer = co_await lines.next();
          if (!answer || !*answer) co_return "no answer";
          auto status = co_await c.wait_exit(5000ms);
          if (!status || status->code != 2) co_return "no exit";
          co_return (*answer)->text + "|" + co_await c.error_output(5000ms);
        }(*child),
        20s);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->starts_with("got ping|")) << result->substr(0, 64);
    EXPECT_TRUE(result->ends_with("using Authorization: Bearer [redacted]")) << *result;
    EXPECT_EQ(result->find("AbCdEfGh"), std::string::npos);
    EXPECT_LE(result->size(), 3 * 4096u);
    child.reset();
  }
  // The pipes close on the runtime's strand once the child is gone.
  EXPECT_TRUE(testing::holds_within([&] { return descriptors() == before; }, 5s))
      << descriptors() << " descriptors, " << before << " before";
}

// A helper that left the child's group and session outlives no child that ends on its own.
TEST_F(ChildProcessTest, AHelperThatLeftTheSessionEndsWithTheChild) {
  auto child = start("setsid sleep 30 &\necho $!\nexit 0\n");
  auto helper = run_for(*runtime_, [](ChildProcess& c) -> asio::awaitable<int> {
    LineReader lines(c, 64);
    auto line = co_await lines.next();
    const int pid = line && *line ? std::stoi((*line)->text) : 0;
    auto status = co_await c.wait_exit(10000ms);
    co_return status && status->exited && status->code == 0 ? pid : -1;
  }(*child));
  ASSERT_TRUE(helper);
  ASSERT_GT(*helper, 0);
  EXPECT_TRUE(testing::gone_within(*helper, 5s));
}

// A keeper killed on its own ends nothing below it; the engine, which sees it go, ends the helper
// that left the agent's group and session, though the helper now belongs to init.
TEST_F(ChildProcessTest, AHelperThatLeftTheSessionEndsWhenTheKeeperIsKilled) {
  struct Case {
    const char* name;
    // Dropped rather than killed from outside: the handle kills the group, keeper included.
    bool drop_handle;
  };
  for (const Case& c : {Case{"the keeper killed alone", false}, Case{"the handle dropped", true}}) {
    SCOPED_TRACE(c.name);
    auto child = start("setsid sh -c 'echo $$; exec sleep 300' &\nexec sleep 300\n");
    ASSERT_TRUE(child);
    auto helper = run_for(*runtime_, [](ChildProcess& ch) -> asio::awaitable<int> {
      LineReader lines(ch, 64);
      auto line = co_await lines.next();
      co_return line&&* line ? std::stoi((*line)->text) : 0;
    }(*child));
    ASSERT_TRUE(helper);
    ASSERT_GT(*helper, 0);
    ASSERT_TRUE(testing::holds_within(
        [&] {
          const auto stat = read_process(*helper);
          return stat && stat->session == *helper;
        },
        10s));
    if (c.drop_handle) {
      child.reset();
    } else {
      ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
      auto status = run_for(*runtime_, child->wait_exit(10000ms));
      ASSERT_TRUE(status && *status);
      EXPECT_EQ((*status)->signal, SIGKILL);
    }
    EXPECT_TRUE(testing::gone_within(*helper, 10s));
    if (!testing::process_gone(*helper)) ::kill(*helper, SIGKILL);
  }
}

TEST_F(ChildProcessTest, DroppingTheHandleKillsAndReapsTheChild) {
  auto child = start("exec sleep 30\n");
  const int pid = child->pid();
  child.reset();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Reaped, not only killed: the pid no longer names any process.
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(ChildProcessTest, OutlivesTheThreadThatStartedIt) {
  // The parent-death signal follows the thread that forked: a caller's thread that ends must not
  // take the child with it.
  std::unique_ptr<ChildProcess> child;
  pid_t thread_id = 0;
  std::thread starter([&] {
    thread_id = ::gettid();
    child = start("while read -r line; do echo \"$line\"; done\n");
  });
  starter.join();
  ASSERT_TRUE(child);
  // The join returns before the kernel is done with the thread; its signals go out before its
  // task entry goes.
  const auto task = "/proc/self/task/" + std::to_string(thread_id);
  ASSERT_TRUE(testing::holds_within([&] { return !std::filesystem::exists(task); }, 5s));
  auto echoed = run_for(*runtime_, [](ChildProcess& c) -> asio::awaitable<std::string> {
    LineReader lines(c, 64);
    if (!co_await c.write_all("still here\n", 1000ms)) co_return "write failed";
    auto line = co_await lines.next();
    co_return line && *line ? (*line)->text : "no answer";
  }(*child));
  EXPECT_EQ(echoed, "still here");
}

TEST_F(ChildProcessTest, WritesFailAsValuesWhenTheChildIsGoneOrStuck) {
  auto gone = start("exit 0\n");
  auto stuck = start("exec sleep 30\n");
  auto result = run_for(*runtime_, [](ChildProcess& g, ChildProcess& s) -> asio::awaitable<std::string> {
    (void)co_await g.wait_exit(5000ms);
    auto broken = co_await g.write_all(std::string(100000, 'x'), 1000ms);
    // More than a pipe holds, to a child that never reads.
    auto late = co_await s.write_all(std::string(4 << 20, 'x'), 200ms);
    g.close_stdin();
    auto closed = co_await g.write_all("x", 1000ms);
    runtime::CancellationToken token;
    token.cancel();
    auto cancelled = co_await s.read_some(token);
    const auto kind = [](auto& r) {
      return r ? std::string("ok") : std::to_string(static_cast<int>(r.error().kind));
    };
    co_return kind(broken) + kind(late) + kind(closed) + kind(cancelled);
  }(*gone, *stuck));
  // Broken (0), TimedOut (2), Broken (0), Cancelled (1).
  EXPECT_EQ(result, "0201");
}

TEST_F(ChildProcessTest, LineReaderBoundsLinesAndKeepsAnUnendedLast) {
  struct Case {
    const char* name;
    std::string script;
    std::string expected;
  };
  const Case cases[] = {
      {"exactly the bound", "printf '%015d\\n' 7\n", "000000000000007|"},
      {"one byte over", "printf '%016d\\n' 7\n", "too long"},
      {"endless line", "head -c 67108864 /dev/zero | tr '\\0' a\n", "too long"},
      {"unended last line", "printf 'a\\nbc'\n", "a|bc(unended)|"},
      {"empty lines", "printf '\\n\\nx\\n'\n", "||x|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = start(c.script);
    const auto started = std::chrono::steady_clock::now();
    auto result = run_for(*runtime_, [](ChildProcess& p) -> asio::awaitable<std::string> {
      LineReader lines(p, 16);
      std::string seen;
      for (;;) {
        auto line = co_await lines.next();
        if (!line) co_return line.error().kind == LineReadError::Kind::TooLong ? "too long" : "broken";
        if (!*line) co_return seen;
        seen += (*line)->text + ((*line)->terminated ? "|" : "(unended)|");
      }
    }(*child));
    EXPECT_EQ(result, c.expected);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
}

TEST_F(ChildProcessTest, RefusesWhatItCannotStartWithTheSystemsReason) {
  const auto ok = testing::write_script(dir_.path(), "ok", "exit 0\n");
  const auto plain = dir_.path() / "plain";
  std::ofstream(plain) << "not a program\n";
  struct Case {
    std::string executable;
    std::filesystem::path directory;
    int error;
  };
  const Case cases[] = {
      {"relative/path", dir_.path(), EINVAL},
      {(dir_.path() / "missing").string(), dir_.path(), ENOENT},
      {plain.string(), dir_.path(), EACCES},
      {ok, dir_.path() / "no-such-dir", ENOENT},
      {ok, plain, ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable + " in " + c.directory.string());
    ChildCommand command;
    command.executable = c.executable;
    command.working_directory = c.directory;
    command.record_directory = dir_.path() / "records";
    const auto child = ChildProcess::spawn(runtime_->executor(), command);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), c.error);
    // Nothing is left recorded for a child that never ran.
    EXPECT_TRUE(!std::filesystem::exists(command.record_directory) ||
                std::filesystem::is_empty(command.record_directory));
  }
}

// The engine library of an installed tree runs the keeper of its own tree, and only the build
// tree's library or a program with the engine inside falls back to the build's keeper: a tree
// without its keeper must not run a program from where its library was built.
TEST_F(ChildProcessTest, AnInstalledEngineRunsOnlyItsOwnTreesKeeper) {
  const auto made = [&](const std::filesystem::path& relative, bool program) {
    const auto path = dir_.path() / relative;
    std::filesystem::create_directories(path.parent_path());
    if (program) {
      return std::filesystem::path(
          testing::write_script(path.parent_path(), path.filename().string(), "exit 0\n"));
    }
    std::ofstream(path) << "library\n";
    return path;
  };
  const auto kept = made("kept/lib/pellix/libpellix_ffi.so", false);
  made(installed_agent_keeper(kept).lexically_relative(dir_.path()), true);
  const auto bare = made("bare/lib/pellix/libpellix_ffi.so", false);
  const auto build_library = made("build/pellix-ffi/libpellix_ffi.so", false);
  const auto program = made("build/pellix-engine/pellix_engine_tests", true);
  const std::filesystem::path build_keeper = "/build/pellix-engine/pellix_agent_keeper";
  struct Case {
    const char* name;
    std::filesystem::path engine_file;
    bool from_library;
    std::filesystem::path keeper;
  };
  const Case cases[] = {
      {"an installed tree with its keeper", kept, true, installed_agent_keeper(kept)},
      {"an installed tree without its keeper", bare, true, installed_agent_keeper(bare)},
      {"the build tree's library", build_library, true, build_keeper},
      {"a program with the engine inside", program, false, build_keeper},
      {"a place not told in full", "libpellix_ffi.so", true, build_keeper},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(agent_keeper_for(c.engine_file, c.from_library, build_library, build_keeper),
              c.keeper);
  }
}

// Whatever the engine has open or has changed about signals stays out of the program: another
// thread's descriptor without close-on-exec, an ignored signal (the engine ignores SIGPIPE too),
// one with a handler and one blocked in the thread that starts it.
TEST_F(ChildProcessTest, TheProgramGetsOnlyItsOwnDescriptorsAndDefaultSignals) {
  const int inherited = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inherited, 0);
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  struct sigaction handled{};
  handled.sa_handler = [](int) {};
  struct sigaction old_usr1{};
  struct sigaction old_hup{};
  ::sigaction(SIGUSR1, &ignore, &old_usr1);
  ::sigaction(SIGHUP, &handled, &old_hup);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  sigset_t old_mask;
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
  // The shell lists its own descriptors from a child of its own, then becomes cat, which shows
  // the signals as a program finds them after its exec.
  auto child = start("exec sh -c 'ls /proc/$$/fd; exec cat /proc/self/status'\n");
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGHUP, &old_hup, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::close(inherited);
  ASSERT_TRUE(child);
  auto output = output_of(*child);
  ASSERT_TRUE(output);
  EXPECT_TRUE(output->starts_with("0\n1\n2\nName:")) << *output;
  for (const char* line : {"\nSigBlk:\t0000000000000000\n", "\nSigIgn:\t0000000000000000\n",
                           "\nSigCgt:\t0000000000000000\n"}) {
    EXPECT_NE(output->find(line), std::string::npos) << line << *output;
  }
}

// The keeper runs nothing until the engine has recorded it: a go-ahead pipe that ends without
// the byte, as when the engine is gone or gives up, ends it with the program never started.
TEST_F(ChildProcessTest, TheKeeperStartsNothingWithoutTheGoAhead) {
  const auto ran = dir_.path() / "ran";
  const auto program =
      testing::write_script(dir_.path(), "program", "touch " + ran.string() + "\n");
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  for (const int fd : {0, 1, 2, 3}) {
    ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  }
  ::posix_spawn_file_actions_adddup2(&actions, go[0], 4);
  const std::string engine = std::to_string(::getpid());
  const char* argv[] = {agent_keeper_program(), engine.c_str(), program.c_str(), nullptr};
  char* envp[] = {nullptr};
  pid_t keeper = 0;
  const int spawned = ::posix_spawn(&keeper, argv[0], &actions, nullptr,
                                    const_cast<char* const*>(argv), envp);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(go[0]);
  ::close(go[1]);
  ASSERT_EQ(spawned, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(keeper, &status, 0), keeper);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127) << status;
  EXPECT_FALSE(std::filesystem::exists(ran));
}

}  // namespace
}  // namespace pellix::agents
