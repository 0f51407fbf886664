#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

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
  struct Case {
    const char* name;
    // The keeper is killed on its own first, with the engine stopped so that it cannot end the
    // group it sees its child leave: only the record is left to find the helper.
    bool keeper_killed_first;
  };
  const Case kCases[] = {{"the engine killed", false},
                         {"the keeper killed, then the engine", true}};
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

    if (c.keeper_killed_first) {
      ::kill(engine->first, SIGSTOP);
      ASSERT_TRUE(agents::testing::holds_within([&] { return all_threads_stopped(engine->first); },
                                                10s));
      ::kill(keeper, SIGKILL);
      // The agent goes with its keeper; its helper stays.
      EXPECT_TRUE(agents::testing::gone_within(child, 10s));
    }
    ::kill(engine->first, SIGKILL);
    ::waitpid(engine->first, nullptr, 0);
    EXPECT_TRUE(agents::testing::gone_within(keeper, 10s));
    EXPECT_TRUE(agents::testing::gone_within(child, 10s));
    // The helper goes before anything opens the library again, unless its keeper went first.
    EXPECT_EQ(agents::testing::gone_within(helper, c.keeper_killed_first ? 300ms : 10s),
              !c.keeper_killed_first);
    // So does the one that left the session: its parent's end made it the keeper's. A keeper
    // killed on its own leaves it to nobody (see below).
    if (!c.keeper_killed_first) {
      EXPECT_TRUE(agents::testing::gone_within(departed, 10s));
    }

    // The next open ends what a record names and clears the records.
    auto opened = testing::open_engine(library);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(agents::testing::gone_within(helper, 10s));
    if (!c.keeper_killed_first) {
      EXPECT_TRUE(agents::testing::process_gone(departed));
    }
    EXPECT_TRUE(std::filesystem::is_empty(inference::process_records_directory(library)));
    opened->shutdown();
    // Whatever a failure above left running goes with the test; a helper that left the session
    // of a keeper killed on its own is beyond any record.
    for (const pid_t pid : {child, helper, departed}) {
      if (!agents::testing::process_gone(pid)) ::kill(pid, SIGKILL);
    }
  }
}

}  // namespace
}  // namespace pellix::engine
