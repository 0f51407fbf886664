// One 1 MB answer line through a child process: written to its standard input, echoed back,
// read through the engine's child wrapper and line reader and parsed as a stream message,
// against the same bytes through "cat" on plain blocking pipes. Both include starting the child.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "agents/child_process.h"
#include "agents/claude_stream.h"
#include "agents/line_reader.h"
#include "runtime/runtime.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

extern char** environ;

namespace {

using namespace std::chrono_literals;

const std::string& answer_line() {
  static const std::string line = [] {
    std::string text = R"({"type":"result","subtype":"success","result":")";
    while (text.size() < 1000000) text += "a fairly ordinary sentence of the answer. ";
    return text + "\"}\n";
  }();
  return line;
}

void BM_AgentRoundTrip(benchmark::State& state) {
  auto runtime = std::move(*pellix::runtime::Runtime::create(2, 1));
  pellix::agents::ChildCommand command;
  command.executable = "/bin/cat";
  command.working_directory = "/";
  for (auto _ : state) {
    auto child = pellix::agents::ChildProcess::spawn(runtime->executor(), command);
    auto ok = runtime->block_on([](pellix::agents::ChildProcess& c) -> asio::awaitable<bool> {
      // Written while it is read back: "cat" echoes as it goes, so a writer that waited for the
      // whole line to be taken would wait on a full pipe.
      asio::co_spawn(
          co_await asio::this_coro::executor,
          [](pellix::agents::ChildProcess& child) -> asio::awaitable<void> {
            (void)co_await child.write_all(answer_line(), 15000ms);
            child.close_stdin();
          }(c),
          asio::detached);
      pellix::agents::LineReader lines(c, pellix::inference::claude::kMaxLineBytes);
      auto line = co_await lines.next();
      if (!line || !*line) co_return false;
      auto message = pellix::inference::claude::parse_line((*line)->text);
      (void)co_await c.wait_exit(5000ms);
      co_return message.has_value();
    }(**child));
    if (!ok || !*ok) state.SkipWithError("round trip failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer_line().size()));
}
BENCHMARK(BM_AgentRoundTrip)->UseRealTime();

void BM_CatPipe(benchmark::State& state) {
  for (auto _ : state) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) state.SkipWithError("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char cat[] = "/bin/cat";
    char* argv[] = {cat, nullptr};
    pid_t pid = 0;
    posix_spawn(&pid, cat, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    std::thread writer([&] {
      const std::string& line = answer_line();
      std::size_t at = 0;
      while (at < line.size()) at += static_cast<std::size_t>(write(in[1], line.data() + at, line.size() - at));
      close(in[1]);
    });
    std::string back;
    char buffer[65536];
    for (;;) {
      const auto n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      back.append(buffer, static_cast<std::size_t>(n));
    }
    writer.join();
    close(out[0]);
    waitpid(pid, nullptr, 0);
    benchmark::DoNotOptimize(back.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer_line().size()));
}
BENCHMARK(BM_CatPipe)->UseRealTime();

}  // namespace
