// An engine stand-in for the agent crash tests: it starts a fake agent the way the Codex provider
// does, from a runtime worker, for a library in a given directory, prints its keeper's pid and the
// first line the agent prints, and waits to be killed.
//
// Usage: pellix_agent_crash_child <fake agent> <library directory>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "agents/agent_launch.h"
#include "agents/child_process.h"
#include "agents/line_reader.h"
#include "runtime/runtime.h"
#include "test_main/child_program.h"

namespace pellix::child_programs::pellix_agent_crash_child {

namespace {

using pellix::agents::ChildProcess;

asio::awaitable<std::string> start_and_read(asio::any_io_executor executor,
                                            pellix::agents::ChildCommand command,
                                            std::unique_ptr<ChildProcess>& child) {
  auto started =
      pellix::inference::start_agent(executor, command, pellix::inference::codex::kHomeUnavailable,
                                     pellix::inference::codex::kStartFailed);
  if (!started) co_return std::string();
  child = std::move(*started);
  pellix::agents::LineReader lines(*child, 256);
  auto line = co_await lines.next();
  if (!line || !*line) co_return std::string();
  co_return std::to_string(child->pid()) + " " + (*line)->text;
}

}  // namespace

int run(int argc, char** argv) {
  if (argc != 3) return 2;
  auto runtime = pellix::runtime::Runtime::create(2, 1);
  if (!runtime) return 3;
  const pellix::inference::LaunchSettings settings{
      argv[1], std::filesystem::path(argv[2]) / "inference" / "codex"};
  std::unique_ptr<ChildProcess> child;
  const auto pids = (*runtime)->block_on(start_and_read(
      (*runtime)->executor(), pellix::inference::codex::launch_command(settings), child));
  if (!pids || pids->empty()) return 4;
  std::printf("%s\n", pids->c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace pellix::child_programs::pellix_agent_crash_child

PELLIX_CHILD_PROGRAM(pellix_agent_crash_child)
