/*
 * Tests the records against real child processes, each a shell script with a "sleep" helper in its
 * group. One test lays down records that do and do not match running children, calls
 * end_recorded_groups once and looks at who survived; the other follows the record of a single
 * child from spawn to stop. The fixture's start reads the helper's pid from the child's first
 * line, and answers later uses the child's echo as proof of life.
 */
#include "agents/process_records.h"

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/child_process.h"
#include "agents/fake_agent_test_support.h"
#include "agents/line_reader.h"
#include "runtime/runtime.h"
#include "runtime/runtime_test_support.h"

namespace pellix::agents {
namespace {

using namespace std::chrono_literals;
using runtime::testing::run_for;

// Starts a helper in its group, prints the helper's pid, then echoes its input.
constexpr std::string_view kAgent =
    "sleep 300 &\necho $!\nwhile read -r line; do echo \"$line\"; done\n";

class ProcessRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime_ = std::move(*runtime::Runtime::create(2, 1)); }
  // Runs after the test body, so the children, which are locals there, are gone before the runtime
  // they were spawned on.
  void TearDown() override { runtime_.reset(); }

  // The child and the pid of the helper it started.
  std::pair<std::unique_ptr<ChildProcess>, pid_t> start(bool recorded) {
    // Gives every agent a script file of its own, so that a later start does not write over one a
    // shell is still reading.
    static int count = 0;
    ChildCommand command;
    command.executable =
        testing::write_script(dir_.path(), "agent" + std::to_string(++count), kAgent);
    command.environment = {{"PATH", "/usr/bin:/bin"}};
    command.working_directory = dir_.path();
    if (recorded) command.record_directory = records();
    auto child = ChildProcess::spawn(runtime_->executor(), command);
    if (!child) return {nullptr, 0};
    // This reader may go out of scope after one line: the agent prints nothing more until it gets
    // input, so no buffered output is lost with it.
    LineReader lines(**child, 64);
    auto helper = run_for(*runtime_, lines.next());
    const bool read = helper && *helper && **helper;
    // A helper pid of 0 stands for a line that did not arrive; the table test asserts that it is
    // above 0.
    return {std::move(*child), read ? std::stoi((***helper).text) : 0};
  }

  // Whether the child still answers: a process sent SIGKILL never would.
  bool answers(ChildProcess& child) {
    auto echoed = run_for(*runtime_, [](ChildProcess& c) -> asio::awaitable<std::string> {
      LineReader lines(c, 64);
      if (!co_await c.write_all("ping\n", 1000ms)) co_return "";
      auto line = co_await lines.next();
      co_return line && *line ? (*line)->text : "";
    }(child));
    return echoed == "ping";
  }

  std::filesystem::path records() const { return dir_.path() / "records"; }

  testing::TempDir dir_;
  std::unique_ptr<runtime::Runtime> runtime_;
};

TEST_F(ProcessRecordsTest, EndsOnlyTheRecordedGroupsThatAreStillOurs) {
  enum class Record : std::uint8_t { Own, PidGivenAgain, OtherBoot };
  struct Case {
    const char* name;
    Record record;
    bool ends;
  };
  const Case kCases[] = {
      {"its own running group", Record::Own, true},
      {"a pid that now names a later process", Record::PidGivenAgain, false},
      {"a record of another boot", Record::OtherBoot, false},
  };
  struct Started {
    const Case* c;
    std::unique_ptr<ChildProcess> child;
    pid_t helper;
  };
  std::vector<Started> started;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Only the first case lets spawn write the record. For the others the test writes one that is
    // wrong in a single field.
    auto [child, helper] = start(c.record == Record::Own);
    ASSERT_TRUE(child);
    ASSERT_GT(helper, 0);
    if (c.record != Record::Own) {
      const auto stat = read_process(child->pid());
      ASSERT_TRUE(stat);
      // The tag stays empty on purpose: with one, end_recorded_groups would also look for
      // processes by tag, and the case would no longer test the group check alone.
      ProcessRecord record{
          .pid = child->pid(), .start_ticks = stat->start_ticks, .boot_id = boot_id(), .tag = {}};
      // One tick off is enough: the pid is running but started at another moment, so is_ours
      // refuses it.
      if (c.record == Record::PidGivenAgain) ++record.start_ticks;
      if (c.record == Record::OtherBoot) record.boot_id = "another-boot";
      ASSERT_TRUE(write_record(records(), record));
    }
    started.push_back({&c, std::move(child), helper});
  }
  {
    // Cut off before the boot id, so parse_record yields nothing and no process is signalled for
    // it. The block closes the stream before the records are read.
    std::ofstream torn(records() / "1234");
    torn << "1234 56";
  }

  end_recorded_groups(records());

  for (auto& s : started) {
    SCOPED_TRACE(s.c->name);
    if (s.c->ends) {
      auto status = run_for(*runtime_, s.child->wait_exit(5000ms));
      ASSERT_TRUE(status && *status);
      EXPECT_EQ((*status)->signal, SIGKILL);
      // The helper was never named in a record; it ends because the signal goes to the whole
      // group.
      EXPECT_TRUE(testing::gone_within(s.helper, 5s));
    } else {
      EXPECT_TRUE(answers(*s.child));
      EXPECT_FALSE(testing::process_gone(s.helper));
    }
  }
  // Records go whether or not they led to a kill, the torn one included.
  EXPECT_TRUE(std::filesystem::is_empty(records()));
}

TEST_F(ProcessRecordsTest, AChildIsRecordedUntilItIsReaped) {
  auto [child, helper] = start(true);
  ASSERT_TRUE(child);
  const auto record = records() / std::to_string(child->pid());
  ASSERT_TRUE(std::filesystem::exists(record));
  const auto stat = read_process(child->pid());
  ASSERT_TRUE(stat);
  // The checks in process_records.cpp rest on this: the recorded pid doubles as the id of the
  // child's group and session.
  EXPECT_EQ(stat->group, child->pid());
  EXPECT_EQ(stat->session, child->pid());
  // The tag last: the one every process of the child carries in its environment.
  const std::string text = testing::read_text(record);
  const std::string head = std::to_string(child->pid()) + " " + std::to_string(stat->start_ticks) +
                           " " + boot_id() + " ";
  ASSERT_TRUE(text.starts_with(head)) << text;
  // What is left after the head, less the closing line feed.
  const std::string tag = text.substr(head.size(), text.size() - head.size() - 1);
  EXPECT_EQ(tag.size(), 36u) << text;
  EXPECT_TRUE(text.ends_with("\n"));
  // Read once the helper's exec is over: a process in the middle of one shows no environment.
  const std::string marked = std::string(kAgentTagVariable) + "=" + tag + '\0';
  EXPECT_TRUE(testing::holds_within(
      [&] {
        return testing::read_text("/proc/" + std::to_string(helper) + "/environ").find(marked) !=
               std::string::npos;
      },
      10s));
  // Stopping the child takes its record away, so a later end_recorded_groups finds nothing to act
  // on. The helper has to go too, though only the child is addressed.
  auto status = run_for(*runtime_, child->stop(100ms, 100ms));
  ASSERT_TRUE(status);
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_TRUE(testing::gone_within(helper, 5s));
}

}  // namespace
}  // namespace pellix::agents
