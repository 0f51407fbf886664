#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "agents/agent_launch.h"
#include "agents/fake_agent_test_support.h"
#include "agents/process_records.h"
#include "database/scratch_directory.h"
#include "engine/child_start_test_support.h"
#include "engine/engine_test_support.h"

namespace pellix::engine {
namespace {

using namespace std::chrono_literals;

// Starts the engine stand-in and returns its pid and the first line it prints within `limit`;
// none when it could not be started.
std::optional<std::pair<pid_t, std::string>> start_engine(const std::string& agent,
                                                          const std::filesystem::path& library,
                                                          std::chrono::milliseconds limit) {
  return pellix::testing::start_child_until(PELLIX_AGENT_CRASH_CHILD, {agent, library.string()},
                                            "\n", limit);
}

// Whether every thread of `pid` has stopped. A SIGSTOP is pending when kill() returns, but a
// thread running on another core goes on until it next enters the kernel.
bool all_threads_stopped(pid_t pid) {
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  int seen = 0;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream stat(task.path() / "stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return false;
    const char state = text[close + 2];
    if (state != 'T' && state != 't') return false;
    ++seen;
  }
  return !ec && seen > 0;
}

TEST(AgentCrash, AnAgentAndItsHelpersEndWithTheirKilledEngineOrAtTheNextOpen) {
  enum class Kill : std::uint8_t {
    Engine,
    // With the engine stopped, so that it cannot see the keeper go: only the record is left to
    // find the helpers.
    KeeperWhileTheEngineIsStopped,
    // The engine sees the keeper go and ends what it left, before anything opens the library.
    KeeperWhileTheEngineRuns,
  };
  struct Case {
    const char* name;
    Kill kill;
  };
  const Case kCases[] = {
      {"the engine killed", Kill::Engine},
      {"the keeper killed, then the engine", Kill::KeeperWhileTheEngineIsStopped},
      {"the keeper killed alone", Kill::KeeperWhileTheEngineRuns}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    database::ScratchDirectory dir;
    const auto library = dir.path() / "library";
    // The agent's pid, a helper's in its group and one that left the group and the session;
    // then a wait that no closed pipe ends.
    const auto agent = agents::testing::write_script(
        dir.path(), "agent",
        "sleep 300 &\nhelper=$!\nsetsid sleep 300 &\necho $$ $helper $!\nexec sleep 300\n");
    const auto engine = start_engine(agent, library, 20s);
    ASSERT_TRUE(engine);
    std::istringstream pids(engine->second);
    pid_t keeper = 0;
    pid_t child = 0;
    pid_t helper = 0;
    pid_t departed = 0;
    pids >> keeper >> child >> helper >> departed;
    ASSERT_GT(keeper, 0) << engine->second;
    ASSERT_GT(child, 0) << engine->second;
    ASSERT_GT(helper, 0) << engine->second;
    ASSERT_GT(departed, 0) << engine->second;
    EXPECT_FALSE(agents::testing::process_gone(helper));
    ASSERT_TRUE(agents::testing::holds_within(
        [&] {
          const auto stat = agents::read_process(departed);
          return stat && stat->session == departed;
        },
        10s));

    if (c.kill == Kill::KeeperWhileTheEngineIsStopped) {
      ::kill(engine->first, SIGSTOP);
      ASSERT_TRUE(agents::testing::holds_within([&] { return all_threads_stopped(engine->first); },
                                                10s));
    }
    if (c.kill != Kill::Engine) {
      ::kill(keeper, SIGKILL);
      // The agent goes with its keeper.
      EXPECT_TRUE(agents::testing::gone_within(child, 10s));
    }
    if (c.kill == Kill::KeeperWhileTheEngineRuns) {
      // A parentless helper, in the group or out of it, is the engine's to end.
      EXPECT_TRUE(agents::testing::gone_within(helper, 10s));
      EXPECT_TRUE(agents::testing::gone_within(departed, 10s));
    }
    ::kill(engine->first, SIGKILL);
    ::waitpid(engine->first, nullptr, 0);
    EXPECT_TRUE(agents::testing::gone_within(keeper, 10s));
    EXPECT_TRUE(agents::testing::gone_within(child, 10s));
    // The helpers go before anything opens the library again, unless their keeper went first
    // while nobody saw: its parent's end made the one that left the session the keeper's.
    const bool unseen = c.kill == Kill::KeeperWhileTheEngineIsStopped;
    EXPECT_EQ(agents::testing::gone_within(helper, unseen ? 300ms : 10s), !unseen);
    EXPECT_EQ(agents::testing::gone_within(departed, unseen ? 300ms : 10s), !unseen);

    // The next open ends what a record names, the group and what carries its tag, and clears
    // the records.
    auto opened = testing::open_engine(library);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(agents::testing::gone_within(helper, 10s));
    EXPECT_TRUE(agents::testing::gone_within(departed, 10s));
    EXPECT_TRUE(std::filesystem::is_empty(inference::process_records_directory(library)));
    opened->shutdown();
    // Whatever a failure above left running goes with the test.
    for (const pid_t pid : {child, helper, departed}) {
      if (!agents::testing::process_gone(pid)) ::kill(pid, SIGKILL);
    }
  }
}

}  // namespace
}  // namespace pellix::engine
